// The claims of the IDs a run is about to give: the file each station
// writes, what the others read from it, how a claim ends (its apply's line,
// its lapse), who wins when two runs claim one ID, and the files that are
// not claims at all.
#include "record/claims.hpp"

#include <gtest/gtest.h>

#include "record_fixture.hpp"

namespace pv::record::test {
namespace {

// One clock for the stores (seconds) and the claims (milliseconds) of a
// test, moved by hand.
struct msClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms =
      std::make_shared<std::atomic<std::int64_t>>(1797669125000);  // 2026-12-19 08:32:05 UTC
  void advance(std::int64_t by) { *ms += by; }
  std::function<stamp()> stamps() const {
    return [m = ms] { return stamp{*m / 1000, 7200}; };
  }
  claimOptions claiming() const {
    claimOptions o;
    o.clock = [m = ms] { return m->load(); };
    return o;
  }
};

// A program of a station on the folder: its store and its claims.
struct program {
  store s;
  claims c;
  program(const tempFolder& dir, const std::string& station, const msClock& clock,
          std::string run = "")
      : s([&] {
          options o = optionsFor(dir.path, station, clock.stamps());
          o.run = std::move(run);
          return o;
        }()),
        c(s, clock.claiming()) {
    EXPECT_TRUE(s.open());
  }
};

std::vector<std::int64_t> ids(std::initializer_list<std::int64_t> l) { return l; }

std::vector<std::string> namesIn(const tempFolder& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Claims, AHeldIDIsALineOfTheStationsFileUntilItIsReleased) {
  tempFolder dir;
  msClock clock;
  program a(dir, "LAB-1", clock, "k3v9x2qa");
  ASSERT_TRUE(a.c.hold(claim_slots::apply, "300", 20));
  EXPECT_EQ(slurp(dir.path / "LAB-1.claims"),
            R"({"network":"0300","id":20,"station":"LAB-1","run":"k3v9x2qa",)"
            R"("at":1797669125000,"until":1797669245000})"
            "\n");
  // Renewed later: the claim keeps its first time and lasts from now.
  clock.advance(5000);
  ASSERT_TRUE(a.c.hold(claim_slots::apply, "0300", 20));
  auto held = a.c.held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].at, 1797669125000);
  EXPECT_EQ(held[0].until, 1797669250000);
  EXPECT_EQ(parseClaims(slurp(dir.path / "LAB-1.claims")).size(), 1u);
  a.c.release("0300", 20);
  EXPECT_TRUE(a.c.held().empty());
  // No claim left, no file; and never a temporary one.
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{});
  EXPECT_FALSE(a.c.hold(claim_slots::apply, "03000", 20));
  EXPECT_FALSE(a.c.hold(claim_slots::apply, "0300", 64));
  EXPECT_TRUE(a.c.held().empty());
}

TEST(Claims, ASlotHoldsWhatItWasLastGivenAndAnIDKeepsItsFirstTimeAcrossSlots) {
  tempFolder dir;
  msClock clock;
  program a(dir, "LAB-1", clock);
  // The page's proposal moves on: only the last one is claimed.
  ASSERT_TRUE(a.c.hold(claim_slots::proposal, "0300", 3));
  clock.advance(1000);
  ASSERT_TRUE(a.c.hold(claim_slots::proposal, "0300", 4));
  clock.advance(1000);
  // The apply of the proposal has held the ID since the proposal.
  ASSERT_TRUE(a.c.hold(claim_slots::apply, "0300", 4));
  auto held = a.c.held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id, 4);
  EXPECT_EQ(held[0].at, 1797669126000);
  ASSERT_TRUE(a.c.hold(claim_slots::plan, "0300", ids({10, 11, 12})));
  ASSERT_TRUE(a.c.hold(claim_slots::plan, "0300", ids({11})));
  ASSERT_TRUE(a.c.hold(claim_slots::proposal, "0300", ids({})));
  std::vector<std::int64_t> now;
  for (const claim& c : a.c.held()) now.push_back(c.id);
  EXPECT_EQ(now, ids({4, 11}));
}

TEST(Claims, OtherRunsClaimsAreSkippedAndARunsOwnNeverAre) {
  tempFolder dir;
  msClock clock;
  program a(dir, "LAB-1", clock);
  program b(dir, "LAB-2", clock);
  program a2(dir, "LAB-1", clock);  // a second program of LAB-1
  ASSERT_TRUE(a.c.hold(claim_slots::plan, "0300", ids({1, 2})));
  ASSERT_TRUE(a2.c.hold(claim_slots::apply, "0300", 7));
  ASSERT_TRUE(b.c.hold(claim_slots::apply, "0042", 9));
  EXPECT_EQ(b.c.claimedByOthers("0300"), ids({1, 2, 7}));
  EXPECT_EQ(a.c.claimedByOthers("0300"), ids({7}));
  EXPECT_EQ(a2.c.claimedByOthers("0300"), ids({1, 2}));
  EXPECT_EQ(a.c.claimedByOthers("42"), ids({9}));
  EXPECT_EQ(b.c.claimedByOthers("0042"), ids({}));
  // Both programs of LAB-1 are in its one file.
  EXPECT_EQ(parseClaims(slurp(dir.path / "LAB-1.claims")).size(), 3u);
  a.c.release("0300", 1);
  EXPECT_EQ(b.c.claimedByOthers("0300"), ids({2, 7}));
  a.c.release("0300", 2);
  a2.c.release("0300", 7);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"LAB-2.claims"});
}

