// A pseudo-terminal standing in for a tag's serial line, linked into a
// private COM directory that ZORIVANTEL_PV_COM_DIR points at for the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace pvtest {

struct comDir {
  std::filesystem::path path;
  comDir() {
    char tmpl[] = "/tmp/pv-serial-test-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::setenv("ZORIVANTEL_PV_COM_DIR", path.c_str(), 1);
  }
  ~comDir() {
    ::unsetenv("ZORIVANTEL_PV_COM_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  void link(const std::string& entry, const std::string& target) const {
    std::filesystem::create_symlink(target, path / entry);
  }
  void touch(const std::string& entry) const {
    const int fd = ::open((path / entry).c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) ::close(fd);
  }
};

// The far end of the line: what the test writes here, the port reads.
struct ptyLine {
  int master = -1;
  std::string slave;

  ptyLine() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::ptsname(master);
    // Raw on both sides from the start, so nothing is echoed or translated
    // before the port sets the line up itself.
    termios tio{};
    ::tcgetattr(master, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(master, TCSANOW, &tio);
  }
  ~ptyLine() { hangUp(); }
  ptyLine(const ptyLine&) = delete;
  ptyLine& operator=(const ptyLine&) = delete;

  bool ok() const { return master >= 0 && !slave.empty(); }

  void send(std::string_view bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // Everything that arrives until `count` bytes are in or `limit` passes.
  std::string receive(std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // The device goes away, as when the tag is unplugged or restarts.
  void hangUp() {
    if (master >= 0) ::close(master);
    master = -1;
  }
};

}  // namespace pvtest
