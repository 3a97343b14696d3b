// The listener's side of the server: it accepts connections on the first I/O
// thread and hands each to the next I/O thread in turn, where its session
// runs (session.cpp); and it keeps descriptors for the program's own needs,
// closing the oldest idle connections when too many are open.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>

#include "web/net_platform.hpp"
#include "web/server/connection.hpp"
#include "web/server/limits.hpp"
#include "web/server/server_impl.hpp"
#include "web/server/session.hpp"

namespace pv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using server::connection;
using server::ioThread;

asio::awaitable<void> httpServer::impl::acceptLoop() {
  std::size_t next = 0;
  for (;;) {
    ioThread& t = *threads[next++ % threads.size()];
    tcp::socket sock(t.io);
    auto ec = co_await acceptConnection(*acceptor, sock);
    if (closed.load() || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: make room, breathe, then go on
      // accepting.
      asio::post(t.io, [this, &t] { (void)shedOne(t); });
      asio::steady_timer pause(threads[0]->io, server::acceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(t.io, server::serveConnection(*this, std::move(sock), t), asio::detached);
  }
}

void httpServer::impl::admit(ioThread& home) {
  std::size_t now = open.fetch_add(1) + 1;
  raiseTo(openMost, now);
  if (now > highWater && !shedOne(home)) {
    auto at =
        std::find_if(threads.begin(), threads.end(), [&](auto& t) { return t.get() == &home; });
    ioThread& other = **(std::next(at) == threads.end() ? threads.begin() : std::next(at));
    if (&other != &home) asio::post(other.io, [this, &other] { (void)shedOne(other); });
  }
}

bool httpServer::impl::shedOne(ioThread& t) {
  connection* ownIdle = nullptr;
  for (connection* c : t.conns) {
    if (c->inRequest || !c->sock.is_open()) continue;
    if (!c->trusted) {
      ownIdle = c;
      break;
    }
    if (!ownIdle) ownIdle = c;
  }
  if (!ownIdle) return false;
  beast::error_code ignored;
  ownIdle->sock.cancel(ignored);
  ownIdle->sock.close(ignored);
  return true;
}

}  // namespace pv::web
