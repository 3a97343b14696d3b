// query and sendSet on the scripted link, on its fake clock: replies in
// pieces, numbers cut by a read or a pause, error words, time limits, the
// 64 KiB bound and a line that goes away. Every time here is exact: the
// clock moves only with the exchange's own reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "tag/commands.hpp"
#include "tag/exchange.hpp"
#include "tag/parser/parser.hpp"
#include "tag/scripted_link.hpp"

namespace {

using namespace std::chrono_literals;
using pv::tag::TagConfig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ExchangeTest : public ::testing::Test {
 protected:
  pvtest::scriptedLink line;
  pvtest::reply answer;  // what the tag sends to every command

  void SetUp() override {
    line.answerWith([this](const std::string&) { return answer; });
  }

  pv::result<TagConfig> getcfg(std::chrono::milliseconds limit = 1400ms) {
    return pv::tag::query(line, "AT+GETCFG?", pv::tag::parseConfig, limit);
  }
  pv::result<std::int64_t> getpan(std::chrono::milliseconds limit = 1400ms) {
    return pv::tag::query(line, "AT+GETPAN?", pv::tag::parseNetwork, limit);
  }
  // Times an exchange on the link's clock.
  template <class F>
  std::chrono::milliseconds took(F&& f) {
    const auto start = line.now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(line.now() - start);
  }
};

TEST_F(ExchangeTest, ReplyInPiecesIsParsedWhenItIsCompleteAndEveryPieceIsLogged) {
  answer = {{"AT+GETCFG?\r\n", "GETCFG: 5,0,", "6800,1\r\n"}};
  auto got = getcfg();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (TagConfig{5, 0, 1, 1, 0}));
  EXPECT_THAT(line.commands, ElementsAre("AT+GETCFG?"));
  EXPECT_THAT(line.logged("TX"), ElementsAre("AT+GETCFG?"));
  EXPECT_THAT(line.logged("RX"), ElementsAre("AT+GETCFG?", "GETCFG: 5,0,", "6800,1"));
}

// A slow tag sends one byte every 15 ms, so reads end inside a number
// ("GETPAN: 004" with "2" still on its way): a number that reaches the end
// of the text is taken only once more text follows it or the line is quiet.
struct dribbleCase {
  std::string name;
  std::string reply;
  bool config;           // GETCFG (else GETPAN)
  std::string expected;  // the value read, as text
};

void PrintTo(const dribbleCase& c, std::ostream* os) { *os << c.name; }

class DribbleTest : public ExchangeTest, public ::testing::WithParamInterface<dribbleCase> {};

