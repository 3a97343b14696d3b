// The shutdown rules of the app record, with shortened waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"

namespace pv {
namespace {

using namespace std::chrono_literals;

durations quick() {
  durations d;
  d.watchdogTick = 30ms;
  d.idleLimit = 100ms;
  d.sessionGrace = 80ms;
  d.exitDelay = 20ms;
  return d;
}

struct counted : ::testing::Test {
  app a{"t", quick()};
  std::atomic<int> closes{0};
  void SetUp() override {
    a.closeServer = [this] { ++closes; };
  }
  bool waitClosed(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (closes.load() == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    return closes.load() > 0;
  }
};

TEST_F(counted, TerminateRunsOnceEvenFromManyThreads) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([this] { a.terminate(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(closes.load(), 1);
  EXPECT_TRUE(a.terminated());
  // No port was open: nothing is logged.
  EXPECT_TRUE(a.log.entriesAfter(0).empty());
}

// The connected port lives above core: terminate closes it through the
// hook start-up sets, before the server, and takes no operation lock.
TEST_F(counted, TerminateClosesThePortFirstAndNeverWaitsForATagOperation) {
  std::mutex m;
  std::vector<std::string> order;
  a.closePort = [&] {
    std::lock_guard lock(m);
    order.push_back("port");
  };
  a.closeServer = [&] {
    std::lock_guard lock(m);
    order.push_back("server");
  };
  std::unique_lock operation(a.opMu);  // an apply is running
  auto ended = std::async(std::launch::async, [this] { a.terminate(); });
  const bool inTime = ended.wait_for(2s) == std::future_status::ready;
  operation.unlock();
  ended.wait();
  EXPECT_TRUE(inTime) << "terminate waited for the operation lock";
  std::lock_guard lock(m);
  EXPECT_THAT(order, ::testing::ElementsAre("port", "server"));
}

TEST_F(counted, TerminateAfterWaitsItsDelay) {
  auto t0 = std::chrono::steady_clock::now();
  a.terminateAfter(50ms);
  EXPECT_EQ(closes.load(), 0);
  ASSERT_TRUE(waitClosed(2s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
}

TEST_F(counted, SessionEndCheckNeedsNoSessionAndAnUnchangedEpoch) {
  a.sessionEpoch = 3;
  a.exitWhenSessionEnds(2);  // a session began after this check was started
  a.activeSessions = 1;
  a.sessionEpoch = 4;
  a.exitWhenSessionEnds(4);  // a session is open again
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(closes.load(), 0);
  a.activeSessions = 0;
  a.exitWhenSessionEnds(4);
  EXPECT_TRUE(waitClosed(2s));
}

TEST_F(counted, WatchdogEndsAnIdleProgramButNotOneWithASession) {
  a.activeSessions = 1;
  a.lastRequest = wallNanos() - 10'000'000'000;  // long ago
  a.startIdleWatchdog();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(closes.load(), 0) << "an open session keeps the program";
  a.activeSessions = 0;
  EXPECT_TRUE(waitClosed(2s));
}

TEST_F(counted, WatchdogWaitsForMoreThanTheIdleLimitOfWallClockTime) {
  a.startIdleWatchdog();
  // Requests keep coming: no shutdown.
  for (int i = 0; i < 20; ++i) {
    a.touch();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(closes.load(), 0);
  // The wall clock moved forward past the limit: the next tick ends it.
  a.lastRequest = wallNanos() - 1'000'000'000;
  EXPECT_TRUE(waitClosed(1s));
}

}  // namespace
}  // namespace pv
