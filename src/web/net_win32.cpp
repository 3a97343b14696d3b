#include <windows.h>
#include <winsock2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/net_platform.hpp"

namespace pv::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Sockets are inheritable handles unless told otherwise; a child started
// with inherited handles must not get the listener or a connection.
void keepFromChildren(SOCKET s) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

error_code openListener(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  error_code ec;
  acceptor.open(at.protocol(), ec);
  if (ec) return ec;
  keepFromChildren(acceptor.native_handle());
  acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

asio::awaitable<error_code> acceptConnection(tcp::acceptor& acceptor, tcp::socket& onto) {
  auto [ec] = co_await acceptor.async_accept(onto, asio::as_tuple(asio::use_awaitable));
  if (!ec) keepFromChildren(onto.native_handle());
  co_return ec;
}

unsigned usableCores() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process) {
    unsigned n = 0;
    for (; process; process &= process - 1) ++n;
    return n;
  }
  return 1;
}

// A wait for readable bytes would be a zero-byte overlapped receive here,
// which the program has not been tried on: a connection waits in its read.
bool waitsWithoutBuffer() { return false; }

// Sockets are not descriptors here: what bounds them is memory.
std::size_t descriptorLimit() { return 16384; }

void nameThisThread(const char*) {}

}  // namespace pv::web
