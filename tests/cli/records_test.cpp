// The record as pv-tag record writes it for people and for sheets: the
// CSV's quoting and columns, and the table's alignment with Hebrew and
// unknown values.
#include "cli/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pv::test {
namespace {

using namespace cli;

record::recordEntry entry() {
  record::recordEntry e;
  e.At = "2026-12-19T10:32:05+02:00";
  e.Station = "LAB-1";
  e.Run = "k3v9x2qa";
  e.Seq = 3;
  e.Port = "COM7";
  e.Description = "USB-SERIAL CH340";
  e.Serial = "A50285BI";
  e.FromID = 5;
  e.FromNetwork = "0042";
  e.ToID = 12;
  e.ToNetwork = "0300";
  e.OK = true;
  e.Version = "9.8.7";
  e.Restart = "confirmed";
  return e;
}

TEST(RecordCSV, HeaderThenOneRowAnEntryInTheColumnsOrder) {
  record::recordEntry cut = entry();
  cut.OK = false;
  cut.Error = "interrupted while saving the new values (pv-tag was stopped)";
  cut.Tag = "maybe-saved";
  cut.Restart = "";
  // The tag's word came later: its column is the last one.
  EXPECT_EQ(recordCSV({entry(), cut}),
            "at,station,run,seq,port,description,serial,fromId,fromNetwork,toId,toNetwork,ok,"
            "error,restart,version,tag\r\n"
            "2026-12-19T10:32:05+02:00,LAB-1,k3v9x2qa,3,COM7,USB-SERIAL CH340,A50285BI,5,0042,"
            "12,0300,true,,confirmed,9.8.7,\r\n"
            "2026-12-19T10:32:05+02:00,LAB-1,k3v9x2qa,3,COM7,USB-SERIAL CH340,A50285BI,5,0042,"
            "12,0300,false,interrupted while saving the new values (pv-tag was stopped),,9.8.7,"
            "maybe-saved\r\n");
}

TEST(RecordCSV, QuotesFieldsWithQuotesCommasAndLineBreaks) {
  struct {
    std::string error, field;
  } cases[] = {
      {"SETCFG failed: ERROR", "SETCFG failed: ERROR"},
      {"a, b", "\"a, b\""},
      {"say \"no\"", "\"say \"\"no\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\ronly", "\"cr\ronly\""},
      {"עברית", "עברית"},
  };
  for (const auto& c : cases) {
    record::recordEntry e = entry();
    e.OK = false;
    e.Error = c.error;
    e.FromID = -1;
    e.FromNetwork = "";
    const std::string csv = recordCSV({e});
    const std::string row = csv.substr(csv.find("\r\n") + 2);
    EXPECT_NE(row.find(",-1,,12,0300,false," + c.field + ",confirmed,"), std::string::npos) << row;
  }
}

// A USB description, a serial, an error text (a person's, a tag's) that
// begins as a formula does: a sheet opening the file must show it, not run
// it. Every text cell gets the ' guard; the numbers never do.
TEST(RecordCSV, TextThatBeginsAsAFormulaGetsAQuoteMarkBeforeIt) {
  record::recordEntry e = entry();
  e.Description = "=HYPERLINK(\"http://x\",\"click\")";
  e.Serial = "+41";
  e.Error = "-1+2";
  e.Station = "@SUM(A1)";
  e.Port = "\tCOM7";
  e.Restart = "\rlost";
  e.Tag = "-x";   // a word of a later version is a text too
  e.Run = "a=b";  // = inside, not first: a text as any other
  e.OK = false;
  e.FromID = -1;
  e.FromNetwork = "";
  const std::string csv = recordCSV({e});
  EXPECT_EQ(csv.substr(csv.find("\r\n") + 2),
            "2026-12-19T10:32:05+02:00,'@SUM(A1),a=b,3,'\tCOM7,"
            "\"'=HYPERLINK(\"\"http://x\"\",\"\"click\"\")\",'+41,-1,,12,0300,false,'-1+2,"
            "\"'\rlost\",9.8.7,'-x\r\n");
}

TEST(RecordTable, AlignsByCharactersAndShowsWhatIsUnknownAsADash) {
  record::recordEntry failed = entry();
  failed.Station = "עמדה-2";
  failed.Serial = "";
  failed.FromID = -1;
  failed.FromNetwork = "";
  failed.OK = false;
  failed.Error = "SETCFG failed: ERROR";
  failed.Restart = "";
  EXPECT_EQ(
      recordTable({entry(), failed}, language::en),
      "DATE AND TIME        STATION  PORT  SERIAL    FROM      TO         RESTART    OUTCOME\n"
      "2026-12-19 10:32:05  LAB-1    COM7  A50285BI  5 / 0042  12 / 0300  confirmed  ok\n"
      "2026-12-19 10:32:05  עמדה-2   COM7  -         -         12 / 0300  -          "
      "failed: SETCFG failed: ERROR\n");
}

TEST(RecordTable, AFailureSaysWhatTheTagMayHoldWhenTheLineSays) {
  struct {
    std::string tag;
    language lang;
    std::string outcome;
  } cases[] = {
      {"", language::en, "failed: SAVE failed: ERROR"},
      {"unchanged", language::en, "failed: SAVE failed: ERROR; the tag: unchanged"},
      {"unsaved", language::en, "failed: SAVE failed: ERROR; the tag: not saved"},
      {"maybe-saved", language::en, "failed: SAVE failed: ERROR; the tag: maybe saved"},
      {"saved", language::en, "failed: SAVE failed: ERROR; the tag: saved"},
      {"a later word", language::en, "failed: SAVE failed: ERROR; the tag: a later word"},
      {"maybe-saved", language::he, "נכשל: SAVE failed: ERROR; התג: אולי נשמר"},
  };
  for (const auto& c : cases) {
    record::recordEntry e = entry();
    e.OK = false;
    e.Error = "SAVE failed: ERROR";
    e.Tag = c.tag;
    const std::string t = recordTable({e}, c.lang);
    const std::string row = t.substr(t.find('\n') + 1);
    EXPECT_TRUE(row.ends_with(c.outcome + "\n")) << c.tag << ": " << row;
  }
}

TEST(RecordTable, InHebrewTheHeadingAndTheWordsToo) {
  record::recordEntry lost = entry();
  lost.Restart = "lost";
  const std::string t = recordTable({lost}, language::he);
  EXPECT_EQ(t.substr(0, t.find('\n')).find("תאריך ושעה"), 0u);
  EXPECT_NE(t.find("אבד"), std::string::npos) << t;
  EXPECT_NE(t.find("הצליח"), std::string::npos) << t;
}

}  // namespace
}  // namespace pv::test
