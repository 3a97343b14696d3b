// Close from another thread while a call is in flight: the call must end
// promptly and must never touch a descriptor that was freed and handed out
// again. Runs under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "serial/pty_line.hpp"
#include "serial/serial_port.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

class SerialCloseTest : public ::testing::Test {
 protected:
  pvtest::comDir dir;
  pvtest::ptyLine line;
  void SetUp() override {
    ASSERT_TRUE(line.ok());
    dir.link("COM7", line.slave);
  }
};

// Right after Close the test opens pipes full of foreign bytes, which would
// take over a descriptor number freed too early; a reader still using the
// old number would then return those bytes.
TEST_F(SerialCloseTest, CloseDuringReadEndsTheReadAndFreesNothingInUse) {
  for (int round = 0; round < 5; ++round) {
    auto opened = pv::openSerial("COM7");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    auto port = *opened;

    std::atomic<bool> started{false};
    std::string foreign;
    std::string error;
    steady::time_point ended;
    std::thread reader([&] {
      char buf[256];
      started = true;
      for (;;) {
        auto n = port->Read(buf);
        if (!n) {
          error = n.error().message;
          break;
        }
        foreign.append(buf, *n);
      }
      ended = steady::now();
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + 7 * round));

    const auto closedAt = steady::now();
    port->Close();
    int pipes[8][2];
    for (auto& p : pipes) {
      ASSERT_EQ(::pipe(p), 0);
      ASSERT_EQ(::write(p[1], "intruder", 8), 8);
    }
    reader.join();
    for (auto& p : pipes) {
      ::close(p[0]);
      ::close(p[1]);
    }

    EXPECT_EQ(error, "tag is not connected");
    EXPECT_EQ(foreign, "") << "a read went on over a freed descriptor";
    EXPECT_LT(ended - closedAt, 500ms);
    EXPECT_FALSE(port->isOpen());
  }
}

TEST_F(SerialCloseTest, CloseDuringAStuckWriteEndsIt) {
  auto opened = pv::openSerial("COM7");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto port = *opened;
  std::string error;
  std::thread writer([&] {
    // Nobody reads the far end: this write waits for room in the queue.
    auto w = port->Write(std::string(4 << 20, 'x'));
    error = w ? "" : w.error().message;
  });
  std::this_thread::sleep_for(100ms);
  const auto closedAt = steady::now();
  port->Close();
  writer.join();
  EXPECT_EQ(error, "tag is not connected");
  EXPECT_LT(steady::now() - closedAt, 500ms) << "the write ran on to its own time limit";
}

TEST_F(SerialCloseTest, ClosesFromManyThreadsAtOnceAreHarmless) {
  auto opened = pv::openSerial("COM7");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto port = *opened;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      port->Close();
    });
  }
  threads.emplace_back([&] {
    char buf[16];
    while (!go) std::this_thread::yield();
    while (port->Read(buf)) {
    }
  });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(port->isOpen());
  auto again = pv::openSerial("COM7");
  EXPECT_TRUE(again.has_value()) << "the descriptor was not released: " << again.error().message;
}

}  // namespace
