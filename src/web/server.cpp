#include "web/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "web/url.hpp"

namespace pv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Worker threads for handlers. A session or a tag operation holds its worker
// for a long time, so a fixed pool would starve: a task that finds no idle
// worker gets a new thread; finished workers wait for the next task.
struct workerPool {
  ~workerPool() {
    std::unique_lock lk(m);
    stopping = true;
    cv.notify_all();
    gone.wait(lk, [this] { return threads == 0; });
  }

  void submit(std::function<void()> task) {
    std::lock_guard lk(m);
    queue.push_back(std::move(task));
    if (queue.size() > idle) {
      ++threads;
      std::thread([this] { loop(); }).detach();
    } else {
      cv.notify_one();
    }
  }

 private:
  void loop() {
    std::unique_lock lk(m);
    for (;;) {
      while (queue.empty() && !stopping) {
        ++idle;
        cv.wait(lk);
        --idle;
      }
      if (queue.empty()) break;
      auto task = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
    }
    --threads;
    gone.notify_all();
  }

  std::mutex m;
  std::condition_variable cv, gone;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;
  std::size_t threads = 0;
  bool stopping = false;
};

std::string statusLine(int code) {
  auto reason = http::obsolete_reason(static_cast<http::status>(code));
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
}

}  // namespace

struct httpServer::impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  serverSettings settings;
  handler onRequest;
  std::atomic<bool> closed{false};

  // Requests in progress, so that close() can fire their stop tokens.
  std::mutex regMu;
  std::set<stopSource*> activeStops;

  // Open connections (touched on the I/O thread only).
  std::list<std::weak_ptr<beast::tcp_stream>> conns;

  workerPool pool;  // declared last: joined before the sockets and io go

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket sock);
};

namespace {

// The state one request shares between its connection coroutine and the
// worker that runs its handler.
struct exchange : responseWriter {
  httpServer::impl* server = nullptr;
  std::shared_ptr<beast::tcp_stream> stream;
  request req;
  stopSource stop;

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;         // written but not yet sent
  bool headerSent = false;  // the reply has become a chunked stream
  bool sendFailed = false;
  bool isHead = false;

  void setStatus(int code) override { status = code; }
  void setHeader(std::string_view name, std::string_view value) override {
    for (auto& h : headers)
      if (beast::iequals(h.first, name)) {
        h.second = value;
        return;
      }
    headers.emplace_back(name, value);
  }
  void write(std::string_view bytes) override { body.append(bytes); }
  bool canFlush() const override { return true; }

