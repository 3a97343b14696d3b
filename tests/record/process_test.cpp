// Real programs on one record file: two that append at once, and one that
// is killed (SIGKILL, TerminateProcess) at random moments while it appends.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "child_process.hpp"
#include "record_fixture.hpp"

namespace pv::record::test {
namespace {

// "<run> <seq>" as the writer prints it.
std::pair<std::string, std::uint64_t> receipt(const std::string& line) {
  auto space = line.find(' ');
  return {line.substr(0, space), std::stoull(line.substr(space + 1))};
}

// What two programs reported, read from their receipts to the end.
std::set<std::pair<std::string, std::uint64_t>> receipts(childProcess& a, childProcess& b) {
  std::set<std::pair<std::string, std::uint64_t>> reported;
  std::string line;
  while (a.readLine(line)) reported.insert(receipt(line));
  while (b.readLine(line)) reported.insert(receipt(line));
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  return reported;
}

// Each run's seqs in the file, in the file's order; every line must read.
std::map<std::string, std::vector<std::uint64_t>> seqsByRun(const fs::path& file) {
  std::map<std::string, std::vector<std::uint64_t>> byRun;
  for (const auto& l : linesOf(slurp(file))) {
    if (l.empty()) continue;
    auto v = parseLine(l);
    EXPECT_TRUE(v) << "a broken line in " << file.filename() << ": " << l.substr(0, 120);
    if (!v) continue;
    const auto& e = std::get<recordEntry>(*v);
    byRun[e.Run].push_back(e.Seq);
  }
  return byRun;
}

TEST(RecordPrograms, TwoProgramsAppendWholeLinesToOneFileAtOnce) {
  // Through the record's appender alone, as every store appends until it
  // finds another program on its station's file.
  tempFolder dir;
  constexpr int each = 150;
  childProcess a, b;
  ASSERT_TRUE(a.start(writerProgram(), {dir.str(), "LAB-1", std::to_string(each), "lines"}));
  ASSERT_TRUE(b.start(writerProgram(), {dir.str(), "LAB-1", std::to_string(each), "lines"}));
  ASSERT_EQ(receipts(a, b).size(), 2u * each);

  // Every line whole, each program's lines in its own order. A blank line
  // may come between two: a program that looks at the file's last byte
  // while the other's line is still being copied in takes it for a torn
  // line and starts its own with a LF (readers pass blank lines over).
  auto byRun = seqsByRun(dir.path / "LAB-1.jsonl");
  ASSERT_EQ(byRun.size(), 2u);
  for (const auto& [run, seqs] : byRun) {
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(each)) << run;
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1) << run;
  }
}

TEST(RecordPrograms, TwoProgramsOfOneStationPartWaysAndLoseNothing) {
  // Two stores of one station at once: one finds the other's lines in the
  // station's file and moves to a file of its own, its lines again first.
  tempFolder dir;
  constexpr int each = 150;
  childProcess a, b;
  ASSERT_TRUE(a.start(writerProgram(), {dir.str(), "LAB-1", std::to_string(each)}));
  ASSERT_TRUE(b.start(writerProgram(), {dir.str(), "LAB-1", std::to_string(each)}));
  auto reported = receipts(a, b);
  ASSERT_EQ(reported.size(), 2u * each);

  store check(optionsFor(dir.path, "CHECK"));
  ASSERT_TRUE(check.open());
  auto p = check.find({.limit = 0});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->unreadable, 0u);
  std::set<std::pair<std::string, std::uint64_t>> inFolder;
  for (const auto& e : p->entries) {
    EXPECT_EQ(e.Station, "LAB-1");
    EXPECT_TRUE(inFolder.insert({e.Run, e.Seq}).second) << "twice: " << e.Run << " " << e.Seq;
  }
  EXPECT_EQ(inFolder, reported);
  EXPECT_EQ(check.describe().stations, std::vector<std::string>{"LAB-1"});

  std::set<std::string> runs;
  for (const auto& r : reported) runs.insert(r.first);
  std::size_t movedFiles = 0;
  for (const auto& f : fs::directory_iterator(dir.path)) {
    std::string name = f.path().filename().string();
    auto byRun = seqsByRun(f.path());
    if (name == "LAB-1.jsonl") continue;
    // LAB-1-<run>.jsonl: that run's every line, in order.
    ++movedFiles;
    ASSERT_EQ(name.size(), std::string("LAB-1-k3v9x2qa.jsonl").size()) << name;
    std::string run = name.substr(6, 8);
    EXPECT_TRUE(runs.count(run)) << name;
    ASSERT_EQ(byRun.size(), 1u) << name;
    std::vector<std::uint64_t> all(each);
    for (int i = 0; i < each; ++i) all[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(byRun[run], all) << name;
  }
  EXPECT_GE(movedFiles, 1u);
}

TEST(RecordPrograms, EveryAppendReportedSavedSurvivesAKillAtAnyMoment) {
#ifdef _WIN32
  constexpr int rounds = 12;  // a process start under Wine takes a while
#else
  constexpr int rounds = 30;
#endif
  tempFolder dir;
  std::random_device rd;
  unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::set<std::pair<std::string, std::uint64_t>> reported;
  for (int round = 0; round < rounds; ++round) {
    childProcess c;
    ASSERT_TRUE(c.start(writerProgram(), {dir.str(), "LAB-1", "0"}));
    std::string line;
    // Half the kills come while the program starts and reads the record,
    // half while it appends.
    if (round % 2 == 0) {
      ASSERT_TRUE(c.readLine(line)) << "the writer ended before its first append";
      reported.insert(receipt(line));
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    c.kill();
    c.wait();
    // What it printed before it died: each line a finished append.
    while (c.readLine(line)) reported.insert(receipt(line));
  }
  ASSERT_FALSE(reported.empty());

  store check(optionsFor(dir.path, "CHECK"));
  ASSERT_TRUE(check.open());
  auto p = check.find({.limit = 0});
  ASSERT_TRUE(p);
  std::set<std::pair<std::string, std::uint64_t>> inFile;
  for (const auto& e : p->entries) inFile.insert({e.Run, e.Seq});
  for (const auto& r : reported)
    EXPECT_TRUE(inFile.count(r)) << "lost: " << r.first << " " << r.second;

  // A kill can tear at most the line it interrupts: each damaged line is the
  // start of one of ours, and the files hold at most one per kill. The
  // writer's long lines fill 16 MiB within the rounds, so the station's file
  // may have been rotated and a torn line left in the older file.
  std::size_t torn = 0;
  std::map<std::string, std::size_t> tornIn;
  for (const auto& f : fs::directory_iterator(dir.path)) {
    if (f.path().extension() != ".jsonl") continue;
    for (const auto& l : linesOf(slurp(f.path()))) {
      if (l.empty() || parseLine(l)) continue;
      ++torn;
      ++tornIn[f.path().filename().string()];
      EXPECT_EQ(l.rfind("{\"at\":\"", 0), 0u) << l.substr(0, 80);
    }
  }
  EXPECT_LE(torn, static_cast<std::size_t>(rounds));
  EXPECT_EQ(p->unreadable, torn);
  auto reports = check.newReports();
  ASSERT_EQ(reports.size(), tornIn.size());
  for (const auto& r : reports) EXPECT_EQ(r.lines, tornIn[r.file]) << r.file;
  std::cout << "[          ] " << reported.size() << " appends reported over " << rounds
            << " kills, " << inFile.size() << " entries in the file, " << torn << " torn lines\n";
}

}  // namespace
}  // namespace pv::record::test
