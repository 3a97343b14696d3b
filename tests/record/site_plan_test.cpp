// Site plans: the CSV forms a site may send (separators, quotes, a BOM, any
// order of columns), the bad plans and the line each problem names, the
// names a plan may have, and the plans folder shared by stations.
#include "record/site_plan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "record_fixture.hpp"

namespace pv::record::test {
namespace {

struct goodCase {
  const char* what;
  std::string text;
  std::vector<planRow> rows;  // line included
};

bool sameRows(const std::vector<planRow>& a, const std::vector<planRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].serial != b[i].serial || a[i].tagId != b[i].tagId || a[i].network != b[i].network ||
        a[i].label != b[i].label || a[i].line != b[i].line)
      return false;
  return true;
}

std::string describe(const std::vector<planRow>& rows) {
  std::ostringstream o;
  for (const auto& r : rows)
    o << "[" << r.line << " " << r.serial << " " << r.tagId << " " << r.network << " '" << r.label
      << "'] ";
  return o.str();
}

std::string describe(const std::vector<planProblem>& list) {
  std::ostringstream o;
  for (const auto& p : list) o << "[" << p.line << ": " << p.error << "] ";
  return o.str();
}

TEST(PlanCheck, ReadsTheFormsASiteMaySend) {
  const std::vector<goodCase> cases{
      {"plain, with a label",
       "serial,tagId,network,label\nA1,0,0300,Forklift 12\nA2,63,0301,\n",
       {{"A1", 0, "0300", "Forklift 12", 2}, {"A2", 63, "0301", "", 3}}},
      {"any order and letter case of the columns, no label",
       "Network,SERIAL,TagId\n0042,B7,5\n",
       {{"B7", 5, "0042", "", 2}}},
      {"a byte-order mark, semicolons and CR LF",
       "\xEF\xBB\xBFserial;tagId;network;label\r\nC1;1;0001;Kran "
       "1\r\nC2;2;0001;\xD7\x9E\xD7\x9C\xD7\x92\xD7\x96\r\n",
       {{"C1", 1, "0001", "Kran 1", 2}, {"C2", 2, "0001", "\xD7\x9E\xD7\x9C\xD7\x92\xD7\x96", 3}}},
      {"quoted fields with the separator, quotes and a line end; lines counted across",
       "label,serial,tagId,network\n\"Dock, "
       "\"\"north\"\"\",D1,3,0300\n\"two\nlines\",D2,4,0300\nx,D3,5,0300\n",
       {{"D1", 3, "0300", "Dock, \"north\"", 2},
        {"D2", 4, "0300", "two\nlines", 3},
        {"D3", 5, "0300", "x", 5}}},
      {"blank lines, spaces around fields, an unknown column, no LF at the end",
       "serial , tagId , network , note\n\n  E1 , 7 , 0300 , whatever\n\nE2,8,0300,x",
       {{"E1", 7, "0300", "", 3}, {"E2", 8, "0300", "", 5}}},
      {"one ID on two networks, and a semicolon inside a field of a comma plan",
       "serial,tagId,network,label\nF1,9,0300,a;b\nF2,9,0301,\n",
       {{"F1", 9, "0300", "a;b", 2}, {"F2", 9, "0301", "", 3}}},
  };
  for (const auto& c : cases) {
    planCheck got = checkPlan(c.text);
    EXPECT_TRUE(got.problems.empty()) << c.what << ": " << describe(got.problems);
    EXPECT_TRUE(sameRows(got.rows, c.rows)) << c.what << ": " << describe(got.rows);
  }
}

struct badCase {
  const char* what;
  std::string text;
  std::vector<std::size_t> lines;  // the lines named, in order
  const char* word;                // found in the first problem
};

TEST(PlanCheck, RefusesBadPlansNamingEachLine) {
  const std::vector<badCase> cases{
      {"an empty file", "", {1}, "empty"},
      {"only a BOM and blank lines", "\xEF\xBB\xBF\n\n", {1}, "empty"},
      {"a header and no rows", "serial,tagId,network\n", {1}, "no rows"},
      {"no network column", "serial,tagId,label\nA,1,x\n", {1}, "network"},
      {"no serial and no tagId columns", "network\n0300\n", {1, 1}, "serial"},
      {"a column twice", "serial,tagId,network,serial\nA,1,0300,B\n", {1}, "twice"},
      {"an ID above 63", "serial,tagId,network\nA,64,0300\n", {2}, "0 to 63"},
      {"a negative ID", "serial,tagId,network\nA,-1,0300\n", {2}, "0 to 63"},
      {"an ID that is no number",
       "serial,tagId,network\nA,1.5,0300\nB,x,0300\nC,,0300\n",
       {2, 3, 4},
       "0 to 63"},
      {"a huge ID", "serial,tagId,network\nA,99999999999999999999,0300\n", {2}, "0 to 63"},
      {"a network of three digits", "serial,tagId,network\nA,1,300\n", {2}, "four digits"},
      {"a network of five digits or letters",
       "serial,tagId,network\nA,1,03000\nB,2,03a0\n",
       {2, 3},
       "four digits"},
      {"an empty serial", "serial,tagId,network\n,1,0300\n", {2}, "serial is empty"},
      {"a serial twice", "serial,tagId,network\nA,1,0300\nB,2,0300\nA,3,0301\n", {4}, "line 2"},
      {"an ID twice on one network",
       "serial,tagId,network\nA,1,0300\nB,2,0300\nC,1,0300\n",
       {4},
       "line 2"},
      {"more fields than the header", "serial,tagId,network\nA,1,0300,extra\n", {2}, "more fields"},
      {"a quote never closed",
       "serial,tagId,network,label\nA,1,0300,\"open\nB,2,0300,x\n",
       {2},
       "never closed"},
      {"not UTF-8", "serial,tagId,network\nA,1,0300\nB\xFF,2,0300\n", {3}, "UTF-8"},
      {"good rows do not hide the bad ones",
       "serial,tagId,network\nA,1,0300\nB,70,0300\nC,3,0300\nD,4,12\n",
       {3, 5},
       "0 to 63"},
  };
  for (const auto& c : cases) {
    planCheck got = checkPlan(c.text);
    std::vector<std::size_t> lines;
    for (const auto& p : got.problems) lines.push_back(p.line);
    EXPECT_EQ(lines, c.lines) << c.what << ": " << describe(got.problems);
    if (!got.problems.empty()) {
      EXPECT_NE(got.problems.front().error.find(c.word), std::string::npos)
          << c.what << ": " << describe(got.problems);
    }
    EXPECT_FALSE(readPlanRows(c.text)) << c.what;
  }
}

