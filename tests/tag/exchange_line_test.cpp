// query and sendSet against a scripted tag on a real pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tag/commands.hpp"
#include "tag/exchange.hpp"
#include "tag/fake_tag.hpp"
#include "tag/parser/parser.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using steady = std::chrono::steady_clock;

// query and sendSet against the scripted tag. Time limits are passed in, so
// these cases use short ones.
class ExchangeTest : public ::testing::Test {
 protected:
  pv::app a{"token"};
  pvtest::comDir dir;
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
    ASSERT_TRUE(pvtest::attach(a, dir, tag));
  }

  pv::result<pv::tag::TagConfig> getcfg(std::chrono::milliseconds limit = 1400ms) {
    return pv::tag::query(
        a, "AT+GETCFG?", [](std::string_view t) { return pv::tag::parseConfig(t); }, limit);
  }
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

// A slow tag sends one byte every 15 ms, so reads end inside a number
// ("GETPAN: 004" with "2" still on its way). A number that reaches the end
// of the text is taken only once the line has been quiet for a read or
// more text has followed it.
struct dribbleCase {
  std::string name;
  std::string command;
  std::string reply;
  std::string expected;  // the value read, as text
};

void PrintTo(const dribbleCase& c, std::ostream* os) { *os << c.name; }

class DribbleTest : public ExchangeTest, public ::testing::WithParamInterface<dribbleCase> {};

TEST_P(DribbleTest, NumberCutByAReadIsNotTakenForTheWholeValue) {
  const dribbleCase& c = GetParam();
  setAnswer([&](const std::string&) { return pvtest::dribbled(c.reply, 15ms); });
  std::string got;
  pv::status done;
  if (c.command == "AT+GETPAN?") {
    auto n = pv::tag::query(
        a, c.command, [](std::string_view t) { return pv::tag::parseNetwork(t); }, 1400ms);
    done = n ? pv::status{} : pv::status(std::unexpected(n.error()));
    if (n) got = pv::tag::fourDigits(*n);
  } else {
    auto cfg = getcfg();
    done = cfg ? pv::status{} : pv::status(std::unexpected(cfg.error()));
    if (cfg) got = std::to_string(cfg->ID) + "," + std::to_string(cfg->Air);
  }
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DribbleTest,
    ::testing::Values(dribbleCase{"NetworkWithLineEnd", "AT+GETPAN?", "GETPAN: 0042\r\n", "0042"},
                      // No line end at all: the quiet read after the last digit ends it.
                      dribbleCase{"NetworkWithoutLineEnd", "AT+GETPAN?", "GETPAN: 0042", "0042"},
                      dribbleCase{"NetworkLabelLast", "AT+GETPAN?", "OK\r\nPAN ID: 1234", "1234"},
                      // Every label but the ID's has arrived when "DEVICE ID: 0" or
                      // "DEVICE ID: 001" is read, and each of those is a valid ID.
                      dribbleCase{"ConfigIdLast", "AT+GETCFG?",
                                  "ROLE: TAG\r\nAIR RATE: 6.8\r\nFILTER: 1\r\nDEVICE ID: 0012",
                                  "12,1"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExchangeTest, ErrorWordBeatsAReplyTheParserWouldTake) {
  setAnswer([](const std::string&) {
    return pvtest::reply{{"GETCFG: 5,0,1,1\r\nRANGE 3 ERROR\r\nERROR 7\r\nOK\r\n"}};
  });
  auto got = getcfg();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "OK");
}

TEST_F(ExchangeTest, ErrorWordSplitAcrossPiecesIsFoundWithTheSecondPiece) {
  setAnswer([](const std::string&) { return pvtest::reply{{"ER", "ROR: busy\r\n"}}; });
  auto start = steady::now();
  auto got = getcfg();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "ERROR: busy");
  EXPECT_LT(since(start), 1000ms);  // it did not wait for the limit
}

TEST_F(ExchangeTest, ParserThatNeverAcceptsEndsAtTheLimitWithEveryPieceLogged) {
  setAnswer([](const std::string&) { return pvtest::reply{{"GETCFG: 5,0\r\n", "OK\r\n"}}; });
  auto start = steady::now();
  auto got = getcfg(400ms);
  auto took = since(start);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "no valid response was received from the tag");
  EXPECT_GE(took, 400ms);
  EXPECT_THAT(pvtest::logTexts(a, "RX"), ElementsAre("GETCFG: 5,0", "OK"));
}

TEST_F(ExchangeTest, TextFromBeforeTheCommandIsPurged) {
  // A late answer to an earlier command waits in the port when the next
  // command starts; it must not be taken for that command's reply.
  setAnswer([](const std::string& c) {
    return c == "AT+SETRPT=1" ? pvtest::reply{{"", "", "", "GETCFG: 1,0,1,1\r\n"}}
                              : pvtest::reply{};
  });
  ASSERT_TRUE(pv::tag::sendSet(a, "AT+SETRPT=1", 10ms));
  std::this_thread::sleep_for(400ms);
  auto got = getcfg(300ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "no valid response was received from the tag");
}

TEST_F(ExchangeTest, QueryExaminesAtMost64KiBHoweverLongTheTagTalks) {
  std::string chunk = std::string(4000, 'x') + "\r\n";
  setAnswer([chunk](const std::string&) {
    pvtest::reply r;
    for (int i = 0; i < 30; ++i) r.pieces.push_back(chunk);  // about 120 KB
    r.pieces.push_back("GETPAN: 42\r\n");
    return r;
  });
  std::size_t largest = 0;
  auto got = pv::tag::query(
      a, "AT+GETPAN?",
      [&](std::string_view t) {
        largest = std::max(largest, t.size());
        return pv::tag::parseNetwork(t);
      },
      5000ms);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 42);
  EXPECT_LE(largest, 65536u);
  EXPECT_GT(largest, 49152u);
}

