// The sweep of one I/O thread's deadlines; armed by its connections
// whenever they set one.
#include "web/server/deadlines.hpp"

#include <algorithm>

#include "web/server/connection.hpp"

namespace pv::web::server {

namespace beast = boost::beast;
using namespace std::chrono_literals;

std::chrono::milliseconds deadlineSweep::tickFor(const serverSettings& s) {
  auto shortest =
      std::min({s.headerTimeout, s.idleTimeout, s.bodyTimeout, s.writeTimeout, s.drainTime});
  return std::clamp<std::chrono::milliseconds>(shortest / 8, 5ms, 250ms);
}

void deadlineSweep::arm(clock::time_point when) {
  if (closed_.load() || when == never) return;
  // A sweep set for no later than a tick after this deadline serves it too.
  if (at_ != never && at_ <= when + tick_) return;
  at_ = when + tick_ / 2;
  timer_.expires_at(at_);
  timer_.async_wait([this](beast::error_code ec) {
    if (ec || closed_.load()) return;  // replaced by an earlier sweep, or closing
    sweep();
  });
}

void deadlineSweep::sweep() {
  at_ = never;
  auto now = clock::now();
  auto next = never;
  for (connection* c : conns_) {
    if (c->bodyDeadline <= now) {
      // Late: the wait for the body ends, the connection stays for the reply.
      c->bodyDeadline = never;
      c->bodyLate = true;
      c->signal.cancel();
    }
    if (c->readDeadline <= now || c->writeDeadline <= now) {
      c->timedOut = true;
      c->readDeadline = c->writeDeadline = never;
      // Cancelled first: a write in progress ends now on every platform.
      beast::error_code ignored;
      c->sock.cancel(ignored);
      c->sock.close(ignored);
    } else {
      next = std::min({next, c->readDeadline, c->writeDeadline, c->bodyDeadline});
    }
  }
  arm(next);
}

}  // namespace pv::web::server
