// The command line's two streams, shared by the command, the log, the
// progress line and the interrupt: standard output carries the result,
// standard error the rest. One lock keeps their lines whole; the progress
// line is wiped before anything else goes to standard error and drawn
// again by the next progress call.
//
// Text for people holds what the tag, the device and the record said (an
// error text, a USB description, a log line); whatever it holds, it reaches
// the screen as shownText shows it, so that no control code of theirs
// drives the terminal. JSON and CSV are data and go out as they are.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pv::cli {

struct output {
  // The result for people, on standard output.
  void result(std::string_view text);
  // The result as data (JSON, CSV), on standard output as it is.
  void data(std::string_view text);
  // A line for people on standard error (a line feed is added).
  void message(std::string_view line);
  // Text for people on standard error, lines not added (log entries end
  // their own lines).
  void note(std::string_view text);
  // Redraws the progress line (nothing when not allowed).
  void progress(std::string_view line);
  // Wipes the progress line for good.
  void endProgress();
  // The last words before the process ends: wipes the progress line,
  // writes both texts (toErr for people, toOut data) and keeps every other
  // writer out from then on.
  void finalWords(std::string_view toErr, std::string_view toOut);

  // Why the result could not all be written to standard output (the
  // system's words of the first failed write), "" when it could.
  std::string resultLost();

  // Whether a progress line may be drawn (standard error is a terminal);
  // set once, before any thread writes.
  bool progressAllowed = false;

 private:
  void wipeLocked();
  void writeOutLocked(std::string_view text);
  std::mutex mu;
  std::string lost;       // resultLost
  std::size_t shown = 0;  // characters of the progress line on the screen
  bool ended = false;
};

// A log entry as the page's log area shows it: "[HH:MM:SS] KIND " before
// its first line, a line feed after each line; empty lines and ranging
// lines left out. Empty when no line is left.
std::string logBlock(std::string_view time, std::string_view kind, std::string_view text);

// Text for people as it is shown: every character as it is, but for the
// control characters other than line feed and tab, which are shown as
// visible escapes: the C0 controls and DEL as \x1b (two hex digits), the C1
// controls U+0080 to U+009F as \u009b, and each byte that is not part of
// valid UTF-8 as \xff. A backslash stays as it is (a Windows path reads as
// one).
std::string shownText(std::string_view text);

// Encoded JSON with DEL and the C1 controls escaped as JSON escapes (\u007f,
// \u0085): the JSON writer escapes the C0 controls already, and these would
// otherwise reach a terminal raw. The same value for any JSON reader.
std::string jsonWithoutControls(std::string_view json);

// The width of UTF-8 text in characters (code points) as shownText shows
// it, for lining up columns and wiping the progress line.
std::size_t textWidth(std::string_view text);

// A table header's columns, as its text gives them separated by tabs.
std::vector<std::string> tabColumns(std::string_view header);

}  // namespace pv::cli
