// The batch engine in-process, on tags answering over pseudo-terminals of a
// COM directory of the test's own: a silent port left unplanned without
// holding up the plan, and read again by keep going. The engine's threads run beside the
// test's (ThreadSanitizer too).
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
  std::map<std::string, std::unique_ptr<simTag>> tags;

  std::mutex mu;                               // guards serials
  std::map<std::string, std::string> serials;  // what each port's details say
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
    engine = std::make_unique<pv::batch::engine>(a, rec, keeper, std::move(how));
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
};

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

}  // namespace
