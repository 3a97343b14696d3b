// The COM port on POSIX: a termios serial device with the Windows port's
// timeouts rebuilt on poll(), and messages in the same shapes ("ReadFile: ...")
// so the page reads the same on every platform.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "serial/com_names.hpp"
#include "serial/port_faults.hpp"
#include "serial/serial_internal.hpp"

namespace pv {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The port's line timing, as the Windows side sets it in COMMTIMEOUTS.
constexpr auto readTotal = std::chrono::milliseconds(readTimeout);
constexpr auto readInterval = 20ms;
constexpr auto writeTotal = 1000ms;

// The line settings (serial_port.hpp) as termios spells them below: CS8, no
// PARENB, no CSTOPB, no CRTSCTS or IXON/IXOFF, B115200.
static_assert(lineDataBits == 8 && !lineParity && lineStopBits == 1 && !lineFlowControl);
static_assert(lineBaudRate == 115200);

// GNU and XSI strerror_r differ in their result type; both end up here.
[[maybe_unused]] std::string fromStrerror(int rc, const char* buf, int code) {
  return rc == 0 ? std::string(buf) : "error " + std::to_string(code);
}
[[maybe_unused]] std::string fromStrerror(const char* text, const char*, int) { return text; }

// The Windows shape of a failed call: "%s: %w", or "%s failed" with no code.
// A read or write that fails has lost the line; a failure while opening
// leaves a port that cannot be used.
std::unexpected<error> callFailed(const char* call, int code,
                                  errorKind kind = errorKind::portGone) {
  if (code == 0) return fail(kind, std::string(call) + " failed");
  return fail(kind, std::string(call) + ": " + errnoText(code));
}

int waitMillis(steady::time_point now, steady::time_point until) {
  // Rounded up, so a wait never ends just short of its deadline and spins.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

constexpr short lineGone = POLLHUP | POLLERR | POLLNVAL;

// The node's owner, group and mode, and whether this process has its group
// or the group list names this user in it; nothing when the node cannot be
// looked at (a folder on its way this user may not search).
std::optional<deviceAccess> lookUpAccess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  deviceAccess d;
  // The device itself, not the COM folder's link to it.
  char real[PATH_MAX];
  d.path = ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
  d.ownerId = st.st_uid;
  d.groupId = st.st_gid;
  d.mode = st.st_mode & 07777;
  d.userId = ::geteuid();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* pwFound = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &pwFound) == 0 && pwFound != nullptr)
    d.owner = pw.pw_name;
  group gr{};
  group* grFound = nullptr;
  if (::getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &grFound) == 0 && grFound != nullptr)
    d.group = gr.gr_name;
  d.inGroup = ::getegid() == st.st_gid;
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> held(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, held.data());
    for (int i = 0; i < got; ++i) d.inGroup = d.inGroup || held[i] == st.st_gid;
  }
  // What a new login of this user would hold.
  if (::getpwuid_r(d.userId, &pw, buf.data(), buf.size(), &pwFound) == 0 && pwFound != nullptr) {
    const std::string user = pw.pw_name;
    const gid_t primary = pw.pw_gid;
    int n = 64;
    std::vector<gid_t> listed(static_cast<std::size_t>(n));
    if (::getgrouplist(user.c_str(), primary, listed.data(), &n) < 0 && n > 0) {
      listed.resize(static_cast<std::size_t>(n));
      if (::getgrouplist(user.c_str(), primary, listed.data(), &n) < 0) n = 0;
    }
    for (int i = 0; i < n && i < static_cast<int>(listed.size()); ++i)
      d.listedInGroup = d.listedInGroup || listed[i] == st.st_gid;
  }
  return d;
}

}  // namespace

std::string errnoText(int code) {
  char buf[256] = {};
  return fromStrerror(strerror_r(code, buf, sizeof buf), buf, code);
}

serialPort::serialPort(std::intptr_t handle, std::string upperName)
    : name(std::move(upperName)), handle_(handle) {
  // Without the pipe a waiting call still ends within its own time limit.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

void serialPort::wakeWaiters() {
  if (wake_[1] >= 0) {
    const char poke = 1;
    if (::write(wake_[1], &poke, 1) < 0) {
      // The pipe is full, so the waiters are already woken.
    }
  }
}

void serialPort::releaseHandle() {
  const int fd = static_cast<int>(handle_);
  // Without this, the next open of the device would be refused.
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);
  for (int& end : wake_) {
    if (end >= 0) ::close(end);
    end = -1;
  }
}

