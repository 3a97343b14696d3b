// Reading the record folder: damaged files, other stations and sync tools'
// copies, files that grow or change, the order of the entries, and the
// answers the endpoints and the next-free-ID rule will use.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "record_fixture.hpp"

namespace pv::record::test {
namespace {

std::vector<std::int64_t> idsOf(const page& p) {
  std::vector<std::int64_t> out;
  for (const auto& e : p.entries) out.push_back(e.ToID);
  return out;
}

std::vector<recordEntry> all(store& s) {
  auto p = s.find({.limit = 0});
  EXPECT_TRUE(p) << p.error().message;
  return p ? p->entries : std::vector<recordEntry>{};
}

const std::string t1 = "2026-12-19T10:00:00+02:00";
const std::string t2 = "2026-12-19T10:01:00+02:00";
const std::string t3 = "2026-12-19T10:02:00+02:00";

TEST(RecordReading, DamagedFilesAreReadAsFarAsTheyGoAndTheirBadLinesCounted) {
  const std::string good1 = handLine(t1, "OTHER", "r1", 1, 1, "0300");
  const std::string good2 = handLine(t2, "OTHER", "r1", 2, 2, "0300");
  const std::string good3 = handLine(t3, "OTHER", "r1", 3, 3, "0300");
  auto noLf = [](std::string s) { return s.substr(0, s.size() - 1); };
  auto crlf = [](std::string s) { return s.substr(0, s.size() - 1) + "\r\n"; };
  std::string huge =
      R"({"toId":9,"toNetwork":"0300","pad":")" + std::string(10 << 20, 'x') + "\"}\n";
  struct {
    const char* name;
    std::string text;
    std::vector<std::int64_t> ids;  // newest first
    std::size_t unreadable;
  } cases[] = {
      {"torn last line", good1 + good2 + good3.substr(0, 40), {2, 1}, 1},
      {"torn inside the first line", good1.substr(0, 15), {}, 1},
      {"a line that is not JSON", good1 + "}{ not json at all\n" + good2, {2, 1}, 1},
      {"a JSON value that is no object", good1 + "[1,2,3]\n" + "42\n" + good2, {2, 1}, 2},
      {"unknown fields",
       R"({"at":")" + t1 +
           R"(","toId":4,"toNetwork":"0300","ok":true,"operator":"Dana","x":{"y":[]}})"
           "\n",
       {4},
       0},
      {"wrong types",
       R"({"toId":"4","toNetwork":"0300"})"
       "\n"
       R"({"toId":5,"toNetwork":"0300","port":7,"ok":"yes"})"
       "\n",
       {5},
       1},
      {"an empty file", "", {}, 0},
      {"blank lines only", "\n\n  \r\n\t\n", {}, 0},
      {"a 10 MB line", good1 + huge + good2, {2, 1}, 1},
      {"a 10 MB line at the end, unfinished", good1 + huge.substr(0, huge.size() - 3), {1}, 1},
      {"a byte-order mark", "\xef\xbb\xbf" + good1 + good2, {2, 1}, 0},
      {"CR LF line ends", crlf(good1) + crlf(good2) + crlf(good3), {3, 2, 1}, 0},
      {"a last line without its LF", good1 + noLf(good2), {2, 1}, 0},
      {"another version's lines",
       good1 +
           R"({"kind":"note","text":"new in 2.0","version":"2.0.0"})"
           "\n" +
           R"({"at":")" + t2 +
           R"(","toId":6,"toNetwork":"0300","ok":true,"version":"2.0.0","batch":"b7"})"
           "\n",
       {6, 1},
       1},
      {"a NUL byte in a line",
       good1 + "{\"toId\":7," + '\0' + "\"toNetwork\":\"0300\"}\n" + good2,
       {2, 1},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempFolder dir;
    put(dir.path / "OTHER.jsonl", c.text);
    store s(optionsFor(dir.path, "HERE"));
    ASSERT_TRUE(s.open()) << c.name;
    auto p = s.find({.limit = 0});
    ASSERT_TRUE(p);
    EXPECT_EQ(idsOf(*p), c.ids);
    EXPECT_EQ(p->unreadable, c.unreadable);
    auto reports = s.newReports();
    if (c.unreadable == 0) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].message, std::to_string(c.unreadable) +
                                        (c.unreadable == 1 ? " line" : " lines") +
                                        " of OTHER.jsonl could not be read");
    }
    // Reported once; a refresh of an unchanged folder reports nothing more.
    ASSERT_TRUE(s.refresh());
    EXPECT_TRUE(s.newReports().empty());
    // Nothing is ever written to another station's file.
    EXPECT_EQ(slurp(dir.path / "OTHER.jsonl"), c.text);
  }
}

