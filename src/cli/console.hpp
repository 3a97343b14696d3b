// What the command line asks of the operating system: its two output
// streams (UTF-8 text, shown as such on a Windows console too), whether one
// is a terminal, the request to end (Ctrl+C, SIGTERM, the console closed)
// and ending at once. One file per platform (console_posix.cpp,
// console_win32.cpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace pv::cli {

enum class stream { out, err };

// Once, first thing: POSIX ignores SIGPIPE (a reader that went away is a
// failed write, not the end of the program), puts /dev/null in the place of
// a standard stream that is closed (so that no port or file opened later
// gets its number and what is written to it; a write to a closed standard
// output or error still fails) and holds back the signals that onInterrupt
// takes, so that no thread started later gets them.
void prepareConsole();

// True when the stream is a terminal (a console on Windows), not a pipe or
// a file.
bool isTerminal(stream s);

// True when standard input is a terminal (a console), so that a person can
// be asked.
bool inputIsTerminal();

// One line typed on standard input, without its line end, as UTF-8; nothing
// at the end of the input. It waits for the person (an interrupt still ends
// the process meanwhile). Ctrl+C, which on Windows ends a console read at
// once (ERROR_OPERATION_ABORTED), is that interrupt too, never the end of
// the input: the interrupt's handler runs (here, unless it has begun on its
// own thread) and ends the process.
std::optional<std::string> readLine();

// True when the console is the program's own, shared with no other
// program: on Windows, pv-tag.exe started from Explorer (a double-click)
// gets a console that closes as the program ends, words and all. Never on
// POSIX.
bool consoleOfItsOwn();

// Waits for a key on the console (standard input).
void waitForKey();

// Writes all of the UTF-8 text. A Windows console gets it as UTF-16, so
// Hebrew shows whatever its code page; a pipe or a file gets the bytes. An
// error, in the system's words, when not all of it could be written: a full
// disk, a reader that went away, a stream that is closed.
status writeText(stream s, std::string_view utf8);

// handler runs once, on a thread of its own, when the program is asked to
// end: SIGINT, SIGTERM or SIGHUP; on Windows Ctrl+C, Ctrl+Break, the
// console's closing, logoff or shutdown. It ends the process (endNow).
void onInterrupt(std::function<void()> handler);

// Held by a command from the moment its outcome is known (the interrupt
// then leaves the rest to it) until its record line is on the disk. A
// console's closing, a logoff or a shutdown ends the process as soon as
// the interrupt's handler returns; for those the handler first waits until
// no hold is left, consoleClosingWait at most (within the 5 s that Windows
// allows), so that the line of an apply that has just ended is not lost.
// Nothing waits on POSIX, where the process goes on after the handler.
struct endHold {
  endHold();
  ~endHold();
  endHold(const endHold&) = delete;
  endHold& operator=(const endHold&) = delete;
};

// Ends the process at once with the exit status: no destructors, no
// waiting for other threads.
[[noreturn]] void endNow(int status);

#ifdef _WIN32
// The arguments after the program's name, from wmain's UTF-16 to UTF-8 (an
// unpaired surrogate becomes U+FFFD).
std::vector<std::string> utf8Arguments(int argc, wchar_t** argv);
#endif

}  // namespace pv::cli
