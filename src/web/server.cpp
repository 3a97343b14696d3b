#include "web/server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "web/net_platform.hpp"
#include "web/server/body_channel.hpp"
#include "web/server/crossing.hpp"
#include "web/server/limits.hpp"
#include "web/server/reply.hpp"
#include "web/server/request_parser.hpp"
#include "web/server/worker_pool.hpp"
#include "web/url.hpp"

namespace pv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace server;

namespace {

struct conn;

// One I/O thread: its context, its connections and the sweep that enforces
// their deadlines: one timer for all of them, set for the earliest deadline
// (give or take a tick), so that a request costs no timer of its own and an
// idle thread wakes only when some deadline is near.
struct ioThread {
  // First: a connection's coroutine that is destroyed with the context
  // leaves this list on its way out.
  std::list<conn*> conns;  // oldest first
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::steady_timer sweep{io};
  clock::time_point sweepAt = never;  // when the sweep is set to run; never: not set
  // Where the bytes drained before a close go (read and forgotten), and
  // where a connection's first bytes of a request pass through.
  std::array<char, readSize> drained;
};

}  // namespace

struct httpServer::impl {
  explicit impl(serverSettings s)
      : settings(s),
        highWater([] {
          std::size_t limit = descriptorLimit();
          std::size_t reserve = descriptorReserve + limit / 8;
          return limit > 2 * reserve ? limit - reserve : limit / 2;
        }()),
        pool(s.workerLinger) {
    unsigned n = settings.ioThreads ? settings.ioThreads : std::min(usableCores(), 4u);
    for (unsigned i = 0; i < std::max(n, 1u); ++i) threads.push_back(std::make_unique<ioThread>());
    acceptor.emplace(threads[0]->io);
    auto shortest = std::min({settings.headerTimeout, settings.idleTimeout, settings.bodyTimeout,
                              settings.writeTimeout, settings.drainTime});
    tick = std::clamp<std::chrono::milliseconds>(shortest / 8, 5ms, 250ms);
  }

  serverSettings settings;
  std::chrono::milliseconds tick{250};
  router pick;
  route everything;  // for a plain handler
  std::atomic<bool> closed{false};
  // Open connections, and how many may be open before the oldest idle ones
  // are closed to make room (descriptors run out otherwise, and the page's
  // own requests could not be accepted).
  std::atomic<std::size_t> open{0};
  const std::size_t highWater;

  // Requests in progress on workers, so that close() can fire their stops.
  // Before the threads: a connection destroyed with its context leaves it.
  std::mutex regMu;
  std::set<stopSource*> activeStops;

  std::vector<std::unique_ptr<ioThread>> threads;  // [0] also runs the listener
  std::optional<tcp::acceptor> acceptor;

  workerPool pool;  // declared last: joined before the sockets and contexts go

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket sock, ioThread& home);
  void armSweep(ioThread& t, clock::time_point when);
  // Closes the oldest idle connection of t: one that never carried the
  // token first, else an idle one of the page's own. Connections inside a
  // request are never closed. False when t has none to close.
  bool shedOne(ioThread& t);
};

namespace {

// One connection: its socket and buffer, the request being served, the reply
// being built, and what the worker that runs its handler shares with the
// connection's coroutine. Everything here is touched on the connection's I/O
// thread, except the request and reply, which the handler owns while it
// runs, and what crosses over through posts and promises.
struct conn final : responseWriter, bodySource {
  conn(httpServer::impl& s, ioThread& h, tcp::socket so)
      : srv(s), home(h), sock(std::move(so)), signal(h.io), body(h.io, signal, s.closed) {}

  httpServer::impl& srv;
  ioThread& home;
  tcp::socket sock;
  std::list<conn*>::iterator self;
  beast::flat_buffer in;
  request req;
  std::optional<requestParser> parser;
  stopToken quiet;  // the stop of requests served in place: never fires

  // Deadlines that the sweep enforces by closing the socket.
  clock::time_point readDeadline = never, writeDeadline = never;
  bool timedOut = false;
  // Between requests (or before the first), or closing: may be closed when
  // connections run short. Inside a request (headers read, reply not yet
  // sent): never.
  bool inRequest = false;
  // A request on this connection carried the token.
  bool trusted = false;

