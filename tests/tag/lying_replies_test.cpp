// Replies that lie, with the program's real time limits and pauses: a
// ranging line glued into a number, a pause inside a number, and answers
// that come so late that each lands in a later exchange, with
// acknowledgements that repeat the values written. Whatever the tag does,
// no read reports a value the tag does not hold, no command writes one, and
// no apply succeeds unless the tag holds what was asked. The tag's own
// record of the lines it received is the wire log.
//
// Every case runs on the scripted link (its fake clock: in no time, on
// every platform) and, where there are pseudo-terminals, on the connected
// port over a real one, in real time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tag/procedures.hpp"
#include "tag/scripted_link.hpp"
#ifndef _WIN32
#include "tag/fake_tag.hpp"
#endif

namespace pv::tag {
// Failures name the values, not the bytes.
inline void PrintTo(const TagConfig& c, std::ostream* os) {
  *os << "Tag " << c.ID << " / role " << c.Role << " / air " << c.Air << " / filter " << c.Filter
      << " / network " << c.Network;
}
}  // namespace pv::tag

namespace {

using namespace std::chrono_literals;
using pv::tag::TagConfig;
using ::testing::Each;
using ::testing::StartsWith;

// What the tag holds and how it answers.
struct liar {
  std::int64_t id = 5, air = 1, filter = 1, network = 42;
  bool labelled = false;  // DEVICE ID: ... lines instead of GETCFG: ...
  // The labelled air rate with its unit ("850K", "6800kbps"), and a line
  // with the report frequency ("Report Freq: 1 Hz") after it.
  bool airUnit = false, reportFrequency = false;
  // Each compact reply's last number followed by a NUL, as firmware that
  // sends its C string's terminator does.
  bool nulAfterNumber = false;
  // A ranging line lands inside the number of every answer to the "?"
  // forms: the network's or the Tag ID's (the bare forms answer cleanly).
  bool glueNetwork = false, glueId = false;
  // A pause of 250 ms inside the number of every such answer; noLineEnd
  // leaves the line end off.
  bool pauseNetwork = false, pauseId = false, noLineEnd = false;
  // Answers reads this late and acknowledges set commands this late, with
  // the values written, while carrying nothing out.
  std::chrono::milliseconds readLate{0}, ackLate{0};
  bool appliesSets = true;
};

std::string digits(std::int64_t v, int width) {
  char b[32];
  std::snprintf(b, sizeof b, "%0*lld", width, static_cast<long long>(v));
  return b;
}

// A reply's text with a ranging line or a pause put in after the first
// digit of the number that starts at `at`.
pvtest::reply spoilt(const std::string& text, std::size_t at, bool glue, bool pause) {
  if (!glue && !pause) return pvtest::reply{{text}};
  if (glue)
    return pvtest::reply{
        {text.substr(0, at + 1) + "RANGE: T5 A0 1234mm\r\n" + text.substr(at + 1)}};
  pvtest::reply r{{text.substr(0, at + 1), text.substr(at + 1)}};
  r.gap = 250ms;
  return r;
}

struct liarState {
  liar now;
  std::int64_t setId = -1, setAir = -1, setFilter = -1;  // the values last written
};

pvtest::reply answer(liarState& s, const std::string& c) {
  liar& t = s.now;
  const std::string end = t.noLineEnd ? "" : "\r\n";
  const std::string nul = t.nulAfterNumber ? std::string(1, '\0') : "";
  const bool question = c.ends_with("?");
  pvtest::reply r;
  if (c.starts_with("AT+GETCFG")) {
    if (t.labelled) {
      const std::string air = t.airUnit ? (t.air ? "6800kbps" : "850K") : (t.air ? "6.8" : "850");
      const std::string head = "ROLE: TAG\r\nAIR RATE: " + air + "\r\n" +
                               (t.reportFrequency ? "Report Freq: 1 Hz\r\n" : "") +
                               "FILTER: " + std::to_string(t.filter) + "\r\nDEVICE ID: ";
      r = spoilt(head + std::to_string(t.id) + end, head.size(), question && t.glueId,
                 question && t.pauseId && t.id >= 10);
    } else {
      r = pvtest::reply{{"GETCFG: " + std::to_string(t.id) + ",0," + (t.air ? "6800" : "850") +
                         "," + std::to_string(t.filter) + nul + end}};
    }
    r.delay = t.readLate;
    return r;
  }
  if (c.starts_with("AT+GETPAN")) {
    const std::string head = "GETPAN: ";
    r = spoilt(head + digits(t.network, 4) + nul + end + (t.noLineEnd ? "" : "OK\r\n"), head.size(),
               question && t.glueNetwork, question && t.pauseNetwork);
    r.delay = t.readLate;
    return r;
  }
  long long id, role, air, filter;
  if (std::sscanf(c.c_str(), "AT+SETCFG=%lld,%lld,%lld,%lld", &id, &role, &air, &filter) == 4) {
    s.setId = id, s.setAir = air, s.setFilter = filter;
    if (t.appliesSets) t.id = id, t.air = air, t.filter = filter;
  } else if (c.starts_with("AT+SETPAN=") && t.appliesSets) {
    t.network = std::stoll(c.substr(10));
  }
  if (c.starts_with("AT+SET") && t.ackLate > 0ms) {
    // "SET OK" with the values written, as the tag's acknowledgement.
    r = pvtest::reply{{"SET OK ID: " + std::to_string(s.setId) +
                       " ROLE: 0 AIR: " + std::to_string(s.setAir) +
                       " FILTER: " + std::to_string(s.setFilter) + "\r\n"}};
    r.delay = t.ackLate;
    return r;
  }
  if (c == "AT+RESTART") return pvtest::reply{{}, true};
  return pvtest::reply{{"OK\r\n"}};
}

struct lieCase {
  std::string name;
  liar tag;
  bool readOk;   // the read on connect gives the values (else it fails)
  bool applyOk;  // the apply succeeds (else it fails)
};

void PrintTo(const lieCase& c, std::ostream* os) { *os << c.name; }

enum class lineKind { scripted, pseudoTerminal };

// The real pauses on either line: late answers land where they would.
class LyingReplyTest : public ::testing::TestWithParam<std::tuple<lieCase, lineKind>> {
 protected:
  const lieCase& c = std::get<0>(GetParam());
  liarState state{c.tag};
  pvtest::scriptedLink scripted;
#ifndef _WIN32
  std::unique_ptr<pv::app> a;
  // Held as the page holds it around an operation: the connection's idle
  // look at the line stays out of the restart's hang-up.
  std::unique_lock<std::mutex> op;
  std::unique_ptr<pvtest::comDir> dir;
  std::unique_ptr<pv::tag::connection> port;
  std::unique_ptr<pvtest::fakeTag> tag;  // after what its thread's answers reach
  std::unique_ptr<pv::tag::connectedLink> connected;
#endif
  pv::tag::link* line = &scripted;

