// The phase of a session while its request's handler runs on a worker: the
// hand-over to the pool and back, and the watch over the client meanwhile,
// which serves the handler's body reads, drops a body it gave up, and keeps
// reading the socket so that the client's close fires the request's stop
// whatever the client sent after its request.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "core/error.hpp"
#include "web/server/crossing.hpp"
#include "web/server/limits.hpp"
#include "web/server/reply.hpp"
#include "web/server/server_impl.hpp"
#include "web/server/session.hpp"

namespace pv::web::server {

namespace asio = boost::asio;

namespace {

// The refusal of a request that finds no worker: every worker the server
// may have is busy (or, for a request still waiting for its body, all but
// those kept for requests that are ready), or no thread could be started.
const std::string& busyReply() {
  static const std::string text = [] {
    replyState r;
    r.status = 503;
    r.headers.add("Content-Type", "application/json; charset=utf-8");
    r.headers.add("Cache-Control", "no-store");
    r.headers.add("Retry-After", "1");
    r.headers.add("Referrer-Policy", "no-referrer");
    r.write("{\"code\":\"" + std::string(kindName(errorKind::overloaded)) +
            "\",\"error\":\"the program is too busy to answer; try again\",\"ok\":false}\n");
    r.finish(false, 11, false);
    return r.out + std::string(r.payload());
  }();
  return text;
}

const std::string& continueReply() {
  static const std::string text = "HTTP/1.1 100 Continue\r\n\r\n";
  return text;
}

}  // namespace

// False when no worker could be had: the request is refused with a 503, and
// the connection closes once the refusal is sent.
asio::awaitable<bool> session::runOnWorker(const route& r) {
  c->onWorker = true;
  c->stop = stopSource();
  c->req.stop = c->stop.token();
  c->eof = c->gone = c->timedOut = false;
  srv.stops.add(&c->stop);
  if (srv.closed.load()) c->stop.requestStop();
  c->signal.expires_at(asio::steady_timer::time_point::max());
  if (r.bodyFirst) co_await readBodyFirst(r.bodyFirst);
  // A request whose body is all here (or that has none) is ready: it may
  // take the workers kept for such requests.
  bool ready = c->parser->is_done();
  bool running = !srv.closed.load() && toWorkerAndBack(
                                           srv.pool, ready, c->home.io,
                                           [&srv = srv, c = c, &r] {
                                             runGuarded(r, *c);
                                             srv.stops.remove(&c->stop);
                                           },
                                           [c = c] {
                                             c->done = true;
                                             c->signal.cancel();
                                           });
  if (!running) {
    srv.stops.remove(&c->stop);
    c->onWorker = false;
    c->inRequest = false;
    keepAlive = false;
    if (!srv.closed.load()) co_await c->sendFixed(busyReply());
    lingering = true;
    co_return false;
  }
  co_await watchClient();
  c->readDeadline = never;
  c->onWorker = false;
  co_return true;
}

// Before the handler is given a worker: its body, as far as `limit`, until
// it has all come, its time has passed, the client has gone, its framing
// failed, or there is no more room for bodies read first (past what each
// may hold of its own). The handler then reads it from memory; what it
// reads beyond, it reads from the connection as usual.
asio::awaitable<void> session::readBodyFirst(std::size_t limit) {
  auto& p = *c->parser;
  auto& b = c->body;
  if (p.is_done()) co_return;
  if (b.deadline == never) b.deadline = clock::now() + srv.settings.bodyTimeout;
  c->bodyBy(b.deadline);
  // Each await's result is taken into a variable before it is tested: GCC
  // 12 built serveBodyAsk wrongly with the await inside the condition.
  bool continued = co_await sendContinue();
  if (!continued) c->eof = true;
  while (!c->broken && !c->bodyLate && !srv.closed.load()) {
    std::size_t before = b.ahead.size();
    if (p.feedBody(c->in, b.ahead, limit - before)) {
      c->broken = c->badFraming = true;
      break;
    }
    srv.bodyFirstHeld.fetch_add(b.ahead.size() - before);
    if (p.is_done() || b.ahead.size() >= limit || c->eof) break;
    if (b.ahead.size() >= bodyFirstFree && srv.bodyFirstHeld.load() >= bodyFirstBudget) break;
    if (c->in.size() >= 2 * keepLimit) {
      // Framing that never yields a byte of body (an endless chunk line).
      c->broken = c->badFraming = true;
      break;
    }
    co_await readOrWake();
  }
  c->bodyDeadline = never;
}

// "100 Continue", once, when the client waits for it before its body.
// False when it could not be sent.
asio::awaitable<bool> session::sendContinue() {
  if (!c->parser->expectContinue || c->body.continueSent || c->req.version < 11) co_return true;
  c->body.continueSent = true;
  bool sent = co_await c->sendFixed(continueReply());
  co_return sent;
}

// Until the worker is done.
asio::awaitable<void> session::watchClient() {
  auto& p = *c->parser;
  while (!c->done) {
    if (c->body.discard && !p.is_done()) {
      // The handler takes no more of the body: what has come of it goes;
      // framing that cannot be followed ends the connection.
      if (p.feedBody(c->in)) c->cutOff();
    }
    if (c->body.asked && co_await serveBodyAsk()) continue;
    // Read while there is room, or while the handler waits for its body
    // or drops it.
    bool room = c->in.size() < keepLimit || c->body.asked || (c->body.discard && !p.is_done());
    if (!c->eof && room)
      co_await readOrWake();
    else
      co_await c->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// A body read the handler waits for: answered from what is at hand, else
// its time limit started, "100 Continue" sent when the client waits for
// it, or framing that never yields a byte of body refused. True when the
// watch should look again at once; false when bytes must be read first.
asio::awaitable<bool> session::serveBodyAsk() {
  if (c->answerAsk()) co_return true;
  if (c->bodyDeadline == never) {
    // The body's time limit runs while the handler waits for it, from the
    // first wait on.
    if (c->body.deadline == never) c->body.deadline = clock::now() + srv.settings.bodyTimeout;
    c->bodyBy(c->body.deadline);
  }
  if (c->parser->expectContinue && !c->body.continueSent && c->req.version >= 11) {
    bool sent = co_await sendContinue();
    if (!sent) c->eof = true;
    co_return true;
  }
  if (c->in.size() >= 2 * keepLimit) {
    // Framing that never yields a byte of body (an endless chunk line).
    c->broken = c->badFraming = true;
    c->body.answer({bodyRead::failed, "http: malformed chunked encoding"});
    c->bodyDeadline = never;
    co_return true;
  }
  co_return false;
}

// One read of the socket, or the wake-up from the worker (done, a body
// read, the body given up), whichever comes first.
asio::awaitable<void> session::readOrWake() {
  auto space = c->readSpace();
  auto [order, tec, rec, rn] =
      co_await asio::experimental::make_parallel_group(
          c->signal.async_wait(asio::deferred), c->sock.async_read_some(space, asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A read may complete with bytes just as the wake-up cancels it (on
  // Windows): they are kept all the same.
  c->in.commit(rn);
  if (order[0] != 1 && rn == 0) co_return;
  if (rec && !(rec == asio::error::operation_aborted && rn != 0)) {
    // The client has gone (or shut its side): the request stops.
    c->eof = true;
    c->gone = true;
    c->stop.requestStop();
  } else if (c->in.size() >= keepLimit && c->parser->is_done() && !c->body.asked) {
    // Far more than a next request after a complete one: close.
    c->cutOff();
  }
}

}  // namespace pv::web::server
