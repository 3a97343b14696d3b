// The run's record of applies: numbering, stamps, the bound of 1,000, and
// the restart outcome learnt after an apply.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <thread>

#include "core/history.hpp"

namespace pv {
namespace {

applyEntry asked(std::int64_t id) {
  applyEntry e;
  e.Port = "COM7";
  e.ToID = id % 64;
  e.ToNetwork = "0042";
  e.OK = true;
  return e;
}

TEST(ApplyHistory, NumbersFromOneAndStampsTheDateAndTimeOfDay) {
  applyHistory h;
  EXPECT_TRUE(h.entries().empty());
  applyEntry e = asked(12);
  e.Seq = 77;  // the record gives the numbers, whatever the caller set
  e.Time = "x";
  e.Date = "y";
  e.Serial = "A50285BI";
  h.add(e);
  h.add(asked(13));
  auto got = h.entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Seq, 1u);
  EXPECT_EQ(got[1].Seq, 2u);
  EXPECT_EQ(got[0].ToID, 12);
  EXPECT_EQ(got[1].ToID, 13);
  EXPECT_TRUE(std::regex_match(got[0].Time, std::regex(R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d)")))
      << got[0].Time;
  EXPECT_TRUE(
      std::regex_match(got[0].Date, std::regex(R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))")))
      << got[0].Date;
  EXPECT_EQ(got[0].Serial, "A50285BI") << "the port's details are the caller's";
}

TEST(ApplyHistory, KeepsTheNewestThousandOldestFirst) {
  applyHistory h;
  for (int i = 1; i <= 1000; ++i) h.add(asked(i));
  auto full = h.entries();
  ASSERT_EQ(full.size(), 1000u);
  EXPECT_EQ(full.front().Seq, 1u);
  EXPECT_EQ(full.back().Seq, 1000u);

  for (int i = 1001; i <= 1250; ++i) h.add(asked(i));
  auto kept = h.entries();
  ASSERT_EQ(kept.size(), 1000u);
  // One dropped per entry past the bound; numbers keep growing, no gaps.
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i].Seq, 251u + i) << i;
  EXPECT_EQ(kept.back().ToID, 1250 % 64);
}

TEST(ApplyHistory, RestartOutcomeGoesToItsEntryWhileItIsKept) {
  applyHistory h;
  for (int i = 1; i <= 1001; ++i) ASSERT_EQ(h.add(asked(i)), std::uint64_t(i));
  // Entry 1 has been dropped; 2 is the oldest kept, 1001 the newest.
  EXPECT_FALSE(h.setRestart(1, "lost"));
  EXPECT_FALSE(h.setRestart(1002, "lost"));
  EXPECT_TRUE(h.setRestart(2, "unseen"));
  EXPECT_TRUE(h.setRestart(500, "confirmed"));
  EXPECT_TRUE(h.setRestart(1001, "lost"));
  auto kept = h.entries();
  for (const auto& e : kept) {
    const std::string want = e.Seq == 2      ? "unseen"
                             : e.Seq == 500  ? "confirmed"
                             : e.Seq == 1001 ? "lost"
                                             : "";
    ASSERT_EQ(e.Restart, want) << e.Seq;
  }
}

TEST(ApplyHistory, EntriesAddedFromManyThreadsGetDistinctNumbers) {
  applyHistory h;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&h] {
      for (int i = 0; i < 300; ++i) h.add(asked(i));
    });
  for (auto& t : ts) t.join();
  auto kept = h.entries();
  ASSERT_EQ(kept.size(), 1000u);
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i].Seq, 201u + i);
}

}  // namespace
}  // namespace pv
