// A connection's writer and body source for its handler, and its socket's
// reads and writes for its session, each within its deadline.
#include "web/server/connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <memory>

#include "web/server/crossing.hpp"

namespace pv::web::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A body read first that its handler has taken this much of is cut down to
// the rest.
constexpr std::size_t aheadShrink = 256 << 10;

}  // namespace

connection::connection(httpServer::impl& s, ioThread& h, tcp::socket so)
    : srv(s),
      settings(s.settings),
      closed(s.closed),
      home(h),
      sock(std::move(so)),
      writeNode{this},
      writeAt(writeNode.begin()),
      signal(h.io),
      body(h.io, signal, s.closed) {}

connection::~connection() {
  releaseAhead();
  endHold();
}

void connection::readBy(clock::time_point when) {
  readDeadline = when;
  home.sweep.arm(readDeadline);
}

void connection::bodyBy(clock::time_point when) {
  bodyDeadline = when;
  home.sweep.arm(bodyDeadline);
}

void connection::resetReply() {
  releaseAhead();
  reply.reset();
  body.reset();
  done = holding = false;
  bodyLate = badFraming = false;
  bodyDeadline = never;
}

bool connection::flush() {
  if (!onWorker || reply.sendFailed || closed.load()) return false;
  auto bytes = std::make_shared<std::string>(reply.nextPiece(raw(), parser->head));
  auto sent = askIoThread<bool>(home.io, closed, [this, bytes](auto result) {
    writeDeadline = clock::now() + settings.writeTimeout;
    home.sweep.arm(writeDeadline);
    srv.writeBegins(*this, bytes->size());
    asio::async_write(sock, asio::buffer(*bytes),
                      [this, bytes, result](beast::error_code ec, std::size_t) {
                        writeDeadline = never;
                        srv.writeEnds(*this, bytes->size(), false);
                        result->set_value(!ec);
                      });
  });
  if (!sent) return false;
  if (!*sent) reply.sendFailed = true;
  return !reply.sendFailed;
}

bool connection::holdOpen(std::function<void()> e) {
  if (holding || reply.headerSent || !e) return false;
  holding = true;
  ended = std::move(e);
  return true;
}

void connection::endHold() {
  if (!ended) return;
  auto run = std::move(ended);
  ended = nullptr;
  run();
}

bodyRead connection::readSome(std::string& into, std::size_t max) {
  if (!onWorker) return {bodyRead::failed, "http: the body cannot be read here"};
  if (max == 0) return {bodyRead::more, {}};
  return body.read(into, max);
}

void connection::close() {
  if (!onWorker) {
    body.discard = true;  // in place: already on the I/O thread
    return;
  }
  body.giveUp();
}

bool connection::answerAsk() {
  auto& p = *parser;
  auto& ask = *body.asked;
  bodyRead r;
  if (body.aheadTaken < body.ahead.size()) {
    std::size_t n = std::min(ask.max, body.ahead.size() - body.aheadTaken);
    ask.data.append(body.ahead, body.aheadTaken, n);
    body.aheadTaken += n;
    bool rest = body.aheadTaken < body.ahead.size();
    if (!rest) {
      releaseAhead();
    } else if (body.aheadTaken >= aheadShrink) {
      // What the handler has taken (into memory of its own) goes now.
      srv.bodyFirstHeld.fetch_sub(body.aheadTaken);
      body.ahead.erase(0, body.aheadTaken);
      body.ahead.shrink_to_fit();
      body.aheadTaken = 0;
    }
    r = {!rest && p.is_done() ? bodyRead::ended : bodyRead::more, {}};
  } else {
    beast::error_code ec = badFraming ? beast::error_code(beast::http::error::bad_chunk)
                                      : p.feedBody(in, ask.data, ask.max);
    if (ec) {
      broken = badFraming = true;
      r = {bodyRead::failed, "http: malformed chunked encoding"};
    } else if (p.is_done()) {
      r = {bodyRead::ended, {}};
    } else if (!ask.data.empty()) {
      r = {bodyRead::more, {}};
    } else if (bodyLate) {
      r = {bodyRead::failed, "http: request body not received in time"};
    } else if (eof) {
      r = {bodyRead::failed, "unexpected EOF"};
    } else {
      return false;
    }
  }
  body.answer(std::move(r));
  // The body's clock runs only while something waits for the body.
  bodyDeadline = never;
  return true;
}

void connection::releaseAhead() {
  if (body.ahead.capacity() == 0) return;
  srv.bodyFirstHeld.fetch_sub(body.ahead.size());
  std::string().swap(body.ahead);
  body.aheadTaken = 0;
}

asio::awaitable<readResult> connection::readMore() {
  auto space = readSpace();
  auto [ec, n] = co_await sock.async_read_some(space, asio::as_tuple(asio::use_awaitable));
  in.commit(n);
  co_return readResult{ec, n};
}

asio::awaitable<readResult> connection::readArrived() {
  in.shrink_to_fit();
  for (;;) {
    beast::error_code ec;
    std::size_t n = sock.read_some(asio::buffer(home.drained), ec);
    if (!ec) {
      auto space = in.prepare(n);
      std::memcpy(space.data(), home.drained.data(), n);
      in.commit(n);
      co_return readResult{ec, n};
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again)
      co_return readResult{ec, std::size_t{0}};
    auto [wec] =
        co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return readResult{wec, std::size_t{0}};
  }
}

asio::awaitable<bool> connection::send(const std::string& text) {
  co_return co_await writeOut(text, {}, text.size());
}

asio::awaitable<bool> connection::sendFixed(const std::string& text) {
  co_return co_await writeOut(text, {}, 0);
}

asio::awaitable<bool> connection::sendReply() {
  co_return co_await writeOut(reply.out, reply.payload(), reply.ownBytes());
}

// Both pieces in one write; `counted` of their bytes are the connection's
// own, held against the reply budget while they are written (a shared piece
// or a fixed reply is not).
asio::awaitable<bool> connection::writeOut(std::string_view first, std::string_view second,
                                           std::size_t counted) {
  writeDeadline = clock::now() + settings.writeTimeout;
  home.sweep.arm(writeDeadline);
  if (counted) srv.writeBegins(*this, counted);
  std::array<asio::const_buffer, 2> pieces{asio::buffer(first.data(), first.size()),
                                           asio::buffer(second.data(), second.size())};
  auto [ec, n] = co_await asio::async_write(sock, pieces, asio::as_tuple(asio::use_awaitable));
  writeDeadline = never;
  if (counted) srv.writeEnds(*this, counted);
  co_return !ec;
}

void connection::cutOff() {
  eof = gone = broken = true;
  stop.requestStop();
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
}

void connection::giveBack() {
  giveBackRequest();
  reply.giveBack();
}

void connection::giveBackRequest() {
  auto shrink = [](std::string& t) {
    if (t.capacity() > keepCapacity) std::string().swap(t);
  };
  if (in.capacity() > keepCapacity) in.shrink_to_fit();
  if (req.headers.heldBytes() > keepCapacity) req.headers.release();
  shrink(req.target);
  shrink(req.path);
  shrink(req.rawQuery);
}

beast::flat_buffer::mutable_buffers_type connection::readSpace() {
  in.max_size(in.size() + readSize);
  return in.prepare(readSize);
}

}  // namespace pv::web::server
