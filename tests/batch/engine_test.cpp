// The batch engine in-process, on tags answering over pseudo-terminals of a
// COM directory of the test's own: the IDs a plan gives when tags of the
// plan hold some of the range, a silent port left unplanned without holding
// up the plan and read again by keep going, a tag swapped after the plan
// (at the start, or while its port is being opened), and the IDs keep
// going gives to tags plugged in later. The engine's threads run beside
// the test's (ThreadSanitizer too).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "batch/engine.hpp"
#include "record/claims.hpp"
#include "record/keeper.hpp"
#include "record/record_fixture.hpp"
#include "record/store.hpp"
#include "serial/pty_line.hpp"
#include "serial/serial_port.hpp"
#include "tag/fake_tag.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
namespace states = pv::batch::states;

// A tag on a pseudo-terminal: answers the reads with what it holds, takes
// the writes, and on RESTART goes away with its port (line and name, as a
// USB device does: a pseudo-terminal's number is soon another's). silent:
// it answers nothing; quietPans: the first GETPANs go unanswered (a tag
// that has spoken, then is slow).
struct tagState {
  std::int64_t id = 5;
  std::int64_t network = 42;
  bool silent = false;
  int quietPans = 0;
  std::filesystem::path link = {};  // its name in the COM directory
};

pvtest::reply answer(tagState& s, const std::string& c) {
  if (s.silent) return {};
  auto says = [](std::string text) { return pvtest::reply{{std::move(text) + "\r\n"}}; };
  if (c == "AT+GETCFG?" || c == "AT+GETCFG")
    return says("GETCFG: " + std::to_string(s.id) + ",0,6800,1");
  if (c == "AT+GETPAN?" || c == "AT+GETPAN") {
    if (s.quietPans > 0) {
      --s.quietPans;
      return {};
    }
    char text[32];
    std::snprintf(text, sizeof text, "GETPAN: %04lld", static_cast<long long>(s.network));
    return says(text);
  }
  if (c.starts_with("AT+SETCFG=")) {
    s.id = std::stoll(c.substr(10));
    return says("OK");
  }
  if (c.starts_with("AT+SETPAN=")) {
    s.network = std::stoll(c.substr(10));
    return says("OK");
  }
  if (c == "AT+RESTART") {
    std::error_code gone;
    std::filesystem::remove(s.link, gone);
    return pvtest::reply{{}, true};
  }
  return says("OK");
}

struct simTag {
  explicit simTag(tagState s) : state(s) {}
  tagState state;  // before the line: the tag's thread reads it from the start
  pvtest::fakeTag line{[this](const std::string& c) { return answer(state, c); }};

  bool written() {
    for (const auto& c : line.commands())
      if (c.starts_with("AT+SET")) return true;
    return false;
  }
  template <class F>
  void change(F f) {
    line.locked([&] { f(state); });
  }
};

pv::durations quick() {
  pv::durations d;
  d.restartSettle = 50ms;
  d.restartRetry = 50ms;
  d.restartWatch = 300ms;
  d.batchLook = 100ms;
  return d;
}

pv::record::options recordAt(const pv::record::test::tempFolder& folder) {
  pv::record::options o;
  o.folder = folder.str();
  o.station = "LAB-1";
  o.version = "1.0.0";
  return o;
}