TEST(Claims, AClaimLapsesAfterItsLifetime) {
  tempFolder dir;
  msClock clock;
  program a(dir, "LAB-1", clock);
  program a2(dir, "LAB-1", clock);
  program b(dir, "LAB-2", clock);
  ASSERT_TRUE(a.c.hold(claim_slots::apply, "0300", 5));
  clock.advance(claimLifetime.count() - 1);
  EXPECT_EQ(b.c.claimedByOthers("0300"), ids({5}));
  clock.advance(1);
  EXPECT_EQ(b.c.claimedByOthers("0300"), ids({}));
  EXPECT_TRUE(a.c.held().empty());
  // The next write of the file leaves the lapsed line out, whoever's it is.
  ASSERT_TRUE(a2.c.hold(claim_slots::apply, "0300", 6));
  auto inFile = parseClaims(slurp(dir.path / "LAB-1.claims"));
  ASSERT_EQ(inFile.size(), 1u);
  EXPECT_EQ(inFile[0].id, 6);
}

TEST(Claims, TheApplysLineSupersedesItsClaim) {
  tempFolder dir;
  msClock clock;
  program a(dir, "LAB-1", clock);
  program b(dir, "LAB-2", clock);
  // A line of this run written before the claim is not its apply's.
  ASSERT_TRUE(a.s.appendApply(apply(5, "0300", false)).saved);
  clock.advance(1000);
  ASSERT_TRUE(a.c.hold(claim_slots::apply, "0300", 5));
  ASSERT_TRUE(a.c.hold(claim_slots::plan, "0300", ids({6, 8})));
  // Another run of LAB-1 applying 6 is not the claim's run either.
  add(dir.path / "LAB-1.jsonl",
      handLine("2026-12-19T10:32:09+02:00", "LAB-1", "zzzzzzzz", 1, 6, "0300", false));
  ASSERT_TRUE(b.s.refresh());
  EXPECT_EQ(b.c.claimedByOthers("0300"), ids({5, 6, 8}));
  // The applies end, failed or not; their claims stay in the file (the
  // program that wrote them ended before it dropped them), yet are over.
  clock.advance(3000);
  ASSERT_TRUE(a.s.appendApply(apply(5, "0300", false)).saved);
  ASSERT_TRUE(a.s.appendApply(apply(6, "0300", true)).saved);
  ASSERT_TRUE(b.s.refresh());
  EXPECT_EQ(b.c.claimedByOthers("0300"), ids({8}));
  EXPECT_EQ(parseClaims(slurp(dir.path / "LAB-1.claims")).size(), 3u);
}

TEST(Claims, TheEarlierClaimGoesFirstAndTheLaterApplyIsRefused) {
  tempFolder dir;
  msClock clock;
  program a(dir, "LAB-1", clock);
  program b(dir, "LAB-2", clock);
  ASSERT_TRUE(b.s.appendApply(apply(21, "0300", true)).saved);  // given already
  ASSERT_TRUE(b.c.hold(claim_slots::apply, "0300", 20));
  clock.advance(1);
  ASSERT_TRUE(a.c.hold(claim_slots::apply, "0300", 20));
  // Each looks right before its first write; both reach the same verdict.
  EXPECT_TRUE(b.c.confirm(claim_slots::apply, "0300", 20));
  auto refused = a.c.confirm(claim_slots::apply, "0300", 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Tag ID 20 on network 0300 was just claimed by station LAB-2; the next free one is 22");
  // Still so after the winner's check renewed its claim.
  clock.advance(5000);
  EXPECT_TRUE(b.c.confirm(claim_slots::apply, "0300", 20));
  EXPECT_FALSE(a.c.confirm(claim_slots::apply, "0300", 20));
  // Within a batch's range, and with none left in it.
  refused = a.c.confirm(claim_slots::apply, "0300", 20, 20, 21);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Tag ID 20 on network 0300 was just claimed by station LAB-2; no other Tag ID in 20-21 "
            "is free on network 0300");
  // Another network, another ID: no rival.
  EXPECT_TRUE(a.c.confirm(claim_slots::apply, "0042", 20));
}

