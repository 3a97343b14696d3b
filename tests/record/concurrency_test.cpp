// One store shared by many threads, and two stores on one file, at once;
// the ThreadSanitizer preset runs these.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "record/claims.hpp"
#include "record_fixture.hpp"

namespace pv::record::test {
namespace {

TEST(RecordThreads, TwoStoresOnOneFileAppendWholeLinesAtOnce) {
  tempFolder dir;
  store a(optionsFor(dir.path, "LAB-1"));
  store b(optionsFor(dir.path, "LAB-1"));
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  constexpr int each = 100;
  auto work = [](store& s) {
    for (int i = 0; i < each; ++i) EXPECT_TRUE(s.appendApply(apply(i % 64)).saved);
  };
  std::thread ta(work, std::ref(a)), tb(work, std::ref(b));
  ta.join();
  tb.join();
  std::map<std::string, std::vector<std::uint64_t>> byRun;
  // Blank lines may come between (see the two-program test); nothing else.
  for (const auto& l : linesOf(slurp(dir.path / "LAB-1.jsonl"))) {
    if (l.empty()) continue;
    auto v = parseLine(l);
    ASSERT_TRUE(v) << l;
    byRun[std::get<recordEntry>(*v).Run].push_back(std::get<recordEntry>(*v).Seq);
  }
  ASSERT_EQ(byRun.size(), 2u);
  for (const auto& [run, seqs] : byRun) {
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(each));
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
  }
  // Each sees the other's lines once it has read the file again.
  ASSERT_TRUE(a.refresh());
  EXPECT_EQ(a.find({.limit = 0})->entries.size(), 2u * each);
}

TEST(RecordThreads, OneStoreServesAppendsQueriesAndReadsAtOnce) {
  tempFolder dir;
  put(dir.path / "OTHER.jsonl", handLine("2026-12-19T10:00:00+02:00", "OTHER", "r", 1, 1, "0300"));
  store s(optionsFor(dir.path, "LAB-1"));
  ASSERT_TRUE(s.open());
  constexpr int writers = 4, each = 40;
  std::atomic<bool> done{false};
  std::vector<std::thread> ts;
  std::mutex seqMu;
  std::set<std::uint64_t> seqs;
  for (int w = 0; w < writers; ++w)
    ts.emplace_back([&, w] {
      for (int i = 0; i < each; ++i) {
        auto r = s.appendApply(apply((w * each + i) % 64, "0300", true, "SN" + std::to_string(w)));
        EXPECT_TRUE(r.saved);
        std::lock_guard l(seqMu);
        EXPECT_TRUE(seqs.insert(r.seq).second) << "seq " << r.seq << " given twice";
      }
    });
  // The page's queries and the timer's reads of the folder meanwhile: an
  // entry is never shown twice, even while it moves from memory to the file.
  std::thread reader([&] {
    while (!done) {
      auto p = s.find({.limit = 0});
      ASSERT_TRUE(p);
      std::set<std::uint64_t> ids;
      for (const auto& e : p->entries)
        EXPECT_TRUE(ids.insert(e.Id).second) << "shown twice: " << e.Seq;
      (void)s.takenIds("0300");
      (void)s.latestForSerial("SN1");
      (void)s.describe();
    }
  });
  std::thread refresher([&] {
    while (!done) {
      EXPECT_TRUE(s.refresh());
      (void)s.newReports();
    }
  });
  for (auto& t : ts) t.join();
  done = true;
  reader.join();
  refresher.join();
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(writers * each));
  EXPECT_EQ(*seqs.rbegin(), static_cast<std::uint64_t>(writers * each));
  ASSERT_TRUE(s.refresh());
  EXPECT_EQ(s.find({.limit = 0})->entries.size(), static_cast<std::size_t>(writers * each + 1));
  EXPECT_EQ(linesOf(slurp(dir.path / "LAB-1.jsonl")).size(),
            static_cast<std::size_t>(writers * each));
}

// Threads that read lines, torn ones among them, and then end while
// others are busy with the heap: on Windows a parser kept per thread was
// destroyed after mingw-w64 had freed (and another thread had reused) the
// thread's storage, and a thread that had read a torn line crashed as it
// ended (seen under Wine, about one run in ten).
TEST(RecordThreads, OneRunsClaimsFromManyThreadsAreAllInItsFile) {
  tempFolder dir;
  store s(optionsFor(dir.path, "LAB-1"));
  store other(optionsFor(dir.path, "LAB-2"));
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(other.open());
  claims mine(s);
  claims theirs(other);
  // A batch's ports: each claims its ID, checks it, and lets it go, while
  // another station looks; none of the claims made at once is lost.
  constexpr int ports = 8;
  std::atomic<int> holding{0};
  std::atomic<bool> looked{false};
  std::vector<std::thread> ts;
  for (int p = 0; p < ports; ++p)
    ts.emplace_back([&, p] {
      const std::string slot = claim_slots::port("COM" + std::to_string(p));
      EXPECT_TRUE(mine.hold(slot, "0300", p));
      EXPECT_TRUE(mine.confirm(slot, "0300", p));
      ++holding;
      while (!looked) std::this_thread::yield();
      mine.release("0300", p);
    });
  std::thread looker([&] {
    while (holding < ports) (void)theirs.claimedByOthers("0300");
    EXPECT_EQ(theirs.claimedByOthers("0300").size(), static_cast<std::size_t>(ports));
    looked = true;
  });
  for (auto& t : ts) t.join();
  looker.join();
  EXPECT_TRUE(theirs.claimedByOthers("0300").empty());
  EXPECT_FALSE(fs::exists(dir.path / "LAB-1.claims"));
}

TEST(RecordThreads, ThreadsThatReadLinesEndCleanly) {
  const std::string whole = handLine("2026-12-19T10:00:00+02:00", "OTHER", "r", 1, 7, "0300");
  const std::string torn = whole.substr(0, whole.size() / 2);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    std::vector<std::string> held(64);
    for (std::size_t i = 0; !done; ++i) held[i % held.size()].assign(16 + i % 4000, 'x');
  });
  for (int round = 0; round < 40; ++round) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i <= t; ++i) {
          EXPECT_FALSE(parseLine(torn));
          EXPECT_TRUE(parseLine(whole));
          EXPECT_FALSE(parseLine(torn));
        }
      });
    for (auto& t : ts) t.join();
  }
  done = true;
  churn.join();
}

}  // namespace
}  // namespace pv::record::test
