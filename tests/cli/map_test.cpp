// pv-tag map's grid: every state with its own symbol (not colour), the IDs in
// rows of eight, the legend's counts and a line for each ID that is not free.
#include "cli/map_command.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace pv::test {
namespace {

using namespace cli;

record::idMap sample() {
  record::idMap m;
  m.network = "0300";
  m.ids.resize(64);
  for (std::int64_t id = 0; id < 64; ++id) {
    m.ids[id].id = id;
    m.ids[id].state = record::id_states::free;
  }
  m.ids[1] = {1,       std::string(record::id_states::given), {"SN-1"},
              "LAB-2", "2026-12-18T09:01:00+02:00",           "Crane"};
  m.ids[10] = {10,
               std::string(record::id_states::unconfirmed),
               {"SN-2"},
               "LAB-1",
               "2026-12-19T10:00:00+02:00",
               ""};
  m.ids[17] = {17,
               std::string(record::id_states::conflict),
               {"SN-3", "SN-4"},
               "LAB-2",
               "2026-12-20T08:00:00+02:00",
               ""};
  m.ids[63] = {63, std::string(record::id_states::planned), {}, "", "", "Forklift 12"};
  return m;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(MapText, ShowsEachStateBySymbolInRowsOfEight) {
  const auto lines = linesOf(mapText(sample(), "site", language::en));
  ASSERT_EQ(lines.size(), 1u + 8u + 1u + 4u);
  EXPECT_EQ(lines[0], "Network 0300 (plan: site)");
  EXPECT_EQ(lines[1], "  00.  01#  02.  03.  04.  05.  06.  07.");
  EXPECT_EQ(lines[2], "  08.  09.  10?  11.  12.  13.  14.  15.");
  EXPECT_EQ(lines[3], "  16.  17!  18.  19.  20.  21.  22.  23.");
  EXPECT_EQ(lines[8], "  56.  57.  58.  59.  60.  61.  62.  63+");
  EXPECT_EQ(lines[9], ". free 60  # given 1  ? unconfirmed 1  ! conflict 1  + planned 1");
  EXPECT_EQ(lines[10], "01 given SN-1 (LAB-2, 2026-12-18) \"Crane\"");
  EXPECT_EQ(lines[11], "10 unconfirmed SN-2 (LAB-1, 2026-12-19)");
  EXPECT_EQ(lines[12], "17 conflict SN-3, SN-4 (LAB-2, 2026-12-20)");
  EXPECT_EQ(lines[13], "63 planned \"Forklift 12\"");
}

TEST(MapText, SaysTheStatesInHebrewWithTheSameGrid) {
  const std::string en = mapText(sample(), "", language::en);
  const std::string he = mapText(sample(), "", language::he);
  const auto enLines = linesOf(en), heLines = linesOf(he);
  ASSERT_EQ(enLines.size(), heLines.size());
  EXPECT_EQ(enLines[0], "Network 0300") << "no plan in use: none named";
  for (std::size_t i = 1; i <= 8; ++i) EXPECT_EQ(heLines[i], enLines[i]);
  EXPECT_NE(he.find("התנגשות"), std::string::npos);
  EXPECT_NE(he.find("17 התנגשות SN-3, SN-4"), std::string::npos);
}

}  // namespace
}  // namespace pv::test
