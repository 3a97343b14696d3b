#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/platform.hpp"

extern char** environ;

namespace pv {

void limitLibrarySearch() {}

bool secureRandom(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

status openBrowser(const std::string& url) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  // The opener's own chatter must not reach our standard output or error.
  // Everything above 2 is closed in the child even when it lacks
  // close-on-exec (a library may have opened it so): the browser that the
  // opener starts must hold none of our sockets, or the port stays taken
  // after we end and a reload hangs instead of being refused.
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return fail(std::string("cannot start ") + opener + ": " + std::strerror(rc));
  rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  if (rc == 0) {
    std::string arg0 = opener;
    std::string arg1 = url;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    rc = posix_spawnp(&pid, opener, &actions, nullptr, argv, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(std::string("cannot start ") + opener + ": " + std::strerror(rc));
  // The opener hands the URL to the browser and ends; its status says
  // whether it found one (xdg-open ends with 3 or 4 when it did not). A
  // desktop whose opener runs the browser in the foreground keeps this
  // thread waiting, and nothing else.
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return {};  // reaped elsewhere: nothing to judge
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) != 0)
    return fail(std::string(opener) + " ended with status " + std::to_string(WEXITSTATUS(st)));
  if (WIFSIGNALED(st))
    return fail(std::string(opener) + " was ended by signal " + std::to_string(WTERMSIG(st)));
  return {};
}

void tellUser(const std::string& text) {
  // The text may hold the page's address with this run's token. A terminal
  // is the user's own screen; anything else on standard error (the desktop
  // session's journal or log file when started from a menu, a file it was
  // redirected to) would keep the token where others may read it later.
  if (::isatty(STDERR_FILENO) != 1) return;
  std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

bool writeOutput(outputStream s, std::string_view utf8) {
  const int fd = s == outputStream::out ? STDOUT_FILENO : STDERR_FILENO;
  std::size_t done = 0;
  while (done < utf8.size()) {
    ssize_t w = ::write(fd, utf8.data() + done, utf8.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}
// A desktop session's end reaches a POSIX program as a signal, which ends it
// as before.
void watchSessionEnd(std::function<void()>) {}

void holdSessionEnd(bool) {}

status writePrivateFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  // The file holds the token: an earlier file's wider mode must not stay.
  (void)::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
  return {};
}

void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  // The child started by openBrowser gets the raised limit too: posix_spawn
  // has no way to set a limit in the child alone, and lowering ours around
  // the spawn would refuse descriptors to the other threads meanwhile.
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

void giveBackFreeMemory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

void endProcessNow(int status) {
  // std::_Exit rather than _exit: the ThreadSanitizer build hooks _exit and
  // would count the handler threads we deliberately leave running as leaks.
  std::_Exit(status);
}

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string computerName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int utcOffsetSeconds(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace pv
