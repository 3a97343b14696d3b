// What the server's parts share: its settings and route, its I/O threads
// and listener, the worker pool, the stops of the requests on workers, the
// count of open connections against the descriptors there are, and what
// replies being written and bodies read ahead hold in all (budget.cpp).
// Made by httpServer::listen (server.cpp); the listener (listener.cpp) and
// each connection's session (session.cpp) work with it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/stop.hpp"
#include "web/http.hpp"
#include "web/server.hpp"
#include "web/server/deadlines.hpp"
#include "web/server/io_thread.hpp"
#include "web/server/worker_pool.hpp"

namespace pv::web {

namespace server {

// The stops of the requests in progress on workers, so that the server's
// close can fire them.
class stopList {
 public:
  void add(stopSource* s) {
    std::lock_guard lk(m_);
    stops_.insert(s);
  }
  void remove(stopSource* s) {
    std::lock_guard lk(m_);
    stops_.erase(s);
  }
  void fireAll() {
    std::lock_guard lk(m_);
    for (auto* s : stops_) s->requestStop();
  }

 private:
  std::mutex m_;
  std::set<stopSource*> stops_;
};

}  // namespace server

struct httpServer::impl {
  explicit impl(serverSettings s);

  serverSettings settings;
  router pick;
  route everything;  // for a plain handler
  std::atomic<bool> closed{false};
  // Open connections, and how many may be open before the oldest idle ones
  // are closed to make room (descriptors run out otherwise, and the page's
  // own requests could not be accepted).
  std::atomic<std::size_t> open{0};
  const std::size_t highWater;

  // The bytes of their own that replies being written hold, and those of
  // bodies read before their handlers, in all (limits.hpp: replyBudget,
  // bodyFirstBudget).
  std::atomic<std::size_t> replyHeld{0};
  std::atomic<std::size_t> bodyFirstHeld{0};
  // The most open connections, and the bytes of large replies written and
  // let go, since the heap's free memory was last given back; whether a
  // give-back is on its way.
  std::atomic<std::size_t> openMost{0};
  std::atomic<std::size_t> replyLetGo{0};
  std::atomic<bool> givingBack{false};

  // Before the threads: a connection destroyed with its context leaves it.
  server::stopList stops;

  std::vector<std::unique_ptr<server::ioThread>> threads;  // [0] also runs the listener
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::steady_timer> giveBackTimer;  // on threads[0]

  server::workerPool pool;  // declared last: joined before the sockets and contexts go

  // Accepts connections and hands each to the next I/O thread.
  boost::asio::awaitable<void> acceptLoop();
  // A new connection on `home` is counted; past the high-water mark, an idle
  // connection makes room for it, on this thread if it has one, else on the
  // next.
  void admit(server::ioThread& home);
  // Closes the oldest idle connection of t: one that never carried the
  // token first, else an idle one of the page's own. Connections inside a
  // request are never closed. False when t has none to close.
  bool shedOne(server::ioThread& t);

  // A write of `n` bytes of c's own begins, or has ended (budget.cpp;
  // `last`: the reply's last write, not a piece of a stream). Past the reply
  // budget, the connections that have been writing the longest are closed
  // until what is held fits: on c's thread at once, then on the others.
  void writeBegins(server::connection& c, std::size_t n);
  void writeEnds(server::connection& c, std::size_t n, bool last = true);
  // Closes writers of t, the oldest first (those that never carried the
  // token before the page's own), until what the replies hold fits the
  // budget; never `keep`. False when it does not fit yet.
  bool shedWriters(server::ioThread& t, const server::connection* keep);
  // A connection has closed, or a reply is written: once a burst is over,
  // the heap's free memory is given back.
  void afterBurst();
  void giveBackSoon();
  // Raises a mark of the most to `now`.
  static void raiseTo(std::atomic<std::size_t>& most, std::size_t now);
};

}  // namespace pv::web
