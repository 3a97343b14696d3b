// A connection's session, phase by phase (session.hpp); the phase of a
// handler on a worker is in session_worker.cpp. Started by the listener.
#include "web/server/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>

#include "web/net_platform.hpp"
#include "web/server/limits.hpp"
#include "web/server/reply.hpp"
#include "web/server/server_impl.hpp"
#include "web/url.hpp"

namespace pv::web::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A header read that failed with nothing to answer: the client went or sent
// nothing, its time ran out, or the server closed the socket.
bool nothingToAnswer(const connection& c, beast::error_code ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::connection_reset || c.timedOut ||
         !c.sock.is_open() || !c.parser->got_some();
}

// The server's own refusals, each made once and sent from where it is.
enum class refused { tooLarge, coding, method, bad, hosts, noHost };

const std::string& refusal(refused r) {
  static const std::string texts[] = {
      plainError(431, "431 Request Header Fields Too Large"),
      plainError(501, "Unsupported transfer encoding"),
      plainError(405, "405 Method Not Allowed"),
      plainError(400, "400 Bad Request"),
      plainError(400, "400 Bad Request: too many Host headers"),
      plainError(400, "400 Bad Request: missing required Host header"),
  };
  return texts[static_cast<int>(r)];
}

// The refusal of a header block that failed.
const std::string& headerRefusal(const requestParser& p, beast::error_code ec) {
  return ec == http::error::header_limit ? refusal(refused::tooLarge)
         : p.unsupportedCoding()         ? refusal(refused::coding)
                                         : refusal(refused::bad);
}

}  // namespace

asio::awaitable<void> serveConnection(httpServer::impl& srv, tcp::socket sock, ioThread& home) {
  srv.admit(home);
  session s(srv, std::make_shared<connection>(srv, home, std::move(sock)));
  co_await s.run();
}

session::session(httpServer::impl& s, std::shared_ptr<connection> conn)
    : srv(s), c(std::move(conn)) {
  c->home.conns.push_back(c.get());
  c->self = std::prev(c->home.conns.end());
  if (waitsWithoutBuffer()) {
    beast::error_code ignored;
    c->sock.non_blocking(true, ignored);  // reads that find nothing say so at once
  }
}

session::~session() {
  srv.stops.remove(&c->stop);
  c->home.conns.erase(c->self);
  if (c->writes) {
    // Only when the server closes under a write: the connection leaves the
    // writers all the same.
    srv.replyHeld.fetch_sub(c->held);
    c->held = 0;
    c->writes = 0;
    c->writeNode.splice(c->writeNode.end(), c->home.writers, c->writeAt);
  }
  srv.open.fetch_sub(1);
  srv.afterBurst();
}

asio::awaitable<void> session::run() {
  for (bool first = true; keepAlive && !srv.closed.load(); first = false) {
    if (!co_await readHeaders(first)) break;
    if (!co_await acceptRequest()) break;
    if (!co_await runHandler()) break;
    if (srv.closed.load()) break;
    if (!co_await finishRequest()) break;
  }
  c->inRequest = false;
  co_await closeConnection();
}

// A kept-alive connection waits idleTimeout for the next request to begin,
// then headerTimeout for its headers.
asio::awaitable<bool> session::readHeaders(bool first) {
  auto& in = c->in;
  c->req.headers.clear();
  auto& p = c->parser.emplace(c->req);
  bool started = in.size() != 0 || first;
  c->readBy(clock::now() + (started ? srv.settings.headerTimeout : srv.settings.idleTimeout));
  beast::error_code ec;
  for (;;) {
    ec = p.feedHeader(in);
    if (ec != http::error::need_more) break;
    auto [rec, n] =
        in.size() == 0 && waitsWithoutBuffer() ? co_await c->readArrived() : co_await c->readMore();
    if (rec) {
      ec = rec;
      break;
    }
    if (!started) {
      c->readBy(clock::now() + srv.settings.headerTimeout);
      started = true;
    }
  }
  c->readDeadline = never;
  if (!ec) co_return true;
  if (!nothingToAnswer(*c, ec)) {
    co_await c->sendFixed(headerRefusal(p, ec));
    lingering = true;
  }
  co_return false;
}

