// One I/O thread of the server: its context, the connections it runs (each
// one coroutine on this thread for its whole life), the sweep that enforces
// their deadlines, and a buffer they share for bytes that only pass through.
// The server makes a few (server.cpp); the listener hands each new
// connection to the next of them (listener.cpp).
#pragma once

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>

#include "web/server/deadlines.hpp"
#include "web/server/limits.hpp"

namespace pv::web::server {

struct connection;

// The sweep is one timer for all the thread's connections, set for the
// earliest deadline (give or take a tick), so that a request costs no timer
// of its own and an idle thread wakes only when some deadline is near.
struct ioThread {
  // First: a connection's coroutine that is destroyed with the context
  // leaves this list on its way out.
  std::list<connection*> conns;  // oldest first
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::steady_timer sweep{io};
  clock::time_point sweepAt = never;  // when the sweep is set to run; never: not set
  // Where the bytes drained before a close go (read and forgotten), and
  // where a connection's first bytes of a request pass through.
  std::array<char, readSize> drained;
};

}  // namespace pv::web::server
