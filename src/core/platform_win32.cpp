#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/command_line.hpp"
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

}  // namespace

bool secureRandom(unsigned char* out, std::size_t n) {
  return BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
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

status writePrivateFile(const std::string& path, std::string_view text) {
  // Owner-only is the default for a new file in the user's own folders.
  // Full sharing: a reader (a test, an editor) that holds the file open with
  // sharing must not make the write fail.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("winapi error #" + std::to_string(GetLastError()));
  DWORD written = 0;
  BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  if (!ok || written != text.size()) return fail("short write");
  return {};
}

void raiseDescriptorLimit() {}

void endProcessNow() {
  // Not ExitProcess: that runs every library's detach work first, and a
  // thread still inside one could hold the end back.
  TerminateProcess(GetCurrentProcess(), 0);
  std::_Exit(0);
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
