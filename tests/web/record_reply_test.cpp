// The reply of /api/records, written as it is made: the same bytes as the
// reply built whole from the store's page (several stations, restarts
// merged in, Hebrew, control characters, this run's own entries), sent in
// pieces, ended when the client goes, and holding up no append while a
// client does not read.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "record/claims.hpp"
#include "record/entry_json.hpp"
#include "record/keeper.hpp"
#include "record/record_fixture.hpp"
#include "record/store.hpp"
#include "web/endpoints.hpp"
#include "web/json.hpp"

namespace pv::web {
namespace {

namespace rt = pv::record::test;
using namespace std::chrono_literals;

// The reply as it was made before it was written in pieces: the page and
// the store's overview as one value, encoded whole.
std::string wholeReply(record::store& s, const record::query& q) {
  auto p = s.find(q);
  EXPECT_TRUE(p);
  record::overview o = s.describe();
  jsonArray entries;
  for (auto& e : p->entries) entries.push_back(record::entryJSON(e));
  jsonArray stations;
  for (auto& st : o.stations) stations.emplace_back(st);
  return encodeJSON(jsonObject{{"entries", std::move(entries)},
                               {"folder", o.folder},
                               {"kept", static_cast<std::uint64_t>(o.kept)},
                               {"more", p->more},
                               {"ok", true},
                               {"problem", o.problem},
                               {"saveProblem", o.saveProblem},
                               {"station", o.station},
                               {"stationProblem", o.stationProblem},
                               {"stations", std::move(stations)},
                               {"unreadable", static_cast<std::uint64_t>(p->unreadable)}}) +
         "\n";
}

// What a handler writes, and each piece it sends. `onFlush` decides how a
// send goes (false: the client has gone).
struct pieceWriter : responseWriter {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string written;            // everything written, sent or not
  std::vector<std::string> sent;  // the pieces of each flush
  std::size_t unsent = 0;         // where the bytes not yet sent begin
  bool streams = true;
  std::function<bool()> onFlush = [] { return true; };

  void setStatus(int c) override { status = c; }
  void setHeader(std::string_view n, std::string_view v) override { headers.emplace_back(n, v); }
  void write(std::string_view b) override { written.append(b); }
  bool flush() override {
    sent.push_back(written.substr(unsent));
    unsent = written.size();
    return onFlush();
  }
  bool canFlush() const override { return streams; }
};

request get(std::string query) {
  request r;
  r.method = "GET";
  r.rawQuery = std::move(query);
  return r;
}

// A record of three stations besides this one (LAB-1): texts that need
// escaping, restart lines after their applies and in another file before
// them, a line without a station, a time not in the store's own form, a
// damaged line, and enough entries (LAB-3's long ones) for several pieces.
struct recordWorld {
  rt::tempFolder dir;
  record::store s{rt::optionsFor(dir.path, "LAB-1")};
  record::keeper k{s, std::chrono::hours(1), [](std::string_view) {}};
  record::claims c{s};
  recordSide side{s, k, c};

