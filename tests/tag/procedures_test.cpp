// The read and apply procedures on the scripted link: which commands reach
// the tag, in which order, with which values, the retry notes, the steps
// told and the messages. The link's fake clock runs the tag's real time
// limits and pauses in no time.
#include "tag/procedures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tag/scripted_link.hpp"

namespace {

using namespace std::chrono_literals;
using pv::tag::TagConfig;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the scripted tag holds and how it misbehaves.
struct tagState {
  std::int64_t id = 5, role = 0, air = 1, filter = 0, network = 41;
  bool answersQuestionForm = true;
  int setpanIgnored = 0;  // this many SETPAN commands change nothing
  int airDriftReads = 0;  // after the first SETCFG, this many reads report air 0
  int drifting = 0;
  bool saveFails = false;
  bool restartDropsLine = true;
  pvtest::reply saveReply{{"OK\r\n"}};
  std::optional<pvtest::reply> restartReply;  // instead of dropping the line
  std::string hangUpOn;  // this command's hangUpAt-th time makes the line vanish
  int hangUpAt = 1;
};

std::string format(const char* f, auto... v) {
  char b[128];
  std::snprintf(b, sizeof b, f, v...);
  return b;
}

pvtest::reply answer(tagState& s, const std::string& c) {
  auto line = [](std::string t) { return pvtest::reply{{t + "\r\n"}}; };
  if (!s.hangUpOn.empty() && c == s.hangUpOn && --s.hangUpAt == 0) return pvtest::reply{{}, true};
  if (c == "AT+GETCFG?" || c == "AT+GETPAN?")
    if (!s.answersQuestionForm) return {};
  if (c.starts_with("AT+GETCFG")) {
    std::int64_t air = s.air;
    if (s.drifting > 0) {
      --s.drifting;
      air = 0;
    }
    // Raw rate numbers, an echo and ranging noise, as a real tag sends.
    return pvtest::reply{{c + "\r\nRANGE 3 1200\r\n",
                          format("GETCFG=%lld,%lld,%s,%lld\r\nOK\r\n", (long long)s.id,
                                 (long long)s.role, air ? "6800" : "850", (long long)s.filter)}};
  }
  if (c.starts_with("AT+GETPAN")) return line(format("GETPAN: %04lld", (long long)s.network));
  long long id, role, air, filter;
  if (std::sscanf(c.c_str(), "AT+SETCFG=%lld,%lld,%lld,%lld", &id, &role, &air, &filter) == 4) {
    s.id = id;
    s.role = role;
    s.air = air;
    s.drifting = s.airDriftReads;
    s.airDriftReads = 0;
    s.filter = filter;
    return line("OK");
  }
  if (c.starts_with("AT+SETPAN=")) {
    if (s.setpanIgnored > 0)
      --s.setpanIgnored;
    else
      s.network = std::stoll(c.substr(10));
    return line("OK");
  }
  if (c == "AT+SAVE" && s.saveFails) return line("RANGE 1 1\r\nERROR 3");
  if (c == "AT+SAVE") return s.saveReply;
  if (c == "AT+RESTART") return s.restartReply.value_or(pvtest::reply{{}, s.restartDropsLine});
  return line("OK");
}

class ProcedureTest : public ::testing::Test {
 protected:
  pvtest::scriptedLink line;
  tagState state;

  void SetUp() override {
    line.answerWith([this](const std::string& c) { return answer(state, c); });
  }
  void set(auto f) { f(state); }
  bool connected() { return line.open(); }
  std::vector<std::string> notes() { return line.logged("--"); }
  std::vector<std::string> sent(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& c : line.commands)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }
};

TEST_F(ProcedureTest, ReadGivesBothValuesWithTheQuestionFormOnly) {
  auto got = pv::tag::readValues(line);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (TagConfig{5, 0, 1, 0, 41}));
  EXPECT_THAT(line.commands, ElementsAre("AT+GETCFG?", "AT+GETPAN?"));
  EXPECT_THAT(notes(), IsEmpty());
  EXPECT_THAT(line.steps, ElementsAre("reading"));
}

