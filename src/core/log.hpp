// The communication log: every line sent to the tag, every piece received and
// the program's own notes, kept in memory for the page (never in a file).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pv {

struct logEntry {
  std::uint64_t Seq = 0;
  std::string Time;  // local time of day, HH:MM:SS
  std::string Kind;  // "TX", "RX" or "--"
  std::string Text;
  // The COM port the line belongs to, for the lines of a batch (several
  // ports at once); "" for every other line.
  std::string Port;
};

// Removes every NUL, then white space at both ends (the Unicode kind, read
// as UTF-8: U+0085, U+00A0, U+2000..U+200A, U+3000 and the rest). Inner
// white space and line breaks stay.
std::string cleanLogText(std::string_view text);

// The text without white space at either end, with the same Unicode set.
std::string_view trimSpace(std::string_view text);

// The bounded, numbered log. Safe from any thread.
struct commLog {
  static constexpr std::size_t maxEntries = 1200;
  static constexpr std::size_t keptAfterTrim = 900;

  // Adds one entry, or nothing when the cleaned text is empty; port names
  // the line's port in a batch.
  void addLog(std::string_view kind, std::string_view text, std::string_view port = {});

  // Copies of every entry whose Seq is strictly greater than after.
  std::vector<logEntry> entriesAfter(std::uint64_t after) const;

 private:
  mutable std::mutex logMu;
  std::vector<logEntry> logs;
  std::uint64_t logSeq = 0;
};

}  // namespace pv
