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
#include <list>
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

namespace pv::web::server {

using readResult = std::tuple<boost::beast::error_code, std::size_t>;

struct connection final : responseWriter, bodySource {
  // `closed`: the server's.
  connection(const serverSettings& s, const std::atomic<bool>& closed, ioThread& h,
             boost::asio::ip::tcp::socket so);

  const serverSettings& settings;
  const std::atomic<bool>& closed;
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
  boost::asio::steady_timer signal;  // cancelled to wake the coroutine
  bool done = false;
  bodyChannel body;
  bool eof = false;  // the client has shut its side, or the socket failed
  bool gone = false;
  bool broken = false;  // the request's framing failed: no further request

  // The reply, the body and the worker's state, ready for the next request.
  void resetReply();

  // The handler's writer.
  void setStatus(int code) override { reply.status = code; }
  void setHeader(std::string_view name, std::string_view value) override {
    reply.headers.set(name, value);
  }
  void write(std::string_view bytes) override { reply.body.append(bytes); }
  bool canFlush() const override { return onWorker; }
  // Sends the pending bytes from the worker's thread: the write itself runs
  // on the I/O thread; the worker waits for it (or for the server to close).
  bool flush() override;

  // The body, for a handler on a worker: the bytes come from the connection's
  // coroutine, which reads them as they are asked for.
  bodyRead readSome(std::string& into, std::size_t max) override;
  void close() override;
  // Answers the pending body read from what is at hand; false when more
  // must be read from the socket first.
  bool answerAsk();

  // Reads what the socket has, into room for one read.
  boost::asio::awaitable<readResult> readMore();
  // Nothing of a request yet: waits for bytes holding no buffer, then takes
  // what has arrived (through the I/O thread's own buffer), so that a
  // connection waiting for a request costs no buffer.
  boost::asio::awaitable<readResult> readArrived();
  // Writes the whole text within the write time limit; false on failure.
  boost::asio::awaitable<bool> send(const std::string& text);
  // The request cannot go on (its framing cannot be followed, or the client
  // sends far more than a next request): its stop fires, and the connection
  // ends without reading on.
  void cutOff();

  bool raw() const { return req.version < 11; }
  // Gives back what grew beyond a small size for the request just served
  // (the read buffer keeps what it holds of the next one).
  void giveBack();
  // Room for one read. The buffer grows by one read at a time, not by
  // doubling: a header block near its limit costs the block and a read, not
  // twice that.
  boost::beast::flat_buffer::mutable_buffers_type readSpace();
};

}  // namespace pv::web::server
