// One connection's life, on its I/O thread, as named phases. For each
// request in turn:
//   readHeaders       the header block, within its time and size limits
//   acceptRequest     what the server refuses itself (framing, CONNECT,
//                     Host, a target without a path), else the request set up
//   runHandler        in place, or on a worker (runOnWorker) while the
//                     session watches the client (watchClient); for a route
//                     that says so, the body is read first (readBodyFirst),
//                     holding no worker while it comes
//   holdOpen          a reply held open once its handler returned (the
//                     page's session): sent, then the client watched until
//                     it goes; the connection then ends
//   finishRequest     the reply's last bytes; the connection stays open for
//                     the next request or ends
// and then closeConnection: the sending side shut and what the client still
// sends drained for a moment, so that it reads the reply rather than a
// reset. The listener starts one for each accepted connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "web/http.hpp"
#include "web/server.hpp"
#include "web/server/connection.hpp"
#include "web/server/io_thread.hpp"

namespace pv::web::server {

// The coroutine of one connection on `home`, from its admission to its close.
boost::asio::awaitable<void> serveConnection(httpServer::impl& srv,
                                             boost::asio::ip::tcp::socket sock, ioThread& home);

class session {
 public:
  // The connection joins its thread's list (and the sweep's) until the
  // session ends, however it ends (an exception included): then it leaves,
  // and its request the list of stops.
  session(httpServer::impl& srv, std::shared_ptr<connection> c);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  boost::asio::awaitable<void> run();

 private:
  // Each phase says whether the connection goes on; false: it ends here
  // (after a refusal, when the client has gone, or the server closes).
  boost::asio::awaitable<bool> readHeaders(bool first);
  boost::asio::awaitable<bool> acceptRequest();
  boost::asio::awaitable<bool> runHandler();
  boost::asio::awaitable<bool> holdOpen();
  boost::asio::awaitable<bool> finishRequest();
  boost::asio::awaitable<void> closeConnection();

  // While the handler runs on a worker (session_worker.cpp).
  boost::asio::awaitable<bool> runOnWorker(const route& r);
  boost::asio::awaitable<void> readBodyFirst(std::size_t limit);
  boost::asio::awaitable<bool> sendContinue();
  boost::asio::awaitable<void> watchClient();
  boost::asio::awaitable<bool> serveBodyAsk();
  boost::asio::awaitable<void> readOrWake();

  // Runs the route's handler on the calling thread.
  static void runGuarded(const route& r, connection& x);

  httpServer::impl& srv;
  // Shared with the worker that runs the request's handler, which may
  // outlive the session when the server closes.
  std::shared_ptr<connection> c;
  bool keepAlive = true;
  bool lingering = false;  // the client may still be sending: drain before the close
};

}  // namespace pv::web::server
