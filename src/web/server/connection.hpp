// One connection: its socket and read buffer, the request being served and
// its parser, the reply being built, the body channel, and what the worker
// that runs its handler shares with the connection's session. Everything
// here is touched on the connection's I/O thread, except the request and
// reply, which the handler owns while it runs, and what crosses over through
// posts and promises (crossing.hpp).
//
// To the handler the connection is its responseWriter and its request's
// bodySource; to its session (session.cpp), which runs its phases, it is
// the socket's reads and writes within their deadlines.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/stop.hpp"
#include "web/http.hpp"
#include "web/server.hpp"
#include "web/server/body_channel.hpp"
#include "web/server/deadlines.hpp"
#include "web/server/io_thread.hpp"
#include "web/server/reply.hpp"
#include "web/server/request_parser.hpp"
#include "web/server/server_impl.hpp"

namespace pv::web::server {

using readResult = std::tuple<boost::beast::error_code, std::size_t>;

struct connection final : responseWriter, bodySource {
  connection(httpServer::impl& srv, ioThread& h, boost::asio::ip::tcp::socket so);
  ~connection() override;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  httpServer::impl& srv;
  const serverSettings& settings;
  const std::atomic<bool>& closed;  // the server's
  ioThread& home;
  boost::asio::ip::tcp::socket sock;
  std::list<connection*>::iterator self;
  boost::beast::flat_buffer in;
  request req;
  std::optional<requestParser> parser;
  stopToken quiet;  // the stop of requests served in place: never fires

  // Deadlines that the sweep enforces by closing the socket.
  clock::time_point readDeadline = never, writeDeadline = never;
  bool timedOut = false;
  // Sets the read deadline and arms the sweep for it.
  void readBy(clock::time_point when);
  // The body's time limit while something waits for the body: once it has
  // passed, the sweep marks the body late and wakes the session, which
  // ends the wait; the connection stays open for the reply.
  clock::time_point bodyDeadline = never;
  bool bodyLate = false;
  void bodyBy(clock::time_point when);

  // While a write of bytes of its own is under way: the connection's node
  // in home.writers (else here), and the bytes it holds against the
  // server's reply budget (0 once it was closed to make room).
  std::list<connection*> writeNode;
  std::list<connection*>::iterator writeAt;
  int writes = 0;
  std::size_t held = 0;
  // Between requests (or before the first), or closing: may be closed when
  // connections run short. Inside a request (headers read, reply not yet
  // sent): never.
  bool inRequest = false;
  // A request on this connection carried the token.
  bool trusted = false;

  replyState reply;
  // Held open once the handler has returned (holdOpen), and what runs when
  // that ends: at the latest as the connection goes.
  bool holding = false;
  std::function<void()> ended;
  void endHold();

  // While a worker runs the handler.
  bool onWorker = false;
  stopSource stop;
  boost::asio::steady_timer signal;  // cancelled to wake the coroutine
  bool done = false;
  bodyChannel body;
  bool eof = false;  // the client has shut its side, or the socket failed
  bool gone = false;
  bool broken = false;      // the request's framing failed: no further request
  bool badFraming = false;  // the body's framing failed: it cannot be read on

  // The reply, the body and the worker's state, ready for the next request.
  void resetReply();

  // The handler's writer.
  void setStatus(int code) override { reply.status = code; }
  void setHeader(std::string_view name, std::string_view value) override {
    reply.headers.set(name, value);
  }
  void write(std::string_view bytes) override { reply.write(bytes); }
  void writeShared(std::string_view bytes, std::shared_ptr<const void> keep) override {
    reply.writeShared(bytes, std::move(keep));
  }
  bool canFlush() const override { return onWorker; }
  // Sends the pending bytes from the worker's thread: the write itself runs
  // on the I/O thread; the worker waits for it (or for the server to close).
  bool flush() override;
  bool holdOpen(std::function<void()> e) override;

  // The body, for a handler on a worker: the bytes come from the connection's
  // coroutine, which reads them as they are asked for.
  bodyRead readSome(std::string& into, std::size_t max) override;
  void close() override;
  // Answers the pending body read from what is at hand (what was read
  // first, then the read buffer); false when more must be read from the
  // socket first.
  bool answerAsk();
  // Gives back what was read of the body before its handler started.
  void releaseAhead();

  // Reads what the socket has, into room for one read.
  boost::asio::awaitable<readResult> readMore();
  // Nothing of a request yet: waits for bytes holding no buffer, then takes
  // what has arrived (through the I/O thread's own buffer), so that a
  // connection waiting for a request costs no buffer.
  boost::asio::awaitable<readResult> readArrived();
  // Writes the whole text within the write time limit; false on failure.
  // The text is the connection's own: it counts against the reply budget
  // while it is written.
  boost::asio::awaitable<bool> send(const std::string& text);
  // The same for a text that lasts as long as the program (a fixed reply),
  // which costs no budget.
  boost::asio::awaitable<bool> sendFixed(const std::string& text);
  // The reply's last write: its own bytes (`out`), then its payload.
  boost::asio::awaitable<bool> sendReply();
  // The request cannot go on (its framing cannot be followed, or the client
  // sends far more than a next request): its stop fires, and the connection
  // ends without reading on.
  void cutOff();

  bool raw() const { return req.version < 11; }
  // Gives back what grew beyond a small size for the request just served
  // (the read buffer keeps what it holds of the next one).
  void giveBack();
  // The same for the request alone, once its handler is done with it (its
  // reply may take long to send).
  void giveBackRequest();
  // Room for one read. The buffer grows by one read at a time, not by
  // doubling: a header block near its limit costs the block and a read, not
  // twice that.
  boost::beast::flat_buffer::mutable_buffers_type readSpace();

 private:
  boost::asio::awaitable<bool> writeOut(std::string_view first, std::string_view second,
                                        std::size_t counted);
};

}  // namespace pv::web::server
