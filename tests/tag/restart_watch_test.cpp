// The watch over tags restarted by an apply, on the scripted link: the rule
// of the looks (two in a row that agree, apart), when the watch opens the
// returning tag's port and what its looks decide, the page's own reads as
// looks, a tag that never comes back or another device in its socket, and
// that a look holds only its own port's guard, never the operation lock.
// Short waits stand in for the real 1 s, 500 ms, 1 s and 20 s; the scripted
// tag answers on its fake clock.
#include "tag/restart_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  d.restartApart = 60ms;
  d.restartWatch = 600ms;
  return d;
}

// What the apply wrote: Tag 9 / Network 0042, air 1, filter 0.
const TagConfig asked{9, 0, 1, 0, 42};

// What the apply's tag held before it: Tag 5 / Network 0042.
const TagConfig old{5, 0, 1, 0, 42};

// The tag behind a port, as the scripted link answers for it.
struct tagHolds {
  TagConfig now = asked;
  int silentOpens = 0;  // this many opens find a tag that does not answer yet
  // What the tag answers at the opens after the silent ones, one each; the
  // last of them, or now, after that.
  std::vector<TagConfig> looks;
  std::string serial;  // the USB serial number of the device ("" none)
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
  std::vector<steady::time_point> readAt;  // when each line's read began (the first GETCFG)
  steady::time_point started = steady::now();
  tag::portGuards guards;  // the page's, shared with the watch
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
      tagHolds& t = it->second;
      const std::size_t n = lines.size();
      readAt.push_back({});
      if (t.silentOpens > 0) {
        --t.silentOpens;
      } else {
        if (!t.looks.empty()) {
          t.now = t.looks.front();
          t.looks.erase(t.looks.begin());
        }
        line->answerWith([this, n, c = t.now](const std::string& cmd) {
          if (cmd.starts_with("AT+GETCFG")) {
            std::lock_guard lock(m);
            if (readAt[n] == steady::time_point{}) readAt[n] = steady::now();
          }
          return answer(c, cmd);
        });
      }
      lines.push_back(line);
      return std::shared_ptr<tag::link>(line);
    };
    r.pagePort = [this] {
      std::lock_guard lock(m);
      return pagePort;
    };
    r.serialOf = [this](const std::string& port) {
      std::lock_guard lock(m);
      auto it = ports.find(port);
      return it == ports.end() ? std::string() : it->second.serial;
    };
    r.guards = &guards;
    return r;
  }

  void plugIn(const std::string& port, TagConfig now = asked, int silentOpens = 0,
              std::vector<TagConfig> looks = {}, std::string serial = {}) {
    tagHolds t;
    t.now = now;
    t.silentOpens = silentOpens;
    t.looks = std::move(looks);
    t.serial = std::move(serial);
    std::lock_guard lock(m);
    ports[port] = std::move(t);
  }
  // An apply on port that succeeded (on the device with that serial
  // number, "" none); its record entry is watched.
  std::uint64_t applied(const std::string& port, const std::string& serial = "") {
    applyEntry e;
    e.Port = port;
    e.ToID = asked.ID;
    e.ToNetwork = tag::fourDigits(asked.Network);
    e.OK = true;
    const auto seq = a.history.add(e);
    started = steady::now();
    watch.watch(seq, {port, serial}, asked);
    return seq;
  }
  // The page's read of port, now.
  void pageRead(const std::string& port, const TagConfig& read, bool last = false) {
    const auto now = steady::now();
    watch.seen({port, ""}, read, now, now, last);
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

// The rule itself, on looks made up: what each row of looks decides, and
// after which look. A look: what it read, when it began and ended (ms).
struct look {
  std::optional<TagConfig> read;  // nothing: the read failed, not back yet
  int began, ended;
  bool noTag = false;  // the device answered as something other than a tag
};

struct rowCase {
  std::string name;
  std::vector<look> looks;
  std::string outcome;        // "" none
  std::size_t decidedBy = 0;  // the look (1-based) that decides
};

void PrintTo(const rowCase& c, std::ostream* os) { *os << c.name; }

class RestartLooksRow : public ::testing::TestWithParam<rowCase> {};

TEST_P(RestartLooksRow, TwoLooksInARowThatAgreeApartDecide) {
  tag::restartLooks looks(asked, 1000ms);
  const auto t0 = steady::now();
  std::string outcome;
  std::size_t by = 0;
  for (std::size_t i = 0; i < GetParam().looks.size() && outcome.empty(); ++i) {
    const look& l = GetParam().looks[i];
    result<TagConfig> got =
        l.noTag
            ? fail(errorKind::notATag, "GETCFG failed: connected device is not configured as a tag")
        : l.read ? result<TagConfig>(*l.read)
                 : fail(errorKind::noAnswer,
                        "GETCFG failed: no valid response was received from the tag");
    if (auto v = looks.add(got, t0 + std::chrono::milliseconds(l.began),
                           t0 + std::chrono::milliseconds(l.ended), "COM7")) {
      outcome = v->outcome;
      by = i + 1;
    }
  }
  EXPECT_EQ(outcome, GetParam().outcome);
  EXPECT_EQ(by, GetParam().decidedBy);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestartLooksRow,
    ::testing::Values(
        rowCase{"KeptItsValues", {{asked, 0, 100}, {asked, 1100, 1200}}, "confirmed", 2},
        rowCase{"StoredNothing", {{old, 0, 100}, {old, 1100, 1200}}, "lost", 2},
        // A stale cache: the values asked for a moment, then the old ones.
        rowCase{
            "StaleValuesFirst", {{asked, 0, 100}, {old, 1100, 1200}, {old, 2200, 2300}}, "lost", 3},
        // Saved, but the old values for a moment: confirmed in the end.
        rowCase{"OldValuesFirst",
                {{old, 0, 100}, {asked, 1100, 1200}, {asked, 2200, 2300}},
                "confirmed",
                3},
        // Two agreeing looks less than apart decide nothing; a later one
        // pairs with the first of them.
        rowCase{
            "TooSoon", {{asked, 0, 100}, {asked, 600, 700}, {asked, 1100, 1200}}, "confirmed", 3},
        rowCase{"TooSoonAndNoMore", {{old, 0, 100}, {old, 1099, 1200}}, "", 0},
        // A failed read breaks the row: the looks around it do not pair.
        rowCase{"FailedReadBreaksTheRow",
                {{asked, 0, 100}, {std::nullopt, 1100, 2500}, {asked, 2600, 2700}},
                "",
                0},
        rowCase{"NotATagTwice",
                {{std::nullopt, 0, 100, true}, {std::nullopt, 1100, 1200, true}},
                "lost",
                2},
        rowCase{"Alternating",
                {{asked, 0, 100}, {old, 1100, 1200}, {asked, 2200, 2300}, {old, 3300, 3400}},
                "",
                0}),
    [](const auto& info) { return info.param.name; });

TEST_F(RestartWatch, TagThatReadsTheNewValuesIsConfirmedByTwoReadsApart) {
  plugIn("COM7");
  const auto seq = applied("COM7");
  EXPECT_EQ(decided(seq), "confirmed");
  std::lock_guard lock(m);
  ASSERT_THAT(opened, ElementsAre("COM7", "COM7"));
  EXPECT_GE(openedAt[0] - started, quick().restartSettle);
  // The second read began apart after the first: its port may be opened
  // earlier (opening waits for the tag to settle).
  ASSERT_EQ(readAt.size(), 2u);
  EXPECT_GE(readAt[1] - readAt[0], quick().restartApart);
  // Each look one read (both values), on a link that is closed again and
  // told its step.
  for (const auto& line : lines) {
    EXPECT_THAT(line->commands, ElementsAre("AT+GETCFG?", "AT+GETPAN?"));
    EXPECT_THAT(line->steps, ElementsAre("confirming"));
    EXPECT_EQ(line->closes, 1);
  }
  EXPECT_THAT(notes(),
              ElementsAre("RESTART CHECK: COM OPEN COM7 115200 8N1", "RESTART CHECK: COM CLOSED",
                          "RESTART CHECK: COM OPEN COM7 115200 8N1", "RESTART CHECK: COM CLOSED",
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
  plugIn("COM7", GetParam().holds);
  const auto seq = applied("COM7");
  EXPECT_EQ(decided(seq), "lost");
  EXPECT_EQ(notes().back(), GetParam().note);
  EXPECT_EQ(opens(), 2u) << "two reads that agree decide";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestartWatchLost,
    ::testing::Values(
        lostCase{"StoredNothing", old,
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

// A stale cache, and the reverse: the first look alone would decide wrongly.
TEST_F(RestartWatch, FirstLookThatDisagreesWithTheNextDecidesNothing) {
  plugIn("COM7", old, 0, {asked, old, old});
  plugIn("COM9", asked, 0, {old, asked, asked});
  const auto staleFirst = applied("COM7");
  const auto oldFirst = applied("COM9");
  EXPECT_EQ(decided(staleFirst), "lost");
  EXPECT_EQ(decided(oldFirst), "confirmed");
  std::lock_guard lock(m);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "COM7"), 3);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "COM9"), 3);
}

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

TEST_F(RestartWatch, TagWhoseReadsNeverAgreeIsUnseenAndTheNoteSaysItWasRead) {
  std::vector<TagConfig> flipping;
  for (int k = 0; k < 40; ++k) flipping.push_back(k % 2 ? old : asked);
  plugIn("COM7", asked, 0, flipping);
  const auto seq = applied("COM7");
  EXPECT_EQ(decided(seq), "unseen");
  EXPECT_GE(opens(), 3u);
  EXPECT_EQ(notes().back(),
            "NOT CONFIRMED AFTER RESTART: NO TWO READS OF COM7 AGREED WITHIN 600 MS");
}

TEST_F(RestartWatch, PortThatComesBackLateOrATagStillStartingIsTriedAgain) {
  // First not there at all, then there with a tag that does not answer yet
  // (a USB bridge that stays listed while the tag behind it restarts).
  const auto seq = applied("COM7");
  std::this_thread::sleep_for(150ms);
  plugIn("COM7", asked, 1);
  EXPECT_EQ(decided(seq), "confirmed");
  std::lock_guard lock(m);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0]->closes, 1) << "the silent tag's port is closed again";
  EXPECT_THAT(notes(), Contains("RESTART CONFIRMED: TAG 9 / NETWORK 0042 ON COM7"));
}

