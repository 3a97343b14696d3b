// Two programs that write one station's file: two computers with one name on
// a synced folder, where the sync keeps one copy of the file. The program
// that finds another run's line written since it began, or its own lines
// gone from the file, says so and goes on in a file of its own name, with
// its lines again; readers take each entry once and by its station.
#include <gtest/gtest.h>

#include "record_fixture.hpp"

namespace pv::record::test {
namespace {

std::vector<std::uint64_t> seqsIn(const fs::path& file) {
  std::vector<std::uint64_t> out;
  for (const auto& l : linesOf(slurp(file))) {
    auto v = parseLine(l);
    if (v && std::holds_alternative<recordEntry>(*v)) out.push_back(std::get<recordEntry>(*v).Seq);
  }
  return out;
}

std::string restartLine(std::string_view run, int seq) {
  return encodeRestart({"2026-12-19T10:40:00+02:00", "LAB-1", std::string(run),
                        static_cast<std::uint64_t>(seq), "confirmed"});
}

std::string movedText(const std::string& run, const std::string& found) {
  return found + "; this program now writes LAB-1-" + run +
         ".jsonl (its earlier lines again too): give each computer its own station name "
         "(ZORIVANTEL_PV_STATION)";
}

TEST(RecordSharing, WhatAppearsInTheStationsFileAfterThisRunBegan) {
  struct lineCase {
    const char* name;
    std::string line;   // appended to LAB-1.jsonl between this run's two applies
    const char* found;  // what the record then says, "" for nothing
  };
  const std::string before =
      handLine("2026-12-18T09:00:00+02:00", "LAB-1", "oldrun22", 1, 30, "0300") +
      handLine("2026-12-18T09:01:00+02:00", "LAB-1", "oldrun22", 2, 31, "0300");
  const lineCase cases[] = {
      {"a run not in the folder when this run began",
       handLine("2026-12-19T10:32:40+02:00", "LAB-1", "x7k2m9qa", 1, 40, "0300"),
       "another program also writes LAB-1.jsonl (run x7k2m9qa, writing since 10:32)"},
      {"a run that was there then, with a later apply",
       handLine("2026-12-19T10:33:00+02:00", "LAB-1", "oldrun22", 3, 40, "0300"),
       "another program also writes LAB-1.jsonl (run oldrun22, writing since 10:33)"},
      {"a line without a station (the file's own)",
       R"({"at":"not a time","run":"x7k2m9qa","seq":4,"toId":40,"toNetwork":"0300","ok":true})"
       "\n",
       "another program also writes LAB-1.jsonl (run x7k2m9qa)"},
      {"the restart line of an apply read when this run began", restartLine("oldrun22", 2), ""},
      {"an apply this run's folder already held (a copy)",
       handLine("2026-12-18T09:01:00+02:00", "LAB-1", "oldrun22", 2, 31, "0300"), ""},
      {"a line of another station",
       handLine("2026-12-19T10:32:40+02:00", "LAB-2", "x7k2m9qa", 1, 40, "0300"), ""},
      {"a line written by hand, without a run",
       R"({"station":"LAB-1","toId":40,"toNetwork":"0300"})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempFolder dir;
    auto shared = dir.path / "LAB-1.jsonl";
    put(shared, before);
    handClock clock;
    store s(optionsFor(dir.path, "LAB-1", clock.fn()));
    ASSERT_TRUE(s.open());
    std::string run = s.settings().run;
    auto moved = dir.path / ("LAB-1-" + run + ".jsonl");
    ASSERT_TRUE(s.appendApply(apply(1)).saved);
    ASSERT_TRUE(s.appendRestart(1, "confirmed").saved);
    EXPECT_EQ(s.describe().stationProblem, "");
    add(shared, c.line);
    auto second = s.appendApply(apply(2));
    ASSERT_TRUE(second.saved) << second.saved.error().message;
    auto o = s.describe();
    if (*c.found == '\0') {
      EXPECT_EQ(o.stationProblem, "");
      EXPECT_FALSE(fs::exists(moved));
      EXPECT_NE(linesOf(slurp(shared)).back().find("\"toId\":2,"), std::string::npos);
      continue;
    }
    EXPECT_EQ(o.stationProblem, movedText(run, c.found));
    EXPECT_EQ(o.problem, o.stationProblem);
    EXPECT_EQ(o.saveProblem, "");
    EXPECT_EQ(o.kept, 0u);
    // The station's file is left as the other program has it; this run's
    // lines, the first ones again, are in its own file.
    EXPECT_EQ(slurp(shared).substr(slurp(shared).size() - c.line.size()), c.line);
    auto lines = linesOf(slurp(moved));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(seqsIn(moved), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_NE(lines[1].find("\"restart\":\"confirmed\""), std::string::npos);
    // And the next one too.
    ASSERT_TRUE(s.appendApply(apply(3)).saved);
    EXPECT_EQ(seqsIn(moved), (std::vector<std::uint64_t>{1, 2, 3}));

    // Every entry once, as this store and a fresh one read the folder, all
    // of station LAB-1.
    ASSERT_TRUE(s.refresh());
    store fresh(optionsFor(dir.path, "LAB-2"));
    ASSERT_TRUE(fresh.open());
    for (store* reader : {&s, &fresh}) {
      auto p = reader->find({.limit = 0});
      ASSERT_TRUE(p);
      ASSERT_EQ(p->entries.size(), 6u);
      std::vector<std::pair<std::string, std::uint64_t>> got;
      for (const auto& e : p->entries) {
        EXPECT_EQ(e.Station, "LAB-1");
        EXPECT_TRUE(e.Saved);
        if (e.Run == run) got.emplace_back("this", e.Seq);
      }
      EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{
                         {"this", 3}, {"this", 2}, {"this", 1}}));
      EXPECT_EQ(reader->describe().stations, std::vector<std::string>{"LAB-1"});
    }
    EXPECT_EQ(s.takenIds("0300"), (std::vector<std::int64_t>{1, 2, 3, 30, 31, 40}));
  }
}

// The sync kept the other computer's copy of LAB-1.jsonl: this run's lines
// are gone from it. The next look (the timer's read, or the next append)
// finds that, and writes them again in a file of this run's own.
TEST(RecordSharing, LinesOfThisRunGoneFromTheStationsFileAreWrittenAgain) {
  for (bool byRead : {true, false}) {
    SCOPED_TRACE(byRead ? "found by the timer's read" : "found by the next append");
    tempFolder dir;
    auto shared = dir.path / "LAB-1.jsonl";
    std::string theirs = handLine("2026-12-18T09:00:00+02:00", "LAB-1", "oldrun22", 1, 30, "0300");
    put(shared, theirs);
    store s(optionsFor(dir.path, "LAB-1"));
    ASSERT_TRUE(s.open());
    std::string run = s.settings().run;
    auto moved = dir.path / ("LAB-1-" + run + ".jsonl");
    ASSERT_TRUE(s.appendApply(apply(1)).saved);
    ASSERT_TRUE(s.appendApply(apply(2)).saved);
    ASSERT_TRUE(s.refresh());
    EXPECT_EQ(s.describe().stationProblem, "");
    // The other copy, written anew in place of this one (a sync renames
    // its copy over the file).
    put(dir.path / "copy.tmp", theirs);
    fs::rename(dir.path / "copy.tmp", shared);
    if (byRead) {
      ASSERT_TRUE(s.refresh());
    } else {
      ASSERT_TRUE(s.appendApply(apply(3)).saved);
      ASSERT_TRUE(s.refresh());
    }
    auto o = s.describe();
    EXPECT_EQ(o.stationProblem,
              movedText(run,
                        "lines this program wrote to LAB-1.jsonl are gone from it (another "
                        "computer with the same station name, or a sync, replaced the file)"));
    EXPECT_EQ(slurp(shared), theirs);
    std::vector<std::uint64_t> seqs{1, 2};
    if (!byRead) seqs.push_back(3);
    EXPECT_EQ(seqsIn(moved), seqs);
    // No answer lost them meanwhile, and none shows them twice.
    auto want =
        byRead ? std::vector<std::int64_t>{1, 2, 30} : std::vector<std::int64_t>{1, 2, 3, 30};
    EXPECT_EQ(s.takenIds("0300"), want);
    auto p = s.find({.limit = 0});
    ASSERT_EQ(p->entries.size(), want.size());
    for (const auto& e : p->entries) EXPECT_TRUE(e.Saved) << e.Seq;
    auto next = s.nextFreeId("0300", 0, 63, -1);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, 0);
    next = s.nextFreeId("0300", 0, 63, 0);
    EXPECT_EQ(**next, byRead ? 3 : 4);
  }
}

TEST(RecordSharing, ALineWithoutAStationInAMovedFileIsItsStations) {
  struct fileCase {
    const char* file;
    std::string lines;
    const char* station;  // of the line without one
  };
  const std::string bare = R"({"toId":9,"toNetwork":"0300"})"
                           "\n";
  const fileCase cases[] = {
      // A file that a program moved to: its lines name the station and run.
      {"LAB-1-k3v9x2qa.jsonl",
       handLine("2026-12-19T10:00:00+02:00", "LAB-1", "k3v9x2qa", 1, 8, "0300") + bare, "LAB-1"},
      {"LAB-1-k3v9x2qa.2026-12-19.jsonl",
       handLine("2026-12-19T10:00:00+02:00", "LAB-1", "k3v9x2qa", 1, 8, "0300") + bare, "LAB-1"},
      // A station whose own name ends like a run id stays itself.
      {"LAB-kitchen2.jsonl",
       handLine("2026-12-19T10:00:00+02:00", "LAB-kitchen2", "k3v9x2qa", 1, 8, "0300") + bare,
       "LAB-kitchen2"},
      {"LAB-kitchen2.jsonl", bare, "LAB-kitchen2"},
      // Lines of another station and run do not make it moved.
      {"LAB-1-k3v9x2qa.jsonl",
       handLine("2026-12-19T10:00:00+02:00", "LAB-2", "k3v9x2qa", 1, 8, "0300") + bare,
       "LAB-1-k3v9x2qa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    tempFolder dir;
    put(dir.path / c.file, c.lines);
    store s(optionsFor(dir.path, "OTHER"));
    ASSERT_TRUE(s.open());
    auto p = s.find({});
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->entries.empty());
    EXPECT_EQ(p->entries[0].ToID, 9);
    EXPECT_EQ(p->entries[0].Station, c.station);
  }
}

}  // namespace
}  // namespace pv::record::test