  replyState reply;

  // While a worker runs the handler.
  bool onWorker = false;
  stopSource stop;
  asio::steady_timer signal;  // cancelled to wake the coroutine
  bool done = false;
  bodyChannel body;
  bool eof = false;  // the client has shut its side, or the socket failed
  bool gone = false;
  bool broken = false;  // the request's framing failed: no further request

  void resetReply() {
    reply.reset();
    body.reset();
    done = false;
  }

  void setStatus(int code) override { reply.status = code; }
  void setHeader(std::string_view name, std::string_view value) override {
    reply.headers.set(name, value);
  }
  void write(std::string_view bytes) override { reply.body.append(bytes); }
  bool canFlush() const override { return onWorker; }

  bool raw() const { return req.version < 11; }

  // Sends the pending bytes from the worker's thread: the write itself runs
  // on the I/O thread; the worker waits for it (or for the server to close).
  bool flush() override {
    if (!onWorker || reply.sendFailed || srv.closed.load()) return false;
    auto bytes = std::make_shared<std::string>(reply.nextPiece(raw(), parser->head));
    auto sent = askIoThread<bool>(home.io, srv.closed, [this, bytes](auto result) {
      writeDeadline = clock::now() + srv.settings.writeTimeout;
      srv.armSweep(home, writeDeadline);
      asio::async_write(sock, asio::buffer(*bytes),
                        [this, bytes, result](beast::error_code ec, std::size_t) {
                          writeDeadline = never;
                          result->set_value(!ec);
                        });
    });
    if (!sent) return false;
    if (!*sent) reply.sendFailed = true;
    return !reply.sendFailed;
  }

  // The body, for a handler on a worker: the bytes come from the connection's
  // coroutine, which reads them as they are asked for.
  bodyRead readSome(std::string& into, std::size_t max) override {
    if (!onWorker) return {bodyRead::failed, "http: the body cannot be read here"};
    if (max == 0) return {bodyRead::more, {}};
    return body.read(into, max);
  }

  // Answers the pending body read from what is at hand; false when more
  // must be read from the socket first.
  bool answerAsk() {
    auto& p = *parser;
    auto& ask = *body.asked;
    beast::error_code ec = p.feedBody(in, ask.data, ask.max);
    bodyRead r;
    if (ec) {
      broken = true;
      r = {bodyRead::failed, "http: malformed chunked encoding"};
    } else if (p.is_done()) {
      r = {bodyRead::ended, {}};
    } else if (!ask.data.empty()) {
      r = {bodyRead::more, {}};
    } else if (timedOut) {
      r = {bodyRead::failed, "http: request body not received in time"};
    } else if (eof) {
      r = {bodyRead::failed, "unexpected EOF"};
    } else {
      return false;
    }
    body.answer(std::move(r));
    // The body's clock runs only while a handler waits for it.
    readDeadline = never;
    return true;
  }

  // Room for one read. The buffer grows by one read at a time, not by
  // doubling: a header block near its limit costs the block and a read, not
  // twice that.
  auto readSpace() {
    in.max_size(in.size() + readSize);
    return in.prepare(readSize);
  }

  // Gives back what grew beyond a small size for the request just served
  // (the read buffer keeps what it holds of the next one).
  void giveBack() {
    auto shrink = [](std::string& t) {
      if (t.capacity() > keepCapacity) std::string().swap(t);
    };
    if (in.capacity() > keepCapacity) in.shrink_to_fit();
    if (req.headers.heldBytes() > keepCapacity) req.headers.release();
    shrink(req.target);
    shrink(req.path);
    shrink(req.rawQuery);
    reply.giveBack();
  }

  void close() override {
    if (!onWorker) {
      body.discard = true;  // in place: already on the I/O thread
      return;
    }
    body.giveUp();
  }
};

}  // namespace

