// Stop requests between threads: a waiter must wake every time, however the
// request and the end of the wait interleave. Each round is bounded, so a
// lost wake-up fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "core/stop.hpp"

namespace pv {
namespace {

using namespace std::chrono_literals;

TEST(Stop, ATokenWithoutASourceNeverStopsAndWaitForTimesOut) {
  stopToken t;
  EXPECT_FALSE(t.stopRequested());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.waitFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

TEST(Stop, ARequestReachesEveryTokenAndLaterWaitsReturnAtOnce) {
  stopSource s;
  auto a = s.token(), b = s.token();
  s.requestStop();
  s.requestStop();  // a second request changes nothing
  EXPECT_TRUE(s.stopRequested());
  EXPECT_TRUE(a.stopRequested());
  EXPECT_TRUE(b.waitFor(24h));
  b.wait();
}

// Runs f on a thread of its own; the future is ready when f returned. The
// thread is let go, so a waiter that never wakes fails the test rather than
// hanging it.
template <class F>
std::future<void> onThread(F f) {
  auto done = std::make_shared<std::promise<void>>();
  auto ready = done->get_future();
  std::thread([f = std::move(f), done]() mutable {
    f();
    done->set_value();
  }).detach();
  return ready;
}

// The request races the waiter's start and end in every order; on two cores
// a lost wake-up shows within a few hundred rounds.
TEST(Stop, EveryWaiterWakesWhenAnotherThreadRequestsTheStop) {
  for (int round = 0; round < 2000; ++round) {
    stopSource s;
    std::vector<std::future<void>> waiters;
    waiters.push_back(onThread([t = s.token()] { t.wait(); }));
    waiters.push_back(onThread([t = s.token()] { t.waitFor(1h); }));
    if (round % 3 == 1) std::this_thread::yield();
    if (round % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
    auto request = onThread([s] mutable { s.requestStop(); });
    ASSERT_EQ(request.wait_for(10s), std::future_status::ready) << "round " << round;
    for (auto& w : waiters)
      ASSERT_EQ(w.wait_for(10s), std::future_status::ready) << "round " << round;
  }
}

}  // namespace
}  // namespace pv
