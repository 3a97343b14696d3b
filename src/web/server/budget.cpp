// What the replies being written hold in all, and the connections closed to
// make room when that is too much; and the heap's free memory given back
// once a burst is over. Declared in server_impl.hpp; the connections count
// their writes (connection.cpp), the sessions their ends (session.cpp).
#include <algorithm>
#include <boost/asio/post.hpp>

#include "core/platform.hpp"
#include "web/server/connection.hpp"
#include "web/server/limits.hpp"
#include "web/server/server_impl.hpp"

namespace pv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using server::connection;
using server::ioThread;

void httpServer::impl::raiseTo(std::atomic<std::size_t>& most, std::size_t now) {
  std::size_t seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}

void httpServer::impl::writeBegins(connection& c, std::size_t n) {
  if (c.writes++ == 0) c.home.writers.splice(c.home.writers.end(), c.writeNode, c.writeAt);
  c.held += n;
  std::size_t now = replyHeld.fetch_add(n) + n;
  if (now <= server::replyBudget || shedWriters(c.home, &c)) return;
  // What this thread could close is not enough: the other threads close
  // theirs (one call on its way to each at a time).
  for (auto& t : threads) {
    if (t.get() == &c.home || t->shedAsked.exchange(true)) continue;
    asio::post(t->io, [this, t = t.get()] {
      t->shedAsked = false;
      (void)shedWriters(*t, nullptr);
    });
  }
}

void httpServer::impl::writeEnds(connection& c, std::size_t n, bool last) {
  std::size_t back = std::min(n, c.held);
  c.held -= back;
  replyHeld.fetch_sub(back);
  if (--c.writes == 0) c.writeNode.splice(c.writeNode.end(), c.home.writers, c.writeAt);
  // A stream's pieces do not count: they are let go as they go out, and
  // whoever writes a long stream gives the memory back itself.
  if (last && n > server::keepCapacity) {
    replyLetGo.fetch_add(n);
    afterBurst();
  }
}

bool httpServer::impl::shedWriters(ioThread& t, const connection* keep) {
  // First those that never carried the token, then the page's own.
  for (bool own : {false, true}) {
    for (connection* w : t.writers) {
      if (replyHeld.load() <= server::replyBudget) return true;
      if (w == keep || w->held == 0 || w->trusted != own) continue;
      replyHeld.fetch_sub(w->held);
      w->held = 0;
      beast::error_code ignored;
      w->sock.cancel(ignored);
      w->sock.close(ignored);
    }
  }
  return replyHeld.load() <= server::replyBudget;
}

void httpServer::impl::afterBurst() {
  if (closed.load()) return;  // the connections go with the server
  std::size_t most = openMost.load();
  bool connsGone = most >= server::burstConnections && open.load() <= most / 4;
  if (!connsGone && replyLetGo.load() < server::burstReplyBytes) return;
  if (givingBack.exchange(true)) return;
  asio::post(threads[0]->io, [this] { giveBackSoon(); });
}

// A moment later, once the replies being written hold little, on a worker:
// the give-back walks the whole heap, taking each of its parts' locks in
// turn, which no I/O thread should wait for while it is busy. Whatever is
// open then is the new mark.
void httpServer::impl::giveBackSoon() {
  giveBackTimer->expires_after(server::giveBackPause);
  giveBackTimer->async_wait([this](beast::error_code ec) {
    if (ec || closed.load()) {
      givingBack = false;
      return;
    }
    if (replyHeld.load() > server::burstReplyBytes / 4) {
      giveBackSoon();  // still busy
      return;
    }
    // The mark after a burst stays high enough for one more give-back
    // once nearly all of it has gone.
    std::size_t now = open.load(), was = openMost.load();
    openMost = now >= server::burstConnections || was <= server::burstConnections
                   ? now
                   : server::burstConnections;
    replyLetGo = 0;
    bool started = pool.submit([this] {
      giveBackFreeMemory();
      givingBack = false;
    });
    if (!started) givingBack = false;
  });
}

}  // namespace pv::web