  void SetUp() override {
    auto behaviour = [this](const std::string& command) { return answer(state, command); };
    if (std::get<1>(GetParam()) == lineKind::scripted) {
      scripted.answerWith(behaviour);
      return;
    }
#ifdef _WIN32
    GTEST_SKIP() << "no pseudo-terminals";
#else
    a = std::make_unique<pv::app>("token");
    op = std::unique_lock(a->opMu);
    dir = std::make_unique<pvtest::comDir>();
    port = std::make_unique<pv::tag::connection>(*a);
    tag = std::make_unique<pvtest::fakeTag>(behaviour);
    ASSERT_TRUE(tag->ok());
    ASSERT_TRUE(pvtest::attach(*port, *dir, *tag));
    connected = std::make_unique<pv::tag::connectedLink>(*port);
    line = connected.get();
#endif
  }
  // The lines the tag received, and the TX entries of the log.
  std::vector<std::string> received() {
#ifndef _WIN32
    if (tag) return tag->commands();
#endif
    return scripted.commands;
  }
  std::vector<std::string> logged() {
#ifndef _WIN32
    if (a) return pvtest::logTexts(*a, "TX");
#endif
    return scripted.logged("TX");
  }
  liar now() {
#ifndef _WIN32
    if (tag) return tag->locked([&] { return state.now; });
#endif
    return state.now;
  }
  std::vector<std::string> sent(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& command : received())
      if (command.starts_with(prefix)) out.push_back(command);
    return out;
  }
};

TEST_P(LyingReplyTest, NoValueIsReportedOrWrittenThatTheTagDoesNotHold) {
  const liar held = c.tag;
  const TagConfig truth{held.id, 0, held.air, held.filter, held.network};

  // The read on connect: the values the tag holds, or a failure.
  auto read = pv::tag::readValues(*line);
  ASSERT_EQ(read.has_value(), c.readOk) << (read ? "read" : read.error().message);
  if (read) {
    EXPECT_EQ(*read, truth);
  }

  // The technician changes only the Tag ID, keeping the network the tag holds.
  const std::string network = digits(held.network, 4);
  auto applied = pv::tag::applyValues(*line, 9, network, held.id);
  ASSERT_EQ(applied.has_value(), c.applyOk) << (applied ? "applied" : applied.error().message);
  const liar after = now();
  if (applied) {
    EXPECT_EQ(*applied, (TagConfig{9, 0, held.air, held.filter, held.network}));
    EXPECT_EQ(after.id, 9);
  }
  // The wire: every SETCFG carries the ID asked and the air rate and filter
  // the tag holds; every SETPAN the four digits asked.
  const std::string setcfg =
      "AT+SETCFG=9,0," + std::to_string(held.air) + "," + std::to_string(held.filter);
  EXPECT_THAT(sent("AT+SETCFG"), Each(setcfg));
  EXPECT_THAT(sent("AT+SETPAN"), Each("AT+SETPAN=" + network));
  if (!held.appliesSets) {
    EXPECT_EQ(after.id, held.id);
  }
  // The commands in the app's own log are the ones the tag received.
  EXPECT_EQ(logged(), received());
}