status serialPort::Write(std::string_view bytes) {
  use hold(*this);
  if (!hold) return fail(errorKind::notConnected, "tag is not connected");
  if (bytes.empty()) return {};
  const int fd = static_cast<int>(handle_);
  const auto deadline = steady::now() + writeTotal;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return callFailed("WriteFile", errno);
    // The output queue is full: wait for room, but no longer than a
    // Windows write would.
    const auto now = steady::now();
    if (now >= deadline) return fail(errorKind::shortWrite, "short write");
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, waitMillis(now, deadline));
    if (r < 0 && errno != EINTR) return callFailed("WriteFile", errno);
    if (!isOpen()) return fail(errorKind::notConnected, "tag is not connected");
    if (r > 0 && (fds[0].revents & lineGone) && !(fds[0].revents & POLLOUT)) {
      return callFailed("WriteFile", EIO);
    }
  }
  return {};
}

result<std::size_t> serialPort::Read(std::span<char> buffer) {
  use hold(*this);
  if (!hold) return fail(errorKind::notConnected, "tag is not connected");
  if (buffer.empty()) return 0;
  const int fd = static_cast<int>(handle_);
  const auto deadline = steady::now() + readTotal;
  steady::time_point lastByte{};
  std::size_t got = 0;
  // A line that has gone away is a failed read, as ReadFile fails when the
  // device vanishes. What already arrived is handed over first; the next
  // Read reports the failure.
  auto gone = [&](int code) -> result<std::size_t> {
    if (got > 0) return got;
    return callFailed("ReadFile", code);
  };
  for (;;) {
    const auto now = steady::now();
    auto until = deadline;
    if (got > 0 && lastByte + readInterval < until) until = lastByte + readInterval;
    if (now >= until) return got;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, waitMillis(now, until));
    if (r < 0) {
      if (errno == EINTR) continue;
      return callFailed("ReadFile", errno);
    }
    if (!isOpen()) return fail(errorKind::notConnected, "tag is not connected");
    if (r == 0 || fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      lastByte = steady::now();
      if (got == buffer.size()) return got;
      continue;
    }
    if (n == 0) return gone(EIO);  // readable, yet nothing: hung up
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (fds[0].revents & lineGone) return gone(EIO);
      continue;
    }
    return gone(errno);
  }
}

void serialPort::Purge() {
  use hold(*this);
  if (!hold) return;
  ::tcflush(static_cast<int>(handle_), TCIOFLUSH);
}

status serialPort::checkLine() {
  use hold(*this);
  if (!hold) return {};
  // No events asked for: poll reports only the hang-up and errors, never
  // waiting bytes, which stay for the next Read.
  pollfd p{static_cast<int>(handle_), 0, 0};
  int r = 0;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  if (r > 0 && (p.revents & lineGone) != 0) return callFailed("ReadFile", EIO);
  return {};
}

result<std::shared_ptr<serialPort>> openSerial(std::string_view name) {
  if (!isOpenableCOMName(name)) return fail(errorKind::invalidInput, "invalid COM port");
  std::string upper = upperASCII(name);
  const std::string path = comDevicePath(upper);
  auto cannotOpen = [&](int code) {
    const openFault fault = openFaultOfErrno(code);
    std::optional<deviceAccess> access;
    if (fault == openFault::noAccess) access = lookUpAccess(path);
    return fail(kindOfOpenFault(fault),
                cannotOpenText(name, fault, errnoText(code), access ? &*access : nullptr));
  };
  if (path.empty()) return cannotOpen(ENOENT);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return cannotOpen(errno);
  // The equivalent of share mode 0: one user of the device at a time.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    return cannotOpen(code);
  }
  ::ioctl(fd, TIOCEXCL);
  auto port = std::make_shared<serialPort>(fd, std::move(upper));

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    const int code = errno;
    port->Close();
    return callFailed("GetCommState", code, errorKind::portMissing);
  }
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int code = errno;
    port->Close();
    return callFailed("SetCommState", code, errorKind::portMissing);
  }
  // DTR up, RTS down; these fail on a pseudo-terminal and, as on Windows,
  // their results do not matter.
  int bits = TIOCM_DTR;
  ::ioctl(fd, TIOCMBIS, &bits);
  bits = TIOCM_RTS;
  ::ioctl(fd, TIOCMBIC, &bits);

  std::this_thread::sleep_for(settleAfterOpen);
  port->Purge();
  return port;
}

}  // namespace pv