TEST(RecordReading, EveryStationsFileAndEverySyncCopyIsRead) {
  tempFolder dir;
  put(dir.path / "LAB-1.jsonl",
      handLine(t1, "LAB-1", "r1", 1, 1, "0300") + handLine(t2, "LAB-1", "r1", 2, 2, "0300"));
  // A sync tool's copy: the same first line, and one the original lacks.
  put(dir.path / "LAB-1 (1).jsonl",
      handLine(t1, "LAB-1", "r1", 1, 1, "0300") + handLine(t3, "LAB-1", "r2", 1, 3, "0300"));
  // Lines without a station are the file's: up to its first "." or " ".
  put(dir.path / "LAB-2.sync-conflict-20261219.jsonl",
      R"({"at":")" + t3 +
          R"(","toId":4,"toNetwork":"0300","ok":true})"
          "\n");
  put(dir.path / "notes.txt", handLine(t1, "X", "r", 1, 9, "0300"));
  fs::create_directory(dir.path / "folder.jsonl");
  store s(optionsFor(dir.path, "HERE"));
  ASSERT_TRUE(s.open());
  auto entries = all(s);
  std::vector<std::int64_t> ids;
  for (auto& e : entries) ids.push_back(e.ToID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4}));  // the twice-written apply once
  auto o = s.describe();
  EXPECT_EQ(o.stations, (std::vector<std::string>{"LAB-1", "LAB-2"}));
  EXPECT_TRUE(o.otherStations);
  EXPECT_EQ(o.folder, dir.str());
  EXPECT_EQ(o.unreadable, 0u);
}

TEST(RecordReading, AFolderOfOurOwnOnlyHasNoOtherStations) {
  tempFolder dir;
  store s(optionsFor(dir.path, "HERE"));
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(s.appendApply(apply(1)).saved);
  auto o = s.describe();
  EXPECT_FALSE(o.otherStations);
  EXPECT_EQ(o.stations, std::vector<std::string>{"HERE"});
  EXPECT_EQ(o.entries, 1u);
}

TEST(RecordReading, AGrowingFileIsReadOnFromWhereTheLastReadStopped) {
  tempFolder dir;
  auto file = dir.path / "OTHER.jsonl";
  std::string first = handLine(t1, "OTHER", "r1", 1, 1, "0300");
  put(file, first);
  store s(optionsFor(dir.path, "HERE"));
  ASSERT_TRUE(s.open());
  // The station rewrites nothing, so the store does not read the start
  // again: a change there (same length, last bytes unchanged) goes unseen,
  // while the new line is read.
  std::string changed = first;
  changed.replace(changed.find("\"toId\":1"), 8, "\"toId\":8");
  put(file, changed + handLine(t2, "OTHER", "r1", 2, 2, "0300"));
  ASSERT_TRUE(s.refresh());
  EXPECT_EQ(idsOf(*s.find({})), (std::vector<std::int64_t>{2, 1}));
}

TEST(RecordReading, ALineStillBeingWrittenIsTakenOnceItIsWhole) {
  tempFolder dir;
  auto file = dir.path / "OTHER.jsonl";
  std::string line = handLine(t1, "OTHER", "r1", 1, 1, "0300");
  put(file, line.substr(0, 30));
  store s(optionsFor(dir.path, "HERE"));
  ASSERT_TRUE(s.open());
  EXPECT_EQ(s.find({})->unreadable, 1u);
  add(file, line.substr(30));
  ASSERT_TRUE(s.refresh());
  auto p = s.find({});
  EXPECT_EQ(idsOf(*p), std::vector<std::int64_t>{1});
  EXPECT_EQ(p->unreadable, 0u);
}

// A line past the size a line may have, still being written: passed over
// across reads without being held, and counted once.
TEST(RecordReading, ALongLineStillBeingWrittenIsCountedOnceAndTheLinesAfterItRead) {
  tempFolder dir;
  auto file = dir.path / "OTHER.jsonl";
  const std::string huge = R"({"toId":9,"toNetwork":"0300","pad":")" + std::string(1 << 20, 'x');
  put(file, handLine(t1, "OTHER", "r1", 1, 1, "0300") + huge.substr(0, 600 * 1024));
  store s(optionsFor(dir.path, "HERE"));
  ASSERT_TRUE(s.open());
  EXPECT_EQ(s.find({})->unreadable, 1u);
  add(file, huge.substr(600 * 1024));
  ASSERT_TRUE(s.refresh());
  EXPECT_EQ(s.find({})->unreadable, 1u);
  add(file, "\"}\n" + handLine(t2, "OTHER", "r1", 2, 2, "0300"));
  ASSERT_TRUE(s.refresh());
  auto p = s.find({});
  EXPECT_EQ(idsOf(*p), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(p->unreadable, 1u);
}

