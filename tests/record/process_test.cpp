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

TEST(RecordPrograms, TwoProgramsOfOneStationAppendWholeLinesAtOnce) {
  tempFolder dir;
  constexpr int each = 150;
  childProcess a, b;
  ASSERT_TRUE(a.start(writerProgram(), {dir.str(), "LAB-1", std::to_string(each)}));
  ASSERT_TRUE(b.start(writerProgram(), {dir.str(), "LAB-1", std::to_string(each)}));
  std::set<std::pair<std::string, std::uint64_t>> reported;
  std::string line;
  while (a.readLine(line)) reported.insert(receipt(line));
  while (b.readLine(line)) reported.insert(receipt(line));
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  ASSERT_EQ(reported.size(), 2u * each);

  // Every line whole, each program's lines in its own order. A blank line
  // may come between two: a program that looks at the file's last byte
  // while the other's line is still being copied in takes it for a torn
  // line and starts its own with a LF (readers pass blank lines over).
  std::map<std::string, std::vector<std::uint64_t>> byRun;
  std::size_t lines = 0;
  for (const auto& l : linesOf(slurp(dir.path / "LAB-1.jsonl"))) {
    if (l.empty()) continue;
    ++lines;
    auto v = parseLine(l);
    ASSERT_TRUE(v) << "a broken line: " << l.substr(0, 120);
    const auto& e = std::get<recordEntry>(*v);
    byRun[e.Run].push_back(e.Seq);
  }
  EXPECT_EQ(lines, 2u * each);
  ASSERT_EQ(byRun.size(), 2u);
  for (const auto& [run, seqs] : byRun) {
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(each)) << run;
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1) << run;
  }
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
