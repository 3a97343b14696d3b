// Stop requests between threads: a waiter must wake every time, however the
// request and the end of the wait interleave. Each round is bounded, so a
// lost wake-up fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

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

// A thread of its own, made once, that runs one job per round and tells when
// it has returned. Under Wine on two cores a thread made in a tight loop of
// thousands sometimes never starts at all, which would fail this test for a
// reason that has nothing to do with stopping; so the threads are made once.
// The thread is let go, so a waiter that never wakes fails the test rather
// than hanging it. Rounds are handed over and watched through atomics, with
// polling: the test must not lean on a condition variable, the kind of thing
// it is testing.
class runner {
 public:
  runner() {
    std::thread([s = s_] {
      int last = -1;
      for (;;) {
        int r;
        while ((r = s->round.load()) == last) {
          if (s->quit.load()) return;
          std::this_thread::yield();
        }
        s->job();
        s->done.store(r);
        last = r;
      }
    }).detach();
  }
  runner(const runner&) = delete;
  runner& operator=(const runner&) = delete;
  ~runner() { s_->quit.store(true); }

  // Only once the previous round's job has returned.
  void start(int round, std::function<void()> job) {
    s_->job = std::move(job);
    s_->round.store(round);
  }
  bool finished(int round, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (s_->done.load() != round) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  struct shared {
    std::atomic<int> round{-1};
    std::atomic<int> done{-1};
    std::atomic<bool> quit{false};
    std::function<void()> job;
  };
  std::shared_ptr<shared> s_ = std::make_shared<shared>();
};

// The request races the waiters' start and end in every order; on two cores
// a lost wake-up shows within a few hundred rounds.
TEST(Stop, EveryWaiterWakesWhenAnotherThreadRequestsTheStop) {
  runner waiters[2], requester;
  for (int round = 0; round < 2000; ++round) {
    stopSource s;
    waiters[0].start(round, [t = s.token()] { t.wait(); });
    waiters[1].start(round, [t = s.token()] { t.waitFor(1h); });
    if (round % 3 == 1) std::this_thread::yield();
    if (round % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
    requester.start(round, [s] mutable { s.requestStop(); });
    ASSERT_TRUE(requester.finished(round, 10s)) << "round " << round;
    for (std::size_t i = 0; i < std::size(waiters); ++i)
      ASSERT_TRUE(waiters[i].finished(round, 10s)) << "round " << round << ", waiter " << i;
  }
}

}  // namespace
}  // namespace pv
