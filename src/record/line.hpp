// One line of the record: the JSON text the store writes for an apply or for
// the outcome of the tag's restart after it, and the tolerant reading of such
// a line, whoever wrote it (this program, another version, another station, a
// person with an editor). The format itself is described in record/store.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace pv::record {

// A moment and the local clock's offset from UTC when it was taken.
struct stamp {
  std::int64_t utc = 0;     // seconds since the Unix epoch
  std::int32_t offset = 0;  // seconds east of UTC (7200 for +02:00)
};

// The moment as ISO 8601 local time with its offset, to the second:
// 2026-12-19T10:32:05+02:00 (UTC itself is +00:00, never Z).
std::string formatStamp(stamp s);

// Reads an ISO 8601 date and time with an offset, as formatStamp writes it
// and as people and scripts commonly write it: "T", "t" or a space between
// date and time, optional fractions of a second (dropped), and the offset as
// Z, +HH:MM, +HHMM or +HH. Nothing when the text is not such a moment (a
// time without an offset is not one: its moment is unknown).
std::optional<stamp> parseStamp(std::string_view text);

// The days since 1970-01-01 of a calendar date, and back; the proleptic
// Gregorian calendar. Pure arithmetic, any year from -9999 to 9999.
std::int64_t daysFromDate(int year, int month, int day);

// Reads YYYY-MM-DD into days since 1970-01-01; nothing when it is not a
// real date in that form.
std::optional<std::int64_t> parseDate(std::string_view text);

// The system's clock now, with the local offset from the system's zone.
stamp localNow();

// An apply as the record keeps it: the line's fields, in the line's order,
// then what the store adds when it reads.
struct recordEntry {
  std::string At;            // ISO 8601 local time with its offset
  std::string Station;       // the station that did the apply
  std::string Run;           // the id of that station's program run
  std::uint64_t Seq = 0;     // 1 for the first apply of the run
  std::string Port;          // COM port ("" when none was open)
  std::string Description;   // the port's description ("" when unknown)
  std::string Serial;        // the port's USB serial number ("" when unknown)
  std::int64_t FromID = -1;  // what the tag held before the first write,
  std::string FromNetwork;   // or -1 / "" when that read failed
  std::int64_t ToID = 0;     // what was asked
  std::string ToNetwork;     // four digits
  bool OK = false;
  std::string Error;  // the apply's message; empty on success
  // A failed apply's word for what the tag may hold: "unchanged",
  // "unsaved", "maybe-saved", "saved" (another word a later version
  // wrote), or "" (a success, or a line of an earlier version).
  std::string Tag;
  std::string Version;  // the program version that wrote the line
  // The outcome of the tag's restart, from a later restart line: "confirmed",
  // "lost", "unseen", another word a later version wrote, or "" (none yet).
  std::string Restart;

  // Not in the line. A handle that names the entry for paging: the same for
  // the same entry across reads, runs and processes.
  std::uint64_t Id = 0;
  // False while the entry is kept in memory because the folder could not be
  // written; the store writes it when the folder works again.
  bool Saved = true;
};

// The restart outcome of an earlier apply of the same station and run.
struct restartNote {
  std::string At;
  std::string Station;
  std::string Run;
  std::uint64_t Seq = 0;
  std::string Restart;
};

// Text fields are cut to this many bytes when written (at a character
// boundary), so that every line stays far below the reader's line limit.
inline constexpr std::size_t maxFieldBytes = 2000;

// The entry's line: the fields in the documented order ("tag" only when it
// has a word), compact JSON, UTF-8, ending in one LF. Each byte that is not part of valid UTF-8
// becomes U+FFFD, control characters and U+2028/U+2029 are escaped; everything else is kept as it
// is, Hebrew included.
std::string encodeApply(const recordEntry& e);

// The restart line {"at","station","run","seq","restart"} with its LF.
std::string encodeRestart(const restartNote& n);

using lineValue = std::variant<recordEntry, restartNote>;

// Reads one line (without its LF; a CR before it is dropped). The line must
// be one JSON object. With a "restart" text it is a restart line and needs a
// non-empty "run" and a "seq" of at least 1. Otherwise it is an apply and
// needs "toId" (an integer) and "toNetwork" (text or a number). Every other
// field is taken when it has the documented type and left at its default
// when it is missing or has another type; unknown fields are ignored.
// Network IDs of one to four digits (as text or as a number) are written out
// to four digits. Bytes that are not UTF-8 become U+FFFD. The error says why
// the line could not be read.
result<lineValue> parseLine(std::string_view line);

// parseLine for many lines in a row, with one parser: what a file is read
// with. One reader serves one thread. (Not a thread_local: one with a
// destructor is unsafe on Windows, where mingw-w64 can free a thread's
// storage before that destructor runs as the thread ends.)
class lineReader {
 public:
  lineReader();
  ~lineReader();
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;
  result<lineValue> read(std::string_view line);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// A Network ID as the record compares them: one to four decimal digits,
// written out to four ("42" -> "0042"). Nothing for any other text.
std::optional<std::string> normalNetwork(std::string_view text);

}  // namespace pv::record
