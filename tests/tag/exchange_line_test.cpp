// The exchange and an apply on the connected port over a real
// pseudo-terminal, in real time: what the scripted link cannot show, the
// port's own reads and purges, a line that really vanishes, a port closed
// from another thread, and the connection that the link works on. The
// exchange's rules in full are tested on the scripted link
// (exchange_link_test.cpp), the procedures' tables too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tag/commands.hpp"
#include "tag/connection.hpp"
#include "tag/exchange.hpp"
#include "tag/fake_tag.hpp"
#include "tag/parser/parser.hpp"
#include "tag/procedures.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using steady = std::chrono::steady_clock;

// query and sendSet against the scripted tag. Time limits are passed in, so
// these cases use short ones.
class ExchangeTest : public ::testing::Test {
 protected:
  pv::app a{"token", pv::durations{.afterFailedRead = 5ms, .beforeRetry = 10ms}};
  // Held as the page holds it around an operation, so the connection's idle
  // look at the line stays out of these exchanges.
  std::unique_lock<std::mutex> op{a.opMu};
  pvtest::comDir dir;
  pv::tag::connection port{a};
  pv::tag::connectedLink line{port};
  std::function<pvtest::reply(const std::string&)> answer = [](const std::string&) {
    return pvtest::reply{};
  };
  pvtest::fakeTag tag{[this](const std::string& c) { return answer(c); }};

  // The tag's thread calls answer, so it is changed under the tag's lock.
  void setAnswer(std::function<pvtest::reply(const std::string&)> f) {
    tag.locked([&] { answer = std::move(f); });
  }

  void SetUp() override {
    ASSERT_TRUE(tag.ok());
    ASSERT_TRUE(pvtest::attach(port, dir, tag));
  }

  pv::result<pv::tag::TagConfig> getcfg(std::chrono::milliseconds limit = 1400ms) {
    return pv::tag::query(line, "AT+GETCFG?", pv::tag::parseConfig, limit);
  }
  bool connected() { return port.currentPort().has_value(); }
};

std::chrono::milliseconds since(steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t);
}

TEST_F(ExchangeTest, ReplyInPiecesIsParsedWhenItIsCompleteAndEveryPieceIsLogged) {
  setAnswer([](const std::string&) {
    return pvtest::reply{{"AT+GETCFG?\r\n", "GETCFG: 5,0,", "6800,1\r\n"}};
  });
  auto got = getcfg();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (pv::tag::TagConfig{5, 0, 1, 1, 0}));
  EXPECT_THAT(tag.commands(), ElementsAre("AT+GETCFG?"));
  EXPECT_THAT(pvtest::logTexts(a, "TX"), ElementsAre("AT+GETCFG?"));
  EXPECT_THAT(pvtest::logTexts(a, "RX"), ElementsAre("AT+GETCFG?", "GETCFG: 5,0,", "6800,1"));
}

TEST_F(ExchangeTest, TextFromBeforeTheCommandIsPurged) {
  // A late answer to an earlier command waits in the port when the next
  // command starts; it must not be taken for that command's reply.
  setAnswer([](const std::string& c) {
    return c == "AT+SETRPT=1" ? pvtest::reply{{"", "", "", "GETCFG: 1,0,1,1\r\n"}}
                              : pvtest::reply{};
  });
  ASSERT_TRUE(pv::tag::sendSet(line, "AT+SETRPT=1", 10ms));
  std::this_thread::sleep_for(400ms);
  auto got = getcfg(300ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "no valid response was received from the tag");
}

TEST_F(ExchangeTest, SendSetAnsweredOkWaitsOutItsWholeLimit) {
  setAnswer([](const std::string&) { return pvtest::reply{{"OK\r\n"}}; });
  auto start = steady::now();
  auto done = pv::tag::sendSet(line, "AT+SETRPT=1", 500ms);
  EXPECT_TRUE(done) << done.error().message;
  EXPECT_GE(since(start), 500ms);
  EXPECT_THAT(tag.commands(), ElementsAre("AT+SETRPT=1"));
  EXPECT_THAT(pvtest::logTexts(a, "RX"), ElementsAre("OK"));
}

