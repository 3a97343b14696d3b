#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/command_line.hpp"
#include "core/long_path.hpp"
#include "core/platform.hpp"

namespace pv {

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// bcrypt.dll is no KnownDLL: imported by name, a file of that name beside
// the .exe (a Downloads folder) would be loaded in its place. It is taken
// from the system directory only, at first use, and stays loaded.
using genRandomFn = decltype(&BCryptGenRandom);

genRandomFn systemRandom() {
  static const genRandomFn fn = []() -> genRandomFn {
    HMODULE bcrypt = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (bcrypt == nullptr) return nullptr;
    // Through void(*)(): the one cast between function types that says
    // "the real type is known elsewhere".
    return reinterpret_cast<genRandomFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(bcrypt, "BCryptGenRandom")));
  }();
  return fn;
}

// user32.dll is a KnownDLL, but it is needed only for a message box (a
// failed browser start, an answer with no console to go to): loaded then,
// from the system directory.
using messageBoxFn = decltype(&MessageBoxW);

messageBoxFn systemMessageBox() {
  static const messageBoxFn fn = []() -> messageBoxFn {
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr) return nullptr;
    return reinterpret_cast<messageBoxFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "MessageBoxW")));
  }();
  return fn;
}

// The few user32.dll functions of the session's window, loaded with it from
// the system directory on first use (pv-tag.exe, which shares this file,
// never loads user32: a console program that has loaded it gets no logoff
// or shutdown event).
struct windowCalls {
  decltype(&RegisterClassExW) registerClass = nullptr;
  decltype(&CreateWindowExW) createWindow = nullptr;
  decltype(&DefWindowProcW) defaultProc = nullptr;
  decltype(&GetMessageW) getMessage = nullptr;
  decltype(&DispatchMessageW) dispatch = nullptr;
  decltype(&PostMessageW) post = nullptr;
  decltype(&ShutdownBlockReasonCreate) blockReason = nullptr;
  decltype(&ShutdownBlockReasonDestroy) unblockReason = nullptr;
  bool complete() const {
    return registerClass && createWindow && defaultProc && getMessage && dispatch && post &&
           blockReason && unblockReason;
  }
};

template <class F>
void take(HMODULE module, const char* name, F& into) {
  into = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const windowCalls& systemWindowCalls() {
  static const windowCalls calls = [] {
    windowCalls c;
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr) return c;
    take(user32, "RegisterClassExW", c.registerClass);
    take(user32, "CreateWindowExW", c.createWindow);
    take(user32, "DefWindowProcW", c.defaultProc);
    take(user32, "GetMessageW", c.getMessage);
    take(user32, "DispatchMessageW", c.dispatch);
    take(user32, "PostMessageW", c.post);
    take(user32, "ShutdownBlockReasonCreate", c.blockReason);
    take(user32, "ShutdownBlockReasonDestroy", c.unblockReason);
    return c;
  }();
  return calls;
}

// The session's window: made once by watchSessionEnd, on its own thread.
std::atomic<bool> sessionEndHeld{false};
std::atomic<HWND> sessionWindow{nullptr};
std::function<void()> sessionEnding;  // set before the window's thread starts

constexpr UINT heldChanged = WM_APP + 1;  // sessionEndHeld changed: say so to Windows

LRESULT CALLBACK sessionWindowProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
  const windowCalls& calls = systemWindowCalls();
  switch (message) {
    case heldChanged:
      // Only the window's own thread may set or clear its reason.
      if (sessionEndHeld.load())
        calls.blockReason(w, L"A tag's IDs are being written.");
      else
        calls.unblockReason(w);
      return 0;
    case WM_QUERYENDSESSION:
      // A program without a visible window may hold the end back only with a
      // reason set (above); Windows then lists it, and the user may wait for
      // the apply or end the session all the same.
      return sessionEndHeld.load() ? FALSE : TRUE;
    case WM_ENDSESSION:
      // The session ends: what the program still has to write is written
      // now, for a moment at most. Windows ends the process after this.
      if (wParam && sessionEnding) sessionEnding();
      return 0;
    default:
      return calls.defaultProc(w, message, wParam, lParam);
  }
}

// The SID of the user this process runs as (its token's user), copied into
// a buffer of its own; empty when the token cannot be read.
std::vector<unsigned char> tokenUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  std::vector<unsigned char> sid;
  if (size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    const PSID user = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
    sid.resize(GetLengthSid(user));
    if (!CopySid(static_cast<DWORD>(sid.size()), sid.data(), user)) sid.clear();
  }
  CloseHandle(token);
  return sid;
}