TEST_F(ProcedureTest, TagThatAnswersOnlyThePlainFormIsReadWithoutARetryNote) {
  set([](tagState& s) { s.answersQuestionForm = false; });
  const auto start = line.now();
  auto got = pv::tag::readValues(line);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (TagConfig{5, 0, 1, 0, 41}));
  EXPECT_THAT(line.commands, ElementsAre("AT+GETCFG?", "AT+GETCFG", "AT+GETPAN?", "AT+GETPAN"));
  EXPECT_THAT(notes(), IsEmpty());
  // Each silent form runs out its 1.4 s, then the 100 ms pause.
  EXPECT_GE(line.now() - start, 2 * (1400ms + 100ms));
  EXPECT_LT(line.now() - start, 2 * (1400ms + 100ms) + 400ms);
}

TEST_F(ProcedureTest, DeviceThatIsNotATagIsRefusedAtOnce) {
  set([](tagState& s) { s.role = 1; });
  auto got = pv::tag::readValues(line);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "GETCFG failed: connected device is not configured as a tag");
  EXPECT_THAT(line.commands, ElementsAre("AT+GETCFG?"));
  EXPECT_THAT(notes(), IsEmpty());
}

TEST(ProcedureWithoutALineTest, ReadRetriesWithItsPausesAndFailsNotConnected) {
  pvtest::scriptedLink line;  // the real pauses: 6 x 100 ms + 2 x 300 ms
  line.shutDown();
  const auto start = line.now();
  auto got = pv::tag::readValues(line);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "GETCFG failed: tag is not connected");
  EXPECT_THAT(line.logged("--"), ElementsAre("AUTO RETRY GETCFG 2/3", "AUTO RETRY GETCFG 3/3"));
  EXPECT_THAT(line.logged("TX"), IsEmpty());
  EXPECT_EQ(line.now() - start, 1200ms);
}

struct invalidCase {
  std::string name;
  std::int64_t id;
  std::string network;
};

void PrintTo(const invalidCase& c, std::ostream* os) { *os << c.name; }

class ApplyValidationTest : public ProcedureTest,
                            public ::testing::WithParamInterface<invalidCase> {};

