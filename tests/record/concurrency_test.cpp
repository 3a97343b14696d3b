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

TEST(RecordThreads, TwoStoresOfOneStationAtOncePartWaysAndLoseNothing) {
  tempFolder dir;
  store a(optionsFor(dir.path, "LAB-1"));
  store b(optionsFor(dir.path, "LAB-1"));
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  constexpr int each = 100;
  auto work = [](store& s) {
    for (int i = 0; i < each; ++i) EXPECT_TRUE(s.appendApply(apply(i % 64)).saved);
  };
  // The timer's reads meanwhile, which look at the station's file too.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      (void)a.refresh();
      (void)b.describe();
    }
  });
  std::thread ta(work, std::ref(a)), tb(work, std::ref(b));
  ta.join();
  tb.join();
  done = true;
  reader.join();
  // Every line of every file whole (blank lines may come between, see the
  // two-program test), each run's lines in its order.
  std::map<std::string, std::map<std::string, std::vector<std::uint64_t>>> byFile;
  for (const auto& f : fs::directory_iterator(dir.path))
    for (const auto& l : linesOf(slurp(f.path()))) {
      if (l.empty()) continue;
      auto v = parseLine(l);
      ASSERT_TRUE(v) << l;
      const auto& e = std::get<recordEntry>(*v);
      byFile[f.path().filename().string()][e.Run].push_back(e.Seq);
    }
  std::vector<std::uint64_t> all(each);
  for (int i = 0; i < each; ++i) all[static_cast<std::size_t>(i)] = i + 1;
  // The store that found the other on LAB-1.jsonl says so and writes a
  // file of its own: its every line, in order.
  std::size_t moved = 0;
  for (store* s : {&a, &b}) {
    std::string run = s->settings().run;
    auto o = s->describe();
    if (o.stationProblem.empty()) continue;
    ++moved;
    EXPECT_EQ(o.problem, o.stationProblem);
    EXPECT_NE(o.stationProblem.find("LAB-1-" + run + ".jsonl"), std::string::npos)
        << o.stationProblem;
    auto& own = byFile["LAB-1-" + run + ".jsonl"];
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[run], all);
  }
  EXPECT_GE(moved, 1u);
  // Each sees every entry, once, when it has read the folder again.
  for (store* s : {&a, &b}) {
    ASSERT_TRUE(s->refresh());
    auto p = s->find({.limit = 0});
    EXPECT_EQ(p->entries.size(), 2u * each);
    for (const auto& e : p->entries) EXPECT_TRUE(e.Saved);
  }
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

// Lists read entry by entry, slowly, while the store grows under them:
// appends with texts it has not seen (new blocks of texts and of entries),
// their restart outcomes (set in place in the store), the timer's reads,
// and another station's file rewritten (the folder read anew, the memory
// the lists show replaced). A list reads the same every time.
TEST(RecordThreads, ListsAreReadWhileTheStoreGrowsAndIsReadAnew) {
  tempFolder dir;
  std::string other;
  for (int i = 1; i <= 50; ++i)
    other += handLine("2026-12-19T10:00:00+02:00", "OTHER", "r", i, i % 64, "0300");
  put(dir.path / "OTHER.jsonl", other);
  store s(optionsFor(dir.path, "LAB-1"));
  ASSERT_TRUE(s.open());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      auto r = s.appendApply(apply(i % 64, "0300", true, "serial-" + std::to_string(i)));
      EXPECT_TRUE(r.saved);
      if (i % 2) {
        EXPECT_TRUE(s.appendRestart(r.seq, i % 4 == 1 ? "lost" : "confirmed").saved);
      }
    }
    done = true;
  });
  std::thread reader([&] {
    auto text = [](const recordEntry& e) { return encodeApply(e) + e.Restart; };
    do {
      auto l = s.list({.limit = 0});
      ASSERT_TRUE(l);
      std::vector<std::string> first;
      std::set<std::uint64_t> ids;
      recordEntry e;
      for (std::size_t i = 0; i < l->size(); ++i) {
        l->get(i, e);
        first.push_back(text(e));
        EXPECT_TRUE(ids.insert(e.Id).second) << "shown twice: " << e.Seq;
        std::this_thread::yield();
      }
      for (std::size_t i = 0; i < l->size(); ++i) {
        l->get(i, e);
        EXPECT_EQ(text(e), first[i]);
      }
    } while (!done);
  });
  std::thread refresher([&] {
    for (int round = 0; !done; ++round) {
      if (round % 10 == 0)
        put(dir.path / "OTHER.jsonl", other.substr(0, other.size() / (round % 20 == 0 ? 2 : 1)));
      EXPECT_TRUE(s.refresh());
    }
  });
  writer.join();
  reader.join();
  refresher.join();
  ASSERT_TRUE(s.refresh());
  EXPECT_EQ(s.find({.station = "LAB-1", .limit = 0})->entries.size(), 300u);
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