// A DACL with one entry, full access for `user`, in a buffer of its own.
std::vector<unsigned char> ownerOnlyACL(PSID user) {
  const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user);
  std::vector<unsigned char> buffer(size);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  if (!InitializeAcl(acl, size, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user))
    return {};
  return buffer;
}

}  // namespace

std::wstring win32Path(std::string_view utf8) {
  std::wstring given = widen(utf8);
  if (given.empty()) return given;
  // The system's own full path, made as each file call would make it (the
  // current folder, "." and "..", the trailing dots and blanks it drops).
  std::wstring full(given.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) {
      // Documented as held to MAX_PATH where long paths are off: a full path
      // is made plain here instead (a relative one stays as it is).
      return given.size() < extendedPathFrom ? given : extendedPath(given);
    }
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.assign(n, L'\0');
  }
  if (full.size() < extendedPathFrom) return given;
  return extendedPath(full);
}

void limitLibrarySearch() {
  // Every DLL loaded at run time, and every DLL such a DLL needs, comes
  // from the system directory: never from the .exe's folder, the current
  // directory or the path.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool secureRandom(unsigned char* out, std::size_t n) {
  const genRandomFn generate = systemRandom();
  return generate != nullptr &&
         generate(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

status openBrowser(const std::string& url) {
  // rundll32 comes from the Windows system directory only: a rundll32.exe
  // lying in the current directory or elsewhere on the path is never run.
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return fail("cannot find the Windows system directory");
  std::wstring exe = std::wstring(dir, n) + L"\\rundll32.exe";
  // Each argument quoted only where the child's splitting needs it: the URL
  // reaches the handler exactly as written, with no quotes around it.
  std::wstring cmd = widen(makeCmdLine({narrow(exe), "url.dll,FileProtocolHandler", url}));
  std::vector<wchar_t> line(cmd.begin(), cmd.end());
  line.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    return fail("cannot start rundll32: winapi error #" + std::to_string(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

void tellUser(const std::string& text) {
  const messageBoxFn box = systemMessageBox();
  if (box == nullptr) return;
  // A box of the program's own, with no owner window: it waits on this
  // thread alone for its OK, and the server goes on meanwhile. The process
  // ends at once when the page is closed or the idle rule ends it, box or
  // not: endProcessNow takes this thread with it. Ctrl+C in a message box
  // copies its whole text, address included.
  const std::wstring body = widen(text + "\n\n(Ctrl+C copies this message.)");
  (void)box(nullptr, body.c_str(), L"ZORIVANTEL PV Tag Configurator",
            MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST);
}

namespace {

bool writeBytes(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// A console shows UTF-16 whatever its code page.
bool writeConsoleText(HANDLE h, std::string_view utf8) {
  const std::wstring wide = widen(utf8);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
    if (!WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return false;
    rest.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool writeOutput(outputStream s, std::string_view utf8) {
  // A GUI program has standard streams only when it was given them: the
  // redirection of a shell (a file, a pipe) or a parent's own handles.
  const HANDLE given = GetStdHandle(s == outputStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (given != nullptr && given != INVALID_HANDLE_VALUE) {
    DWORD mode = 0;
    const DWORD type = GetFileType(given);
    if (type == FILE_TYPE_CHAR && GetConsoleMode(given, &mode))
      return writeConsoleText(given, utf8);
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR)
      return writeBytes(given, utf8);
  }
  // Started from a console (cmd, PowerShell) without redirection: its
  // console. The shell does not wait for a GUI program and has shown its
  // prompt already, so the text begins on a line of its own.
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    const HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) {
      std::string text(1, '\n');
      text += utf8;
      const bool ok = writeConsoleText(console, text);
      CloseHandle(console);
      FreeConsole();
      return ok;
    }
    FreeConsole();
  }
  // Started from Explorer or a shortcut: nothing but a box can show it.
  const messageBoxFn box = systemMessageBox();
  if (box == nullptr) return false;
  const std::wstring body = widen(utf8);
  const UINT icon = s == outputStream::out ? MB_ICONINFORMATION : MB_ICONWARNING;
  return box(nullptr, body.c_str(), L"ZORIVANTEL PV Tag Configurator",
             MB_OK | icon | MB_SETFOREGROUND) != 0;
}

void watchSessionEnd(std::function<void()> ending) {
  const windowCalls& calls = systemWindowCalls();
  if (!calls.complete() || sessionEnding) return;
  sessionEnding = std::move(ending);
  std::thread([&calls] {
    WNDCLASSEXW kind{};
    kind.cbSize = sizeof kind;
    kind.lpfnWndProc = sessionWindowProc;
    kind.hInstance = GetModuleHandleW(nullptr);
    kind.lpszClassName = L"ZORIVANTEL PV Tag Configurator session";
    if (calls.registerClass(&kind) == 0) return;
    // Top-level (no parent, not HWND_MESSAGE) and never shown: the system's
    // questions at the session's end go to every top-level window.
    HWND w =
        calls.createWindow(0, kind.lpszClassName, L"ZORIVANTEL PV Tag Configurator", WS_OVERLAPPED,
                           0, 0, 0, 0, nullptr, nullptr, kind.hInstance, nullptr);
    if (w == nullptr) return;
    sessionWindow.store(w);
    // A hold asked for before the window was there.
    if (sessionEndHeld.load()) sessionWindowProc(w, heldChanged, 0, 0);
    MSG m;
    while (calls.getMessage(&m, nullptr, 0, 0) > 0) calls.dispatch(&m);
  }).detach();
}

void holdSessionEnd(bool hold) {
  sessionEndHeld.store(hold);
  if (HWND w = sessionWindow.load(); w != nullptr) systemWindowCalls().post(w, heldChanged, 0, 0);
}

status writePrivateFile(const std::string& path, std::string_view text) {
  // Owner-only, whatever the folder would pass on: a protected DACL that
  // grants the user alone, and the user as the owner (an elevated process
  // would otherwise make the Administrators group the owner).
  std::vector<unsigned char> user = tokenUserSid();
  if (user.empty())
    return fail("cannot read the process token: winapi error #" + std::to_string(GetLastError()));
  const PSID sid = user.data();
  std::vector<unsigned char> aclBuffer = ownerOnlyACL(sid);
  if (aclBuffer.empty())
    return fail("cannot build the DACL: winapi error #" + std::to_string(GetLastError()));
  auto* acl = reinterpret_cast<PACL>(aclBuffer.data());
  SECURITY_DESCRIPTOR sd{};
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&sd, sid, FALSE) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return fail("cannot build the security descriptor: winapi error #" +
                std::to_string(GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  // Full sharing: a reader (a test, an editor) that holds the file open with
  // sharing must not make the write fail. A new file gets the DACL as it is
  // made. A file that was already there keeps its own through CREATE_ALWAYS,
  // so it is given the DACL before the text goes in; SetKernelObjectSecurity
  // sets exactly this descriptor, protected flag included, and adds nothing
  // from the folder.
  HANDLE h = CreateFileW(win32Path(path).c_str(), GENERIC_WRITE | WRITE_DAC,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD openCode = GetLastError();
  if (h == INVALID_HANDLE_VALUE) return fail("winapi error #" + std::to_string(openCode));
  if (openCode == ERROR_ALREADY_EXISTS &&
      !SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, &sd)) {
    const DWORD code = GetLastError();
    CloseHandle(h);
    return fail("cannot make the file owner-only: winapi error #" + std::to_string(code));
  }
  DWORD written = 0;
  BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  if (!ok || written != text.size()) return fail("short write");
  return {};
}

void raiseDescriptorLimit() {}

// Windows' heap hands the pages of large blocks back as they are freed and
// decommits large free ranges itself: nothing to ask of it here.
void giveBackFreeMemory() {}

void endProcessNow(int status) {
  // Not ExitProcess: that runs every library's detach work first, and a
  // thread still inside one could hold the end back.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

std::string computerName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return narrow({buf, n});
  n = 256;
  if (GetComputerNameW(buf, &n)) return narrow({buf, n});
  return {};
}

int utcOffsetSeconds(std::int64_t unixSeconds) {
  // The moment as a UTC SYSTEMTIME, turned into local time by the system's
  // own zone rules for that date; the offset is the difference.
  constexpr std::int64_t epochAsFileTime = 116444736000000000;  // 1970-01-01 in 100 ns units
  std::int64_t ticks = unixSeconds * 10000000 + epochAsFileTime;
  FILETIME utcFile{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  FILETIME localFile{};
  if (!FileTimeToSystemTime(&utcFile, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !SystemTimeToFileTime(&local, &localFile))
    return 0;
  std::int64_t localTicks = (static_cast<std::int64_t>(localFile.dwHighDateTime) << 32) |
                            static_cast<std::int64_t>(localFile.dwLowDateTime);
  return static_cast<int>((localTicks - ticks) / 10000000);
}

std::string environment(const char* name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(n);
  return narrow(v);
}

}  // namespace pv