TEST_P(ApplyValidationTest, RefusesAndSendsNothing) {
  auto got = pv::tag::applyValues(line, GetParam().id, GetParam().network, 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "Tag ID must be 0-63 and Network ID must contain exactly four digits");
  EXPECT_THAT(line.commands, IsEmpty());
  EXPECT_THAT(line.steps, IsEmpty());
  EXPECT_TRUE(connected());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApplyValidationTest,
    ::testing::Values(invalidCase{"Id64", 64, "0042"}, invalidCase{"IdMinus1", -1, "0042"},
                      invalidCase{"ThreeDigits", 5, "123"}, invalidCase{"FiveDigits", 5, "12345"},
                      invalidCase{"Letter", 5, "12a4"},
                      invalidCase{"TrailingLineBreak", 5, "0042\n"}, invalidCase{"Empty", 5, ""},
                      invalidCase{"Signed", 5, "+042"},
                      // Digits of another script are not ASCII digits.
                      invalidCase{"ArabicIndicDigits", 5, "\xd9\xa0\xd9\xa0\xd9\xa4\xd9\xa2"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProcedureTest, TagThatChangedIsNotWritten) {
  set([](tagState& s) { s.id = 7; });
  auto got = pv::tag::applyValues(line, 9, "0042", 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "the connected Tag changed or was replaced (expected Tag 5, read Tag 7); read it "
            "again before applying");
  // The read before any write is made twice.
  EXPECT_THAT(line.commands, ElementsAre("AT+GETCFG?", "AT+GETPAN?", "AT+GETCFG?", "AT+GETPAN?"));
  EXPECT_THAT(line.steps, ElementsAre("reading"));
  EXPECT_TRUE(connected());
}

TEST_F(ProcedureTest, TheCheckBeforeWritingIsAskedAfterTheReadsAndItsRefusalWritesNothing) {
  int asked = 0;
  std::size_t commandsWhenAsked = 0;
  auto refuse = [&]() -> pv::status {
    ++asked;
    commandsWhenAsked = line.commands.size();
    return pv::fail(
        "Tag ID 9 on network 0042 was just claimed by station LAB-2; the next free one is 10");
  };
  pv::tag::applyTrace trace;
  auto got = pv::tag::applyValues(line, 9, "0042", 5, &trace, std::nullopt, refuse);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "Tag ID 9 on network 0042 was just claimed by station LAB-2; the next free one is 10");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(commandsWhenAsked, 4u);  // after both reads
  EXPECT_THAT(line.commands, ElementsAre("AT+GETCFG?", "AT+GETPAN?", "AT+GETCFG?", "AT+GETPAN?"));
  EXPECT_TRUE(trace.checked);
  EXPECT_EQ(trace.before, (TagConfig{5, 0, 1, 0, 41}));
  EXPECT_TRUE(connected());
  // A tag that changed is refused first, without the check; one that passes
  // it is written as usual.
  set([](tagState& s) { s.id = 7; });
  EXPECT_FALSE(pv::tag::applyValues(line, 9, "0042", 5, nullptr, std::nullopt, refuse));
  EXPECT_EQ(asked, 1);
  auto written =
      pv::tag::applyValues(line, 9, "0042", 7, nullptr, std::nullopt, [&]() -> pv::status {
        ++asked;
        return {};
      });
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(state.id, 9);
}

TEST_F(ProcedureTest, ApplyWritesVerifiesSavesRestartsAndClosesThePort) {
  auto got = pv::tag::applyValues(line, 9, "0042", 5);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (TagConfig{9, 0, 1, 0, 42}));
  // The read that gives the values written back is made twice, the
  // verification read three times.
  EXPECT_THAT(line.commands, ElementsAre("AT+GETCFG?", "AT+GETPAN?", "AT+GETCFG?", "AT+GETPAN?",
                                         "AT+SETCFG=9,0,1,0", "AT+SETPAN=0042", "AT+GETCFG?",
                                         "AT+GETPAN?", "AT+GETCFG?", "AT+GETPAN?", "AT+GETCFG?",
                                         "AT+GETPAN?", "AT+SETRPT=1", "AT+SAVE", "AT+RESTART"));
  EXPECT_THAT(notes(), ElementsAre("TAG UPDATED AND VERIFIED: TAG 9 / NETWORK 0042",
                                   "Restart disconnected the COM port (normal)", "COM CLOSED"));
  EXPECT_THAT(line.steps, ElementsAre("reading", "writing", "verifying", "saving", "restarting"));
  EXPECT_EQ(line.closes, 1);
  EXPECT_FALSE(connected());
  EXPECT_EQ(state.network, 42);
}

TEST_F(ProcedureTest, QuietRestartWritesNoNoteAndStillClosesThePort) {
  set([](tagState& s) { s.restartDropsLine = false; });
  auto got = pv::tag::applyValues(line, 5, "0041", 5);  // same values: every step runs anyway
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_THAT(sent("AT+RESTART"), ElementsAre("AT+RESTART"));
  EXPECT_THAT(notes(), ElementsAre("TAG UPDATED AND VERIFIED: TAG 5 / NETWORK 0041", "COM CLOSED"));
  EXPECT_FALSE(connected());
}

// The second attempt must write the air rate and filter of the first read,
// even though the failed verification read reported another air rate.
TEST_F(ProcedureTest, RetriedAttemptWritesBothSettingsAgainWithTheFirstReadsAirAndFilter) {
  set([](tagState& s) {
    s.filter = 1;
    s.setpanIgnored = 1;
    s.airDriftReads = 3;  // every read of the first verification
  });
  auto got = pv::tag::applyValues(line, 5, "0042", 5);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (TagConfig{5, 0, 1, 1, 42}));
  EXPECT_THAT(line.steps, ElementsAre("reading", "writing", "verifying", "writing", "verifying",
                                      "saving", "restarting"));
  EXPECT_THAT(sent("AT+SETCFG"), ElementsAre("AT+SETCFG=5,0,1,1", "AT+SETCFG=5,0,1,1"));
  EXPECT_THAT(sent("AT+SETPAN"), ElementsAre("AT+SETPAN=0042", "AT+SETPAN=0042"));
  // The drifted air rate alone would fail the verification too.
  EXPECT_THAT(notes(), Contains("AUTO RETRY APPLY 2/3: verification failed: received Tag 5 / "
                                "Network 0041 / Air rate 0 / Filter 1"));
}

