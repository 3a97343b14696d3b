// A connection's writer and body source for its handler, and its socket's
// reads and writes for its session, each within its deadline.
#include "web/server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <memory>

#include "web/server/crossing.hpp"

namespace pv::web::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

connection::connection(const serverSettings& s, const std::atomic<bool>& c, ioThread& h,
                       tcp::socket so)
    : settings(s), closed(c), home(h), sock(std::move(so)), signal(h.io), body(h.io, signal, c) {}

void connection::readBy(clock::time_point when) {
  readDeadline = when;
  home.sweep.arm(readDeadline);
}

void connection::resetReply() {
  reply.reset();
  body.reset();
  done = false;
}

bool connection::flush() {
  if (!onWorker || reply.sendFailed || closed.load()) return false;
  auto bytes = std::make_shared<std::string>(reply.nextPiece(raw(), parser->head));
  auto sent = askIoThread<bool>(home.io, closed, [this, bytes](auto result) {
    writeDeadline = clock::now() + settings.writeTimeout;
    home.sweep.arm(writeDeadline);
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
  writeDeadline = clock::now() + settings.writeTimeout;
  home.sweep.arm(writeDeadline);
  auto [ec, n] =
      co_await asio::async_write(sock, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  writeDeadline = never;
  co_return !ec;
}

void connection::cutOff() {
  eof = gone = broken = true;
  stop.requestStop();
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
}

void connection::giveBack() {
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

beast::flat_buffer::mutable_buffers_type connection::readSpace() {
  in.max_size(in.size() + readSize);
  return in.prepare(readSize);
}

}  // namespace pv::web::server