// A line that vanishes (the adapter unplugged) is a failed read, never a
// silent tag: the exchange says the tag was disconnected and closes the
// port at once, or leaves it to the caller when told to keep it.
TEST_F(ExchangeTest, LineThatVanishesClosesThePortAndSaysTheTagWasDisconnected) {
  setAnswer([](const std::string&) { return pvtest::reply{{}, true}; });
  pv::tag::exchangeReport report;
  auto start = steady::now();
  auto got = pv::tag::query(line, "AT+GETPAN?", pv::tag::parseNetwork, 1400ms, &report);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message,
              ::testing::MatchesRegex("the tag was disconnected \\(ReadFile: .+\\)"));
  EXPECT_EQ(report.failure, pv::tag::failureKind::lineGone);
  EXPECT_LT(since(start), 1000ms);  // at once, not at the limit
  EXPECT_FALSE(connected());
  const std::string inner =
      got.error().message.substr(std::string("the tag was disconnected (").size());
  EXPECT_THAT(pvtest::logTexts(a, "--"), ElementsAre("COM CLOSED (the tag was disconnected: " +
                                                     inner.substr(0, inner.size() - 1) + ")"));
  // The closed port: the next exchange sends nothing.
  auto again = pv::tag::sendSet(line, "AT+SAVE", 100ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "tag is not connected");
  EXPECT_THAT(tag.commands(), ElementsAre("AT+GETPAN?"));
}

TEST_F(ExchangeTest, LineThatVanishesIsLeftToTheCallerWhenKept) {
  setAnswer([](const std::string&) { return pvtest::reply{{}, true}; });
  pv::tag::exchangeReport report;
  auto done = pv::tag::sendSet(line, "AT+RESTART", 600ms, &report, pv::tag::onLostLine::keep);
  ASSERT_FALSE(done);
  EXPECT_EQ(report.failure, pv::tag::failureKind::lineGone);
  EXPECT_TRUE(connected());
  EXPECT_THAT(pvtest::logTexts(a, "--"), IsEmpty());
}

// A number that reaches the end of the text is held until a delimiter
// follows it or the line has been quiet for numberQuietTime; a pause of
// 250 ms inside it is never taken for its end, and a reply that ends its
// line is taken at once.
struct pauseCase {
  std::string name;
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap;
  std::chrono::milliseconds limit;
  std::int64_t network;  // the value read
  bool waitsForQuiet;    // the exchange ends only after the quiet time
};

void PrintTo(const pauseCase& c, std::ostream* os) { *os << c.name; }

class PauseInNumberTest : public ExchangeTest, public ::testing::WithParamInterface<pauseCase> {};

TEST_P(PauseInNumberTest, NumberIsTakenOnlyWhenWhole) {
  const pauseCase& c = GetParam();
  setAnswer([&](const std::string&) {
    pvtest::reply r{c.pieces};
    r.gap = c.gap;
    return r;
  });
  auto start = steady::now();
  auto got = pv::tag::query(line, "AT+GETPAN?", pv::tag::parseNetwork, c.limit);
  auto took = since(start);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, c.network);
  const auto sent = c.gap * static_cast<int>(c.pieces.size() - 1);
  if (c.waitsForQuiet) {
    EXPECT_GE(took, sent + pv::tag::numberQuietTime);
  } else {
    EXPECT_LT(took, sent + 200ms);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PauseInNumberTest,
    ::testing::Values(
        pauseCase{
            "PauseThenRestAndLineEnd", {"GETPAN: 12", "34\r\nOK\r\n"}, 250ms, 1400ms, 1234, false},
        pauseCase{"PauseWithoutLineEnd", {"GETPAN: 12", "34"}, 250ms, 1400ms, 1234, true},
        pauseCase{"LineEndTakenAtOnce", {"GETPAN: 1234\r\n"}, 0ms, 1400ms, 1234, false}),
    [](const auto& info) { return info.param.name; });