TEST_F(ProcedureTest, ThreeFailedAttemptsReturnTheThirdErrorAndLeaveThePortOpen) {
  set([](tagState& s) { s.setpanIgnored = 3; });
  auto got = pv::tag::applyValues(line, 6, "0042", 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "verification failed: received Tag 6 / Network 0041");
  EXPECT_THAT(sent("AT+SETCFG"),
              ElementsAre("AT+SETCFG=6,0,1,0", "AT+SETCFG=6,0,1,0", "AT+SETCFG=6,0,1,0"));
  EXPECT_THAT(sent("AT+SAVE"), IsEmpty());
  EXPECT_THAT(
      notes(),
      ElementsAre("AUTO RETRY APPLY 2/3: verification failed: received Tag 6 / Network 0041",
                  "AUTO RETRY APPLY 3/3: verification failed: received Tag 6 / Network 0041"));
  EXPECT_TRUE(connected());
}

TEST_F(ProcedureTest, ErrorToSaveIsReportedWithTheTagsLineAndLeavesThePortOpen) {
  set([](tagState& s) { s.saveFails = true; });
  auto got = pv::tag::applyValues(line, 9, "0042", 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "SAVE failed: ERROR 3");
  EXPECT_THAT(sent("AT+RESTART"), IsEmpty());
  EXPECT_THAT(notes(), IsEmpty());
  EXPECT_TRUE(connected());
}

// The restart exchange's text, gathered whole. The save's refusal in it
// (late, naming saving, or before the echo of AT+RESTART) fails the apply
// at once, nothing saved, the port left open. Any other error line (the
// restart's refusal, or a boot banner while the port stays up) leaves the
// outcome to the read after the restart: the apply succeeds with
// restartDoubt set, the port closed. Ranging lines never count.
struct restartCase {
  std::string name;
  pvtest::reply save;
  pvtest::reply restart;
  std::string error;  // the save's failure, or ""
  std::string doubt;  // the restart's doubt, or ""
};

void PrintTo(const restartCase& c, std::ostream* os) { *os << c.name; }

class RestartTextTest : public ProcedureTest, public ::testing::WithParamInterface<restartCase> {};

TEST_P(RestartTextTest, SavesRefusalFailsAnotherErrorLineLeavesItToTheReadAfter) {
  const restartCase& c = GetParam();
  set([&](tagState& s) {
    s.saveReply = c.save;
    s.restartReply = c.restart;
  });
  pv::tag::applyTrace trace;
  auto got = pv::tag::applyValues(line, 9, "0042", 5, &trace);
  EXPECT_THAT(sent("AT+S"),
              ElementsAre("AT+SETCFG=9,0,1,0", "AT+SETPAN=0042", "AT+SETRPT=1", "AT+SAVE"));
  EXPECT_EQ(line.commands.back(), "AT+RESTART");
  if (!c.error.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_EQ(got.error().kind, pv::errorKind::refused);
    EXPECT_FALSE(trace.saved);
    EXPECT_THAT(notes(), IsEmpty());  // neither updated nor the normal drop
    EXPECT_TRUE(connected());
    return;
  }
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->ID, 9);
  EXPECT_TRUE(trace.saved);
  EXPECT_EQ(trace.restartDoubt, c.doubt);
  std::vector<std::string> want = {"TAG UPDATED AND VERIFIED: TAG 9 / NETWORK 0042"};
  if (!c.doubt.empty())
    want.push_back("RESTART UNCERTAIN: " + c.doubt.substr(c.doubt.find(": ") + 2) +
                   " (THE READ AFTER THE RESTART DECIDES)");
  else if (c.restart.hangUp)
    want.push_back("Restart disconnected the COM port (normal)");
  want.push_back("COM CLOSED");
  EXPECT_EQ(notes(), want);
  EXPECT_FALSE(connected());
}

pvtest::reply late(pvtest::reply r, std::chrono::milliseconds by) {
  r.delay = by;
  return r;
}

pvtest::reply thenGone(std::vector<std::string> pieces) { return {std::move(pieces), true}; }

