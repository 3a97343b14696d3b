// Stop requests between threads: a waiter must wake every time, however the
// request and the end of the wait interleave. Each round is bounded, so a
// lost wake-up fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

// Runs f on a thread of its own and tells when f has returned. The thread is
// let go, so a waiter that never wakes fails the test rather than hanging
// it. The flag is polled: the test must not lean on a condition variable, the
// kind of thing it is testing.
struct finished {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  bool within(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done->load()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

template <class F>
finished onThread(F f) {
  finished ended;
  std::thread([f = std::move(f), done = ended.done]() mutable {
    f();
    done->store(true);
  }).detach();
  return ended;
}

// The request races the waiter's start and end in every order; on two cores
// a lost wake-up shows within a few hundred rounds.
TEST(Stop, EveryWaiterWakesWhenAnotherThreadRequestsTheStop) {
  for (int round = 0; round < 2000; ++round) {
    stopSource s;
    std::vector<finished> waiters;
    waiters.push_back(onThread([t = s.token()] { t.wait(); }));
    waiters.push_back(onThread([t = s.token()] { t.waitFor(1h); }));
    if (round % 3 == 1) std::this_thread::yield();
    if (round % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
    auto request = onThread([s] mutable { s.requestStop(); });
    ASSERT_TRUE(request.within(10s)) << "round " << round;
    for (std::size_t i = 0; i < waiters.size(); ++i)
      ASSERT_TRUE(waiters[i].within(10s)) << "round " << round << ", waiter " << i;
  }
}

}  // namespace
}  // namespace pv