// What the server answers itself: framing it does not take, a method it
// does not serve, a target that names no path, an HTTP/1.1 request without
// exactly one Host. Else the request is made ready for its handler.
asio::awaitable<bool> session::acceptRequest() {
  auto& p = *c->parser;
  auto& req = c->req;
  std::optional<targetParts> parts;
  if (p.unsupportedCoding()) {
    co_await c->sendFixed(refusal(refused::coding));
  } else if (p.connect) {
    co_await c->sendFixed(refusal(refused::method));
  } else if (req.version >= 11 && p.hosts != 1) {
    co_await c->sendFixed(refusal(p.hosts ? refused::hosts : refused::noHost));
  } else if (!(parts = splitTarget(req.target))) {
    co_await c->sendFixed(refusal(refused::bad));
  }
  if (!parts) {
    lingering = true;
    co_return false;
  }
  c->inRequest = true;
  req.path.swap(parts->path);
  req.rawQuery.swap(parts->rawQuery);
  req.body = c.get();
  req.trusted = false;
  c->resetReply();
  c->broken = false;
  co_return true;
}

void session::runGuarded(const route& r, connection& x) {
  try {
    if (r.h) r.h(x.req, x);
  } catch (...) {
    // Handlers report failures as values; this is only a last guard so
    // that a thread never takes the process down.
    x.reply.failInternal();
  }
}

asio::awaitable<bool> session::runHandler() {
  const route& r = srv.pick(c->req);
  if (r.where == runsOn::ioThread) {
    c->onWorker = false;
    c->req.stop = c->quiet;
    runGuarded(r, *c);
  } else if (!co_await runOnWorker(r)) {
    co_return false;
  }
  if (c->req.trusted) c->trusted = true;
  if (c->holding) co_return co_await holdOpen();
  co_return true;
}

// What the handler wrote goes out at once as a stream; then the client is
// watched, holding no thread and next to no buffer, until it goes, the
// server closes or it sends far more than a next request. The rest of the
// body is dropped as it comes, and nothing sent after the request is
// served: the connection ends with the stream.
asio::awaitable<bool> session::holdOpen() {
  auto& p = *c->parser;
  keepAlive = false;
  lingering = false;
  c->inRequest = true;
  std::size_t after = 0;
  bool open = false;
  if (!c->eof && !c->reply.sendFailed) {
    bool sent = co_await c->send(c->reply.nextPiece(c->raw(), p.head));
    open = sent;
  }
  c->reply.giveBack();
  while (open && !srv.closed.load()) {
    if (!p.is_done()) {
      if (p.feedBody(c->in)) break;
    } else {
      after += c->in.size();
      c->in.consume(c->in.size());
      if (after >= keepLimit) break;
    }
    auto [ec, n] = c->in.size() == 0 && waitsWithoutBuffer() ? co_await c->readArrived()
                                                             : co_await c->readMore();
    if (ec) break;
  }
  c->stop.requestStop();
  c->endHold();
  co_return false;
}

// The unread rest of a body that has already arrived is dropped; a body
// still on its way ends the connection after the reply.
asio::awaitable<bool> session::finishRequest() {
  auto& p = *c->parser;
  if (!c->broken && !p.is_done() && p.feedBody(c->in)) c->broken = true;
  bool bodyLeft = !p.is_done();
  keepAlive = p.keep_alive() && !bodyLeft && !c->broken && !c->gone && !c->reply.sendFailed &&
              !c->reply.headerSent;
  c->reply.finish(keepAlive, c->req.version, p.head);
  c->giveBackRequest();
  if (!c->reply.sendFailed && !c->reply.out.empty()) {
    bool sent = co_await c->sendReply();
    if (!sent) co_return false;
  }
  c->inRequest = false;
  lingering = bodyLeft || !c->eof;
  // The request record stays for the next one, with its storage, unless
  // this request made it grow: then it is given back.
  c->giveBack();
  co_return true;
}

// When the client may still be sending, the sending side is shut first and
// what arrives is drained for a moment, so that the client reads the reply
// rather than a reset.
asio::awaitable<void> session::closeConnection() {
  auto& s = c->sock;
  beast::error_code ignored;
  if (lingering && !keepAlive && !srv.closed.load() && s.is_open() && !c->timedOut) {
    c->giveBack();
    c->in.clear();
    c->in.shrink_to_fit();
    s.shutdown(tcp::socket::shutdown_send, ignored);
    c->readBy(clock::now() + srv.settings.drainTime);
    std::size_t drained = 0;
    while (drained < drainLimit) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(c->home.drained),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      drained += n;
    }
  }
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

}  // namespace pv::web::server