INSTANTIATE_TEST_SUITE_P(
    Table, RestartTextTest,
    ::testing::Values(
        // The save's error arrives 100 ms after its 1.8 s; the tag restarts after it.
        restartCase{
            "SaveErrorAfterItsTime", late(pvtest::reply{{"ERROR: flash write failed\r\n"}}, 1900ms),
            late(pvtest::reply{{}, true}, 300ms), "SAVE failed: ERROR: flash write failed", ""},
        restartCase{"ErrorBeforeTheEchoOfRestart", pvtest::reply{},
                    pvtest::reply{{"RANGE: T5 A0 1234mm\r\nERROR 3\r\nAT+RESTART\r\n"}},
                    "SAVE failed: ERROR 3", ""},
        restartCase{"ErrorThatNamesStoring", pvtest::reply{},
                    pvtest::reply{{"FAIL: cannot store settings\r\n"}},
                    "SAVE failed: FAIL: cannot store settings", ""},
        // The whole time is gathered: the save's refusal after a banner's
        // error word still tells.
        restartCase{"SavesRefusalAfterABanner", pvtest::reply{{"OK\r\n"}},
                    thenGone({"selftest FAIL=0\r\n", "FAIL: cannot store settings\r\n"}),
                    "SAVE failed: FAIL: cannot store settings", ""},
        restartCase{"RestartBusy", pvtest::reply{{"OK\r\n"}}, pvtest::reply{{"ERROR: busy\r\n"}},
                    "", "RESTART failed: ERROR: busy"},
        restartCase{"RestartBusyAfterItsEcho", pvtest::reply{{"OK\r\n"}},
                    pvtest::reply{{"AT+RESTART\r\n", "ERROR: busy\r\n"}}, "",
                    "RESTART failed: ERROR: busy"},
        // "restore" is no storing word.
        restartCase{"ErrorThatNamesRestoring", pvtest::reply{{"OK\r\n"}},
                    pvtest::reply{{"ERROR: restore pending\r\n"}}, "",
                    "RESTART failed: ERROR: restore pending"},
        // The save's plain ERROR after the echo cannot be told from the
        // restart's: the read after the restart decides.
        restartCase{"PlainErrorAfterTheEcho", pvtest::reply{{"OK\r\n"}},
                    thenGone({"AT+RESTART\r\n", "ERROR\r\n"}), "", "RESTART failed: ERROR"},
        // A boot banner while the port stays up (a USB serial bridge).
        restartCase{"BannerWithFailZero", pvtest::reply{{"OK\r\n"}},
                    pvtest::reply{{"AT+RESTART\r\n", "boot v2.1\r\nselftest FAIL=0\r\nready\r\n"}},
                    "", "RESTART failed: selftest FAIL=0"},
        restartCase{"BannerWithNoError", pvtest::reply{{"OK\r\n"}},
                    thenGone({"boot ok (no error)\r\n"}), "", "RESTART failed: boot ok (no error)"},
        // Ranging lines never count, error words in them neither.
        restartCase{"RangingLineWithAnErrorWord", pvtest::reply{{"OK\r\n"}},
                    thenGone({"RANGE: T5 A0 dist=NaN ERROR_NLOS\r\n"}), "", ""},
        restartCase{"RangingLineInPieces", pvtest::reply{{"OK\r\n"}},
                    pvtest::reply{{"RANGE: T5 A0 dist=NaN ERR", "OR_NLOS\r\n"}}, "", ""}),
    [](const auto& info) { return info.param.name; });

// A line that vanishes (the tag unplugged) closes the port at once, fails
// the operation with words that say so, and nothing more is tried on it.
struct lostCase {
  std::string name;
  std::string command;  // the line vanishes on this command...
  int at;               // ...the at-th time it is sent
  bool apply;           // an apply (else a read)
  std::string error;    // with (<the port's error>) after it
  std::vector<std::string> sent;
};

void PrintTo(const lostCase& c, std::ostream* os) { *os << c.name; }

class LostLineTest : public ProcedureTest, public ::testing::WithParamInterface<lostCase> {};

TEST_P(LostLineTest, PortIsClosedAndNothingMoreIsTried) {
  const lostCase& c = GetParam();
  set([&](tagState& s) {
    s.hangUpOn = c.command;
    s.hangUpAt = c.at;
  });
  auto got = c.apply ? pv::tag::applyValues(line, 9, "0042", 5) : pv::tag::readValues(line);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, c.error + " (ReadFile: Input/output error)");
  EXPECT_THAT(line.why, ElementsAre("the tag was disconnected: ReadFile: Input/output error"));
  EXPECT_EQ(line.commands, c.sent);
  EXPECT_FALSE(line.wroteAfterGone);
  EXPECT_FALSE(connected());
}