// Another tag plugged into the same socket while the first restarts: a
// device with another serial number (or none) on the port is not read, and
// the apply's tag never showing is unseen, not lost.
TEST_F(RestartWatch, AnotherDeviceOnThePortIsNotTheTagAndIsNotRead) {
  plugIn("COM7", old, 0, {}, "SERIAL-C");
  plugIn("COM8", old);
  const auto other = applied("COM7", "SERIAL-A");
  const auto none = applied("COM8", "SERIAL-B");
  EXPECT_EQ(decided(other), "unseen");
  EXPECT_EQ(decided(none), "unseen");
  EXPECT_EQ(opens(), 0u);
  // Said once for each port, however often it is looked at.
  EXPECT_THAT(notes(), ElementsAre("RESTART CHECK: ANOTHER DEVICE ON COM7, NOT THE TAG WITH SERIAL "
                                   "SERIAL-A",
                                   "RESTART CHECK: ANOTHER DEVICE ON COM8, NOT THE TAG WITH SERIAL "
                                   "SERIAL-B",
                                   "NOT SEEN AFTER RESTART: COM7 WAS NOT READ WITHIN 600 MS",
                                   "NOT SEEN AFTER RESTART: COM8 WAS NOT READ WITHIN 600 MS"));
}

TEST_F(RestartWatch, TagWithItsOwnSerialNumberBackOnThePortIsRead) {
  plugIn("COM7", old, 0, {}, "SERIAL-C");
  const auto seq = applied("COM7", "SERIAL-A");
  std::this_thread::sleep_for(quick().restartSettle + 3 * quick().restartRetry);
  plugIn("COM7", asked, 0, {}, "SERIAL-A");  // C unplugged, A back
  EXPECT_EQ(decided(seq), "confirmed");
  EXPECT_EQ(opens(), 2u);
}

