// The watch over tags restarted by an apply, on the scripted link: when it
// opens the returning tag's port and what a read there decides, what the
// page's own read decides instead, a tag that never comes back, and that a
// check never runs beside another tag operation. Short waits stand in for
// the real 1 s, 500 ms and 20 s; the scripted tag answers on its fake clock.
#include "tag/restart_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tag/commands.hpp"
#include "tag/scripted_link.hpp"

namespace pv::test {
namespace {

using namespace std::chrono_literals;
using tag::TagConfig;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using steady = std::chrono::steady_clock;

durations quick() {
  durations d;
  d.restartSettle = 40ms;
  d.restartRetry = 30ms;
  d.restartWatch = 600ms;
  return d;
}

// What the apply wrote: Tag 9 / Network 0042, air 1, filter 0.
const TagConfig asked{9, 0, 1, 0, 42};

// The tag behind a port, as the scripted link answers for it.
struct tagHolds {
  TagConfig now = asked;
  int silentOpens = 0;  // this many opens find a tag that does not answer yet
};

pvtest::reply answer(const TagConfig& c, const std::string& command) {
  if (command.starts_with("AT+GETCFG")) {
    char b[64];
    std::snprintf(b, sizeof b, "GETCFG: %lld,%lld,%s,%lld\r\n", static_cast<long long>(c.ID),
                  static_cast<long long>(c.Role), c.Air ? "6800" : "850",
                  static_cast<long long>(c.Filter));
    return {{b}};
  }
  if (command.starts_with("AT+GETPAN")) return {{"GETPAN: " + tag::fourDigits(c.Network) + "\r\n"}};
  return {{"OK\r\n"}};
}

class RestartWatch : public ::testing::Test {
 protected:
  app a{"token", quick()};
  // What the world looks like to the watch; changed under m.
  std::mutex m;
  std::map<std::string, tagHolds> ports;  // the ports that open, and their tags
  std::string pagePort;                   // the page's connected port
  std::vector<std::string> opened;        // each open, in order
  std::vector<steady::time_point> openedAt;
  std::vector<std::shared_ptr<pvtest::scriptedLink>> lines;  // each one the watch read on
  steady::time_point started = steady::now();
  tag::restartWatch watch{a, reach()};

  tag::restartWatch::reach reach() {
    tag::restartWatch::reach r;
    r.open = [this](const tag::returningTag& who) -> result<std::shared_ptr<tag::link>> {
      std::lock_guard lock(m);
      opened.push_back(who.port);
      openedAt.push_back(steady::now());
      auto it = ports.find(who.port);
      if (it == ports.end()) return fail("cannot open " + who.port + ": gone");
      auto line = std::make_shared<pvtest::scriptedLink>();
      if (it->second.silentOpens > 0) {
        --it->second.silentOpens;
      } else {
        line->answerWith([c = it->second.now](const std::string& cmd) { return answer(c, cmd); });
      }
      lines.push_back(line);
      return std::shared_ptr<tag::link>(line);
    };
    r.pagePort = [this] {
      std::lock_guard lock(m);
      return pagePort;
    };
    return r;
  }

