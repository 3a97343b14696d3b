// One I/O thread of the server: its context, the connections it runs (each
// one coroutine on this thread for its whole life) and those of them that
// are writing, the sweep that enforces their deadlines, and a buffer they
// share for bytes that only pass through.
// The server makes a few (server.cpp); the listener hands each new
// connection to the next of them (listener.cpp).
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <list>

#include "web/server/deadlines.hpp"
#include "web/server/limits.hpp"

namespace pv::web::server {

struct connection;

struct ioThread {
  ioThread(const std::atomic<bool>& closed, std::chrono::milliseconds tick)
      : sweep(io, conns, closed, tick) {}

  // First: a connection's coroutine that is destroyed with the context
  // leaves these lists on its way out.
  std::list<connection*> conns;  // oldest first
  // The connections writing bytes of their own now, those that began first
  // first (a connection's node is moved in and out: no allocation).
  std::list<connection*> writers;
  // Set while a call to close writers here to make room is on its way.
  std::atomic<bool> shedAsked{false};
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  deadlineSweep sweep;
  // Where the bytes drained before a close go (read and forgotten), and
  // where a connection's first bytes of a request pass through.
  std::array<char, readSize> drained;
};

}  // namespace pv::web::server
