// The loopback HTTP/1.1 server.
//
// A few I/O threads (one a usable core, at most four) each run their own
// io_context; the listener hands each new connection to the next of them,
// and a connection stays on its thread, one coroutine, for its whole life.
// The route of a request is chosen from its headers alone, before any of its
// body is read. Where its handler runs is the route's choice:
// - on the connection's I/O thread (`runsOn::ioThread`): the page, 404s,
//   redirects, status, logs, heartbeat, exit and the session stream. These
//   never wait (no body, no port, no operation lock, only short field
//   locks), so running them in place costs no thread hand-over and can hold
//   up no other connection for longer than a short lock. The session's
//   handler only opens its stream: the server holds it open (holdOpen),
//   with no thread, until the client goes;
// - on a worker thread (`runsOn::worker`): everything that may block, tag
//   operations waiting for the operation lock and the port, and every
//   handler that reads a body. Workers come from a pool that grows when
//   every worker is busy, up to a bound (past it, and past a short queue,
//   a request gets a 503); idle ones beyond a few end after a while. While
//   a worker runs a request, its connection keeps reading, so the client's
//   close fires the request's stop token whatever the client sent after its
//   request (kept for the next request up to a small bound, beyond which the
//   connection closes).
// A body is read only when the handler asks (request::readBody), within a
// time limit, except that a route may have it read first (route::bodyFirst)
// so that a body on its way holds no worker; a body that does not arrive in
// time ends its read with that reason, and the handler's reply is still
// sent. A body left unread ends the connection after the reply, which is
// sent, the sending side shut and the rest drained briefly, so that the
// client reads the reply rather than a reset. Every reply write has a time
// limit too, and what the replies being written hold in all has a bound:
// past it the connections writing the longest are closed (a shared piece
// such as the built-in page is sent from where it is and costs nothing
// there). After a burst the heap's free memory is given back. close()
// shuts the listener and every connection at once and fires every
// request's stop token; serve() then returns.
//
// The server's parts are in web/server/, one file each: the listener, the
// I/O threads, a connection and its session (session.hpp follows a request
// through its phases), the request parser, the reply, the body channel,
// the deadlines, the worker pool, the crossings between them and the
// budget of what replies hold (limits.hpp has the fixed sizes).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "web/http.hpp"

namespace pv::web {

struct serverSettings {
  // Time allowed to read a request's headers.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(5);
  // Longest wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  // Time for a body to arrive once its handler asks for it.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(10);
  // Time for each reply write (a client that reads nothing is cut off).
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
  // After a reply that closes the connection, how long the unread rest of
  // the request is drained before the close.
  std::chrono::milliseconds drainTime = std::chrono::milliseconds(500);
  // Idle workers beyond a few end after this long.
  std::chrono::milliseconds workerLinger = std::chrono::seconds(5);
  // I/O threads; 0: one a usable core, at most four.
  unsigned ioThreads = 0;
};

struct httpServer {
  // Opens the listener on address:port (port 0: chosen by the system).
  static result<std::unique_ptr<httpServer>> listen(const std::string& address = "127.0.0.1",
                                                    std::uint16_t port = 0,
                                                    serverSettings settings = {});
  ~httpServer();

  // One of the two must be set before serve(). A plain handler serves every
  // request on a worker.
  void setHandler(handler h);
  void setHandler(router r);
  // The port the system actually assigned.
  std::uint16_t port() const;
  // Serves on the calling thread (and the other I/O threads) until close().
  void serve();
  // Immediate close; safe from any thread, at any time, more than once.
  void close();
  // Worker threads alive now (busy or idle), for tests.
  std::size_t workerThreads() const;

  struct impl;

 private:
  explicit httpServer(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

}  // namespace pv::web
