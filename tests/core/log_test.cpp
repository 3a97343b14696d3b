#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "core/log.hpp"

namespace pv {
namespace {

struct cleanCase {
  const char* what;
  std::string in;
  std::string out;
};

// The case's name in the test list, not its bytes.
void PrintTo(const cleanCase& c, std::ostream* os) { *os << c.what; }

class CleanLogText : public ::testing::TestWithParam<cleanCase> {};

TEST_P(CleanLogText, RemovesNulsAndTrimsUnicodeSpaceAtTheEnds) {
  EXPECT_EQ(cleanLogText(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CleanLogText,
    ::testing::Values(
        cleanCase{"plain", "OK", "OK"},
        cleanCase{"NUL joins letters", std::string("O\0K", 3), "OK"},
        cleanCase{"only blanks and NULs", std::string(" \0\t\r\n\v\f\0 ", 9), ""},
        cleanCase{"inner breaks stay", "\r\nGETCFG: 1\r\nOK\r\n", "GETCFG: 1\r\nOK"},
        cleanCase{"NEL and NBSP", "\xc2\x85\xc2\xa0x\xc2\xa0\xc2\x85", "x"},
        cleanCase{"en quad to hair space", "\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\x8a", "x"},
        cleanCase{"ideographic space and line separator", "\xe3\x80\x80x\xe2\x80\xa8", "x"},
        cleanCase{"zero-width space is not white space", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
        cleanCase{"NUL inside leading blanks", std::string(" \0 x", 4), "x"},
        cleanCase{"invalid UTF-8 kept", "\xff\xc2 x \xc2", "\xff\xc2 x \xc2"},
        cleanCase{"inner NBSP stays",
                  "a\xc2\xa0"
                  "b",
                  "a\xc2\xa0"
                  "b"}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(CommLog, BlankTextsTakeNoNumber) {
  commLog log;
  log.addLog("RX", "first");
  log.addLog("RX", std::string(" \0 ", 3));
  log.addLog("--", "second");
  auto all = log.entriesAfter(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Seq, 1u);
  EXPECT_EQ(all[1].Seq, 2u);
  EXPECT_EQ(all[1].Kind, "--");
  EXPECT_TRUE(std::regex_match(all[0].Time, std::regex(R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d)")))
      << all[0].Time;
}

TEST(CommLog, KindIsStoredAsGiven) {
  commLog log;
  log.addLog(" tx ", "x");
  EXPECT_EQ(log.entriesAfter(0).at(0).Kind, " tx ");
}

TEST(CommLog, TrimsFrom1201ToTheNewest900AndKeepsNumbering) {
  struct step {
    int added;
    std::uint64_t first, last;
  };
  commLog log;
  int added = 0;
  for (step s :
       {step{1200, 1, 1200}, step{1201, 302, 1201}, step{1500, 302, 1500}, step{1502, 603, 1502}}) {
    while (added < s.added) log.addLog("RX", "line " + std::to_string(++added));
    auto all = log.entriesAfter(0);
    EXPECT_EQ(all.front().Seq, s.first) << s.added;
    EXPECT_EQ(all.back().Seq, s.last) << s.added;
    EXPECT_EQ(all.back().Text, "line " + std::to_string(s.last));
    for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i].Seq, all[i - 1].Seq + 1);
  }
  // Asking after a number that was trimmed away gives every kept entry.
  EXPECT_EQ(log.entriesAfter(10).size(), 900u);
  EXPECT_EQ(log.entriesAfter(1501).size(), 1u);
  EXPECT_TRUE(log.entriesAfter(1502).empty());
}

TEST(CommLog, ConcurrentWritersGetDistinctGaplessNumbers) {
  commLog log;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&log] {
      for (int i = 0; i < 250; ++i) log.addLog("RX", "x");
    });
  for (auto& w : writers) w.join();
  auto all = log.entriesAfter(0);
  ASSERT_EQ(all.size(), 1000u);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].Seq, i + 1);
}

}  // namespace
}  // namespace pv