TEST(RecordReading, ARewrittenOrRemovedFileIsReadAgainAsItIsNow) {
  tempFolder dir;
  put(dir.path / "A.jsonl",
      handLine(t1, "A", "r", 1, 1, "0300") + handLine(t2, "A", "r", 2, 2, "0300") + "bad\n");
  put(dir.path / "B.jsonl", handLine(t1, "B", "r", 1, 3, "0300"));
  store s(optionsFor(dir.path, "HERE"));
  ASSERT_TRUE(s.open());
  EXPECT_EQ(s.find({})->unreadable, 1u);
  // Shorter than what was read: an editor saved it again.
  put(dir.path / "A.jsonl", handLine(t1, "A", "r", 1, 5, "0300"));
  ASSERT_TRUE(s.refresh());
  auto p = s.find({});
  EXPECT_EQ(idsOf(*p), (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(p->unreadable, 0u);
  fs::remove(dir.path / "B.jsonl");
  ASSERT_TRUE(s.refresh());
  EXPECT_EQ(idsOf(*s.find({})), std::vector<std::int64_t>{5});
}

TEST(RecordReading, AnUnchangedFileIsNotReadAgain) {
  tempFolder dir;
  auto file = dir.path / "OTHER.jsonl";
  put(file, handLine(t1, "OTHER", "r1", 1, 1, "0300"));
  // A time in whole seconds, which every platform sets back exactly.
  auto when =
      std::chrono::floor<std::chrono::seconds>(fs::last_write_time(file)) - std::chrono::hours(1);
  fs::last_write_time(file, when);
  store s(optionsFor(dir.path, "HERE"));
  ASSERT_TRUE(s.open());
  // Same size and time: the store does not look inside.
  put(file, handLine(t1, "OTHER", "r1", 1, 7, "0300"));
  fs::last_write_time(file, when);
  ASSERT_TRUE(s.refresh());
  EXPECT_EQ(idsOf(*s.find({})), std::vector<std::int64_t>{1});
  // A new time at the same size: written anew, so read anew.
  fs::last_write_time(file, when + std::chrono::seconds(5));
  ASSERT_TRUE(s.refresh());
  EXPECT_EQ(idsOf(*s.find({})), std::vector<std::int64_t>{7});
}

// A share's client keeps its listing for a while: the refresh before a
// proposal reads the files it knows through themselves.
TEST(RecordSharedListing, AnApplyTheListingDoesNotShowYetCountsBeforeAProposal) {
  tempFolder dir;
  auto file = dir.path / "OTHER.jsonl";
  put(file, handLine(t1, "OTHER", "r1", 1, 1, "0300"));
  laggingListing listing;
  options o = optionsFor(dir.path, "HERE");
  o.listing = listing.fn();
  store s(std::move(o));
  ASSERT_TRUE(s.open());
  listing.freeze(dir.path);
  add(file, handLine(t2, "OTHER", "r1", 2, 2, "0300"));
  // The listing's word alone misses the new line.
  ASSERT_TRUE(s.refresh());
  EXPECT_EQ(s.takenIds("0300"), std::vector<std::int64_t>{1});
  ASSERT_TRUE(s.refresh(refreshMode::throughFiles));
  EXPECT_EQ(s.takenIds("0300"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(**s.nextFreeId("0300", 1, 63, 0), 3);
  // Once read past what the listing says, the file is read on at every
  // look until the listing shows as much.
  add(file, handLine(t3, "OTHER", "r1", 3, 3, "0300"));
  ASSERT_TRUE(s.refresh());
  EXPECT_EQ(s.takenIds("0300"), (std::vector<std::int64_t>{1, 2, 3}));
  listing.thaw();
  ASSERT_TRUE(s.refresh());
  ASSERT_TRUE(s.refresh(refreshMode::throughFiles));
  EXPECT_EQ(idsOf(*s.find({})), (std::vector<std::int64_t>{3, 2, 1}));
}

TEST(RecordSharedListing, AFileRewrittenWhileTheListingIsBehindIsReadAgainAsItIsNow) {
  tempFolder dir;
  auto file = dir.path / "OTHER.jsonl";
  put(file, handLine(t1, "OTHER", "r1", 1, 1, "0300") + handLine(t2, "OTHER", "r1", 2, 2, "0300"));
  laggingListing listing;
  options o = optionsFor(dir.path, "HERE");
  o.listing = listing.fn();
  store s(std::move(o));
  ASSERT_TRUE(s.open());
  listing.freeze(dir.path);
  add(file, handLine(t3, "OTHER", "r1", 3, 3, "0300"));
  ASSERT_TRUE(s.refresh(refreshMode::throughFiles));
  EXPECT_EQ(s.takenIds("0300"), (std::vector<std::int64_t>{1, 2, 3}));
  // An editor saved it anew, shorter, with the listing still as it was.
  put(file, handLine(t1, "OTHER", "r1", 1, 9, "0300"));
  ASSERT_TRUE(s.refresh());
  EXPECT_EQ(idsOf(*s.find({})), std::vector<std::int64_t>{9});
}

// What is left: a station's file that no listing has shown yet is not
// known, so nothing can be read through it.
TEST(RecordSharedListing, ANewStationsFileCountsOnlyOnceTheListingShowsIt) {
  tempFolder dir;
  laggingListing listing;
  options o = optionsFor(dir.path, "HERE");
  o.listing = listing.fn();
  store s(std::move(o));
  ASSERT_TRUE(s.open());
  listing.freeze(dir.path);
  put(dir.path / "NEW.jsonl", handLine(t1, "NEW", "r1", 1, 4, "0300"));
  ASSERT_TRUE(s.refresh(refreshMode::throughFiles));
  EXPECT_TRUE(s.takenIds("0300").empty());
  listing.thaw();
  ASSERT_TRUE(s.refresh());
  EXPECT_EQ(s.takenIds("0300"), std::vector<std::int64_t>{4});
}

TEST(RecordOrder, WithinAStationTheLinesOrderAcrossStationsTheTime) {
  tempFolder dir;
  // HERE's clock was set back after its first apply.
  put(dir.path / "A.jsonl", handLine("2026-12-19T10:00:00+02:00", "A", "r", 1, 1, "0300") +
                                handLine("2026-12-19T09:00:00+02:00", "A", "r", 2, 2, "0300") +
                                handLine("2026-12-19T09:30:00+02:00", "A", "r", 3, 3, "0300"));
  // B is in another zone: 07:15 UTC and 08:30 UTC.
  put(dir.path / "B.jsonl", handLine("2026-12-19T08:15:00+01:00", "B", "q", 1, 11, "0300") +
                                handLine("2026-12-19T08:30:00Z", "B", "q", 2, 12, "0300"));
  store s(optionsFor(dir.path, "HERE"));
  ASSERT_TRUE(s.open());
  // A's entries keep their own order (1, 2, 3); B's go where their time is.
  EXPECT_EQ(idsOf(*s.find({.limit = 0})), (std::vector<std::int64_t>{12, 3, 2, 1, 11}));
}

// The list a store keeps up as it appends and reads must be the one a fresh
// reading of the folder makes, whatever the clocks do.
TEST(RecordOrder, TheListKeptUpIsTheListAFreshReadMakes) {
  tempFolder dir;
  handClock clockA, clockB;
  *clockB.now += 30;
  store a(optionsFor(dir.path, "A", clockA.fn()));
  store b(optionsFor(dir.path, "B", clockB.fn()));
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  std::mt19937 rng(7);
  auto keys = [](store& s) {
    std::vector<std::string> out;
    auto p = s.find({.limit = 0});
    for (const auto& e : p->entries)
      out.push_back(e.Station + "/" + e.Run + "/" + std::to_string(e.Seq) + "/" + e.Restart);
    return out;
  };
  for (int step = 0; step < 60; ++step) {
    switch (rng() % 6) {
      case 0:
        *clockA.now -= 3600;  // A's clock set back
        [[fallthrough]];
      case 1:
      case 2: {
        auto r = a.appendApply(apply(step % 64));
        ASSERT_TRUE(r.saved);
        if (rng() % 2) {
          ASSERT_TRUE(a.appendRestart(r.seq, "confirmed").saved);
        }
        break;
      }
      case 3:
        ASSERT_TRUE(b.appendApply(apply(step % 64, "0400")).saved);
        break;
      default:
        ASSERT_TRUE(a.refresh());
    }
    (void)a.find({});  // answers in between keep the list in use
    store fresh(optionsFor(dir.path, "CHECK"));
    ASSERT_TRUE(fresh.open());
    if (rng() % 3 == 0) {
      ASSERT_TRUE(a.refresh());
    }
    // A knows B's entries only from its last read: compare after one.
    ASSERT_TRUE(a.refresh());
    ASSERT_EQ(keys(a), keys(fresh)) << "step " << step;
  }
}

TEST(RecordOrder, RotatedFilesComeBeforeTheCurrentOneWhateverTheirTimes) {
  tempFolder dir;
  put(dir.path / "A.jsonl", handLine("2026-12-19T08:00:00+02:00", "A", "r", 5, 5, "0300"));
  put(dir.path / "A.2026-12-19.2.jsonl",
      handLine("2026-12-19T11:00:00+02:00", "A", "r", 4, 4, "0300"));
  put(dir.path / "A.2026-12-19.jsonl",
      handLine("2026-12-19T12:00:00+02:00", "A", "r", 3, 3, "0300"));
  put(dir.path / "A.2026-12-18.jsonl",
      handLine("2026-12-19T13:00:00+02:00", "A", "r", 1, 1, "0300") +
          "{\"toId\":2,\"toNetwork\":\"0300\",\"station\":\"A\"}\n");
  store s(optionsFor(dir.path, "HERE"));
  ASSERT_TRUE(s.open());
  EXPECT_EQ(idsOf(*s.find({.limit = 0})), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
}

TEST(RecordRestart, TheOutcomeIsMergedIntoItsApplyWhereverItWasRead) {
  tempFolder dir;
  put(dir.path / "A.jsonl", handLine(t1, "A", "r", 1, 1, "0300") +
                                handLine(t2, "A", "r", 2, 2, "0300") +
                                encodeRestart({t2, "A", "r", 1, "confirmed"}));
  // A sync copy read before A.jsonl ("A (1)" sorts first) holds the
  // outcome of apply 2 and an outcome whose apply is nowhere.
  put(dir.path / "A (1).jsonl",
      encodeRestart({t3, "A", "r", 2, "lost"}) + encodeRestart({t3, "A", "r", 9, "unseen"}));
  store s(optionsFor(dir.path, "HERE"));
  ASSERT_TRUE(s.open());
  auto entries = all(s);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ToID, 2);
  EXPECT_EQ(entries[0].Restart, "lost");
  EXPECT_EQ(entries[1].Restart, "confirmed");
  EXPECT_EQ(s.find({})->unreadable, 0u);
}

TEST(RecordQuery, FiltersAndPagesNewestFirst) {
  tempFolder dir;
  put(dir.path / "A.jsonl",
      handLine("2026-12-18T23:30:00+02:00", "A", "r", 1, 1, "0300") +
          handLine("2026-12-19T00:30:00+02:00", "A", "r", 2, 2, "0400") +
          handLine("2026-12-19T09:00:00+02:00", "A", "r", 3, 3, "0300", false));
  // B's first apply was on the 18th by its own clock (in New York), though
  // the 19th had begun in Israel: the entry's own local date counts.
  put(dir.path / "B.jsonl",
      handLine("2026-12-18T23:10:00-05:00", "B", "q", 1, 4, "0300") +
          "{\"toId\":5,\"toNetwork\":\"300\",\"station\":\"B\",\"at\":\"sometime\"}\n");
  store s(optionsFor(dir.path, "HERE"));
  ASSERT_TRUE(s.open());
  // B's second entry has no time it can be placed by: it stays after B's
  // first one.
  EXPECT_EQ(idsOf(*s.find({.limit = 0})), (std::vector<std::int64_t>{3, 5, 4, 2, 1}));
  EXPECT_EQ(idsOf(*s.find({.network = "0300", .limit = 0})),
            (std::vector<std::int64_t>{3, 5, 4, 1}));
  EXPECT_EQ(idsOf(*s.find({.network = "300", .limit = 0})),
            (std::vector<std::int64_t>{3, 5, 4, 1}));
  EXPECT_EQ(idsOf(*s.find({.network = "0999", .limit = 0})), std::vector<std::int64_t>{});
  EXPECT_EQ(idsOf(*s.find({.station = "B", .limit = 0})), (std::vector<std::int64_t>{5, 4}));
  EXPECT_EQ(idsOf(*s.find({.station = "nobody", .limit = 0})), std::vector<std::int64_t>{});
  // An entry whose time cannot be read is not "since" any day.
  EXPECT_EQ(idsOf(*s.find({.since = "2026-12-19", .limit = 0})), (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(idsOf(*s.find({.network = "0300", .since = "2026-12-18", .limit = 0})),
            (std::vector<std::int64_t>{3, 4, 1}));
  // An entry that cannot be placed in time is shown as it was written.
  EXPECT_EQ(s.find({.station = "B", .limit = 1})->entries[0].At, "sometime");

  // Pages of two, each from the last entry of the one before.
  std::vector<std::int64_t> paged;
  query q{.limit = 2};
  for (int i = 0; i < 5; ++i) {
    auto p = s.find(q);
    ASSERT_TRUE(p) << p.error().message;
    for (auto& e : p->entries) paged.push_back(e.ToID);
    if (!p->more) break;
    q.before = p->entries.back().Id;
  }
  EXPECT_EQ(paged, (std::vector<std::int64_t>{3, 5, 4, 2, 1}));
  EXPECT_FALSE(s.find({.limit = 5})->more);
  EXPECT_TRUE(s.find({.limit = 4})->more);

  EXPECT_FALSE(s.find({.network = "03a0"}));
  EXPECT_FALSE(s.find({.since = "19.12.2026"}));
  auto gone = s.find({.before = 12345});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "the entry to page on from is no longer in the record");
}

TEST(RecordQuery, AnEntrysIdStaysTheSameWhenTheFolderIsReadAgain) {
  tempFolder dir;
  put(dir.path / "A.jsonl",
      handLine(t1, "A", "r", 1, 1, "0300") + handLine(t2, "A", "r", 2, 2, "0300"));
  store s(optionsFor(dir.path, "HERE"));
  ASSERT_TRUE(s.open());
  auto first = s.find({.limit = 1});
  // Removing another file makes the store read everything again.
  put(dir.path / "B.jsonl", handLine(t3, "B", "q", 1, 3, "0300"));
  ASSERT_TRUE(s.refresh());
  fs::remove(dir.path / "B.jsonl");
  ASSERT_TRUE(s.refresh());
  auto next = s.find({.limit = 1, .before = first->entries[0].Id});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(idsOf(*next), std::vector<std::int64_t>{1});
}

// An entry's every field, and what the store adds, as one text.
std::string wholeOf(const recordEntry& e) {
  return encodeApply(e) + e.Restart + " " + std::to_string(e.Id) + (e.Saved ? " saved" : "");
}

std::vector<std::string> wholeOf(const std::vector<recordEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(wholeOf(e));
  return out;
}

std::vector<std::string> wholeOf(const entryList& l) {
  std::vector<std::string> out;
  recordEntry e;
  for (std::size_t i = 0; i < l.size(); ++i) {
    l.get(i, e);
    out.push_back(wholeOf(e));
  }
  return out;
}

// A list taken from the store shows the record of that moment, whatever
// the store takes in after: this run's applies and their outcomes, another
// station's lines and outcomes, and a file rewritten (the folder read anew).
TEST(RecordQuery, AListIsTheRecordAsItWasWhenItWasTaken) {
  tempFolder dir;
  put(dir.path / "A.jsonl", handLine(t1, "A", "r", 1, 1, "0300") +
                                handLine(t2, "A", "r", 2, 2, "0300") +
                                handLine(t3, "A", "r", 3, 3, "0301"));
  handClock clock;
  store s(optionsFor(dir.path, "HERE", clock.fn()));
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(s.appendApply(apply(4)).saved);
  auto everything = s.list({.limit = 0});
  auto some = s.list({.network = "0300", .limit = 2});
  ASSERT_TRUE(everything && some);
  const auto was = wholeOf(all(s));
  const auto wasSome = wholeOf(s.find({.network = "0300", .limit = 2})->entries);
  ASSERT_EQ(was.size(), 4u);
  ASSERT_TRUE(some->more());

  ASSERT_TRUE(s.appendRestart(1, "lost").saved);
  ASSERT_TRUE(s.appendApply(apply(5)).saved);
  add(dir.path / "A.jsonl",
      encodeRestart({t3, "A", "r", 2, "confirmed"}) + handLine(t3, "A", "r", 4, 9, "0300"));
  ASSERT_TRUE(s.refresh());
  ASSERT_EQ(all(s).size(), 6u);
  EXPECT_EQ(wholeOf(*everything), was);
  EXPECT_EQ(wholeOf(*some), wasSome);
  put(dir.path / "A.jsonl", handLine(t1, "A", "r", 1, 1, "0300"));
  ASSERT_TRUE(s.refresh());
  ASSERT_EQ(all(s).size(), 3u);
  EXPECT_EQ(wholeOf(*everything), was);
  EXPECT_EQ(wholeOf(*some), wasSome);
  EXPECT_EQ(everything->unreadable(), 0u);
  // A copy is the same list; an empty one has nothing.
  entryList copy = *everything;
  EXPECT_EQ(wholeOf(copy), was);
  EXPECT_EQ(entryList().size(), 0u);
  EXPECT_FALSE(entryList().more());
}

// Thousands of entries and texts of every length, one far longer than the
// rest: each is read back as its line says.
TEST(RecordQuery, ManyEntriesAndLongTextsAreReadBackAsWritten) {
  tempFolder dir;
  std::string text;
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) {
    std::size_t length = i == 7777 ? 200000 : static_cast<std::size_t>(i * 37 % 3000);
    // Made whole: GCC 12 warns falsely at -O3 on texts assigned one by one here.
    recordEntry e{.At = formatStamp({1797669125 + i, 3600 * (i % 5)}),
                  .Station = std::string(1, 'A'),
                  .Run = "run" + std::to_string(i / 100),
                  .Seq = static_cast<std::uint64_t>(i % 100 + 1),
                  .Port = {},
                  .Description = std::string(length, static_cast<char>('a' + i % 26)),
                  .Serial = "SN" + std::to_string(i),
                  .FromNetwork = {},
                  .ToID = i % 64,
                  .ToNetwork = std::string(4, '3'),
                  .OK = true,
                  .Error = {},
                  .Tag = {},
                  .Version = {},
                  .Restart = {}};
    lines.push_back(encodeApply(e));
    text += lines.back();
  }
  put(dir.path / "A.jsonl", text);
  store s(optionsFor(dir.path, "HERE"));
  ASSERT_TRUE(s.open());
  auto got = all(s);
  ASSERT_EQ(got.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(encodeApply(got[i]), lines[lines.size() - 1 - i]) << "entry " << i;
}

TEST(RecordIds, TwoStationsOnOneFolderNeverGiveAnIdTwice) {
  tempFolder dir;
  handClock clockA, clockB;
  clockB.offset = 3600;
  store a(optionsFor(dir.path, "LAB-1", clockA.fn()));
  store b(optionsFor(dir.path, "LAB-2", clockB.fn()));
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());

  // Each proposes the next free ID, applies it, and the other one sees it
  // after its next look at the folder.
  std::vector<std::int64_t> given;
  std::int64_t afterA = -1, afterB = -1;
  for (int round = 0; round < 6; ++round) {
    for (store* s : {&a, &b}) {
      ASSERT_TRUE(s->refresh());
      std::int64_t& after = s == &a ? afterA : afterB;
      auto next = s->nextFreeId("0300", 0, 63, after);
      ASSERT_TRUE(next && *next);
      after = **next;
      given.push_back(after);
      ASSERT_TRUE(s->appendApply(apply(after)).saved);
    }
  }
  std::vector<std::int64_t> sorted = given;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << "an ID was given twice";
  EXPECT_EQ(given, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  ASSERT_TRUE(a.refresh());
  EXPECT_EQ(a.find({.station = "LAB-2", .limit = 0})->entries.size(), 6u);
  EXPECT_TRUE(a.describe().otherStations);

  auto earlier = a.earlierApply("0300", 3);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->Station, "LAB-2");
  EXPECT_EQ(earlier->At.substr(19), "+01:00");
}

TEST(RecordIds, WhatCountsAsGivenAndTheNextFreeIdRule) {
  tempFolder dir;
  put(dir.path / "B.jsonl", handLine(t1, "B", "q", 1, 3, "0300") +
                                handLine(t1, "B", "q", 2, 4, "0300", false) +  // failed: not given
                                handLine(t1, "B", "q", 3, 6, "0300") +
                                encodeRestart({t2, "B", "q", 3, "lost"}) +  // the tag kept nothing
                                handLine(t1, "B", "q", 4, 7, "0300") +
                                encodeRestart({t2, "B", "q", 4, "unseen"}) +
                                handLine(t1, "B", "q", 5, 5, "0400") +
                                handLine(t1, "B", "q", 6, 64, "0300") +  // no Tag ID
                                handLine(t1, "B", "q", 7, 9, "ABCD"));
  store s(optionsFor(dir.path, "A"));
  ASSERT_TRUE(s.open());
  for (std::int64_t id : {0, 1, 2}) ASSERT_TRUE(s.appendApply(apply(id)).saved);
  EXPECT_EQ(s.takenIds("0300"), (std::vector<std::int64_t>{0, 1, 2, 3, 7}));
  EXPECT_EQ(s.takenIds("300"), (std::vector<std::int64_t>{0, 1, 2, 3, 7}));
  EXPECT_EQ(s.takenIds("0400"), std::vector<std::int64_t>{5});
  EXPECT_TRUE(s.takenIds("nonsense").empty());

  struct {
    std::int64_t from, to, after;
    std::vector<std::int64_t> also;
    std::optional<std::int64_t> next;
  } cases[] = {
      {0, 63, 2, {}, 4},            // the failed apply of 4 gave nothing
      {0, 63, 4, {}, 5},            // 5 is taken on another network only
      {0, 63, 5, {}, 6},            // the lost one is free again
      {0, 63, 6, {}, 8},            // unseen keeps 7
      {0, 63, 63, {}, 4},           // wraps from 63 to 0
      {0, 3, 1, {}, std::nullopt},  // all four taken
      {0, 9, 9, {4, 5}, 6},         // the caller's own plan counts too
      {10, 20, 2, {}, 10},          // after lies below the range: start at its start
      {10, 20, 40, {}, 10},        {3, 3, 3, {}, std::nullopt}, {4, 4, 4, {}, 4},
  };
  for (const auto& c : cases) {
    auto got = s.nextFreeId("0300", c.from, c.to, c.after, c.also);
    ASSERT_TRUE(got) << c.from << ".." << c.to;
    EXPECT_EQ(*got, c.next) << "[" << c.from << ", " << c.to << "] after " << c.after;
  }
  EXPECT_FALSE(s.nextFreeId("0300", 5, 4, 0));
  EXPECT_FALSE(s.nextFreeId("0300", -1, 4, 0));
  EXPECT_FALSE(s.nextFreeId("0300", 0, 64, 0));
  EXPECT_FALSE(s.nextFreeId("03x0", 0, 63, 0));

  auto earlier = s.earlierApply("0300", 3);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->Station, "B");
  EXPECT_EQ(earlier->At, t1);
  EXPECT_FALSE(s.earlierApply("0300", 4));  // failed
  EXPECT_FALSE(s.earlierApply("0300", 6));  // lost
  EXPECT_TRUE(s.earlierApply("0300", 7));   // unseen
  ASSERT_TRUE(s.earlierApply("0300", 1));
  EXPECT_EQ(s.earlierApply("0300", 1)->Station, "A");
}

// A failed apply cut short while saving, or failing after its save, may
// have left its ID on the tag: given, whether another station's file or
// this run's own entries say so, until a restart line says it was lost.
TEST(RecordIds, AFailedApplyWhoseTagMayHoldItsIdKeepsItGiven) {
  tempFolder dir;
  put(dir.path / "B.jsonl",
      handLine(t1, "B", "q", 1, 10, "0300", false, "", "unchanged") +
          handLine(t1, "B", "q", 2, 11, "0300", false, "", "unsaved") +
          handLine(t1, "B", "q", 3, 12, "0300", false, "", "maybe-saved") +
          handLine(t1, "B", "q", 4, 13, "0300", false, "", "saved") +
          handLine(t1, "B", "q", 5, 14, "0300", false, "", "saved") +
          encodeRestart({t2, "B", "q", 5, "lost"}) +      // read back holding other values
          handLine(t1, "B", "q", 6, 15, "0300", false) +  // an earlier version's: no word
          handLine(t1, "B", "q", 7, 16, "0300", false, "", "a later word"));
  store s(optionsFor(dir.path, "A"));
  ASSERT_TRUE(s.open());
  recordEntry ownCut = apply(20, "0300", false);
  ownCut.Tag = "maybe-saved";
  recordEntry ownUnsaved = apply(21, "0300", false);
  ownUnsaved.Tag = "unsaved";
  recordEntry ownSaved = apply(22, "0300", false);
  ownSaved.Tag = "saved";
  for (auto* e : {&ownCut, &ownUnsaved, &ownSaved}) ASSERT_TRUE(s.appendApply(*e).saved);

  const std::vector<std::int64_t> given{12, 13, 20, 22};
  EXPECT_EQ(s.takenIds("0300"), given);
  // Read back from the files by another store, the same.
  store other(optionsFor(dir.path, "C"));
  ASSERT_TRUE(other.open());
  EXPECT_EQ(other.takenIds("0300"), given);
  for (store* x : {&s, &other}) {
    auto next = x->nextFreeId("0300", 10, 22, 11);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, 14);  // past 12 and 13; 14 was lost
    auto cut = x->earlierApply("0300", 12);
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->OK);
    EXPECT_EQ(cut->Tag, "maybe-saved");
    for (std::int64_t free : {10, 11, 14, 15, 16, 21})
      EXPECT_FALSE(x->earlierApply("0300", free)) << free;
  }
}

TEST(RecordSerial, TheNewestEntryForAUsbSerialNumber) {
  tempFolder dir;
  put(dir.path / "B.jsonl", handLine(t1, "B", "q", 1, 3, "0300", true, "A50285BI") +
                                handLine(t2, "B", "q", 2, 9, "0300", true, "FT99"));
  store s(optionsFor(dir.path, "A"));
  ASSERT_TRUE(s.open());
  auto known = s.latestForSerial("A50285BI");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->ToID, 3);
  EXPECT_EQ(known->Station, "B");
  // Configured again here, and failed once more after that: the newest is
  // the failure, whatever its outcome.
  ASSERT_TRUE(s.appendApply(apply(12, "0300", true, "A50285BI")).saved);
  ASSERT_TRUE(s.appendApply(apply(13, "0300", false, "A50285BI")).saved);
  auto latest = s.latestForSerial("A50285BI");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ToID, 13);
  EXPECT_FALSE(latest->OK);
  EXPECT_EQ(latest->Station, "A");
  EXPECT_FALSE(s.latestForSerial(""));
  EXPECT_FALSE(s.latestForSerial("UNKNOWN"));
}

}  // namespace
}  // namespace pv::record::test
