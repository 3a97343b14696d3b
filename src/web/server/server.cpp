// The server's public face (web/server.hpp): listen, serve and close, for
// start-up and the tests; and the making of its shared state
// (server_impl.hpp), with the I/O threads.
#include "web/server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <vector>

#include "web/net_platform.hpp"
#include "web/server/connection.hpp"
#include "web/server/limits.hpp"
#include "web/server/server_impl.hpp"

namespace pv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using server::connection;
using server::ioThread;

httpServer::impl::impl(serverSettings s)
    : settings(s),
      highWater([] {
        std::size_t limit = descriptorLimit();
        std::size_t reserve = server::descriptorReserve + limit / 8;
        return limit > 2 * reserve ? limit - reserve : limit / 2;
      }()),
      pool(s.workerLinger, server::workerLimit, server::workerReserve, server::workerQueue) {
  unsigned n = settings.ioThreads ? settings.ioThreads : std::min(usableCores(), 4u);
  auto tick = server::deadlineSweep::tickFor(settings);
  for (unsigned i = 0; i < std::max(n, 1u); ++i)
    threads.push_back(std::make_unique<ioThread>(closed, tick));
  acceptor.emplace(threads[0]->io);
  giveBackTimer.emplace(threads[0]->io);
}

httpServer::httpServer(std::unique_ptr<impl> p) : p_(std::move(p)) {}

// The pool is the impl's last member, so it joins its workers (which may
// still post to the I/O contexts) before the connections and contexts go.
httpServer::~httpServer() { close(); }

result<std::unique_ptr<httpServer>> httpServer::listen(const std::string& address,
                                                       std::uint16_t port,
                                                       serverSettings settings) {
  auto p = std::make_unique<impl>(settings);
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return fail("listen: " + ec.message());
  ec = openListener(*p->acceptor, tcp::endpoint(addr, port));
  if (ec) return fail("listen: " + ec.message());
  return std::unique_ptr<httpServer>(new httpServer(std::move(p)));
}

void httpServer::setHandler(handler h) {
  p_->everything = route{std::move(h), runsOn::worker};
  p_->pick = [p = p_.get()](const request&) -> const route& { return p->everything; };
}

void httpServer::setHandler(router r) { p_->pick = std::move(r); }

std::uint16_t httpServer::port() const {
  beast::error_code ec;
  auto ep = p_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::size_t httpServer::workerThreads() const { return p_->pool.count(); }

void httpServer::serve() {
  if (p_->closed.load()) return;
  asio::co_spawn(p_->threads[0]->io, p_->acceptLoop(), asio::detached);
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < p_->threads.size(); ++i)
    others.emplace_back([t = p_->threads[i].get()] {
      nameThisThread("pv-io");
      t->io.run();
    });
  p_->threads[0]->io.run();
  for (auto& t : others) t.join();
}

void httpServer::close() {
  if (p_->closed.exchange(true)) return;
  p_->stops.fireAll();
  auto* p = p_.get();
  for (auto& t : p->threads)
    asio::post(t->io, [p, t = t.get()] {
      beast::error_code ec;
      if (t == p->threads[0].get()) p->acceptor->close(ec);
      for (connection* c : t->conns) {
        c->sock.cancel(ec);
        c->sock.close(ec);
      }
      t->sweep.cancel();
      if (t == p->threads[0].get()) p->giveBackTimer->cancel();
      t->io.stop();
    });
}

}  // namespace pv::web