  void plugIn(const std::string& port, tagHolds t = {}) {
    std::lock_guard lock(m);
    ports[port] = t;
  }
  // An apply on port that succeeded; its record entry is watched.
  std::uint64_t applied(const std::string& port) {
    applyEntry e;
    e.Port = port;
    e.ToID = asked.ID;
    e.ToNetwork = tag::fourDigits(asked.Network);
    e.OK = true;
    const auto seq = a.history.add(e);
    started = steady::now();
    watch.watch(seq, {port}, asked);
    return seq;
  }
  std::string outcome(std::uint64_t seq) {
    for (const auto& e : a.history.entries())
      if (e.Seq == seq) return e.Restart;
    return "(no entry)";
  }
  std::string decided(std::uint64_t seq, std::chrono::milliseconds limit = 5s) {
    const auto end = steady::now() + limit;
    while (outcome(seq).empty() && steady::now() < end) std::this_thread::sleep_for(5ms);
    return outcome(seq);
  }
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    for (const auto& e : a.log.entriesAfter(0))
      if (e.Kind == "--") out.push_back(e.Text);
    return out;
  }
  std::size_t opens() {
    std::lock_guard lock(m);
    return opened.size();
  }
};

TEST_F(RestartWatch, TagThatReadsTheNewValuesIsConfirmedByOneReadAfterTheSettleTime) {
  plugIn("COM7");
  const auto seq = applied("COM7");
  EXPECT_EQ(decided(seq), "confirmed");
  std::lock_guard lock(m);
  ASSERT_THAT(opened, ElementsAre("COM7"));
  EXPECT_GE(openedAt[0] - started, quick().restartSettle);
  // One read (both values), on a link that is closed again and told its step.
  EXPECT_THAT(lines[0]->commands, ElementsAre("AT+GETCFG?", "AT+GETPAN?"));
  EXPECT_THAT(lines[0]->steps, ElementsAre("confirming"));
  EXPECT_EQ(lines[0]->closes, 1);
  EXPECT_THAT(notes(),
              ElementsAre("RESTART CHECK: COM OPEN COM7 115200 8N1", "RESTART CHECK: COM CLOSED",
                          "RESTART CONFIRMED: TAG 9 / NETWORK 0042 ON COM7"));
  EXPECT_EQ(watch.waiting(), 0u);
}

// Anything but the values written is lost: the tag that stored nothing, one
// that kept another air rate or filter, one that is no tag now.
struct lostCase {
  std::string name;
  TagConfig holds;
  std::string note;
};

void PrintTo(const lostCase& c, std::ostream* os) { *os << c.name; }

class RestartWatchLost : public RestartWatch, public ::testing::WithParamInterface<lostCase> {};

TEST_P(RestartWatchLost, TagThatReadsAnythingElseLostItsSettings) {
  plugIn("COM7", {GetParam().holds});
  const auto seq = applied("COM7");
  EXPECT_EQ(decided(seq), "lost");
  EXPECT_EQ(notes().back(), GetParam().note);
  EXPECT_EQ(opens(), 1u) << "one read decides";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestartWatchLost,
    ::testing::Values(
        lostCase{"StoredNothing",
                 {5, 0, 1, 0, 42},
                 "SETTINGS LOST AFTER RESTART: TAG 5 / NETWORK 0042 ON COM7, NOT TAG 9 / "
                 "NETWORK 0042"},
        lostCase{"OtherNetwork",
                 {9, 0, 1, 0, 41},
                 "SETTINGS LOST AFTER RESTART: TAG 9 / NETWORK 0041 ON COM7, NOT TAG 9 / "
                 "NETWORK 0042"},
        lostCase{"OtherAirRate",
                 {9, 0, 0, 0, 42},
                 "SETTINGS LOST AFTER RESTART: TAG 9 / NETWORK 0042 / AIR RATE 0 / FILTER 0 "
                 "ON COM7, NOT TAG 9 / NETWORK 0042 / AIR RATE 1 / FILTER 0"},
        lostCase{"NoTagNow",
                 {9, 1, 1, 0, 42},
                 "SETTINGS LOST AFTER RESTART ON COM7: connected device is not configured as "
                 "a tag"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RestartWatch, TagThatNeverComesBackIsUnseenAtTheWatchTimeAndNotBefore) {
  const auto seq = applied("COM7");  // the port never opens
  std::this_thread::sleep_for(quick().restartWatch / 2);
  EXPECT_EQ(outcome(seq), "") << "still waiting";
  EXPECT_EQ(decided(seq), "unseen");
  EXPECT_GE(steady::now() - started, quick().restartWatch);
  EXPECT_GE(opens(), 3u) << "tried again every retry time";
  EXPECT_THAT(notes(), ElementsAre("NOT SEEN AFTER RESTART: COM7 WAS NOT READ WITHIN 600 MS"));
  // Nothing more is tried once it is decided.
  const auto tried = opens();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(opens(), tried);
}

TEST_F(RestartWatch, PortThatComesBackLateOrATagStillStartingIsTriedAgain) {
  // First not there at all, then there with a tag that does not answer yet
  // (a USB bridge that stays listed while the tag behind it restarts).
  const auto seq = applied("COM7");
  std::this_thread::sleep_for(150ms);
  plugIn("COM7", {asked, 1});
  EXPECT_EQ(decided(seq), "confirmed");
  std::lock_guard lock(m);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]->closes, 1) << "the silent tag's port is closed again";
  EXPECT_THAT(notes(), Contains("RESTART CONFIRMED: TAG 9 / NETWORK 0042 ON COM7"));
}

// The page connected the port meanwhile (provisioning connects each port
// that appears): nothing is opened a second time, and the page's own read
// of that port decides.
struct pageCase {
  std::string name;
  TagConfig read;
  std::string outcome;
};

void PrintTo(const pageCase& c, std::ostream* os) { *os << c.name; }

class RestartWatchPageRead : public RestartWatch, public ::testing::WithParamInterface<pageCase> {};

TEST_P(RestartWatchPageRead, PagesOwnReadOfThePortDecidesAndNothingIsOpenedTwice) {
  plugIn("COM7");
  {
    std::lock_guard lock(m);
    pagePort = "COM7";
  }
  const auto seq = applied("COM7");
  std::this_thread::sleep_for(quick().restartSettle + 3 * quick().restartRetry);
  EXPECT_EQ(outcome(seq), "");
  watch.seen({"COM8"}, GetParam().read);  // another port's read decides nothing
  EXPECT_EQ(outcome(seq), "");
  watch.seen({"COM7"}, GetParam().read);
  EXPECT_EQ(outcome(seq), GetParam().outcome);
  EXPECT_EQ(opens(), 0u);
  watch.seen({"COM7"}, asked);  // a later read changes nothing
  EXPECT_EQ(outcome(seq), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(Table, RestartWatchPageRead,
                         ::testing::Values(pageCase{"KeptItsValues", asked, "confirmed"},
                                           pageCase{"LostThem", {5, 0, 1, 0, 42}, "lost"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RestartWatch, CheckNeverRunsBesideAnotherTagOperation) {
  plugIn("COM7");
  std::uint64_t seq = 0;
  {
    std::lock_guard operation(a.opMu);  // a connect, read or apply runs
    seq = applied("COM7");
    std::this_thread::sleep_for(quick().restartSettle + 5 * quick().restartRetry);
    EXPECT_EQ(opens(), 0u);
    EXPECT_EQ(outcome(seq), "");
  }
  EXPECT_EQ(decided(seq), "confirmed");
  EXPECT_EQ(opens(), 1u);
}

TEST_F(RestartWatch, SeveralPortsAreWatchedEachOnItsOwn) {
  plugIn("COM7");
  plugIn("COM9", {{5, 0, 1, 0, 42}});
  const auto seven = applied("COM7");
  const auto eight = applied("COM8");  // never back
  const auto nine = applied("COM9");
  EXPECT_EQ(decided(seven), "confirmed");
  EXPECT_EQ(decided(nine), "lost");
  EXPECT_EQ(decided(eight), "unseen");
}

}  // namespace
}  // namespace pv::test