// The page connected the port meanwhile (provisioning connects each port
// that appears): nothing is opened a second time, and the page's own reads
// of that port are the looks.
struct pageCase {
  std::string name;
  TagConfig read;
  std::string outcome;
};

void PrintTo(const pageCase& c, std::ostream* os) { *os << c.name; }

class RestartWatchPageRead : public RestartWatch, public ::testing::WithParamInterface<pageCase> {};

TEST_P(RestartWatchPageRead, PagesOwnReadsOfThePortDecideAndNothingIsOpenedTwice) {
  plugIn("COM7");
  {
    std::lock_guard lock(m);
    pagePort = "COM7";
  }
  const auto seq = applied("COM7");
  std::this_thread::sleep_for(quick().restartSettle + 3 * quick().restartRetry);
  EXPECT_EQ(outcome(seq), "");
  pageRead("COM8", GetParam().read);  // another port's read decides nothing
  pageRead("COM7", GetParam().read);
  EXPECT_EQ(outcome(seq), "") << "one read is not enough";
  pageRead("COM7", GetParam().read);
  EXPECT_EQ(outcome(seq), "") << "a second read too soon";
  std::this_thread::sleep_for(quick().restartApart);
  pageRead("COM7", GetParam().read);
  EXPECT_EQ(outcome(seq), GetParam().outcome);
  EXPECT_EQ(opens(), 0u);
  pageRead("COM7", asked);  // a later read changes nothing
  pageRead("COM7", asked);
  EXPECT_EQ(outcome(seq), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(Table, RestartWatchPageRead,
                         ::testing::Values(pageCase{"KeptItsValues", asked, "confirmed"},
                                           pageCase{"LostThem", old, "lost"}),
                         [](const auto& info) { return info.param.name; });

// The page reads the tag once and applies again before a second read: no
// later look can tell of the first apply, which ends unseen.
TEST_F(RestartWatch, PageApplyingAgainEndsAWatchItsReadDoesNotDecide) {
  {
    std::lock_guard lock(m);
    pagePort = "COM7";
  }
  const auto seq = applied("COM7");
  pageRead("COM7", asked, true);
  EXPECT_EQ(outcome(seq), "unseen");
  EXPECT_EQ(notes().back(),
            "NOT CONFIRMED AFTER RESTART: COM7 WAS APPLIED AGAIN BEFORE TWO READS AGREED");
}

// The look takes no operation lock: a long connect or read of another port
// holds up nothing here. It never runs beside the page's work on its own
// port (the port's guard), and that work holds up no other port's look.
TEST_F(RestartWatch, LookHoldsOnlyItsOwnPortsGuard) {
  plugIn("COM7");
  plugIn("COM9");
  std::lock_guard operation(a.opMu);  // the page's long operation, throughout
  std::uint64_t seven = 0, nine = 0;
  {
    tag::portGuards::hold page(guards, "COM7");  // the page works on COM7
    seven = applied("COM7");
    nine = applied("COM9");
    EXPECT_EQ(decided(nine), "confirmed");
    std::this_thread::sleep_for(3 * quick().restartRetry);
    EXPECT_EQ(outcome(seven), "");
    std::lock_guard lock(m);
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "COM7"), 0);
  }
  EXPECT_EQ(decided(seven), "confirmed");
}

