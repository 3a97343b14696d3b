// A child program whose standard output the test reads line by line, and
// which the test can kill at once (SIGKILL, TerminateProcess).
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

namespace pv::record::test {

// The record writer built beside the tests (see CMakeLists.txt).
inline std::string writerProgram() {
#ifdef _WIN32
  // Beside the test program's folder, not in it: the Windows test script
  // runs every program in the tests' folders as a test.
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  dir = dir.substr(0, dir.find_last_of(L"\\/"));
  std::string rel = PV_RECORD_WRITER_FROM_TESTS;
  std::wstring wrel(rel.begin(), rel.end());
  for (auto& c : wrel)
    if (c == L'/') c = L'\\';
  std::wstring full = dir + L"\\" + wrel;
  int len = WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), out.data(), len,
                      nullptr, nullptr);
  return out;
#else
  return PV_RECORD_WRITER;
#endif
}

struct childProcess {
  std::string pending;  // output after the last whole line
  bool eof = false;
#ifdef _WIN32
  HANDLE process = nullptr;
  HANDLE out = nullptr;
#else
  pid_t pid = -1;
  int out = -1;
#endif

  childProcess() = default;
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;
  ~childProcess() {
    kill();
    wait();
#ifdef _WIN32
    if (out) CloseHandle(out);
#else
    if (out >= 0) ::close(out);
#endif
  }

  bool start(const std::string& exe, const std::vector<std::string>& args) {
#ifdef _WIN32
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    // A large pipe: the child must never wait on the test to read.
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 1 << 20)) return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::wstring cmd = L"\"" + std::wstring(exe.begin(), exe.end()) + L"\"";
    for (const auto& a : args) cmd += L" \"" + std::wstring(a.begin(), a.end()) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(L'\0');
    BOOL ok =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(writeEnd);
    if (!ok) {
      CloseHandle(readEnd);
      return false;
    }
    CloseHandle(pi.hThread);
    process = pi.hProcess;
    out = readEnd;
    return true;
#else
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid = -1;
      return false;
    }
    out = fds[0];
    return true;
#endif
  }

  // The next whole line of output; false at the end of the output.
  bool readLine(std::string& line) {
    for (;;) {
      auto lf = pending.find('\n');
      if (lf != std::string::npos) {
        line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        return true;
      }
      if (eof) return false;
      char buf[4096];
#ifdef _WIN32
      DWORD got = 0;
      if (!ReadFile(out, buf, sizeof buf, &got, nullptr) || got == 0) {
        eof = true;
        continue;
      }
#else
      ssize_t got = ::read(out, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        eof = true;
        continue;
      }
#endif
      pending.append(buf, static_cast<std::size_t>(got));
    }
  }

  void kill() {
#ifdef _WIN32
    if (process) TerminateProcess(process, 9);
#else
    if (pid > 0) ::kill(pid, SIGKILL);
#endif
  }

  // The exit status; -1 when killed or not started.
  int wait() {
#ifdef _WIN32
    if (!process) return -1;
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    process = nullptr;
    return static_cast<int>(code);
#else
    if (pid <= 0) return -1;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#endif
  }
};

}  // namespace pv::record::test
