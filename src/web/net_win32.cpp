#include <windows.h>
#include <winsock2.h>
// winsock2.h first: mswsock.h needs its types.
#include <mswsock.h>

#include <atomic>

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

error_code lastSocketError() {
  return error_code(::WSAGetLastError(), asio::error::get_system_category());
}

}  // namespace

error_code openListener(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  error_code ec;
  acceptor.open(at.protocol(), ec);
  if (ec) return ec;
  keepFromChildren(acceptor.native_handle());
  // Without it, another program could bind the same loopback port with
  // SO_REUSEADDR and take the browser's connections, token and all. It must
  // come before bind; a listener without it is not opened.
  const BOOL exclusive = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    ec = lastSocketError();
    acceptor.close();
    return ec;
  }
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

// AcceptEx and GetAcceptExSockaddrs, which Asio calls by name. Imported, they
// would come from mswsock.dll, which is no KnownDLL: a file of that name
// beside the .exe would be loaded in its place. Defined here, the link takes
// these instead, and they call the functions that Winsock itself hands out
// for the socket (WSAIoctl with SIO_GET_EXTENSION_FUNCTION_POINTER), from the
// provider it loaded from the system directory. The program's sockets are
// all TCP over IPv4 and share one provider, so the pointers are fetched once.
namespace {

std::atomic<LPFN_ACCEPTEX> acceptExFn{nullptr};
std::atomic<LPFN_GETACCEPTEXSOCKADDRS> acceptExSockaddrsFn{nullptr};

template <class Fn>
Fn extensionFunction(SOCKET s, GUID id) {
  Fn fn = nullptr;
  DWORD bytes = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes,
                 nullptr, nullptr) != 0)
    return nullptr;
  return fn;
}

// Both pointers from one socket; false (with the socket error set) when
// Winsock has none.
bool fetchAcceptFunctions(SOCKET s) {
  const auto accept = extensionFunction<LPFN_ACCEPTEX>(s, WSAID_ACCEPTEX);
  if (accept == nullptr) return false;
  const auto sockaddrs =
      extensionFunction<LPFN_GETACCEPTEXSOCKADDRS>(s, WSAID_GETACCEPTEXSOCKADDRS);
  if (sockaddrs == nullptr) return false;
  acceptExSockaddrsFn.store(sockaddrs, std::memory_order_release);
  acceptExFn.store(accept, std::memory_order_release);
  return true;
}

}  // namespace

extern "C" BOOL WINAPI AcceptEx(SOCKET listener, SOCKET accepted, PVOID buffer, DWORD dataLength,
                                DWORD localLength, DWORD remoteLength, LPDWORD received,
                                LPOVERLAPPED overlapped) {
  LPFN_ACCEPTEX fn = acceptExFn.load(std::memory_order_acquire);
  if (fn == nullptr) {
    if (!fetchAcceptFunctions(listener)) return FALSE;
    fn = acceptExFn.load(std::memory_order_acquire);
  }
  return fn(listener, accepted, buffer, dataLength, localLength, remoteLength, received,
            overlapped);
}

extern "C" VOID WINAPI GetAcceptExSockaddrs(PVOID buffer, DWORD dataLength, DWORD localLength,
                                            DWORD remoteLength, sockaddr** local, LPINT localSize,
                                            sockaddr** remote, LPINT remoteSize) {
  LPFN_GETACCEPTEXSOCKADDRS fn = acceptExSockaddrsFn.load(std::memory_order_acquire);
  if (fn == nullptr) {
    // Only ever called after an AcceptEx completed, which fetched it; a
    // socket of the same kind answers for it otherwise.
    const SOCKET probe = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (probe != INVALID_SOCKET) {
      fetchAcceptFunctions(probe);
      ::closesocket(probe);
    }
    fn = acceptExSockaddrsFn.load(std::memory_order_acquire);
  }
  if (fn == nullptr) {
    *local = *remote = nullptr;
    *localSize = *remoteSize = 0;
    return;
  }
  fn(buffer, dataLength, localLength, remoteLength, local, localSize, remote, remoteSize);
}
