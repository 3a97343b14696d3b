// The time limits of the connections of one I/O thread, enforced by one
// sweep: a single timer for all of them, set for the earliest deadline (give
// or take a tick), so that a request costs no timer of its own and an idle
// thread wakes only when some deadline is near. A connection whose read or
// write deadline has passed is marked timed out and its socket closed, which
// ends whatever it was waiting for; one whose body's deadline has passed is
// marked late and woken, and stays open for its reply. A connection sets its deadlines and arms
// the sweep of its thread (connection.cpp); the sweep looks at the thread's
// list of connections.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <list>

#include "web/server.hpp"

namespace pv::web::server {

using clock = std::chrono::steady_clock;
constexpr auto never = clock::time_point::max();

struct connection;

class deadlineSweep {
 public:
  // `closed`: the server's; once it is set, the sweep runs no more.
  deadlineSweep(boost::asio::io_context& io, std::list<connection*>& conns,
                const std::atomic<bool>& closed, std::chrono::milliseconds tick)
      : timer_(io), conns_(conns), closed_(closed), tick_(tick) {}

  // How late a sweep may come: an eighth of the shortest time limit, within
  // 5 and 250 ms.
  static std::chrono::milliseconds tickFor(const serverSettings& s);

  // Makes the sweep run no later than a tick after `when` (never: no need).
  void arm(clock::time_point when);
  void cancel() { timer_.cancel(); }

 private:
  void sweep();

  boost::asio::steady_timer timer_;
  clock::time_point at_ = never;  // when the sweep is set to run; never: not set
  std::list<connection*>& conns_;
  const std::atomic<bool>& closed_;
  const std::chrono::milliseconds tick_;
};

}  // namespace pv::web::server