TEST(Claims, ClaimsOfTheSameMomentGoByStationNameThenRun) {
  struct tie {
    std::string first, second;  // station names
    std::string firstRun, secondRun;
  };
  for (const tie& t : std::vector<tie>{{"LAB-1", "LAB-2", "", ""},
                                       {"A", "b", "", ""},
                                       {"LAB-1", "LAB-1", "aaaaaaaa", "bbbbbbbb"}}) {
    SCOPED_TRACE(t.first + "/" + t.firstRun + " before " + t.second + "/" + t.secondRun);
    tempFolder dir;
    msClock clock;
    program x(dir, t.second, clock, t.secondRun);
    program y(dir, t.first, clock, t.firstRun);
    ASSERT_TRUE(x.c.hold(claim_slots::apply, "0300", 3));
    ASSERT_TRUE(y.c.hold(claim_slots::apply, "0300", 3));
    EXPECT_TRUE(y.c.confirm(claim_slots::apply, "0300", 3));
    auto refused = x.c.confirm(claim_slots::apply, "0300", 3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Tag ID 3 on network 0300 was just claimed by station " +
                                           t.first + "; the next free one is 4");
  }
}

TEST(Claims, AnIDGivenByAnotherStationSinceTheClaimRefusesTheApply) {
  tempFolder dir;
  msClock clock;
  program a(dir, "LAB-1", clock);
  program b(dir, "LAB-2", clock);
  // Given long before: the page warned of it, and the person chose it.
  ASSERT_TRUE(b.s.appendApply(apply(9, "0300", true)).saved);
  clock.advance(60000);
  ASSERT_TRUE(a.c.hold(claim_slots::apply, "0300", 9));
  EXPECT_TRUE(a.c.confirm(claim_slots::apply, "0300", 9));
  // Given again by LAB-2 meanwhile, its claim come and gone unseen.
  clock.advance(2000);
  ASSERT_TRUE(b.s.appendApply(apply(9, "0300", true)).saved);
  auto refused = a.c.confirm(claim_slots::apply, "0300", 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Tag ID 9 on network 0300 was just claimed by station LAB-2; the next free one is 10");
}

// A station's claims file goes with its last claim and comes back with its
// next one; a share's cached listing may not show it yet. The files seen
// before and those of the stations in the record are read all the same.
TEST(Claims, AClaimsFileTheListingDoesNotShowYetIsReadByName) {
  tempFolder dir;
  msClock clock;
  program other(dir, "LAB-2", clock, "k3v9x2qb");
  ASSERT_TRUE(other.s.appendApply(apply(7)).saved);  // LAB-2 is in the record
  laggingListing listing(".claims");
  claimOptions o = clock.claiming();
  o.listing = listing.fn();
  store s(optionsFor(dir.path, "LAB-1", clock.stamps()));
  ASSERT_TRUE(s.open());
  claims mine(s, std::move(o));
  listing.freeze(dir.path);  // no claims file at all yet
  ASSERT_TRUE(other.c.hold(claim_slots::proposal, "0300", 20));
  EXPECT_EQ(mine.claimedByOthers("0300"), ids({20}));
  // Gone with its last claim, back with the next: seen by its name.
  other.c.release("0300", 20);
  EXPECT_TRUE(mine.claimedByOthers("0300").empty());
  ASSERT_TRUE(other.c.hold(claim_slots::proposal, "0300", 21));
  EXPECT_EQ(mine.claimedByOthers("0300"), ids({21}));
}

TEST(Claims, FilesThatAreNoClaimsAreIgnored) {
  tempFolder dir;
  msClock clock;
  program b(dir, "LAB-2", clock);
  const std::string good =
      R"({"network":"0300","id":4,"station":"LAB-9","run":"r","at":1797669125000,"until":1797669245000})";
  put(dir.path / "garbage.claims", std::string("\x00\x01not json at all\xff", 18));
  put(dir.path / "LAB-9 (1).claims",
      "\xef\xbb\xbf" + good + "\r\n" +
          "[1,2,3]\n"
          R"({"network":"0300","id":64,"station":"LAB-9","run":"r","at":1,"until":1797669245000})"
          "\n"
          R"({"network":"300","id":5,"station":"LAB-9","run":"r","at":1,"until":1797669245000})"
          "\n"
          R"({"network":"0300","id":6,"station":"","run":"r","at":1,"until":1797669245000})"
          "\n"
          R"({"network":"0300","id":7,"station":"LAB-9","run":"r","at":"1","until":1797669245000})"
          "\n"
          R"({"network":"0300","id":8,"station":"LAB-9","run":"r","at":1,"until":1797669245000)");
  put(dir.path / "huge.claims", good + "\n" + std::string(1024 * 1024, ' '));
  fs::create_directory(dir.path / "folder.claims");
  put(dir.path / "LAB-9.jsonl.claims.tmp", good + "\n");
  EXPECT_EQ(b.c.claimedByOthers("0300"), ids({4, 5}));
  // Nor does a damaged file of its own stop a station from claiming.
  put(dir.path / "LAB-2.claims", "{{{{\n");
  ASSERT_TRUE(b.c.hold(claim_slots::apply, "0300", 1));
  EXPECT_EQ(parseClaims(slurp(dir.path / "LAB-2.claims")).size(), 1u);
  // And none of it is a line of the record.
  auto all = b.s.find({});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->entries.empty());
  EXPECT_EQ(all->unreadable, 0u);
}

}  // namespace
}  // namespace pv::record::test