template <class F>
bool waitFor(F condition, std::chrono::milliseconds limit = 60s) {
  const auto deadline = steady::now() + limit;
  while (steady::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The items as they stand, for a failure's message.
std::string told(const pv::batch::snapshot& s) {
  std::string out;
  for (const auto& it : s.p.items)
    out += it.port + " " + it.state + " " + std::to_string(it.fromId) + "->" +
           std::to_string(it.toId) + " [" + it.reason + it.error + "] " + it.restart + "; ";
  return out;
}

struct batchEngine : ::testing::Test {
  pvtest::comDir dir;
  pv::record::test::tempFolder folder;
  pv::app a{"", quick()};
  pv::record::store rec{recordAt(folder)};
  pv::record::keeper keeper{rec, 1h, [](std::string_view) {}};
  pv::record::claims claims{rec};
  std::map<std::string, std::unique_ptr<simTag>> tags;

  std::mutex mu;                               // guards serials and swapOnOpen
  std::map<std::string, std::string> serials;  // what each port's details say
  std::string swapOnOpen;                      // a port whose serial number changes as it is opened
  std::unique_ptr<pv::batch::engine> engine;   // last: its threads use the above

  void SetUp() override {
    pv::batch::reach how = pv::batch::onPorts([] { return std::string(); });
    how.describe = [this](const std::vector<std::string>& names) {
      std::lock_guard lock(mu);
      std::vector<pv::portInfo> out;
      for (const auto& n : names)
        out.push_back(pv::portInfo{n, "USB Serial", "", "1A86", "7523", serials[n]});
      return out;
    };
    how.open = [this](std::string_view name) {
      {
        std::lock_guard lock(mu);
        if (name == swapOnOpen) serials[swapOnOpen] = "SN-OTHER";
      }
      return pv::openSerial(name);
    };
    engine = std::make_unique<pv::batch::engine>(a, rec, keeper, claims, std::move(how));
  }

  // A tag plugged in as port name, with its USB serial number SN-<name>.
  simTag& plug(const std::string& name, tagState s = {}) {
    s.link = dir.path / name;
    auto t = std::make_unique<simTag>(s);
    EXPECT_TRUE(t->line.ok());
    std::filesystem::remove(dir.path / name);  // a tag that was there before
    dir.link(name, t->line.slave());
    {
      std::lock_guard lock(mu);
      serials[name] = "SN-" + name;
    }
    return *(tags[name] = std::move(t));
  }

  pv::batch::plan planOf(std::vector<std::string> ports, std::int64_t from, std::int64_t to) {
    auto made = engine->makePlan(std::move(ports), "0300", from, to);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
    return made ? *made : pv::batch::plan{};
  }

  // Waits until no port is at work and keep going is off.
  pv::batch::snapshot ended() {
    pv::batch::snapshot s;
    EXPECT_TRUE(waitFor([&] {
      s = engine->now();
      return !s.running;
    })) << "the batch did not end: "
        << told(s);
    return s;
  }

  static const pv::batch::item& of(const pv::batch::snapshot& s, const std::string& port) {
    for (const auto& it : s.p.items)
      if (it.port == port) return it;
    static const pv::batch::item none;
    return none;
  }
};

TEST_F(batchEngine, anIdThatATagOfThePlanHoldsIsThatTagsAndNoOtherTagGetsIt) {
  struct held {
    std::string name;
    std::vector<std::pair<std::string, tagState>> ports;
    std::int64_t from, to;
    std::string otherStation;  // a line of another station's record, "" for none
    std::vector<std::pair<std::string, std::int64_t>> want;  // state and toId per port
  };
  const std::string lab2 =
      R"({"at":"2026-12-19T10:32:05+02:00","station":"LAB-2","run":"aaaaaaaa","seq":1,)"
      R"("port":"COM3","description":"","serial":"SN-X","fromId":5,"fromNetwork":"0042",)"
      R"("toId":20,"toNetwork":"0300","ok":true,"error":"","version":"1.0.0"})"
      "\n";
  const std::vector<held> cases = {
      {"the holder keeps its ID, the other port gets the next",
       {{"COM8", {5, 42}}, {"COM9", {20, 300}}},
       20,
       21,
       "",
       {{"planned", 21}, {"planned", 20}}},
      {"the range's one ID is the holder's: the other port is not planned",
       {{"COM8", {5, 42}}, {"COM9", {20, 300}}},
       20,
       20,
       "",
       {{"unplanned", -1}, {"planned", 20}}},
      {"two tags hold the same ID: the first keeps it",
       {{"COM8", {20, 300}}, {"COM9", {20, 300}}},
       20,
       21,
       "",
       {{"planned", 20}, {"planned", 21}}},
      {"the ID on another network is no one's here",
       {{"COM8", {5, 42}}, {"COM9", {20, 42}}},
       20,
       21,
       "",
       {{"planned", 20}, {"planned", 21}}},
      {"the record gives the ID to another tag: the holder gets another",
       {{"COM8", {5, 42}}, {"COM9", {20, 300}}},
       20,
       22,
       lab2,
       {{"planned", 21}, {"planned", 22}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tags.clear();
    std::vector<std::string> names;
    for (const auto& [name, s] : c.ports) {
      plug(name, s);
      names.push_back(name);
    }
    pv::record::test::put(folder.path / "LAB-2.jsonl", c.otherStation);
    const auto p = planOf(names, c.from, c.to);
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const auto& it : p.items) got.emplace_back(it.state, it.toId);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(batchEngine, aSilentPortIsUnplannedWithoutHoldingUpThePlanAndATalkingOneIsWaitedFor) {
  plug("COM8");
  plug("COM9", {5, 42, true});
  // Speaks at once, then lets its GETPANs go unanswered for a while: its
  // read ends after the plan's answer time, and is waited for.
  plug("COM10", {7, 42, false, 2});
  const auto began = steady::now();
  const auto p = planOf({"COM8", "COM9", "COM10"}, 20, 40);
  const auto took = steady::now() - began;
  ASSERT_EQ(p.items.size(), 3u);
  const auto& silent = p.items[1];
  EXPECT_EQ(silent.state, states::unplanned);
  EXPECT_EQ(silent.reason, "no answer");
  EXPECT_EQ(silent.kind, pv::errorKind::noAnswer);
  EXPECT_EQ(silent.fromId, -1);
  EXPECT_EQ(silent.serial, "SN-COM9");
  EXPECT_EQ((std::vector<std::int64_t>{p.items[0].fromId, p.items[0].toId}),
            (std::vector<std::int64_t>{5, 20}));
  EXPECT_EQ(p.items[2].state, states::planned);
  EXPECT_EQ((std::vector<std::int64_t>{p.items[2].fromId, p.items[2].toId}),
            (std::vector<std::int64_t>{7, 21}));
  // The talking tag's read went past the answer time, so the plan did too.
  EXPECT_GT(took, a.waits.batchPlanAnswer);
  // The cut port's lines end with its close, before the plan's reply.
  const auto lines = a.log.entriesAfter(0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Text, "PLAN: NO ANSWER FROM COM9 WITHIN 3 S; NOT PLANNED");
  EXPECT_FALSE(tags["COM9"]->written());
}

TEST_F(batchEngine, keepGoingReadsAPortThatGaveNoAnswerAgainAndConfiguresItOnItsOwnLine) {
  plug("COM8");
  auto& late = plug("COM9", {5, 42, true});
  const auto p = planOf({"COM8", "COM9"}, 20, 40);
  ASSERT_EQ(p.items.at(1).state, states::unplanned);
  late.change([](tagState& s) { s.silent = false; });
  ASSERT_TRUE(engine->start(p.id, true).has_value());
  ASSERT_TRUE(waitFor([&] {
    auto s = engine->now();
    return s.p.items.size() == 2 && s.p.items[1].state == states::done &&
           s.p.items[0].state == states::done;
  })) << "COM9 was not configured: "
      << told(engine->now());
  engine->stopKeepGoing();
  const auto s = ended();
  ASSERT_EQ(s.p.items.size(), 2u) << "the port keeps its one line";
  const auto& again = s.p.items[1];
  EXPECT_EQ(again.port, "COM9");
  EXPECT_EQ((std::vector<std::int64_t>{again.fromId, again.toId}),
            (std::vector<std::int64_t>{5, 21}));
  EXPECT_EQ(again.reason, "");
  late.change([](tagState& t) {
    EXPECT_EQ(t.id, 21);
    EXPECT_EQ(t.network, 300);
  });
}

TEST_F(batchEngine, aTagSwappedAfterThePlanIsNotWrittenAndTheOthersGoOn) {
  struct swap {
    std::string name;
    bool atOpen;  // swapped while the port's thread opens it, after the start looked
  };
  for (const auto& c : {swap{"before the start", false}, swap{"as its port is opened", true}}) {
    SCOPED_TRACE(c.name);
    tags.clear();
    plug("COM8");
    plug("COM9");
    const auto p = planOf({"COM8", "COM9"}, 20, 40);
    {
      std::lock_guard lock(mu);
      if (c.atOpen)
        swapOnOpen = "COM8";
      else
        serials["COM8"] = "SN-OTHER";
    }
    ASSERT_TRUE(engine->start(p.id, false).has_value());
    const auto s = ended();
    const auto& swapped = of(s, "COM8");
    EXPECT_EQ(swapped.state, states::failed);
    EXPECT_EQ(swapped.error,
              "the tag on COM8 is not the planned one (SN-COM8 planned, SN-OTHER there)");
    EXPECT_EQ(swapped.kind, pv::errorKind::otherTag);
    EXPECT_FALSE(swapped.ok.has_value()) << "no apply began";
    EXPECT_FALSE(tags["COM8"]->written());
    EXPECT_FALSE(rec.latestForSerial("SN-COM8")) << "nothing on record for the planned tag";
    EXPECT_EQ(of(s, "COM9").state, states::done) << told(s);
    EXPECT_TRUE(tags["COM9"]->written());
    std::lock_guard lock(mu);
    swapOnOpen.clear();
  }
}

TEST_F(batchEngine, keepGoingGivesANewTagNoIdThatTheBatchGaveAndLetsItKeepAFreeOneItHolds) {
  plug("COM8");
  const auto p = planOf({"COM8"}, 20, 23);
  ASSERT_TRUE(engine->start(p.id, true).has_value());
  auto configured = [&](std::size_t n) {
    return waitFor([&] {
      auto s = engine->now();
      return s.p.items.size() == n && s.p.items.back().state == states::done;
    })
               ? ::testing::AssertionSuccess()
               : ::testing::AssertionFailure() << told(engine->now());
  };
  ASSERT_TRUE(configured(1));
  // Holds 22 of the batch's network, which no tag of the batch has: keeps it.
  plug("COM9", {22, 300});
  ASSERT_TRUE(configured(2)) << "COM9 was not configured";
  // Holds 22 as well, now COM9's: gets the next free one.
  plug("COM10", {22, 300});
  ASSERT_TRUE(configured(3)) << "COM10 was not configured";
  engine->stopKeepGoing();
  const auto s = ended();
  std::vector<std::int64_t> given;
  for (const auto& it : s.p.items) given.push_back(it.toId);
  EXPECT_EQ(given, (std::vector<std::int64_t>{20, 22, 21}));
}

// A day of batches must not keep a stack for every port it ever applied:
// the threads of ended items are joined, not held until the engine goes.
TEST_F(batchEngine, theThreadsOfEndedItemsAreJoinedBatchAfterBatch) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("batch " + std::to_string(round + 1));
    tags.clear();
    plug("COM8");
    plug("COM9");
    const auto p = planOf({"COM8", "COM9"}, 20, 40);
    ASSERT_TRUE(engine->start(p.id, false).has_value());
    const auto s = ended();
    EXPECT_TRUE(tags["COM8"]->written() && tags["COM9"]->written()) << told(s);
    ASSERT_TRUE(waitFor([&] {
      (void)engine->now();  // as the page's poll does
      return engine->threadsHeld() == 0;
    })) << engine->threadsHeld()
        << " threads still held";
  }
  // Keep going: its own thread and those of the tags it found go too.
  tags.clear();
  plug("COM8");
  const auto p = planOf({"COM8"}, 20, 40);
  ASSERT_TRUE(engine->start(p.id, true).has_value());
  plug("COM9");
  ASSERT_TRUE(waitFor([&] {
    auto s = engine->now();
    return s.p.items.size() == 2 && s.p.items.back().state == states::done;
  })) << told(engine->now());
  engine->stopKeepGoing();
  (void)ended();
  EXPECT_TRUE(waitFor([&] {
    (void)engine->now();
    return engine->threadsHeld() == 0;
  })) << engine->threadsHeld()
      << " threads still held";
}

}  // namespace
