// The run's record of applies: numbering, stamps and the bound of 1,000.
#include <gtest/gtest.h>

#include <regex>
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