  recordWorld() {
    auto line = [](std::string at, std::string station, std::string run, int seq, int toId,
                   std::string network, std::string description, std::string error = "") {
      record::recordEntry e;
      e.At = std::move(at);
      e.Station = std::move(station);
      e.Run = std::move(run);
      e.Seq = static_cast<std::uint64_t>(seq);
      e.Port = "COM3";
      e.Description = std::move(description);
      e.Serial = "SN-" + std::to_string(seq);
      e.FromID = seq % 2 ? -1 : 4;
      e.FromNetwork = seq % 2 ? "" : "0042";
      e.ToID = toId;
      e.ToNetwork = std::move(network);
      e.OK = error.empty();
      e.Error = std::move(error);
      e.Version = "0.9.0";
      return record::encodeApply(e);
    };
    auto restart = [](std::string at, std::string station, std::string run, int seq,
                      std::string outcome) {
      return record::encodeRestart({std::move(at), std::move(station), std::move(run),
                                    static_cast<std::uint64_t>(seq), std::move(outcome)});
    };
    rt::put(dir.path / "LAB-1.jsonl",
            line("2026-12-18T09:00:00+02:00", "LAB-1", "runlab1a", 1, 1, "0300",
                 "מתאם USB טורי \"שחור\"") +
                restart("2026-12-18T09:00:14+02:00", "LAB-1", "runlab1a", 1, "confirmed") +
                line("2026-12-18T09:01:00+02:00", "LAB-1", "runlab1a", 2, 2, "0300",
                     "tab\there, bell\x07, <b>&amp;</b>, line\xe2\x80\xa8sep",
                     "SETCFG failed: \x01\x1f \\ \"quoted\" \xff\xfe bytes"));
    // Restart lines of LAB-2's applies in a file read before LAB-2's.
    rt::put(dir.path / "LAB-0-notes.jsonl",
            restart("2026-12-18T10:00:20+02:00", "LAB-2", "runlab2a", 1, "lost") +
                restart("2026-12-18T10:00:30+02:00", "LAB-2", "runlab2a", 2, "unseen"));
    rt::put(dir.path / "LAB-2.jsonl",
            line("2026-12-18T10:00:00+02:00", "LAB-2", "runlab2a", 1, 7, "0301", "") +
                line("2026-12-18 08:00:10Z", "LAB-2", "runlab2a", 2, 8, "0301", "Z time") +
                "{\"toId\": 9, \"toNetwork\": \"0301\", \"description\": \"no station\"}\n" +
                "not a line\n");
    std::string many;
    for (int i = 1; i <= 300; ++i) {
      char at[32];
      std::snprintf(at, sizeof at, "2026-12-19T%02d:%02d:00+02:00", 8 + i / 60, i % 60);
      many += line(at, "LAB-3", "runlab3a", i, i % 64, i % 2 ? "0300" : "0302",
                   std::string(300, 'a' + i % 26) + " שלום");
      if (i % 3 == 0) many += restart(at, "LAB-3", "runlab3a", i, "confirmed");
    }
    rt::put(dir.path / "LAB-3.jsonl", many);
    EXPECT_TRUE(s.open());
    // This run's own entry, not read back from its file yet.
    EXPECT_TRUE(s.appendApply(rt::apply(5, "0300", false)).saved);
  }
};

void expectJSONHeaders(const pieceWriter& w) {
  std::vector<std::pair<std::string, std::string>> want{
      {"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  EXPECT_EQ(w.headers, want);
  EXPECT_EQ(w.status, 200);
}

TEST(RecordReply, WrittenInPiecesIsTheWholeReplyByteForByte) {
  recordWorld world;
  struct {
    std::string query;
    record::query q;
    std::size_t sends;  // pieces sent before the end, at least; 0: none
  } cases[] = {
      {"limit=0", {.limit = 0}, 2},
      {"", {}, 0},
      {"limit=3", {.limit = 3}, 0},
      {"limit=0&network=301", {.network = "301", .limit = 0}, 0},
      {"station=LAB-1&limit=0", {.station = "LAB-1", .limit = 0}, 0},
      {"since=2026-12-19&network=0302&limit=0",
       {.network = "0302", .since = "2026-12-19", .limit = 0},
       1},
      {"station=NOBODY", {.station = "NOBODY"}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string want = wholeReply(world.s, c.q);
    pieceWriter w;
    request r = get(c.query);
    handleRecords(world.side, r, w);
    expectJSONHeaders(w);
    EXPECT_EQ(w.written, want);
    if (c.sends > 0) {
      EXPECT_GE(w.sent.size(), c.sends);
      for (const auto& p : w.sent) EXPECT_LE(p.size(), 80u * 1024);
    } else {
      EXPECT_TRUE(w.sent.empty()) << "a short reply goes out whole, with its length";
    }
    // A writer that cannot send before the end gets the same bytes at once.
    pieceWriter whole;
    whole.streams = false;
    request again = get(c.query);
    handleRecords(world.side, again, whole);
    EXPECT_EQ(whole.written, want);
    EXPECT_TRUE(whole.sent.empty());
  }
  // The record holds what the cases are meant to show.
  auto all = world.s.find({.limit = 0});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->entries.size(), 1u + 2 + 3 + 300);
  EXPECT_EQ(all->unreadable, 1u);
}

TEST(RecordReply, PagesFollowOneAnotherToTheOldestEntry) {
  recordWorld world;
  auto all = world.s.find({.limit = 0});
  ASSERT_TRUE(all);
  std::vector<std::uint64_t> seen;
  std::uint64_t before = 0;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 100);
    record::query q{.limit = 40, .before = before};
    std::string want = wholeReply(world.s, q);
    pieceWriter w;
    request r = get("limit=40" + (before ? "&before=" + std::to_string(before) : ""));
    handleRecords(world.side, r, w);
    ASSERT_EQ(w.written, want);
    auto p = world.s.find(q);
    for (const auto& e : p->entries) seen.push_back(e.Id);
    if (!p->more) break;
    before = p->entries.back().Id;
  }
  std::vector<std::uint64_t> ids;
  for (const auto& e : all->entries) ids.push_back(e.Id);
  EXPECT_EQ(seen, ids);
  pieceWriter gone;
  request r = get("before=12345");
  handleRecords(world.side, r, gone);
  EXPECT_EQ(gone.status, 400);
}

TEST(RecordReply, EndsWhenTheClientHasGone) {
  recordWorld world;
  std::string want = wholeReply(world.s, {.limit = 0});
  pieceWriter w;
  w.onFlush = [] { return false; };
  request r = get("limit=0");
  handleRecords(world.side, r, w);
  ASSERT_EQ(w.sent.size(), 1u);
  EXPECT_EQ(w.written, w.sent[0]) << "nothing is made after the failed send";
  EXPECT_LT(w.written.size(), want.size());
  EXPECT_EQ(w.written, want.substr(0, w.written.size()));
}

// The first send of a long reply waits until the test lets it go, as a
// write to a client that does not read. Meanwhile the store takes an
// append, answers with it, reads its folder again and even anew (a file
// rewritten): none waits for the reply. The reply is the record as it was
// when it was asked for.
TEST(RecordReply, AClientThatDoesNotReadHoldsUpNoAppend) {
  recordWorld world;
  std::string want = wholeReply(world.s, {.limit = 0});
  std::mutex mu;
  std::condition_variable cv;
  bool sending = false, letGo = false;
  pieceWriter w;
  w.onFlush = [&] {
    std::unique_lock l(mu);
    if (!sending) {
      sending = true;
      cv.notify_all();
      // Bounded, so that a store that waits for the reply fails the test
      // below instead of hanging it.
      cv.wait_for(l, 60s, [&] { return letGo; });
    }
    return true;
  };
  std::thread reply([&] {
    request r = get("limit=0");
    handleRecords(world.side, r, w);
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return sending; });
  }
  auto appended = world.s.appendApply(rt::apply(6, "0300"));
  EXPECT_TRUE(appended.saved);
  auto newest = world.s.find({.limit = 1});
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->entries.at(0).Seq, appended.seq);
  EXPECT_TRUE(world.s.refresh());
  // LAB-2's file rewritten shorter: the whole folder is read anew.
  rt::put(world.dir.path / "LAB-2.jsonl",
          rt::handLine("2026-12-18T10:00:00+02:00", "LAB-2", "runlab2a", 1, 7, "0301"));
  EXPECT_TRUE(world.s.refresh());
  EXPECT_EQ(world.s.find({.station = "LAB-2", .limit = 0})->entries.size(), 1u);
  bool held;
  {
    std::lock_guard l(mu);
    held = !letGo;
    letGo = true;
  }
  cv.notify_all();
  reply.join();
  EXPECT_TRUE(held) << "the store waited for the reply's send";
  EXPECT_EQ(w.written, want);
}