void httpServer::impl::armSweep(ioThread& t, clock::time_point when) {
  if (closed.load() || when == never) return;
  // A sweep set for no later than a tick after this deadline serves it too.
  if (t.sweepAt != never && t.sweepAt <= when + tick) return;
  t.sweepAt = when + tick / 2;
  t.sweep.expires_at(t.sweepAt);
  t.sweep.async_wait([this, &t](beast::error_code ec) {
    if (ec || closed.load()) return;  // replaced by an earlier sweep, or closing
    t.sweepAt = never;
    auto now = clock::now();
    auto next = never;
    for (conn* c : t.conns) {
      if (c->readDeadline <= now || c->writeDeadline <= now) {
        c->timedOut = true;
        c->readDeadline = c->writeDeadline = never;
        // Cancelled first: a write in progress ends now on every platform.
        beast::error_code ignored;
        c->sock.cancel(ignored);
        c->sock.close(ignored);
      } else {
        next = std::min({next, c->readDeadline, c->writeDeadline});
      }
    }
    armSweep(t, next);
  });
}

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
      asio::steady_timer pause(threads[0]->io, acceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(t.io, session(std::move(sock), t), asio::detached);
  }
}

bool httpServer::impl::shedOne(ioThread& t) {
  conn* ownIdle = nullptr;
  for (conn* c : t.conns) {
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

asio::awaitable<void> httpServer::impl::session(tcp::socket sock, ioThread& home) {
  // Past the high-water mark, an idle connection makes room for this one,
  // on this thread if it has one, else on the next.
  if (open.fetch_add(1) + 1 > highWater && !shedOne(home)) {
    auto at =
        std::find_if(threads.begin(), threads.end(), [&](auto& t) { return t.get() == &home; });
    ioThread& other = **(std::next(at) == threads.end() ? threads.begin() : std::next(at));
    if (&other != &home) asio::post(other.io, [this, &other] { (void)shedOne(other); });
  }
  auto c = std::make_shared<conn>(*this, home, std::move(sock));
  home.conns.push_back(c.get());
  c->self = std::prev(home.conns.end());
  // However the coroutine ends (an exception included), the connection
  // leaves the sweep's list and its request the list of stops.
  struct leave {
    impl& srv;
    conn& c;
    ~leave() {
      {
        std::lock_guard lk(srv.regMu);
        srv.activeStops.erase(&c.stop);
      }
      c.home.conns.erase(c.self);
      srv.open.fetch_sub(1);
    }
  } leaving{*this, *c};
  auto& s = c->sock;
  auto& in = c->in;
  if (waitsWithoutBuffer()) {
    beast::error_code ignored;
    s.non_blocking(true, ignored);  // reads that find nothing say so at once
  }
  auto readMore = [&]() -> asio::awaitable<std::tuple<beast::error_code, std::size_t>> {
    auto space = c->readSpace();
    auto [ec, n] = co_await s.async_read_some(space, asio::as_tuple(asio::use_awaitable));
    in.commit(n);
    co_return std::tuple{ec, n};
  };
  // Nothing of a request yet: waits for bytes holding no buffer, then takes
  // what has arrived (through the I/O thread's own buffer), so that a
  // connection waiting for a request costs no buffer.
  auto readArrived = [&]() -> asio::awaitable<std::tuple<beast::error_code, std::size_t>> {
    in.shrink_to_fit();
    for (;;) {
      beast::error_code ec;
      std::size_t n = s.read_some(asio::buffer(home.drained), ec);
      if (!ec) {
        auto space = in.prepare(n);
        std::memcpy(space.data(), home.drained.data(), n);
        in.commit(n);
        co_return std::tuple{ec, n};
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again)
        co_return std::tuple{ec, std::size_t{0}};
      auto [wec] =
          co_await s.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return std::tuple{wec, std::size_t{0}};
    }
  };
  // Writes the whole text within the write time limit; false on failure.
  auto send = [&](const std::string& text) -> asio::awaitable<bool> {
    c->writeDeadline = clock::now() + settings.writeTimeout;
    armSweep(home, c->writeDeadline);
    auto [ec, n] =
        co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    c->writeDeadline = never;
    co_return !ec;
  };
  bool keepAlive = true;
  bool lingering = false;  // the client may still be sending: drain before the close

  for (bool first = true; keepAlive && !closed.load(); first = false) {
    // 1. The headers. A kept-alive connection waits idleTimeout for the next
    // request to begin, then headerTimeout for its headers.
    c->req.headers.clear();
    auto& p = c->parser.emplace(c->req);
    bool started = in.size() != 0 || first;
    c->readDeadline = clock::now() + (started ? settings.headerTimeout : settings.idleTimeout);
    armSweep(home, c->readDeadline);
    beast::error_code hec;
    for (;;) {
      hec = p.feedHeader(in);
      if (hec != http::error::need_more) break;
      auto [ec, n] =
          in.size() == 0 && waitsWithoutBuffer() ? co_await readArrived() : co_await readMore();
      if (ec) {
        hec = ec;
        break;
      }
      if (!started) {
        c->readDeadline = clock::now() + settings.headerTimeout;
        armSweep(home, c->readDeadline);
        started = true;
      }
    }
    c->readDeadline = never;
    if (hec) {
      bool quiet = hec == asio::error::eof || hec == asio::error::operation_aborted ||
                   hec == asio::error::bad_descriptor || hec == asio::error::connection_reset ||
                   c->timedOut || !s.is_open() || !p.got_some();
      if (!quiet) {
        std::string bad = hec == http::error::header_limit
                              ? plainError(431, "431 Request Header Fields Too Large")
                          : p.unsupportedCoding() ? plainError(501, "Unsupported transfer encoding")
                                                  : plainError(400, "400 Bad Request");
        co_await send(bad);
        lingering = true;
      }
      break;
    }

    // 2. What the server answers itself: framing it does not take, a method
    // it does not serve, a target that names no path, an HTTP/1.1 request
    // without exactly one Host.
    auto& req = c->req;
    std::optional<targetParts> parts;
    if (p.unsupportedCoding()) {
      co_await send(plainError(501, "Unsupported transfer encoding"));
    } else if (p.connect) {
      co_await send(plainError(405, "405 Method Not Allowed"));
    } else if (req.version >= 11 && p.hosts != 1) {
      co_await send(plainError(400, p.hosts ? "400 Bad Request: too many Host headers"
                                            : "400 Bad Request: missing required Host header"));
    } else if (!(parts = splitTarget(req.target))) {
      co_await send(plainError(400, "400 Bad Request"));
    }
    if (!parts) {
      lingering = true;
      break;
    }
    c->inRequest = true;
    req.path.swap(parts->path);
    req.rawQuery.swap(parts->rawQuery);
    req.body = c.get();
    req.trusted = false;
    c->resetReply();
    c->broken = false;

    // 3. The handler: in place, or on a worker while the connection keeps
    // watching the socket.
    const route& r = pick(req);
    auto runHandler = [this, &r](conn& x) {
      try {
        if (r.h) r.h(x.req, x);
      } catch (...) {
        // Handlers report failures as values; this is only a last guard so
        // that a thread never takes the process down.
        x.reply.failInternal();
      }
    };
    if (r.where == runsOn::ioThread) {
      c->onWorker = false;
      req.stop = c->quiet;
      runHandler(*c);
    } else {
      c->onWorker = true;
      c->stop = stopSource();
      req.stop = c->stop.token();
      c->eof = c->gone = c->timedOut = false;
      {
        std::lock_guard lk(regMu);
        activeStops.insert(&c->stop);
      }
      if (closed.load()) c->stop.requestStop();
      c->signal.expires_at(asio::steady_timer::time_point::max());
      bool running = pool.submit([this, c, runHandler] {
        runHandler(*c);
        {
          std::lock_guard lk(regMu);
          activeStops.erase(&c->stop);
        }
        asio::post(c->home.io, [c] {
          c->done = true;
          c->signal.cancel();
        });
      });
      if (!running) {
        // No worker and no thread to be had: the request is refused, and
        // the connection closes once the refusal is sent.
        {
          std::lock_guard lk(regMu);
          activeStops.erase(&c->stop);
        }
        c->onWorker = false;
        c->inRequest = false;
        keepAlive = false;
        co_await send(plainError(503, "503 Service Unavailable"));
        lingering = true;
        break;
      }

      while (!c->done) {
        if (c->body.discard && !p.is_done()) {
          // The handler takes no more of the body: what has come of it goes.
          if (p.feedBody(in)) {
            // Framing that cannot be followed: the connection ends.
            c->eof = c->gone = c->broken = true;
            c->stop.requestStop();
            beast::error_code ignored;
            s.shutdown(tcp::socket::shutdown_both, ignored);
          }
        }
        if (c->body.asked && c->answerAsk()) continue;
        if (c->body.asked && c->readDeadline == never) {
          // The body's time limit runs while the handler waits for it, from
          // the first wait on.
          if (c->body.deadline == never) c->body.deadline = clock::now() + settings.bodyTimeout;
          c->readDeadline = c->body.deadline;
          armSweep(home, c->readDeadline);
        }
        if (c->body.asked && p.expectContinue && !c->body.continueSent && req.version >= 11) {
          c->body.continueSent = true;
          static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!co_await send(cont)) c->eof = true;
          continue;
        }
        if (c->body.asked && in.size() >= 2 * keepLimit) {
          // Framing that never yields a byte of body (an endless chunk line).
          c->broken = true;
          c->body.answer({bodyRead::failed, "http: malformed chunked encoding"});
          c->readDeadline = never;
          continue;
        }
        // Read while there is room, or while the handler waits for its body
        // or drops it.
        bool room = in.size() < keepLimit || c->body.asked || (c->body.discard && !p.is_done());
        if (!c->eof && room) {
          auto space = c->readSpace();
          auto [order, tec, rec, rn] =
              co_await asio::experimental::make_parallel_group(
                  c->signal.async_wait(asio::deferred), s.async_read_some(space, asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
          // A read may complete with bytes just as the wake-up cancels it
          // (on Windows): they are kept all the same.
          in.commit(rn);
          if (order[0] != 1 && rn == 0) continue;
          if (rec && !(rec == asio::error::operation_aborted && rn != 0)) {
            // The client has gone (or shut its side): the request stops.
            c->eof = true;
            c->gone = true;
            c->stop.requestStop();
          } else if (in.size() >= keepLimit && p.is_done() && !c->body.asked) {
            // Far more than a next request after a complete one: close.
            c->eof = c->gone = c->broken = true;
            c->stop.requestStop();
            beast::error_code ignored;
            s.shutdown(tcp::socket::shutdown_both, ignored);
          }
        } else {
          co_await c->signal.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      }
      c->readDeadline = never;
      c->onWorker = false;
    }
    if (req.trusted) c->trusted = true;
    if (closed.load()) break;

    // 4. The reply. The unread rest of a body that has already arrived is
    // dropped; a body still on its way ends the connection after the reply.
    if (!c->broken && !p.is_done() && p.feedBody(in)) c->broken = true;
    bool bodyLeft = !p.is_done();
    keepAlive = p.keep_alive() && !bodyLeft && !c->broken && !c->gone && !c->reply.sendFailed &&
                !c->reply.headerSent;
    c->reply.finish(keepAlive, req.version, p.head);
    if (!c->reply.sendFailed && !c->reply.out.empty() && !co_await send(c->reply.out)) break;
    c->inRequest = false;
    lingering = bodyLeft || !c->eof;
    // The request record stays for the next one, with its storage, unless
    // this request made it grow: then it is given back.
    c->giveBack();
  }
  c->inRequest = false;

  // The close. When the client may still be sending, the sending side is shut
  // first and what arrives is drained for a moment, so that the client reads
  // the reply rather than a reset.
  beast::error_code ignored;
  if (lingering && !keepAlive && !closed.load() && s.is_open() && !c->timedOut) {
    c->giveBack();
    in.clear();
    in.shrink_to_fit();
    s.shutdown(tcp::socket::shutdown_send, ignored);
    c->readDeadline = clock::now() + settings.drainTime;
    armSweep(home, c->readDeadline);
    std::size_t drained = 0;
    while (drained < drainLimit) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(home.drained),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      drained += n;
    }
  }
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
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
  {
    std::lock_guard lk(p_->regMu);
    for (auto* s : p_->activeStops) s->requestStop();
  }
  auto* p = p_.get();
  for (auto& t : p->threads)
    asio::post(t->io, [p, t = t.get()] {
      beast::error_code ec;
      if (t == p->threads[0].get()) p->acceptor->close(ec);
      for (conn* c : t->conns) {
        c->sock.cancel(ec);
        c->sock.close(ec);
      }
      t->sweep.cancel();
      t->io.stop();
    });
}

}  // namespace pv::web
