// The body of the request being served, between its handler on a worker and
// the connection's session on the I/O thread, which alone reads the socket.
// A read of the handler's becomes an ask that the session answers from the
// bytes at hand, or once more have arrived, or with the reason none will
// (the session decides which: connection.cpp); a handler that reads no more
// gives the body up, and the session then drops what comes of it. The
// connection holds one channel, reset for each request.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <future>
#include <memory>
#include <string>

#include "web/http.hpp"
#include "web/server/deadlines.hpp"

namespace pv::web::server {

// One read of the handler's, waiting for its answer.
struct bodyAsk {
  std::size_t max = 0;
  std::string data;
  std::shared_ptr<std::promise<bodyRead>> done;
};

struct bodyChannel {
  // `wake` is the timer the session waits on while a worker runs: cancelled
  // to wake it.
  bodyChannel(boost::asio::io_context& io, boost::asio::steady_timer& wake,
              const std::atomic<bool>& closed)
      : io_(io), wake_(wake), closed_(closed) {}

  // On the worker: asks for at least one and at most `max` (> 0) bytes,
  // appends them to `into` and says how the read went.
  bodyRead read(std::string& into, std::size_t max);
  // On the worker: the handler reads no more of the body.
  void giveUp();

  // On the I/O thread.
  std::shared_ptr<bodyAsk> asked;  // the read a worker waits for, if any
  bool discard = false;            // the handler reads no more of the body: drop it
  bool continueSent = false;       // "100 Continue" has been sent for the body
  // The body's time limit: set when the body is first waited for (read
  // before its handler, or asked for by it); enforced only while it is.
  clock::time_point deadline = never;
  // What was read of the body before its handler started (route::bodyFirst),
  // and how much of it the handler has taken: its reads take from here
  // first.
  std::string ahead;
  std::size_t aheadTaken = 0;

  // Answers the waiting read and forgets it.
  void answer(bodyRead r);
  // Ready for the next request.
  void reset();

 private:
  boost::asio::io_context& io_;
  boost::asio::steady_timer& wake_;
  const std::atomic<bool>& closed_;
};

}  // namespace pv::web::server
