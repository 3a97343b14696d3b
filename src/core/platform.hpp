// The few things the program asks of the operating system beyond the serial
// port and the sockets, one implementation per platform (platform_posix.cpp,
// platform_win32.cpp). Every layer above core reads the environment through
// environment() here, never getenv itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pv {

// Windows: from here on, DLLs load from the system directory only, so that
// a DLL of the same name beside the .exe is never run. The program's first
// step. Nothing to do on POSIX.
void limitLibrarySearch();

// Fills the buffer from the system's cryptographically secure source.
bool secureRandom(unsigned char* out, std::size_t n);

// Asks the desktop to open the URL in the default browser. The URL is passed
// as one argument, never through a shell, and the child inherits no
// descriptor or handle of ours beyond standard input, output and error.
// Fails when the browser could not be started: on Windows when rundll32
// cannot be started (it is not waited for); on POSIX also when the opener
// (xdg-open) ends with a failure, as it does when it finds no browser, so
// this waits for the opener to end and runs off the serving thread.
status openBrowser(const std::string& url);

// Puts a short message in front of the user who started the program, for
// what the page cannot show (the page's own address when the browser could
// not be opened). POSIX: written to standard error, only when that is a
// terminal. Windows: a message box, the one window the program opens; it
// blocks the calling thread until it is closed, and nothing else: it holds
// no lock, and the process still ends at once while it is shown.
void tellUser(const std::string& text);

// The program's two standard streams.
enum class outputStream { out, err };

// Writes the UTF-8 text to standard output or error, whatever they are (a
// terminal, a pipe, a file): for the answer to --help or --version and for
// why the program cannot start, which hold no token. Windows, whose
// windowless program has no console of its own: into the stream when it was
// handed a file, a pipe or a console; else to the console of the program
// that started it (cmd, PowerShell) when there is one, as UTF-16 on a line
// of its own; else in a message box, which waits for its OK. False when the
// text could not be written (a closed stream, a full disk, a reader gone).
bool writeOutput(outputStream s, std::string_view utf8);
// The end of the user's session (logoff, shutdown, restart) for the
// windowless program, which has no window of its own to hear of it and
// would simply be ended. Windows: a hidden top-level window on a thread of
// its own takes the system's questions (a message-only window would get
// none): while the end is held it answers that the session cannot end yet,
// with a reason that Windows shows beside the program's name; when the
// session ends all the same, `ending` runs on that thread before Windows
// ends the process, which it allows a few seconds. Nothing on POSIX, and
// nothing where no window can be made (no desktop). Once, before serving.
void watchSessionEnd(std::function<void()> ending);

// Holds the session's end back (true: an apply is under way, its record
// line not yet written) or lets it go. Any thread; returns at once.
void holdSessionEnd(bool hold);

// Creates or truncates the file with owner-only permission and writes text.
// A reader that holds the file open does not make the write fail.
status writePrivateFile(const std::string& path, std::string_view text);

// Raises the soft limit on open descriptors to the hard limit, so that many
// connections at once cannot lock the page out. Nothing to do on Windows.
void raiseDescriptorLimit();

// Hands the memory that the heap holds free back to the system, after a
// task that used much of it for a while (a long reply): glibc keeps what was
// freed in each thread's own heap, so that a process whose replies ran on
// several threads would go on holding the most each of them ever needed.
// Nothing to do on Windows, whose heap gives large blocks back as they are
// freed, and on other C libraries.
void giveBackFreeMemory();

// Ends the process at once with the status (0 unless told): no destructors,
// no exit handlers, nothing that could wait on a thread still at work.
[[noreturn]] void endProcessNow(int status = 0);

#ifdef _WIN32
// A UTF-8 path as the Win32 file calls take it, in UTF-16: as it is while
// the full path that the system makes of it is short, else that full path
// in its extended form (core/long_path.hpp), so that a record folder deep
// in a tree, or on a share, works whether or not the system has long paths
// turned on.
std::wstring win32Path(std::string_view utf8);
#endif

// The value of an environment variable, or the empty text.
std::string environment(const char* name);

// The computer's name as the system gives it (the host name on Linux, the
// DNS host name on Windows), or the empty text when it has none.
std::string computerName();

// How far local time is ahead of UTC at the given moment (seconds since the
// Unix epoch), in seconds: 7200 in Israel in winter, -18000 in New York.
// Daylight saving time counts as it stood at that moment.
int utcOffsetSeconds(std::int64_t unixSeconds);

}  // namespace pv