// An apply whose restart left its outcome open: the verdict goes to the
// caller, who records the apply first; the watch keeps and logs nothing.
TEST_F(RestartWatch, WatchWithACallerHandsTheVerdictOver) {
  plugIn("COM7");
  std::mutex got;
  std::optional<tag::restartVerdict> verdict;
  watch.watch({"COM7", ""}, asked, [&](const tag::restartVerdict& v) {
    std::lock_guard lock(got);
    verdict = v;
  });
  const auto end = steady::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(got);
      if (verdict || steady::now() > end) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(got);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->outcome, "confirmed");
  EXPECT_EQ(verdict->note, "RESTART CONFIRMED: TAG 9 / NETWORK 0042 ON COM7");
  EXPECT_THAT(a.history.entries(), IsEmpty());
  EXPECT_THAT(notes(),
              ElementsAre("RESTART CHECK: COM OPEN COM7 115200 8N1", "RESTART CHECK: COM CLOSED",
                          "RESTART CHECK: COM OPEN COM7 115200 8N1", "RESTART CHECK: COM CLOSED"));
}

TEST_F(RestartWatch, SeveralPortsAreWatchedEachOnItsOwn) {
  plugIn("COM7");
  plugIn("COM9", old);
  const auto seven = applied("COM7");
  const auto eight = applied("COM8");  // never back
  const auto nine = applied("COM9");
  EXPECT_EQ(decided(seven), "confirmed");
  EXPECT_EQ(decided(nine), "lost");
  EXPECT_EQ(decided(eight), "unseen");
}

}  // namespace
}  // namespace pv::test