TEST(PlanName, TakesOnlyPlainFileNames) {
  for (const char* good : {"plan", "hall-1", "Hall_2.v3", "a", "com10", "console", "lpt"})
    EXPECT_TRUE(safePlanName(good)) << good;
  const std::string long65(65, 'a');
  for (std::string bad :
       {std::string(), std::string(".."), std::string("."), std::string(".hidden"),
        std::string("a..b"), std::string("a/b"), std::string("a\\b"), std::string("../x"),
        std::string("C:x"), std::string("a b"), std::string("CON"), std::string("nul.txt"),
        std::string("Com1"), std::string("LPT9"), std::string("h\xC3\xA9"), std::string("a\nb"),
        long65})
    EXPECT_FALSE(safePlanName(bad)) << bad;
}

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PlanShelf, KeepsPlansForEveryStationAndAChoiceForEach) {
  tempFolder dir;
  planShelf lab1(dir.path.string(), "LAB-1"), lab2(dir.path.string(), "LAB-2");
  EXPECT_EQ(lab1.names().value(), std::vector<std::string>{}) << "no plans folder yet";
  EXPECT_EQ(lab1.inUse(), "");
  const std::string text = "serial,tagId,network\nA,1,0300\n";
  ASSERT_TRUE(lab1.save("hall", text));
  ASSERT_TRUE(lab1.save("yard", "serial,tagId,network\nB,2,0300\n"));
  EXPECT_EQ(fileText(dir.path / "plans" / "hall.csv"), text);
  for (const auto& f : fs::directory_iterator(dir.path / "plans"))
    EXPECT_FALSE(f.path().string().ends_with(".tmp")) << f.path() << " left behind";
  // A new text replaces the old one.
  ASSERT_TRUE(lab1.save("hall", text + "C,3,0300\n"));
  EXPECT_EQ(lab2.load("hall").value().value(), text + "C,3,0300\n") << "another station reads it";
  EXPECT_FALSE(lab1.load("none").value());
  EXPECT_FALSE(lab1.save("../out", text));
  EXPECT_FALSE(fs::exists(dir.path / "out.csv"));

  // A record folder that is gone is not made anew for a plan.
  planShelf gone((dir.path / "gone").string(), "LAB-1");
  EXPECT_FALSE(gone.save("hall", text));
  EXPECT_FALSE(gone.use("").has_value());
  EXPECT_FALSE(fs::exists(dir.path / "gone"));

  // Files that are no plans are not listed.
  std::ofstream(dir.path / "plans" / "notes.txt") << "x";
  std::ofstream(dir.path / "plans" / ".x.csv") << "x";
  EXPECT_EQ(lab2.names().value(), (std::vector<std::string>{"hall", "yard"}));

  // Each station its own choice.
  EXPECT_TRUE(lab1.use("hall").value());
  EXPECT_TRUE(lab2.use("yard").value());
  EXPECT_FALSE(lab2.use("none").value());
  EXPECT_EQ(lab1.inUse(), "hall");
  EXPECT_EQ(lab2.inUse(), "yard");
  auto chosen = lab1.chosenPlan();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "hall");
  EXPECT_EQ(chosen->rows.size(), 2u);

  // Removed by one station: none in use there; the other's choice of a
  // plan that is gone is no choice either.
  EXPECT_TRUE(lab2.remove("hall").value());
  EXPECT_FALSE(lab2.remove("hall").value());
  EXPECT_EQ(lab1.inUse(), "");
  EXPECT_FALSE(lab1.chosenPlan());
  EXPECT_EQ(lab2.inUse(), "yard");
  EXPECT_TRUE(lab2.use("").value());
  EXPECT_EQ(lab2.inUse(), "");

  // A stored file edited into a bad plan is no plan in use.
  ASSERT_TRUE(lab1.use("yard").value());
  std::ofstream(dir.path / "plans" / "yard.csv", std::ios::trunc)
      << "serial,tagId,network\nB,99,0300\n";
  EXPECT_EQ(lab1.inUse(), "yard");
  EXPECT_FALSE(lab1.chosenPlan());
}

}  // namespace
}  // namespace pv::record::test