INSTANTIATE_TEST_SUITE_P(
    Table, LostLineTest,
    ::testing::Values(lostCase{"ReadDuringGetpan",
                               "AT+GETPAN?",
                               1,
                               false,
                               "GETPAN failed: the tag was disconnected",
                               {"AT+GETCFG?", "AT+GETPAN?"}},
                      lostCase{"ApplyDuringSetpan",
                               "AT+SETPAN=0042",
                               1,
                               true,
                               "SETPAN failed: the tag was disconnected",
                               {"AT+GETCFG?", "AT+GETPAN?", "AT+GETCFG?", "AT+GETPAN?",
                                "AT+SETCFG=9,0,1,0", "AT+SETPAN=0042"}},
                      lostCase{"ApplyDuringVerification",
                               "AT+GETCFG?",
                               3,
                               true,
                               "verification read failed: GETCFG failed: the tag was disconnected",
                               {"AT+GETCFG?", "AT+GETPAN?", "AT+GETCFG?", "AT+GETPAN?",
                                "AT+SETCFG=9,0,1,0", "AT+SETPAN=0042", "AT+GETCFG?"}},
                      lostCase{"ApplyDuringSave",
                               "AT+SAVE",
                               1,
                               true,
                               "SAVE failed: the tag was disconnected",
                               {"AT+GETCFG?", "AT+GETPAN?", "AT+GETCFG?", "AT+GETPAN?",
                                "AT+SETCFG=9,0,1,0", "AT+SETPAN=0042", "AT+GETCFG?", "AT+GETPAN?",
                                "AT+GETCFG?", "AT+GETPAN?", "AT+GETCFG?", "AT+GETPAN?",
                                "AT+SETRPT=1", "AT+SAVE"}}),
    [](const auto& info) { return info.param.name; });

// A line closed under the apply (shutdown, an interrupt) is no tag's
// fault and nothing can mend it: the apply ends at once with the failing
// step's words, no further attempt, and the step it reached tells what the
// tag may hold.
TEST_F(ProcedureTest, ALineClosedUnderTheApplyEndsItsAttemptsAtOnce) {
  struct {
    std::string closingCommand;
    std::string error;
    std::size_t sent;  // commands that reached the tag
    std::string_view held;
  } cases[] = {
      {"AT+SETCFG=9,0,1,0", "SETCFG failed: tag is not connected", 5, pv::tag::held::unsaved},
      {"AT+SETPAN=0042", "SETPAN failed: tag is not connected", 6, pv::tag::held::unsaved},
      {"AT+GETPAN?", "GETPAN failed: tag is not connected", 2, pv::tag::held::unchanged},
      {"AT+SAVE", "SAVE failed: tag is not connected", 14, pv::tag::held::maybeSaved},
  };
  for (const auto& c : cases) {
    pvtest::scriptedLink l;
    tagState st;
    l.onCommand = [&](const std::string& command) {
      if (command == c.closingCommand) {
        l.shutDown();
        return;
      }
      l.queue(answer(st, command), l.now());
    };
    auto got = pv::tag::applyValues(l, 9, "0042", 5);
    ASSERT_FALSE(got) << c.closingCommand;
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_EQ(got.error().kind, pv::errorKind::notConnected) << c.closingCommand;
    EXPECT_EQ(l.commands.size(), c.sent) << c.closingCommand;
    EXPECT_EQ(l.commands.back(), c.closingCommand);
    for (const auto& note : l.logged("--"))
      EXPECT_FALSE(note.starts_with("AUTO RETRY APPLY")) << note;
    EXPECT_EQ(pv::tag::heldAtStep(l.steps.back()), c.held) << c.closingCommand;
  }
  // What a cut apply's record line says of it, by the step.
  const pv::error e = pv::tag::interruptedAt(pv::tag::steps::writing, "the program was ending");
  EXPECT_EQ(e.message, "interrupted while writing the new values (the program was ending)");
  EXPECT_EQ(e.kind, pv::errorKind::interrupted);
}

}  // namespace
