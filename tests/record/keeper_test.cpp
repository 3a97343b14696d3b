// The keeper on its own thread: what it tells the log about the folder and
// the kept entries, and that it writes them once the folder works again.
// The folder goes away by a rename (a share that went), which no mode
// bits of root's can hide.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "record/keeper.hpp"
#include "record_fixture.hpp"

namespace pv::record::test {
namespace {

using namespace std::chrono_literals;

// The notes the keeper gave, as the log would have them.
struct notes {
  std::mutex mu;
  std::vector<std::string> texts;
  std::function<void(std::string_view)> fn() {
    return [this](std::string_view t) {
      std::lock_guard l(mu);
      texts.emplace_back(t);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return texts;
  }
  // Waits up to 3 s for n notes.
  std::vector<std::string> waitFor(std::size_t n) {
    for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms))
      if (get().size() >= n) break;
    return get();
  }
};

TEST(RecordKeeper, KeptEntriesAreWrittenWhenTheFolderComesBackAndTheLogIsToldOnce) {
  tempFolder dir;
  fs::path folder = dir.path / "records";
  fs::create_directories(folder);
  store s(optionsFor(folder, "LAB-1"));
  ASSERT_TRUE(s.open());
  notes n;
  keeper k(s, 20ms, n.fn());
  fs::rename(folder, dir.path / "gone");

  auto first = s.appendApply(apply(6));
  ASSERT_FALSE(first.saved);
  k.appendDone(first.saved);
  auto second = s.appendApply(apply(7));
  k.appendDone(second.saved);
  // Each apply says so; the keeper's own looks meanwhile say only that the
  // folder cannot be read, once, however many looks fail.
  auto told = n.waitFor(3);
  std::this_thread::sleep_for(100ms);  // more looks, each failing the same way
  told = n.get();
  ASSERT_EQ(told.size(), 3u) << ::testing::PrintToString(told);
  std::string why = first.saved.error().message;
  std::string kept = "record not saved: " + why +
                     "; the entry is kept in memory and written when the folder works again";
  EXPECT_EQ(std::count(told.begin(), told.end(), kept), 2);
  EXPECT_EQ(std::count_if(told.begin(), told.end(),
                          [](const std::string& t) {
                            return t.starts_with("the record folder cannot be read: ");
                          }),
            1);

  fs::rename(dir.path / "gone", folder);
  told = n.waitFor(5);
  ASSERT_EQ(told.size(), 5u) << ::testing::PrintToString(told);
  EXPECT_EQ(told[3], "the record folder can be read again");
  EXPECT_EQ(told[4],
            "record saved again: the entries kept in memory are written to " + folder.string());
  auto lines = linesOf(slurp(folder / "LAB-1.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"seq\":1,"), std::string::npos);
  EXPECT_NE(lines[1].find("\"toId\":7,"), std::string::npos);
  EXPECT_EQ(s.describe().kept, 0u);
}

TEST(RecordKeeper, AnotherStationsLinesAreTakenInAndItsUnreadableOnesToldOnce) {
  tempFolder dir;
  store s(optionsFor(dir.path, "LAB-1"));
  ASSERT_TRUE(s.open());
  notes n;
  keeper k(s, 20ms, n.fn());
  add(dir.path / "LAB-2.jsonl",
      handLine("2026-12-18T09:00:00+02:00", "LAB-2", "k3v9x2qa", 1, 4, "0300") + "{\"toId\":\n");
  auto told = n.waitFor(1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "record: 1 line of LAB-2.jsonl could not be read (skipped)");
  EXPECT_EQ(s.takenIds("0300"), std::vector<std::int64_t>{4});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(n.get().size(), 1u) << "an unchanged count is not told again";
}

TEST(RecordKeeper, AnotherProgramOnTheStationsFileIsToldOnceAndTheLinesMoveAtOnce) {
  tempFolder dir;
  store s(optionsFor(dir.path, "LAB-1"));
  ASSERT_TRUE(s.open());
  std::string run = s.settings().run;
  notes n;
  keeper k(s, 20ms, n.fn());
  auto first = s.appendApply(apply(6));
  ASSERT_TRUE(first.saved);
  k.appendDone(first.saved);
  EXPECT_TRUE(n.get().empty());
  // Another program of this station writes the file: the keeper's next look
  // finds it, without an append.
  add(dir.path / "LAB-1.jsonl",
      handLine("2026-12-19T10:32:40+02:00", "LAB-1", "x7k2m9qa", 1, 7, "0300"));
  auto told = n.waitFor(1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0],
            "record: another program also writes LAB-1.jsonl (run x7k2m9qa, writing "
            "since 10:32); this program now writes LAB-1-" +
                run +
                ".jsonl (its earlier lines again too): give each computer its own "
                "station name (ZORIVANTEL_PV_STATION)");
  // That look wrote this run's line in its own file.
  auto moved = linesOf(slurp(dir.path / ("LAB-1-" + run + ".jsonl")));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(moved[0].find("\"toId\":6,"), std::string::npos);
  auto second = s.appendApply(apply(8));
  ASSERT_TRUE(second.saved);
  k.appendDone(second.saved);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(n.get().size(), 1u) << "told once";
  EXPECT_EQ(linesOf(slurp(dir.path / ("LAB-1-" + run + ".jsonl"))).size(), 2u);
}

}  // namespace
}  // namespace pv::record::test
