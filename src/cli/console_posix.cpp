#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "cli/console.hpp"
#include "cli/texts.hpp"
#include "core/platform.hpp"

namespace pv::cli {

namespace {

sigset_t endSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  return s;
}

int fdOf(stream s) { return s == stream::out ? STDOUT_FILENO : STDERR_FILENO; }

// The standard streams that were closed when the program started.
bool closedAtStart[3] = {false, false, false};

}  // namespace

void prepareConsole() {
  signal(SIGPIPE, SIG_IGN);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closedAtStart[fd] = true;
    // The lowest free number: this one, as the lower ones are open by now.
    const int held = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
  sigset_t s = endSignals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

bool isTerminal(stream s) { return isatty(fdOf(s)) == 1; }

bool inputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

// A terminal outlives the program.
bool consoleOfItsOwn() { return false; }

void waitForKey() {}

std::optional<std::string> readLine() {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

status writeText(stream s, std::string_view utf8) {
  const int fd = fdOf(s);
  if (closedAtStart[fd]) return fail("it is closed");
  while (!utf8.empty()) {
    const ssize_t n = ::write(fd, utf8.data(), utf8.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::generic_category().message(errno));
    if (n == 0) return fail("nothing was written");
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void onInterrupt(std::function<void()> handler) {
  // The signals are held back in every thread (prepareConsole), so this
  // one takes them as plain events, with none of a signal handler's limits.
  std::thread([handler = std::move(handler)] {
    const sigset_t s = endSignals();
    int got = 0;
    while (sigwait(&s, &got) != 0) {
    }
    handler();
  }).detach();
}

// SIGHUP, SIGTERM and SIGINT leave the process running once the handler
// has returned: the command writes its line and ends by itself.
endHold::endHold() = default;
endHold::~endHold() = default;

void endNow(int status) { _exit(status); }

language defaultLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string v = environment(name);
    if (v.empty()) continue;
    return v.starts_with("he") || v.starts_with("iw") ? language::he : language::en;
  }
  return language::en;
}

}  // namespace pv::cli