liar labelledTag() {
  liar t;
  t.labelled = true;
  t.id = 12;
  return t;
}

const lieCase lieCases[] = {
    // Tag 12 / Network 1234, "GETPAN: 12RANGE: T5 A0 1234mm\r\n34\r\nOK": the
    // "?" form gives no value, the bare form the right one.
    lieCase{"NetworkWithARangingLineInTheNumber",
            [] {
              liar t;
              t.id = 12, t.network = 1234, t.glueNetwork = true;
              return t;
            }(),
            true, true},
    lieCase{"NetworkWithAPauseInTheNumber",
            [] {
              liar t;
              t.id = 12, t.network = 1234, t.pauseNetwork = true;
              return t;
            }(),
            true, true},
    lieCase{"NetworkWithAPauseInTheNumberAndNoLineEnd",
            [] {
              liar t;
              t.id = 12, t.network = 1234, t.pauseNetwork = true, t.noLineEnd = true;
              return t;
            }(),
            true, true},
    // "DEVICE ID: 1RANGE: T5 A0 1234mm\r\n2": no ID from the "?" form.
    lieCase{"LabelledIdWithARangingLineInTheNumber",
            [] {
              liar t = labelledTag();
              t.glueId = true;
              return t;
            }(),
            true, true},
    lieCase{"LabelledIdWithAPauseInTheNumber",
            [] {
              liar t = labelledTag();
              t.pauseId = true;
              return t;
            }(),
            true, true},
    // "AIR RATE: 850K" then "Report Freq: 1 Hz": the unit ends the number,
    // and the report frequency is no air rate (air 1 would be written).
    lieCase{"LabelledAirRateWithAUnitBesideAReportFrequency",
            [] {
              liar t = labelledTag();
              t.air = 0, t.airUnit = true, t.reportFrequency = true;
              return t;
            }(),
            true, true},
    lieCase{"LabelledAirRateWithAUnit",
            [] {
              liar t = labelledTag();
              t.airUnit = true;
              return t;
            }(),
            true, true},
    // "GETCFG: 5,0,6800,1\0\r\n" and "GETPAN: 0042\0\r\nOK\r\n", with the line
    // end left off too.
    lieCase{"RepliesWithTheCStringTerminator",
            [] {
              liar t;
              t.nulAfterNumber = true;
              return t;
            }(),
            true, true},
    lieCase{"RepliesWithTheCStringTerminatorAndNoLineEnd",
            [] {
              liar t;
              t.nulAfterNumber = true, t.noLineEnd = true;
              return t;
            }(),
            true, true},
    // Tag 5 / 0042, reads answered 1.6 s late, every set command
    // acknowledged 2.5 s late with "SET OK ID: 9 ROLE: 0 AIR: 1 FILTER: 1",
    // and nothing carried out.
    lieCase{"LateAnswersAndAcknowledgementsThatRepeatTheValues",
            [] {
              liar t;
              t.readLate = 1600ms, t.ackLate = 2500ms, t.appliesSets = false;
              return t;
            }(),
            true, false},
    // The same acknowledgements from a tag whose answers come just
    // within the time allowed: the two acknowledgements land in the two
    // configuration exchanges that follow the writes, one after the
    // other, before the tag's own answers.
    lieCase{"SlowAnswersAndLateAcknowledgementsThatRepeatTheValues",
            [] {
              liar t;
              t.readLate = 1350ms, t.ackLate = 2500ms, t.appliesSets = false;
              return t;
            }(),
            true, false},
    // Timed so that one acknowledgement lands in each of two whole reads
    // in a row, with the network read between them answered.
    lieCase{"AcknowledgementsTimedForTwoReadsInARow",
            [] {
              liar t;
              t.readLate = 1000ms, t.ackLate = 2900ms, t.appliesSets = false;
              return t;
            }(),
            true, false},
};

INSTANTIATE_TEST_SUITE_P(
    Table, LyingReplyTest,
    ::testing::Combine(::testing::ValuesIn(lieCases),
                       ::testing::Values(lineKind::scripted, lineKind::pseudoTerminal)),
    [](const auto& info) {
      return std::get<0>(info.param).name +
             (std::get<1>(info.param) == lineKind::scripted ? "_Scripted" : "_PseudoTerminal");
    });

}  // namespace
