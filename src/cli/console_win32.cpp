#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "cli/console.hpp"
#include "cli/texts.hpp"
#include "core/durations.hpp"
#include "core/stop.hpp"

namespace pv::cli {

namespace {

HANDLE handleOf(stream s) {
  return GetStdHandle(s == stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// The system's text for an error code, in UTF-8 (US English when the system
// has it).
std::string errorText(DWORD code) {
  for (DWORD language :
       {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, language, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (n == 0 || text == nullptr) {
      if (text != nullptr) LocalFree(text);
      continue;
    }
    int length = static_cast<int>(n);
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                          text[length - 1] == L'.' || text[length - 1] == L' '))
      --length;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
      WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    LocalFree(text);
    if (!out.empty()) return out;
  }
  return "winapi error #" + std::to_string(code);
}

std::function<void()>& interruptHandler() {
  static std::function<void()> h;
  return h;
}

std::once_flag interruptOnce;

// Runs the interrupt's handler on this thread unless it has begun on
// another one; either way it ends the process (or, when the command's
// outcome is known, returns).
void interruptHere() {
  std::call_once(interruptOnce, [] {
    if (interruptHandler()) interruptHandler()();
  });
}

// The endHolds alive now.
struct holds {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

holds& endHolds() {
  static holds h;
  return h;
}

// Waits until no endHold is left, `limit` at most.
void awaitEndHolds(std::chrono::milliseconds limit) {
  holds& h = endHolds();
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(h.mu);
  while (h.count > 0 && std::chrono::steady_clock::now() < until) waitUntil(h.cv, lock, until);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows runs this on a thread of its own; the handler ends the
      // process, well within the few seconds a closing console allows.
      interruptHere();
      // It returned: the command goes on to give its outcome. Windows ends
      // the process as soon as this returns for the last three, so the
      // record line the command is about to write is waited for.
      if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        awaitEndHolds(consoleClosingWait);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void prepareConsole() {}

bool isTerminal(stream s) {
  DWORD mode = 0;
  return GetConsoleMode(handleOf(s), &mode) != 0;
}

bool inputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool consoleOfItsOwn() {
  // A console opened by a command prompt, PowerShell or Windows Terminal
  // has their process on it too.
  DWORD processes[2] = {};
  return inputIsTerminal() && isTerminal(stream::err) && GetConsoleProcessList(processes, 2) == 1;
}

void waitForKey() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  // Keys pressed before the words were there do not count.
  FlushConsoleInputBuffer(h);
  for (;;) {
    INPUT_RECORD event{};
    DWORD got = 0;
    if (!ReadConsoleInputW(h, &event, 1, &got)) return;
    if (got == 1 && event.EventType == KEY_EVENT && event.Event.KeyEvent.bKeyDown) return;
  }
}

std::optional<std::string> readLine() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD mode = 0;
  std::string line;
  if (GetConsoleMode(h, &mode)) {
    // A console gives UTF-16, whatever its code page.
    std::wstring wide;
    for (;;) {
      wchar_t c = 0;
      DWORD got = 0;
      SetLastError(ERROR_SUCCESS);
      if (!ReadConsoleW(h, &c, 1, &got, nullptr) || got == 0) {
        // Ctrl+C ends the read at once, before or while the handler's own
        // thread runs: the interrupt, never the end of the input (a
        // question read as "no").
        if (GetLastError() == ERROR_OPERATION_ABORTED) interruptHere();
        if (wide.empty()) return std::nullopt;
        break;
      }
      if (c == L'\n') break;
      if (c != L'\r') wide += c;
    }
    if (wide.empty()) return line;
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) return line;
    line.resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), line.data(), n,
                        nullptr, nullptr);
    return line;
  }
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!ReadFile(h, &c, 1, &got, nullptr) || got == 0)
      return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

status writeText(stream s, std::string_view utf8) {
  HANDLE h = handleOf(s);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return fail("it is closed");
  if (utf8.empty()) return {};
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return fail(errorText(GetLastError()));
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    const wchar_t* at = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
      DWORD done = 0;
      if (!WriteConsoleW(h, at, left, &done, nullptr)) return fail(errorText(GetLastError()));
      if (done == 0) return fail("nothing was written");
      at += done;
      left -= done;
    }
    return {};
  }
  while (!utf8.empty()) {
    DWORD done = 0;
    if (!WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &done, nullptr))
      return fail(errorText(GetLastError()));
    if (done == 0) return fail("nothing was written");
    utf8.remove_prefix(done);
  }
  return {};
}

endHold::endHold() {
  std::lock_guard lock(endHolds().mu);
  ++endHolds().count;
}

endHold::~endHold() {
  {
    std::lock_guard lock(endHolds().mu);
    --endHolds().count;
  }
  endHolds().cv.notify_all();
}

void onInterrupt(std::function<void()> handler) {
  interruptHandler() = std::move(handler);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

std::vector<std::string> utf8Arguments(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const int units = static_cast<int>(wcslen(argv[i]));
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], units, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, argv[i], units, arg.data(), n, nullptr, nullptr);
    args.push_back(std::move(arg));
  }
  return args;
}

void endNow(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

language defaultLanguage() {
  // A console shows Hebrew letters in the order they are written out,
  // left to right: backwards.
  if (isTerminal(stream::out) || isTerminal(stream::err)) return language::en;
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_HEBREW ? language::he : language::en;
}

}  // namespace pv::cli
