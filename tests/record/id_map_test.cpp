// What the record says each tag holds, and the map and a plan's progress
// built on it: the applies that change a tag and those that do not, a tag
// moved on to another ID or network, applies without a serial number, and
// the plan's rows and warnings.
#include "record/id_map.hpp"

#include <gtest/gtest.h>

#include "record_fixture.hpp"

namespace pv::record::test {
namespace {

// A store of one station whose applies the test makes one after another,
// each with its restart outcome ("" for none).
struct applies {
  tempFolder dir;
  handClock clock;
  store s{optionsFor(dir.path, "LAB-1", clock.fn())};
  applies() { EXPECT_TRUE(s.open()); }
  void add(std::string serial, std::int64_t id, std::string network, std::string restart,
           bool ok = true, std::string tag = "") {
    recordEntry e = apply(id, std::move(network), ok, std::move(serial));
    e.Tag = std::move(tag);
    auto done = s.appendApply(std::move(e));
    ASSERT_TRUE(done.saved);
    if (!restart.empty()) {
      ASSERT_TRUE(s.appendRestart(done.seq, restart).saved);
    }
  }
  holdings held() { return holdings::of(s).value(); }
};

std::string stateOf(const idMap& m, std::int64_t id) { return m.ids.at(id).state; }

TEST(IdMap, FollowsWhatEachTagHoldsNow) {
  applies a;
  a.add("SN-1", 1, "0300", "confirmed");
  a.add("SN-2", 2, "0300", "unseen");
  a.add("SN-3", 3, "0300", "");  // no restart outcome yet
  a.add("SN-4", 4, "0300", "confirmed");
  a.add("SN-4", 4, "0300", "", false, "unchanged");  // wrote nothing: still holds 4
  a.add("SN-5", 5, "0300", "confirmed");
  a.add("SN-5", 15, "0300", "", false, "maybe-saved");  // may hold 15 now, not 5
  a.add("SN-6", 6, "0300", "confirmed");
  a.add("SN-6", 6, "0301", "confirmed");  // moved to another network
  a.add("SN-7", 7, "0300", "lost");       // holds values no line names
  a.add("SN-8", 8, "0300", "confirmed");
  a.add("SN-9", 8, "0300", "unseen");               // two serials: a conflict
  a.add("", 9, "0300", "confirmed");                // no serial: held while no serial holds it
  a.add("", 1, "0300", "confirmed");                // ... but SN-1 holds 1
  a.add("SN-0", 10, "0300", "", false, "unsaved");  // its restart brings the old values back
  const idMap m = mapNetwork(a.held(), "0300", {});
  const std::vector<std::pair<std::int64_t, std::string>> want{
      {1, "given"},    {2, "unconfirmed"},  {3, "unconfirmed"}, {4, "given"},
      {5, "free"},     {15, "unconfirmed"}, {6, "free"},        {7, "free"},
      {8, "conflict"}, {9, "given"},        {10, "free"},       {0, "free"}};
  for (const auto& [id, state] : want) EXPECT_EQ(stateOf(m, id), state) << "ID " << id;
  EXPECT_EQ(m.ids[8].serials, (std::vector<std::string>{"SN-8", "SN-9"}));
  EXPECT_EQ(m.ids[1].serials, std::vector<std::string>{"SN-1"});
  EXPECT_TRUE(m.ids[9].serials.empty());
  EXPECT_EQ(m.ids[9].station, "LAB-1");
  EXPECT_EQ(stateOf(mapNetwork(a.held(), "0301", {}), 6), "given");
}

TEST(IdMap, ShowsThePlansIdsAndLabels) {
  applies a;
  a.add("SN-1", 1, "0300", "confirmed");
  const std::vector<planRow> plan{{"SN-1", 1, "0300", "Crane", 2},
                                  {"SN-2", 2, "0300", "Forklift 12", 3},
                                  {"SN-3", 2, "0301", "elsewhere", 4}};
  const idMap m = mapNetwork(a.held(), "0300", plan);
  EXPECT_EQ(stateOf(m, 1), "given") << "held beats planned";
  EXPECT_EQ(m.ids[1].label, "Crane");
  EXPECT_EQ(stateOf(m, 2), "planned");
  EXPECT_EQ(m.ids[2].label, "Forklift 12");
  EXPECT_EQ(stateOf(m, 3), "free");
  EXPECT_EQ(m.ids.size(), 64u);
}

TEST(PlanProgress, GivesEachRowItsStateAndCountsThem) {
  applies a;
  a.add("SN-1", 1, "0300", "confirmed");
  a.add("SN-2", 2, "0300", "unseen");
  a.add("SN-3", 3, "0300", "lost");
  a.add("SN-4", 9, "0301", "confirmed");
  a.add("SN-X", 5, "0300", "confirmed");
  const std::vector<planRow> plan{{"SN-1", 1, "0300", "", 2}, {"SN-2", 2, "0300", "", 3},
                                  {"SN-3", 3, "0300", "", 4}, {"SN-4", 4, "0300", "", 5},
                                  {"SN-5", 5, "0300", "", 6}, {"SN-6", 6, "0300", "", 7}};
  const planProgress p = progressOf(a.held(), plan);
  std::vector<std::string> states;
  for (const auto& r : p.rows) states.push_back(r.state);
  EXPECT_EQ(states,
            (std::vector<std::string>{"done", "pending", "lost", "wrong", "conflict", "pending"}));
  EXPECT_EQ(p.rows[3].holds, "0301/9");
  EXPECT_EQ(p.rows[2].holds, "") << "a lost restart leaves nothing known";
  EXPECT_EQ(p.counts.at("done"), 1u);
  EXPECT_EQ(p.counts.at("pending"), 2u);
  EXPECT_EQ(p.counts.at("lost"), 1u);
  EXPECT_EQ(p.counts.at("wrong"), 1u);
  EXPECT_EQ(p.counts.at("conflict"), 1u);

  const auto warnings = planWarnings(a.held(), plan);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].line, 6u);
  EXPECT_NE(warnings[0].error.find("SN-X"), std::string::npos) << warnings[0].error;
}

}  // namespace
}  // namespace pv::record::test
