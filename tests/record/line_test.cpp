// The record's line format: the time stamps, the line the store writes, the
// reading of lines from anyone, and the station names that become file names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/platform.hpp"

#include "record/line.hpp"
#include "record/store.hpp"

namespace pv::record {
namespace {

TEST(RecordStamp, WritesLocalTimeWithItsOffset) {
  struct {
    stamp s;
    const char* text;
  } cases[] = {
      {{1797669125, 7200}, "2026-12-19T10:32:05+02:00"},
      {{1797669125, 0}, "2026-12-19T08:32:05+00:00"},
      {{1797669125, -18000}, "2026-12-19T03:32:05-05:00"},
      {{1797669125, 20700}, "2026-12-19T14:17:05+05:45"},
      {{1797669125, -34200}, "2026-12-18T23:02:05-09:30"},  // the local date is the day before
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{-1, 0}, "1969-12-31T23:59:59+00:00"},
      {{1835395200, 0}, "2028-02-29T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatStamp(c.s), c.text);
    auto back = parseStamp(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->utc, c.s.utc) << c.text;
    EXPECT_EQ(back->offset, c.s.offset) << c.text;
  }
}

TEST(RecordStamp, ReadsTheCommonFormsAndRefusesMomentsItCannotPlace) {
  struct {
    const char* text;
    std::int64_t utc;  // 0: not a moment
    std::int32_t offset;
  } cases[] = {
      {"2026-12-19T10:32:05+02:00", 1797669125, 7200},
      {"2026-12-19t10:32:05+0200", 1797669125, 7200},
      {"2026-12-19 10:32:05+02", 1797669125, 7200},
      {"2026-12-19T08:32:05Z", 1797669125, 0},
      {"2026-12-19T08:32:05.734z", 1797669125, 0},
      {"2026-12-19T08:32Z", 1797669120, 0},
      {"2026-12-19T10:32:05", 0, 0},  // no offset: its moment is unknown
      {"2026-12-19", 0, 0},
      {"2026-13-19T10:32:05Z", 0, 0},
      {"2026-02-29T10:32:05Z", 0, 0},  // not a leap year
      {"2026-12-19T24:00:00Z", 0, 0},
      {"2026-12-19T10:32:05+02:00 ", 0, 0},
      {"19/12/2026 10:32", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = parseStamp(c.text);
    if (c.utc == 0) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->utc, c.utc) << c.text;
    EXPECT_EQ(got->offset, c.offset) << c.text;
  }
}

TEST(RecordStamp, DatesOfTheSinceFilter) {
  EXPECT_EQ(parseDate("1970-01-01"), 0);
  EXPECT_EQ(parseDate("2026-12-19"), 20806);
  EXPECT_EQ(parseDate("2028-02-29"), 21243);
  for (const char* bad :
       {"2026-02-29", "2026-1-05", "2026-01-5", "26-01-05", "2026-01-05T", "", "2026/01/05"})
    EXPECT_FALSE(parseDate(bad)) << bad;
}

TEST(RecordStamp, LocalNowCarriesTheZonesOffset) {
  stamp now = localNow();
  auto back = parseStamp(formatStamp(now));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->utc, now.utc);
  // Whole quarter hours, within the zones the world uses.
  EXPECT_EQ(now.offset % 900, 0);
  EXPECT_LE(now.offset, 14 * 3600);
  EXPECT_GE(now.offset, -12 * 3600);
}

#ifndef _WIN32
TEST(RecordStamp, TheOffsetFollowsDaylightSavingTime) {
  // New York's rule, written out so that no zone files are needed.
  const char* was = std::getenv("TZ");
  std::string saved = was ? was : "";
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  EXPECT_EQ(utcOffsetSeconds(1797669125), -5 * 3600);  // December
  EXPECT_EQ(utcOffsetSeconds(1784208725), -4 * 3600);  // July
  EXPECT_EQ(formatStamp({1784208725, utcOffsetSeconds(1784208725)}), "2026-07-16T09:32:05-04:00");
  if (was)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}
#endif

recordEntry sample() {
  recordEntry e;
  e.At = "2026-12-19T10:32:05+02:00";
  e.Station = "LAB-1";
  e.Run = "k3v9x2qa";
  e.Seq = 1;
  e.Port = "COM7";
  e.Description = "USB-SERIAL CH340";
  e.Serial = "A50285BI";
  e.FromID = 5;
  e.FromNetwork = "0042";
  e.ToID = 12;
  e.ToNetwork = "0300";
  e.OK = true;
  e.Version = "1.0.3";
  return e;
}

TEST(RecordLine, AnApplyIsOneLineWithTheFieldsInTheDocumentedOrder) {
  EXPECT_EQ(encodeApply(sample()),
            R"({"at":"2026-12-19T10:32:05+02:00","station":"LAB-1","run":"k3v9x2qa","seq":1,)"
            R"("port":"COM7","description":"USB-SERIAL CH340","serial":"A50285BI","fromId":5,)"
            R"("fromNetwork":"0042","toId":12,"toNetwork":"0300","ok":true,"error":"",)"
            R"("version":"1.0.3"})"
            "\n");
  // A failed apply says what the tag may hold, right after its error; a
  // success has no word, and its line stays as it was before the field.
  recordEntry cut = sample();
  cut.OK = false;
  cut.Error = "interrupted while saving the new values (the program was ending)";
  cut.Tag = "maybe-saved";
  EXPECT_EQ(encodeApply(cut),
            R"({"at":"2026-12-19T10:32:05+02:00","station":"LAB-1","run":"k3v9x2qa","seq":1,)"
            R"("port":"COM7","description":"USB-SERIAL CH340","serial":"A50285BI","fromId":5,)"
            R"("fromNetwork":"0042","toId":12,"toNetwork":"0300","ok":false,)"
            R"x("error":"interrupted while saving the new values (the program was ending)",)x"
            R"("tag":"maybe-saved","version":"1.0.3"})"
            "\n");
  restartNote n{"2026-12-19T10:32:19+02:00", "LAB-1", "k3v9x2qa", 1, "confirmed"};
  EXPECT_EQ(encodeRestart(n),
            R"({"at":"2026-12-19T10:32:19+02:00","station":"LAB-1","run":"k3v9x2qa","seq":1,)"
            R"("restart":"confirmed"})"
            "\n");
}

TEST(RecordLine, TextsAreEscapedOnlyWhereALineOrAReaderNeedsIt) {
  recordEntry e = sample();
  e.Error =
      "GETCFG failed: \"ERR\"\r\n\x01\x7f \\ <ok> & \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\xa8 "
      "\xff";
  std::string line = encodeApply(e);
  EXPECT_NE(line.find(R"("error":"GETCFG failed: \"ERR\"\r\n\u0001\u007f \\ <ok> & )"
                      "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"
                      R"( \u2028 )"
                      "\xef\xbf\xbd\""),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto back = parseLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<recordEntry>(*back).Error,
            "GETCFG failed: \"ERR\"\r\n\x01\x7f \\ <ok> & \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d "
            "\xe2\x80\xa8 \xef\xbf\xbd");
}

TEST(RecordLine, LongTextsAreCutAtACharacterBoundary) {
  recordEntry e = sample();
  // 1999 bytes, then a two-byte letter that would end past the limit.
  e.Error = std::string(1999, 'x') + "\xd7\xa9" + std::string(5000, 'y');
  auto back = parseLine(encodeApply(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<recordEntry>(*back).Error, std::string(1999, 'x'));
}

TEST(RecordLine, ReadsOurLinesBack) {
  auto back = parseLine(encodeApply(sample()));
  ASSERT_TRUE(back);
  const auto& e = std::get<recordEntry>(*back);
  recordEntry want = sample();
  EXPECT_EQ(e.At, want.At);
  EXPECT_EQ(e.Station, want.Station);
  EXPECT_EQ(e.Run, want.Run);
  EXPECT_EQ(e.Seq, want.Seq);
  EXPECT_EQ(e.Port, want.Port);
  EXPECT_EQ(e.Description, want.Description);
  EXPECT_EQ(e.Serial, want.Serial);
  EXPECT_EQ(e.FromID, want.FromID);
  EXPECT_EQ(e.FromNetwork, want.FromNetwork);
  EXPECT_EQ(e.ToID, want.ToID);
  EXPECT_EQ(e.ToNetwork, want.ToNetwork);
  EXPECT_EQ(e.OK, want.OK);
  EXPECT_EQ(e.Error, want.Error);
  EXPECT_EQ(e.Tag, "");
  EXPECT_EQ(e.Version, want.Version);

  // The tag's word comes back as written, a word of a later version too.
  for (std::string word : {"unchanged", "unsaved", "maybe-saved", "saved", "a later word"}) {
    recordEntry failed = sample();
    failed.OK = false;
    failed.Error = "SAVE failed: ERROR";
    failed.Tag = word;
    auto again = parseLine(encodeApply(failed));
    ASSERT_TRUE(again) << word;
    const auto& f = std::get<recordEntry>(*again);
    EXPECT_EQ(f.Tag, word);
    EXPECT_FALSE(f.OK);
    EXPECT_EQ(f.Error, "SAVE failed: ERROR");
    EXPECT_EQ(f.Version, "1.0.3");
  }
  // Of another type, the field takes its default.
  auto other = parseLine(R"({"toId":3,"toNetwork":"0300","ok":false,"tag":7})");
  ASSERT_TRUE(other);
  EXPECT_EQ(std::get<recordEntry>(*other).Tag, "");

  auto restart =
      parseLine(encodeRestart({"2026-12-19T10:32:19+02:00", "LAB-1", "k3v9x2qa", 3, "lost"}));
  ASSERT_TRUE(restart);
  const auto& n = std::get<restartNote>(*restart);
  EXPECT_EQ(n.Seq, 3u);
  EXPECT_EQ(n.Restart, "lost");
  EXPECT_EQ(n.Run, "k3v9x2qa");
}

TEST(RecordLine, LinesFromOtherWritersAreTakenAsFarAsTheyAreUnderstood) {
  struct {
    const char* line;
    std::int64_t toId;
    const char* toNetwork;
    bool ok;
    const char* port;
    std::int64_t fromId;
    const char* fromNetwork;
    std::uint64_t seq;
  } cases[] = {
      // A person's minimal line.
      {R"({"toId":3,"toNetwork":"0300","ok":true})", 3, "0300", true, "", -1, "", 0},
      // Numbers where we write texts, short networks, 12.0 for 12.
      {R"({"toId":12.0,"toNetwork":300,"fromNetwork":"42","ok":true})", 12, "0300", true, "", -1,
       "0042", 0},
      // Unknown fields and another version's additions are passed over.
      {R"({"toId":4,"toNetwork":"0300","ok":false,"operator":"Dana","extra":{"a":[1,2]},"seq":9})",
       4, "0300", false, "", -1, "", 9},
      // Wrong types leave their fields at the default.
      {R"({"toId":5,"toNetwork":"0300","ok":"yes","port":7,"fromId":"5","seq":-2,"fromNetwork":true})",
       5, "0300", false, "", -1, "", 0},
      // Keys in another order, with white space, and a CR from CR LF.
      {" { \"port\" : \"COM9\" , \"toNetwork\":\"0300\", \"toId\" : 6 , \"fromId\":2 }\r", 6,
       "0300", false, "COM9", 2, "", 0},
      // A network that is no Network ID stays as it was written.
      {R"({"toId":7,"toNetwork":"ABCD"})", 7, "ABCD", false, "", -1, "", 0},
  };
  for (const auto& c : cases) {
    auto got = parseLine(c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().message;
    auto* e = std::get_if<recordEntry>(&*got);
    ASSERT_NE(e, nullptr) << c.line;
    EXPECT_EQ(e->ToID, c.toId) << c.line;
    EXPECT_EQ(e->ToNetwork, c.toNetwork) << c.line;
    EXPECT_EQ(e->OK, c.ok) << c.line;
    EXPECT_EQ(e->Port, c.port) << c.line;
    EXPECT_EQ(e->FromID, c.fromId) << c.line;
    EXPECT_EQ(e->FromNetwork, c.fromNetwork) << c.line;
    EXPECT_EQ(e->Seq, c.seq) << c.line;
  }
}

TEST(RecordLine, InvalidUtf8FromAnotherEncodingBecomesReplacementCharacters) {
  // A description saved by an editor in Windows-1255 (Hebrew).
  auto got = parseLine("{\"toId\":1,\"toNetwork\":\"0300\",\"description\":\"\xf9\xec\xe5\xed\"}");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<recordEntry>(*got).Description,
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(RecordLine, LinesThatCannotBeReadSayWhy) {
  const char* cases[] = {
      "",
      "not json",
      R"({"toId":3,"toNetwork":"0300")",          // torn
      R"({"toId":3,"toNetwork":"0300","ok":tr)",  // torn inside a word
      R"({"toId":3,"toNetwork":"0300"} trailing)",
      R"({"toId":3,"toNetwork":"0300"}{"toId":4,"toNetwork":"0300"})",  // two on one line
      R"([{"toId":3,"toNetwork":"0300"}])",
      R"("a text")",
      R"({"toNetwork":"0300","ok":true})",   // no toId
      R"({"toId":"3","toNetwork":"0300"})",  // toId as text
      R"({"toId":3.5,"toNetwork":"0300"})",
      R"({"toId":99999999999,"toNetwork":"0300"})",
      R"({"toId":3})",  // no toNetwork
      R"({"toId":3,"toNetwork":12345})",
      R"({"toId":3,"toNetwork":null})",
      R"({"restart":"confirmed","seq":1})",      // restart without its run
      R"({"restart":"confirmed","run":"abc"})",  // ... without its seq
      R"({"restart":"confirmed","run":"abc","seq":0})",
      R"({"a":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]],"toId":1,"toNetwork":"0300"})",
  };
  for (const char* line : cases) {
    auto got = parseLine(line);
    EXPECT_FALSE(got) << line;
    if (!got) {
      EXPECT_FALSE(got.error().message.empty()) << line;
    }
  }
}

TEST(RecordNetwork, OneToFourDigitsAreWrittenOutToFour) {
  EXPECT_EQ(normalNetwork("0300"), "0300");
  EXPECT_EQ(normalNetwork("300"), "0300");
  EXPECT_EQ(normalNetwork("0"), "0000");
  EXPECT_EQ(normalNetwork("9999"), "9999");
  for (const char* bad : {"", "12345", "03a0", " 300", "-300", "+300"})
    EXPECT_FALSE(normalNetwork(bad)) << bad;
}

TEST(RecordStation, NamesBecomeSafeFileNames) {
  struct {
    std::string raw;
    std::string name;
  } cases[] = {
      {"LAB-1", "LAB-1"},
      {"desktop_7", "desktop_7"},
      {"lab pc 2", "lab_pc_2"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"host.example.com", "host_example_com"},  // dots never: no hidden file, no extension
      {".", "_"},
      {"..", "__"},
      {"", "station"},
      {"tab\there\nnl\x7f", "tab_here_nl_"},
      {"\xd7\xaa\xd7\x97\xd7\xa0\xd7\x94-1",
       "\xd7\xaa\xd7\x97\xd7\xa0\xd7\x94-1"},  // Hebrew letters stay
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xe2\x80\x8f"
       "b",
       "a_b"},  // a direction mark is invisible
      {"a\xc2\xa0"
       "b",
       "a_b"},                   // no-break space
      {"bad\xff\xfe", "bad__"},  // not UTF-8
      {"CON", "CON_"},
      {"con", "con_"},
      {"Nul", "Nul_"},
      {"COM1", "COM1_"},
      {"lpt9", "lpt9_"},
      {"COM\xc2\xb9", "COM\xc2\xb9_"},
      {"CONSOLE", "CONSOLE"},
      {"COM10", "COM10"},
      {"CON.txt", "CON_txt"},
      {std::string(70, 'x'), std::string(64, 'x')},
      // Cut at a character boundary: 63 bytes, then a two-byte letter.
      {std::string(63, 'x') + "\xd7\xa9", std::string(63, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(stationName(c.raw), c.name) << c.raw;
}

TEST(RecordStation, RunIdsAreShortPrintableAndDifferent) {
  std::string a = newRunId(), b = newRunId();
  EXPECT_EQ(a.size(), 8u);
  EXPECT_NE(a, b);
  for (char c : a)
    EXPECT_NE(std::string_view("abcdefghijkmnpqrstuvwxyz23456789").find(c), std::string_view::npos)
        << a;
}

}  // namespace
}  // namespace pv::record
