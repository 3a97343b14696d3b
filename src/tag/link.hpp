// What the exchange and the procedures need of the world: a line to one tag
// (write a command, read a piece, purge), a clock with sleeping, the log, and
// a place to report progress. The page's connected port is one link
// (tag/connection.hpp), a port the program holds for a moment of its own
// another (tag/port_link.hpp), and the scripted tag of the tests and the
// fuzz target a third. Several links may be used at once from different
// threads; each belongs to one operation at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/durations.hpp"
#include "core/error.hpp"

namespace pv::tag {

// The steps of a tag operation, as a link hears of them ("" when idle).
namespace steps {
inline constexpr std::string_view idle = "";
inline constexpr std::string_view reading = "reading";        // the read on request or connect,
                                                              // and an apply's read before writing
inline constexpr std::string_view writing = "writing";        // SETCFG and SETPAN
inline constexpr std::string_view verifying = "verifying";    // an apply's reads after writing
inline constexpr std::string_view saving = "saving";          // SETRPT and SAVE
inline constexpr std::string_view restarting = "restarting";  // RESTART and closing the port
inline constexpr std::string_view confirming = "confirming";  // the read after a restart
}  // namespace steps

// What a tag may hold after an apply that did not end well: the record's
// `tag` word and the "tag" of pv-tag's JSON.
namespace held {
inline constexpr std::string_view unchanged = "unchanged";     // nothing was written to it
inline constexpr std::string_view unsaved = "unsaved";         // written, not saved: a restart
                                                               // brings its saved values back
inline constexpr std::string_view maybeSaved = "maybe-saved";  // cut short while saving
inline constexpr std::string_view saved = "saved";             // saved; its restart did not finish
}  // namespace held

struct link {
  using clockTime = std::chrono::steady_clock::time_point;

  // waits: the pauses of the procedures on this link (after a failed read,
  // before a retry); the time limits of the commands are the tag's own.
  explicit link(durations waits = {}) : waits(waits) {}
  virtual ~link() = default;
  link(const link&) = delete;
  link& operator=(const link&) = delete;

  const durations waits;

  // Called at the start of every exchange: true when there is a line to talk
  // on, which the exchange's writes, reads and purges then go to. False:
  // "tag is not connected", nothing is sent or logged.
  virtual bool begin() = 0;
  // Writes the bytes in one call. Errors as serialPort::Write gives them:
  // "tag is not connected" once closed, "short write", else a lost line.
  virtual status write(std::string_view bytes) = 0;
  // What arrives within about 50 ms (0 bytes: a quiet line, never an
  // error); an error means the line is gone, or was closed meanwhile.
  virtual result<std::size_t> read(std::span<char> buffer) = 0;
  // Discards what either queue holds; never fails.
  virtual void purge() = 0;
  // False once the line has been closed (shutdown, a disconnect, a lost line).
  virtual bool open() const = 0;
  // The line has gone (why: "the tag was disconnected: <the port's error>"):
  // close it at once, noting why, so that a replugged device can come back.
  virtual void lost(std::string_view why) = 0;
  // The end of a successful apply: the restarted tag's line is closed.
  virtual void close() = 0;

  // The clock of deadlines and pauses.
  virtual clockTime now() = 0;
  virtual void sleepFor(std::chrono::nanoseconds d) = 0;

  // One entry of the communication log: "TX", "RX" or "--" and its text.
  virtual void log(std::string_view kind, std::string_view text) = 0;
  // The operation has reached step (one of steps::).
  virtual void step(std::string_view name) = 0;
};

}  // namespace pv::tag
