// The log as the command line prints it: the page's log area's form; and
// what the tag's, the device's and the record's texts look like on the
// screen and in the JSON.
#include "cli/output.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace pv::test {
namespace {

using namespace cli;

struct blockCase {
  const char* name;
  std::string kind, text, want;
};

std::ostream& operator<<(std::ostream& os, const blockCase& c) { return os << c.name; }

const blockCase blockCases[] = {
    {"oneLine", "TX", "AT+GETCFG?", "[10:20:30] TX AT+GETCFG?\n"},
    {"linesKeepTheirOrderWithoutCR", "RX", "GETCFG: 5,0,6800,1\r\nOK",
     "[10:20:30] RX GETCFG: 5,0,6800,1\nOK\n"},
    {"emptyLinesDropped", "RX", "OK\r\n\r\n\r\nDONE", "[10:20:30] RX OK\nDONE\n"},
    {"rangingLinesHidden", "RX", "RANGE: T5 A0 1234mm\r\nGETPAN: 42\r\nmr 0f 1",
     "[10:20:30] RX GETPAN: 42\n"},
    {"aWordThatOnlyBeginsLikeRanging", "RX", "MIXED", "[10:20:30] RX MIXED\n"},
    {"onlyRangingLeavesNothing", "RX", "DIST 12\r\n", ""},
};

class LogBlock : public testing::TestWithParam<blockCase> {};

TEST_P(LogBlock, FormsTheEntryAsThePageLogDoes) {
  const blockCase& c = GetParam();
  EXPECT_EQ(logBlock("10:20:30", c.kind, c.text), c.want);
}

INSTANTIATE_TEST_SUITE_P(cases, LogBlock, testing::ValuesIn(blockCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct shownCase {
  const char* name;
  std::string text, shown;
  std::size_t width;  // characters on the screen
};

std::ostream& operator<<(std::ostream& os, const shownCase& c) { return os << c.name; }

using namespace std::string_literals;

const shownCase shownCases[] = {
    {"plainText", "SETCFG failed: ERROR", "SETCFG failed: ERROR", 20},
    {"lineFeedAndTabStay", "a\tb\nc", "a\tb\nc", 5},
    {"hebrewAndPunctuationStay", "הכתיבה נכשלה… ׳־", "הכתיבה נכשלה… ׳־", 16},
    {"noBreakSpaceIsNoControl", "a\u00a0b", "a\u00a0b", 3},
    {"backslashStays", "C:\\Users\\tech", "C:\\Users\\tech", 13},
    {"escapeSequence", "ERROR\x1b[2J\x1b]0;x\x07", "ERROR\\x1b[2J\\x1b]0;x\\x07", 24},
    {"carriageReturnThatWouldOverwrite", "ERROR\rOK", "ERROR\\x0dOK", 11},
    {"nul", "a\0b"s, "a\\x00b", 6},
    {"del", "a\x7f", "a\\x7f", 5},
    {"c1Csi",
     "\xc2\x9b"
     "31m",
     "\\u009b31m", 9},
    {"c1NextLine", "a\xc2\x85", "a\\u0085", 7},
    {"invalidBytes", "\xff\xfe", "\\xff\\xfe", 8},
    {"loneContinuationByte",
     "\x9b"
     "31m",
     "\\x9b31m", 7},
    {"overlongEscape", "\xc0\x9b", "\\xc0\\x9b", 8},
    {"cutOffCharacter", "\xd7", "\\xd7", 4},
};

class ShownText : public testing::TestWithParam<shownCase> {};

TEST_P(ShownText, ControlsAreVisibleEscapesAndTheRestStaysAsItIs) {
  const shownCase& c = GetParam();
  EXPECT_EQ(shownText(c.text), c.shown);
  EXPECT_EQ(textWidth(c.text), c.width) << "the columns line up with what is shown";
}

INSTANTIATE_TEST_SUITE_P(cases, ShownText, testing::ValuesIn(shownCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonWithoutControls, DelAndC1AreEscapedAsJsonEscapesThem) {
  const std::string encoded = encodeJSON(jsonObject{{"error",
                                                     "ERROR\x1b[2J \x7f \xc2\x9b"
                                                     "31m \xc2\xa0 \xd7\x90 \xff"}});
  // The writer escapes the C0 controls and replaces the byte that is not
  // UTF-8; DEL and U+009B are left for this step; U+00A0 and Hebrew stay.
  EXPECT_EQ(jsonWithoutControls(encoded),
            "{\"error\":\"ERROR\\u001b[2J \\u007f \\u009b31m \xc2\xa0 \xd7\x90 \\ufffd\"}");
  EXPECT_EQ(jsonWithoutControls("{\"a\":\"plain\"}"), "{\"a\":\"plain\"}");
}

}  // namespace
}  // namespace pv::test