  std::string headBlock(bool chunked) const {
    std::string out = statusLine(status);
    for (auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    return out;
  }

  // Sends the pending bytes from the worker's thread: the write itself runs
  // on the I/O thread; the worker waits for it (or for the server to close).
  bool flush() override {
    if (sendFailed || server->closed.load()) return false;
    auto bytes = std::make_shared<std::string>();
    if (!headerSent) {
      *bytes = headBlock(true);
      headerSent = true;
    }
    if (!body.empty() && !isHead) {
      char len[32];
      std::snprintf(len, sizeof len, "%zx\r\n", body.size());
      *bytes += len + body + "\r\n";
    }
    body.clear();
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::post(server->io, [s = stream, bytes, done] {
      asio::async_write(s->socket(), asio::buffer(*bytes),
                        [bytes, done](beast::error_code ec, std::size_t) { done->set_value(!ec); });
    });
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (server->closed.load()) return false;
    if (!result.get()) sendFailed = true;
    return !sendFailed;
  }
};

bool expectsContinue(const http::request_parser<http::string_body>& p) {
  return beast::iequals(p.get()[http::field::expect], "100-continue");
}

}  // namespace

asio::awaitable<void> httpServer::impl::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (closed.load() || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: breathe, then go on accepting.
      asio::steady_timer t(io, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(io, session(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> httpServer::impl::session(tcp::socket sock) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
  conns.push_back(stream);
  auto self = std::prev(conns.end());
  beast::flat_buffer buf;
  bool first = true;
  asio::steady_timer doneSignal(io);

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(16u << 20);

    if (!first && buf.size() == 0) {
      // A kept-alive connection waits this long for the next request.
      stream->expires_after(settings.idleTimeout);
      auto [ec, n] =
          co_await stream->async_read_some(buf.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      buf.commit(n);
    }
    first = false;
    stream->expires_after(settings.headerTimeout);
    auto [hec, hn] =
        co_await http::async_read_header(*stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      if (hec != http::error::end_of_stream && hec != beast::error::timeout &&
          hec != asio::error::operation_aborted && stream->socket().is_open()) {
        std::string bad = hec == http::error::header_limit
                              ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                              : "HTTP/1.1 400 Bad Request\r\n";
        bad +=
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
        co_await asio::async_write(stream->socket(), asio::buffer(bad),
                                   asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    // No time limit on the body or on the handler: a session stays for hours.
    stream->expires_never();
    if (expectsContinue(parser)) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cec, cn] = co_await asio::async_write(stream->socket(), asio::buffer(cont),
                                                  asio::as_tuple(asio::use_awaitable));
      if (cec) break;
    }
    if (!parser.is_done()) {
      auto [bec, bn] =
          co_await http::async_read(*stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (bec) break;
    }
    auto msg = parser.release();
    const bool keepAlive = msg.keep_alive();

    auto x = std::make_shared<exchange>();
    x->server = this;
    x->stream = stream;
    x->req.method = std::string(msg.method_string());
    x->req.target = std::string(msg.target());
    x->isHead = msg.method() == http::verb::head;
    auto parts = splitTarget(x->req.target);
    if (!parts) {
      static const std::string bad =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n400 Bad Request";
      co_await asio::async_write(stream->socket(), asio::buffer(bad),
                                 asio::as_tuple(asio::use_awaitable));
      break;
    }
    x->req.path = std::move(parts->path);
    x->req.rawQuery = std::move(parts->rawQuery);
    for (auto& f : msg) x->req.headers.emplace_back(f.name_string(), f.value());
    x->req.body = std::move(msg.body());
    x->req.stop = x->stop.token();
    {
      std::lock_guard lk(regMu);
      activeStops.insert(&x->stop);
    }
    if (closed.load()) x->stop.requestStop();

    bool done = false;
    doneSignal.expires_at(asio::steady_timer::time_point::max());
    pool.submit([this, x, stream, &done, &doneSignal, h = onRequest] {
      try {
        if (h) h(x->req, *x);
      } catch (...) {
        // Handlers report failures as values; this is only a last guard so
        // that a worker never takes the process down.
        if (!x->headerSent) {
          x->status = 500;
          x->headers = {{"Content-Type", "text/plain; charset=utf-8"}};
          x->body = "internal error\n";
        }
      }
      {
        std::lock_guard lk(regMu);
        activeStops.erase(&x->stop);
      }
      // `done` and the timer live in the coroutine frame, which stays put
      // until this runs on the I/O thread (or the server is gone).
      asio::post(io, [&done, &doneSignal] {
        done = true;
        doneSignal.cancel();
      });
    });

    // While the handler works, a read on the socket tells when the client
    // goes away; bytes of a next request are kept for later.
    bool watching = buf.size() == 0;
    bool clientGone = false;
    std::array<char, 1024> watch;
    while (!done) {
      if (watching) {
        auto [order, tec, rec, rn] =
            co_await asio::experimental::make_parallel_group(
                doneSignal.async_wait(asio::deferred),
                stream->socket().async_read_some(asio::buffer(watch), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1) {
          watching = false;
          if (rec) {
            clientGone = true;
            x->stop.requestStop();
          } else {
            auto space = buf.prepare(rn);
            std::memcpy(space.data(), watch.data(), rn);
            buf.commit(rn);
          }
        }
      } else {
        co_await doneSignal.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    if (closed.load()) break;

    std::string out;
    if (x->headerSent) {
      if (!x->body.empty() && !x->isHead) {
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", x->body.size());
        out = len + x->body + "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out = statusLine(x->status);
      for (auto& [n, v] : x->headers)
        if (!beast::iequals(n, "Content-Length")) out += n + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(x->body.size()) + "\r\n";
      if (!keepAlive) out += "Connection: close\r\n";
      out += "\r\n";
      if (!x->isHead) out += x->body;
    }
    auto [wec, wn] = co_await asio::async_write(stream->socket(), asio::buffer(out),
                                                asio::as_tuple(asio::use_awaitable));
    // A client that half-closed after its request still gets the reply.
    if (wec || !keepAlive || x->sendFailed || clientGone) break;
  }

  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->socket().close(ignored);
  conns.erase(self);
}

httpServer::httpServer(std::unique_ptr<impl> p) : p_(std::move(p)) {}

// The pool is the impl's last member, so it joins its workers (which may
// still post to the I/O context) before the connections and the context go.
httpServer::~httpServer() { close(); }

result<std::unique_ptr<httpServer>> httpServer::listen(const std::string& address,
                                                       std::uint16_t port,
                                                       serverSettings settings) {
  auto p = std::make_unique<impl>();
  p->settings = settings;
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return fail("listen: " + ec.message());
  tcp::endpoint ep(addr, port);
  p->acceptor.open(ep.protocol(), ec);
  if (!ec) p->acceptor.bind(ep, ec);
  if (!ec) p->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  return std::unique_ptr<httpServer>(new httpServer(std::move(p)));
}

void httpServer::setHandler(handler h) { p_->onRequest = std::move(h); }

std::uint16_t httpServer::port() const {
  beast::error_code ec;
  auto ep = p_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void httpServer::serve() {
  if (p_->closed.load()) return;
  asio::co_spawn(p_->io, p_->acceptLoop(), asio::detached);
  p_->io.run();
}

void httpServer::close() {
  if (p_->closed.exchange(true)) return;
  {
    std::lock_guard lk(p_->regMu);
    for (auto* s : p_->activeStops) s->requestStop();
  }
  auto* p = p_.get();
  asio::post(p->io, [p] {
    beast::error_code ec;
    p->acceptor.close(ec);
    for (auto& w : p->conns)
      if (auto s = w.lock()) s->socket().close(ec);
    p->io.stop();
  });
}

}  // namespace pv::web