TEST(RecordReply, AnEntryAppendedIsTheTextOfItsValue) {
  auto entry = [](auto change) {
    record::recordEntry e;
    change(e);
    return e;
  };
  record::recordEntry cases[] = {
      {},
      entry([](auto& e) {
        e.At = "2026-12-19T10:32:05+02:00";
        e.Station = "מעבדה-1";
        e.Run = "k3v9x2qa";
        e.Seq = UINT64_MAX;
        e.Port = "COM7";
        e.Description = "<USB> & \"serial\" \\ /";
        e.Serial = "A50285BI";
        e.FromID = INT64_MIN;
        e.FromNetwork = "0042";
        e.ToID = INT64_MAX;
        e.ToNetwork = "0300";
        e.OK = true;
        e.Version = "0.9.0";
        e.Restart = "confirmed";
        e.Id = UINT64_MAX;
      }),
      entry([](auto& e) {
        e.Error = std::string("\x00\x01\b\f\n\r\t\x1f\x7f", 9) + "\xe2\x80\xa8\xe2\x80\xa9";
        e.Description = "\xff\xc3\x28 cut \xe2\x82";
        e.FromID = -1;
        e.Saved = false;
        e.Restart = "a later word";
      }),
  };
  for (const auto& e : cases) {
    std::string out = "x";
    record::appendEntryJSON(out, e);
    EXPECT_EQ(out, "x" + encodeJSON(record::entryJSON(e)));
  }
}

}  // namespace
}  // namespace pv::web
