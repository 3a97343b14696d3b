#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <thread>

#include "web/net_platform.hpp"

#ifdef __linux__
#include <sched.h>
#endif

namespace pv::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

error_code openListener(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  error_code ec;
  // Made close-on-exec in the same call, so no child started meanwhile by
  // another thread can inherit it.
  int flags = SOCK_STREAM;
#ifdef SOCK_CLOEXEC
  flags |= SOCK_CLOEXEC;
#endif
  int fd = ::socket(at.protocol().family(), flags, 0);
  if (fd < 0) return {errno, boost::system::system_category()};
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  acceptor.assign(at.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  return ec;
}

asio::awaitable<error_code> acceptConnection(tcp::acceptor& acceptor, tcp::socket& onto) {
  for (;;) {
#ifdef __linux__
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    int fd = ::accept(acceptor.native_handle(), nullptr, nullptr);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    if (fd >= 0) {
      error_code ec;
      onto.assign(tcp::v4(), fd, ec);
      if (ec) ::close(fd);
      co_return ec;
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      co_return error_code(err, boost::system::system_category());
    auto [ec] =
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
}

unsigned usableCores() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

bool waitsWithoutBuffer() { return true; }

std::size_t descriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(lim.rlim_cur);
}

void nameThisThread(const char* name) {
#ifdef __linux__
  // At most 15 characters; a longer name is refused and the thread unnamed.
  (void)::pthread_setname_np(::pthread_self(), name);
#else
  (void)name;
#endif
}

}  // namespace pv::web