TEST_P(DribbleTest, NumberCutByAReadIsNotTakenForTheWholeValue) {
  const dribbleCase& c = GetParam();
  answer = pvtest::dribbled(c.reply, 15ms);
  std::string got;
  if (c.config) {
    auto cfg = getcfg();
    ASSERT_TRUE(cfg) << cfg.error().message;
    got = std::to_string(cfg->ID) + "," + std::to_string(cfg->Air);
  } else {
    auto n = getpan();
    ASSERT_TRUE(n) << n.error().message;
    got = pv::tag::fourDigits(*n);
  }
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DribbleTest,
    ::testing::Values(dribbleCase{"NetworkWithLineEnd", "GETPAN: 0042\r\n", false, "0042"},
                      // No line end at all: the quiet read after the last digit ends it.
                      dribbleCase{"NetworkWithoutLineEnd", "GETPAN: 0042", false, "0042"},
                      dribbleCase{"NetworkLabelLast", "OK\r\nPAN ID: 1234", false, "1234"},
                      // Every label but the ID's has arrived when "DEVICE ID: 0" or
                      // "DEVICE ID: 001" is read, and each of those is a valid ID.
                      dribbleCase{"ConfigIdLast",
                                  "ROLE: TAG\r\nAIR RATE: 6.8\r\nFILTER: 1\r\nDEVICE ID: 0012",
                                  true, "12,1"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExchangeTest, ErrorWordBeatsAReplyTheParserWouldTake) {
  answer = {{"GETCFG: 5,0,1,1\r\nRANGE 3 ERROR\r\nERROR 7\r\nOK\r\n"}};
  auto got = getcfg();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "OK");
}

// Ranging lines never count as a refusal, even with an error word in them,
// whole or in pieces; the reply beside them is taken.
TEST_F(ExchangeTest, ErrorWordInARangingLineDoesNotCount) {
  for (const auto& pieces : std::vector<std::vector<std::string>>{
           {"RANGE: T5 A0 dist=NaN ERROR_NLOS\r\n", "GETCFG: 5,0,1,1\r\n"},
           {"RANGE: T5 A0 dist=NaN ERR", "OR_NLOS\r\nGETCFG: 5,0,1,1\r\n"}}) {
    answer = {pieces};
    auto got = getcfg();
    ASSERT_TRUE(got) << pieces[0] << ": " << got.error().message;
    EXPECT_EQ(got->ID, 5);
  }
}

TEST_F(ExchangeTest, ErrorWordSplitAcrossPiecesIsFoundWithTheSecondPiece) {
  answer = {{"ER", "ROR: busy\r\n"}};
  pv::result<TagConfig> got;
  const auto ms = took([&] { got = getcfg(); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "ERROR: busy");
  EXPECT_EQ(ms, 60ms + 20ms);  // the second piece and its quiet interval, not the limit
}

TEST_F(ExchangeTest, ParserThatNeverAcceptsEndsAtTheLimitWithEveryPieceLogged) {
  answer = {{"GETCFG: 5,0\r\n", "OK\r\n"}};
  pv::result<TagConfig> got;
  const auto ms = took([&] { got = getcfg(400ms); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "no valid response was received from the tag");
  EXPECT_EQ(got.error().kind, pv::errorKind::noAnswer);
  // The deadline is tested before each read, which takes up to 50 ms.
  EXPECT_GE(ms, 400ms);
  EXPECT_LT(ms, 450ms);
  EXPECT_THAT(line.logged("RX"), ElementsAre("GETCFG: 5,0", "OK"));
}

TEST_F(ExchangeTest, TextFromBeforeTheCommandIsPurged) {
  // A late answer to an earlier command is waiting when the next command
  // starts; it must not be taken for that command's reply.
  line.answerWith([](const std::string& c) {
    pvtest::reply r;
    if (c == "AT+SETRPT=1") r = {{"GETCFG: 1,0,1,1\r\n"}, false, 0ms, 100ms};
    return r;
  });
  ASSERT_TRUE(pv::tag::sendSet(line, "AT+SETRPT=1", 10ms));
  line.sleepFor(400ms);
  auto got = getcfg(300ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "no valid response was received from the tag");
  EXPECT_THAT(line.logged("RX"), IsEmpty());
}

TEST_F(ExchangeTest, QueryExaminesAtMost64KiBHoweverLongTheTagTalks) {
  answer = {};
  for (int i = 0; i < 30; ++i) answer.pieces.push_back(std::string(4000, 'x') + "\r\n");
  answer.pieces.push_back("GETPAN: 42\r\n");  // after about 120 KB
  std::size_t largest = 0;
  auto got = pv::tag::query(
      line, "AT+GETPAN?",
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
  answer = {{"OK\r\n"}};
  pv::status done;
  const auto ms = took([&] { done = pv::tag::sendSet(line, "AT+SETRPT=1", 500ms); });
  EXPECT_TRUE(done) << done.error().message;
  EXPECT_GE(ms, 500ms);
  EXPECT_LT(ms, 550ms);
  EXPECT_THAT(line.commands, ElementsAre("AT+SETRPT=1"));
  EXPECT_THAT(line.logged("RX"), ElementsAre("OK"));
}

TEST_F(ExchangeTest, SendSetAnsweredWithAnErrorFailsAtOnceWithTheLastUsefulLine) {
  answer = {{"MI 1 2\r\nFAIL: bad arg\r\n"}};
  pv::status done;
  const auto ms = took([&] { done = pv::tag::sendSet(line, "AT+SAVE", 1800ms); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "FAIL: bad arg");
  EXPECT_EQ(done.error().kind, pv::errorKind::refused);
  EXPECT_EQ(ms, 20ms);
}

// A line that vanishes is a failed read, never a silent tag: the exchange
// says the tag was disconnected and has the link close the line at once,
// or leaves it to the caller when told to keep it.
TEST_F(ExchangeTest, LineThatVanishesIsClosedAndTheTagSaidDisconnected) {
  answer = {{}, true};
  pv::tag::exchangeReport report;
  auto got = pv::tag::query(line, "AT+GETPAN?", pv::tag::parseNetwork, 1400ms, &report);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "the tag was disconnected (ReadFile: Input/output error)");
  EXPECT_EQ(report.failure, pv::tag::failureKind::lineGone);
  EXPECT_EQ(got.error().kind, pv::errorKind::portGone);
  EXPECT_THAT(line.why, ElementsAre("the tag was disconnected: ReadFile: Input/output error"));
  EXPECT_FALSE(line.open());
  // The closed line: the next exchange sends and logs nothing.
  auto again = pv::tag::sendSet(line, "AT+SAVE", 100ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "tag is not connected");
  EXPECT_EQ(again.error().kind, pv::errorKind::notConnected);
  EXPECT_THAT(line.commands, ElementsAre("AT+GETPAN?"));
  EXPECT_THAT(line.logged("TX"), ElementsAre("AT+GETPAN?"));
}

TEST_F(ExchangeTest, LineThatVanishesIsLeftToTheCallerWhenKept) {
  answer = {{}, true};
  pv::tag::exchangeReport report;
  auto done = pv::tag::sendSet(line, "AT+RESTART", 600ms, &report, pv::tag::onLostLine::keep);
  ASSERT_FALSE(done);
  EXPECT_EQ(report.failure, pv::tag::failureKind::lineGone);
  EXPECT_THAT(line.why, IsEmpty());
  EXPECT_TRUE(line.open());
}

TEST_F(ExchangeTest, LineClosedFromOutsideMeanwhileIsNotConnectedNotALostLine) {
  // Shutdown closes the port while the exchange waits for the reply.
  line.answerWith([this](const std::string&) {
    line.shutDown();
    return pvtest::reply{};
  });
  pv::tag::exchangeReport report;
  auto got = pv::tag::query(line, "AT+GETCFG?", pv::tag::parseConfig, 1400ms, &report);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "tag is not connected");
  EXPECT_EQ(report.failure, pv::tag::failureKind::notConnected);
  EXPECT_EQ(got.error().kind, pv::errorKind::notConnected);
  EXPECT_THAT(line.why, IsEmpty());
}

TEST(ExchangeWithoutALineTest, NothingIsSentOrLogged) {
  pvtest::scriptedLink line;
  line.shutDown();
  auto got = pv::tag::query(line, "AT+GETCFG?", pv::tag::parseConfig, 1400ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "tag is not connected");
  auto set = pv::tag::sendSet(line, "AT+SAVE", 1800ms);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "tag is not connected");
  EXPECT_THAT(line.commands, IsEmpty());
  EXPECT_TRUE(line.entries.entriesAfter(0).empty());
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
  std::int64_t network;                 // the value read
  std::chrono::milliseconds endsAfter;  // from the write to the end of the exchange
};

void PrintTo(const pauseCase& c, std::ostream* os) { *os << c.name; }

class PauseInNumberTest : public ExchangeTest, public ::testing::WithParamInterface<pauseCase> {};

TEST_P(PauseInNumberTest, NumberIsTakenOnlyWhenWhole) {
  const pauseCase& c = GetParam();
  answer = {c.pieces, false, c.gap};
  pv::result<std::int64_t> got;
  const auto ms = took([&] { got = getpan(c.limit); });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, c.network);
  EXPECT_EQ(ms, c.endsAfter);
}

constexpr auto quiet = pv::tag::numberQuietTime;

INSTANTIATE_TEST_SUITE_P(
    Table, PauseInNumberTest,
    ::testing::Values(
        // The last piece at 250 ms, read with its quiet interval.
        pauseCase{
            "PauseThenRestAndLineEnd", {"GETPAN: 12", "34\r\nOK\r\n"}, 250ms, 1400ms, 1234, 270ms},
        // Then the quiet reads: the first whose end is numberQuietTime past
        // the last piece (the piece's read ends at 270 ms) ends it.
        pauseCase{"PauseWithoutLineEnd", {"GETPAN: 12", "34"}, 250ms, 1400ms, 1234, 270ms + quiet},
        pauseCase{"TwoPausesInOneNumber", {"GETPAN: 1", "2", "34\r\n"}, 250ms, 1400ms, 1234, 520ms},
        // The pause reaches past the time allowed: the number still gets its rest.
        pauseCase{"PauseAcrossTheDeadline", {"GETPAN: 12", "34\r\n"}, 250ms, 150ms, 1234, 270ms},
        pauseCase{"LineEndTakenAtOnce", {"GETPAN: 1234\r\n"}, 0ms, 1400ms, 1234, 20ms}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExchangeTest, NumberThatNeverEndsPastTheDeadlineIsNoReply) {
  // A digit every 250 ms for ever: never quiet, never closed, always a
  // value the parser takes.
  answer = {{"PAN ID: 0"}, false, 250ms};
  for (int i = 0; i < 12; ++i) answer.pieces.push_back("0");
  pv::result<std::int64_t> got;
  const auto ms = took([&] { got = getpan(300ms); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "no valid response was received from the tag");
  EXPECT_GE(ms, 300ms + pv::tag::numberPastDeadline);
  EXPECT_LT(ms, 300ms + pv::tag::numberPastDeadline + 300ms);
}

}  // namespace