TEST_F(ExchangeTest, SendSetAnsweredOkWaitsOutItsWholeLimit) {
  setAnswer([](const std::string&) { return pvtest::reply{{"OK\r\n"}}; });
  auto start = steady::now();
  auto done = pv::tag::sendSet(a, "AT+SETRPT=1", 500ms);
  EXPECT_TRUE(done) << done.error().message;
  EXPECT_GE(since(start), 500ms);
  EXPECT_THAT(tag.commands(), ElementsAre("AT+SETRPT=1"));
  EXPECT_THAT(pvtest::logTexts(a, "RX"), ElementsAre("OK"));
}

TEST_F(ExchangeTest, SendSetAnsweredWithAnErrorFailsAtOnceWithTheLastUsefulLine) {
  setAnswer([](const std::string&) { return pvtest::reply{{"MI 1 2\r\nFAIL: bad arg\r\n"}}; });
  auto start = steady::now();
  auto done = pv::tag::sendSet(a, "AT+SAVE", 1800ms);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "FAIL: bad arg");
  EXPECT_LT(since(start), 1000ms);
}

// A line that vanishes (the adapter unplugged) is a failed read, never a
// silent tag: the exchange says the tag was disconnected and closes the
// port at once, or leaves it to the caller when told to keep it.
TEST_F(ExchangeTest, LineThatVanishesClosesThePortAndSaysTheTagWasDisconnected) {
  setAnswer([](const std::string&) { return pvtest::reply{{}, true}; });
  pv::tag::exchangeReport report;
  auto start = steady::now();
  auto got = pv::tag::query(
      a, "AT+GETPAN?", [](std::string_view t) { return pv::tag::parseNetwork(t); }, 1400ms,
      &report);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message,
              ::testing::MatchesRegex("the tag was disconnected \\(ReadFile: .+\\)"));
  EXPECT_EQ(report.failure, pv::tag::failureKind::lineGone);
  EXPECT_LT(since(start), 1000ms);  // at once, not at the limit
  EXPECT_FALSE(std::get<2>(a.currentPort()));
  const std::string inner =
      got.error().message.substr(std::string("the tag was disconnected (").size());
  EXPECT_THAT(pvtest::logTexts(a, "--"), ElementsAre("COM CLOSED (the tag was disconnected: " +
                                                     inner.substr(0, inner.size() - 1) + ")"));
  // The closed port: the next exchange sends nothing.
  auto again = pv::tag::sendSet(a, "AT+SAVE", 100ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "tag is not connected");
  EXPECT_THAT(tag.commands(), ElementsAre("AT+GETPAN?"));
}

TEST_F(ExchangeTest, LineThatVanishesIsLeftToTheCallerWhenKept) {
  setAnswer([](const std::string&) { return pvtest::reply{{}, true}; });
  pv::tag::exchangeReport report;
  auto done = pv::tag::sendSet(a, "AT+RESTART", 600ms, &report, pv::tag::onLostLine::keep);
  ASSERT_FALSE(done);
  EXPECT_EQ(report.failure, pv::tag::failureKind::lineGone);
  EXPECT_TRUE(std::get<2>(a.currentPort()));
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
  auto got = pv::tag::query(
      a, "AT+GETPAN?", [](std::string_view t) { return pv::tag::parseNetwork(t); }, c.limit);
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
        pauseCase{"TwoPausesInOneNumber", {"GETPAN: 1", "2", "34\r\n"}, 250ms, 1400ms, 1234, false},
        // The pause reaches past the time allowed: the number still gets its rest.
        pauseCase{"PauseAcrossTheDeadline", {"GETPAN: 12", "34\r\n"}, 250ms, 150ms, 1234, false},
        pauseCase{"LineEndTakenAtOnce", {"GETPAN: 1234\r\n"}, 0ms, 1400ms, 1234, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExchangeTest, NumberThatNeverEndsPastTheDeadlineIsNoReply) {
  // A digit every 250 ms for ever: never quiet, never closed, always a
  // value the parser takes.
  setAnswer([](const std::string&) {
    pvtest::reply r{{"PAN ID: 0"}};
    for (int i = 0; i < 12; ++i) r.pieces.push_back("0");
    r.gap = 250ms;
    return r;
  });
  auto start = steady::now();
  auto got = pv::tag::query(
      a, "AT+GETPAN?", [](std::string_view t) { return pv::tag::parseNetwork(t); }, 300ms);
  auto took = since(start);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "no valid response was received from the tag");
  EXPECT_GE(took, 300ms + pv::tag::numberPastDeadline);
  EXPECT_LT(took, 300ms + pv::tag::numberPastDeadline + 500ms);
}

TEST(ExchangeWithoutPortTest, NothingIsSentOrLogged) {
  pv::app a{"token"};
  auto got = pv::tag::query(
      a, "AT+GETCFG?", [](std::string_view t) { return pv::tag::parseConfig(t); }, 1400ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "tag is not connected");
  auto set = pv::tag::sendSet(a, "AT+SAVE", 1800ms);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "tag is not connected");
  EXPECT_TRUE(a.log.entriesAfter(0).empty());
}

TEST_F(ExchangeTest, PortClosedByShutdownEndsTheExchangeWithNotConnected) {
  setAnswer([](const std::string&) { return pvtest::reply{}; });
  std::jthread closer([this] {
    std::this_thread::sleep_for(200ms);
    a.closePort();
  });
  auto start = steady::now();
  auto got = getcfg();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "tag is not connected");
  EXPECT_LT(since(start), 1000ms);
}

}  // namespace
