// The generations of the ports: a port that stayed keeps its number, one
// that went and came back between two asks, or shows another device behind
// its name, gets a new one. The looks are made by hand here (the thread's
// list is one that never changes); the thread's own looks are tried last.
#include "serial/port_presence.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pv {
namespace {

using namespace std::chrono_literals;

portInfo port(std::string name, std::string serial = "", std::string description = "USB Serial") {
  portInfo p;
  p.name = std::move(name);
  p.description = std::move(description);
  p.vid = "1A86";
  p.pid = "7523";
  p.serial = std::move(serial);
  return p;
}

// A presence whose own thread sees nothing (its list fails), so that only
// the looks of the test count.
portPresence handMade() {
  return portPresence(1h, 1h, [] { return result<std::vector<std::string>>(fail("no list")); });
}

TEST(PortPresence, APortThatStaysKeepsItsGeneration) {
  auto p = handMade();
  const auto first = p.generations({port("COM7", "A"), port("COM8", "B")});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0], first[1]);
  p.look({"COM7", "COM8"});
  EXPECT_EQ(p.generations({port("COM7", "A"), port("COM8", "B")}), first);
  // The order of the list does not matter, only the names.
  EXPECT_EQ(p.generations({port("COM8", "B"), port("COM7", "A")}),
            (std::vector<std::uint64_t>{first[1], first[0]}));
}

struct swapCase {
  const char* what;
  portInfo first;                               // COM7 at the first ask
  std::vector<std::vector<std::string>> looks;  // between the two asks
  portInfo second;                              // COM7 at the second ask
  bool changed;
};

TEST(PortPresence, ASwapBetweenTwoAsksIsANewGeneration) {
  const swapCase cases[] = {
      {"nothing happened", port("COM7", "A"), {{"COM7"}}, port("COM7", "A"), false},
      {"no look between", port("COM7", "A"), {}, port("COM7", "A"), false},
      {"gone and back under the same name, same details",
       port("COM7", "A"),
       {{}, {"COM7"}},
       port("COM7", "A"),
       true},
      {"gone at one look only", port("COM7", "A"), {{"COM8"}}, port("COM7", "A"), true},
      {"another serial number, never seen gone",
       port("COM7", "A"),
       {{"COM7"}},
       port("COM7", "B"),
       true},
      {"another adapter, no serial number either time",
       port("COM7"),
       {},
       port("COM7", "", "CP2102"),
       true},
      {"gone at the last look, back at the ask", port("COM7", "A"), {{}}, port("COM7", "A"), true},
  };
  for (const auto& c : cases) {
    auto p = handMade();
    const auto before = p.generations({c.first})[0];
    for (const auto& names : c.looks) p.look(names);
    const auto after = p.generations({c.second})[0];
    EXPECT_EQ(after != before, c.changed) << c.what;
    // And it stays at its new number while nothing else happens.
    EXPECT_EQ(p.generations({c.second})[0], after) << c.what;
  }
}

TEST(PortPresence, GenerationsAreNeverReused) {
  auto p = handMade();
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < 5; ++i) {
    seen.push_back(p.generations({port("COM7", "A")})[0]);
    p.look({});
  }
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
}

// The thread looks while somebody asked within `keep`: a port that is gone
// for a moment between two asks is seen gone.
TEST(PortPresence, TheThreadSeesAPortGoneBetweenTwoAsks) {
  std::mutex mu;
  std::vector<std::string> listed{"COM7"};
  std::atomic<int> looks{0};
  portPresence p(5ms, 10s, [&] {
    std::lock_guard lock(mu);
    ++looks;
    return result<std::vector<std::string>>(listed);
  });
  const auto before = p.generations({port("COM7", "A")})[0];
  auto waitLooks = [&](int more) {
    const int until = looks.load() + more;
    for (int i = 0; i < 2000 && looks.load() < until; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(looks.load(), until);
  };
  {
    std::lock_guard lock(mu);
    listed.clear();
  }
  waitLooks(2);
  {
    std::lock_guard lock(mu);
    listed = {"COM7"};
  }
  waitLooks(2);
  EXPECT_NE(p.generations({port("COM7", "A")})[0], before);
}

}  // namespace
}  // namespace pv
