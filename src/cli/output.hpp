// The command line's two streams, shared by the command, the log, the
// progress line and the interrupt: standard output carries the result,
// standard error the rest. One lock keeps their lines whole; the progress
// line is wiped before anything else goes to standard error and drawn
// again by the next progress call.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pv::cli {

struct output {
  // The result, on standard output.
  void result(std::string_view text);
  // A line on standard error (a line feed is added).
  void message(std::string_view line);
  // Text on standard error as it is (log entries end their own lines).
  void note(std::string_view text);
  // Redraws the progress line (nothing when not allowed).
  void progress(std::string_view line);
  // Wipes the progress line for good.
  void endProgress();
  // The last words before the process ends: wipes the progress line,
  // writes both texts and keeps every other writer out from then on.
  void finalWords(std::string_view toErr, std::string_view toOut);

  // Whether a progress line may be drawn (standard error is a terminal);
  // set once, before any thread writes.
  bool progressAllowed = false;

 private:
  void wipeLocked();
  std::mutex mu;
  std::size_t shown = 0;  // characters of the progress line on the screen
  bool ended = false;
};

// A log entry as the page's log area shows it: "[HH:MM:SS] KIND " before
// its first line, a line feed after each line; empty lines and ranging
// lines left out. Empty when no line is left.
std::string logBlock(std::string_view time, std::string_view kind, std::string_view text);

// The width of UTF-8 text in characters (code points), for lining up
// columns and wiping the progress line.
std::size_t textWidth(std::string_view text);

// A table header's columns, as its text gives them separated by tabs.
std::vector<std::string> tabColumns(std::string_view header);

}  // namespace pv::cli