// A tag unplugged while its port is connected and idle: the connection
// notices by itself, without a read, closes the port and says why, so the
// status turns disconnected and the device is let go for the next tag in
// the socket.
TEST(IdleLine, LineThatGoesWhileIdleClosesThePortByItself) {
  pv::app a{"token"};
  pvtest::comDir dir;
  pv::tag::connection port{a};
  pvtest::ptyLine far;
  ASSERT_TRUE(far.ok());
  dir.link("com7", far.slave);
  auto opened = pv::openSerial("COM7");
  ASSERT_TRUE(opened) << opened.error().message;
  port.attach(*opened);
  ASSERT_TRUE(port.snapshot().connected);
  const auto start = steady::now();
  far.hangUp();
  while (port.snapshot().connected && since(start) < 10s) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(port.snapshot().connected);
  EXPECT_LT(since(start), 3s);
  EXPECT_FALSE((*opened)->isOpen()) << "the descriptor is let go, not only detached";
  EXPECT_THAT(pvtest::logTexts(a, "--"),
              ElementsAre("COM CLOSED (the tag was disconnected: ReadFile: Input/output error)"));
}

TEST(ExchangeWithoutPortTest, NothingIsSentOrLogged) {
  pv::app a{"token"};
  pv::tag::connection port{a};
  pv::tag::connectedLink line{port};
  auto got = pv::tag::query(line, "AT+GETCFG?", pv::tag::parseConfig, 1400ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "tag is not connected");
  auto set = pv::tag::sendSet(line, "AT+SAVE", 1800ms);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "tag is not connected");
  EXPECT_TRUE(a.log.entriesAfter(0).empty());
}

TEST_F(ExchangeTest, PortClosedByShutdownEndsTheExchangeWithNotConnected) {
  setAnswer([](const std::string&) { return pvtest::reply{}; });
  std::jthread closer([this] {
    std::this_thread::sleep_for(200ms);
    port.closePort();
  });
  auto start = steady::now();
  auto got = getcfg();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "tag is not connected");
  EXPECT_LT(since(start), 1000ms);
}

// A whole apply on the connected port: the steps reach the connection as
// they happen (what /api/status reports), the restart's vanishing line is
// the normal end, and the port is detached and closed after it.
TEST_F(ExchangeTest, ApplyOnTheConnectedPortTellsItsStepsAndClosesThePortAfterTheRestart) {
  struct held {
    long id = 5, network = 41;
  } tagHolds;
  setAnswer([&](const std::string& c) {
    long id = 0, air = 0, filter = 0;
    if (c.starts_with("AT+GETCFG"))
      return pvtest::reply{{"GETCFG: " + std::to_string(tagHolds.id) + ",0,6800,1\r\n"}};
    if (c.starts_with("AT+GETPAN"))
      return pvtest::reply{{"GETPAN: " + pv::tag::fourDigits(tagHolds.network) + "\r\n"}};
    if (std::sscanf(c.c_str(), "AT+SETCFG=%ld,0,%ld,%ld", &id, &air, &filter) == 3)
      tagHolds.id = id;
    if (c.starts_with("AT+SETPAN=")) tagHolds.network = std::stol(c.substr(10));
    // The line drops a moment after the command, long enough to be seen.
    if (c == "AT+RESTART") return pvtest::reply{{}, true, 0ms, 300ms};
    return pvtest::reply{{"OK\r\n"}};
  });
  std::vector<std::string> seen;
  std::atomic<bool> done{false};
  std::jthread watcher([&] {
    while (!done.load()) {
      std::string now = port.snapshot().step;
      if (!now.empty() && (seen.empty() || seen.back() != now)) seen.push_back(now);
      std::this_thread::sleep_for(5ms);
    }
  });
  auto got = pv::tag::applyValues(line, 9, "0042", 5);
  done = true;
  watcher.join();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (pv::tag::TagConfig{9, 0, 1, 1, 42}));
  EXPECT_THAT(seen, ElementsAre("reading", "writing", "verifying", "saving", "restarting"));
  EXPECT_THAT(pvtest::logTexts(a, "--"),
              ElementsAre("TAG UPDATED AND VERIFIED: TAG 9 / NETWORK 0042",
                          "Restart disconnected the COM port (normal)", "COM CLOSED"));
  EXPECT_FALSE(connected());
  EXPECT_EQ(port.snapshot().port, "");
  // Clearing busy clears the step.
  port.setBusy(true);
  port.setBusy(false);
  EXPECT_EQ(port.snapshot().step, "");
}

}  // namespace
