// The command exchange's text rules: which texts count as the tag's error
// words, and which line becomes the error message.
#include "tag/exchange.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct wordCase {
  std::string text;
  bool isError;
};

void PrintTo(const wordCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class ErrorWordTest : public ::testing::TestWithParam<wordCase> {};

TEST_P(ErrorWordTest, FindsOnlyWholeErrorWords) {
  EXPECT_EQ(pv::tag::hasErrorWord(GetParam().text), GetParam().isError) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorWordTest,
    ::testing::Values(wordCase{"ERROR", true}, wordCase{"error:", true}, wordCase{"Error 5", true},
                      wordCase{"(FAIL)", true}, wordCase{"ERROR_1", true},
                      wordCase{"OK\r\nfail\r\n", true}, wordCase{"GETCFG: 5,0,1,1 ERROR", true},
                      // A byte that is not UTF-8 is a non-letter, not a match failure.
                      wordCase{"\xe9"
                               "ERROR\xff",
                               true},
                      wordCase{"FAILED", false}, wordCase{"FAILURE", false},
                      wordCase{"ERRORS", false}, wordCase{"NOERROR", false}, wordCase{"OK", false},
                      wordCase{"", false}, wordCase{"ERRO R", false}));

struct lineCase {
  std::string name;
  std::string text;
  std::string line;
};

void PrintTo(const lineCase& c, std::ostream* os) { *os << c.name; }

class LastUsefulLineTest : public ::testing::TestWithParam<lineCase> {};

TEST_P(LastUsefulLineTest, PicksTheLastLineThatIsNotBlankOrRanging) {
  EXPECT_EQ(pv::tag::lastUsefulLine(GetParam().text), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LastUsefulLineTest,
    ::testing::Values(
        lineCase{"LastLineEvenWhenTheErrorIsEarlier", "RANGE 1 2\r\nDIST 3\r\nERROR\r\nOK\r\n",
                 "OK"},
        lineCase{"OnlyRangingLines", "RANGE: 5 ERROR\r\nMR 1\r\n", "tag command failed"},
        lineCase{"Empty", "", "tag command failed"},
        lineCase{"BlankLinesAndCarriageReturnsOnly", "\r\n\r\n  \t\r\n", "tag command failed"},
        lineCase{"TrimmedBothEnds", "  ERROR 17 \t\r\n\r\n", "ERROR 17"},
        lineCase{"UnicodeSpaceTrimmed",
                 "\xc2\xa0"
                 "ERROR\xe2\x80\x83\n",
                 "ERROR"},
        lineCase{"CarriageReturnInsideALineRemoved", "ER\rROR\n", "ERROR"},
        // Firmware that ends its C strings on the line: the NUL is no text.
        lineCase{"NulAfterTheLastLineIsNoLine", std::string("ERROR 3\r\n\0", 10), "ERROR 3"},
        lineCase{"NulInsideALineRemoved", std::string("ERROR 3\0\r\n", 10), "ERROR 3"},
        lineCase{"RangingWordsNeedABoundary", "ERROR\nRANGES 1\n", "RANGES 1"},
        lineCase{"MinIsNotMi", "ERROR\nMIN 2\n", "MIN 2"},
        lineCase{"Mr1IsNotMr", "ERROR\nMR1\n", "MR1"},
        lineCase{"RangeColonIsRanging", "ERROR\nRANGE:4\n", "ERROR"},
        lineCase{"DistSpaceIsRanging", "FAIL\nDIST 12\n", "FAIL"},
        lineCase{"LowerCaseMiIsRanging", "FAIL\nmi 3\n", "FAIL"},
        lineCase{"RangingAfterLeadingSpace", "FAIL\n   range 3\n", "FAIL"},
        lineCase{"LongLineKeepsItsLast240Bytes", std::string(60, 'a') + std::string(240, 'b'),
                 std::string(240, 'b')},
        lineCase{"Exactly240BytesUntouched", std::string(240, 'c') + "\n", std::string(240, 'c')}),
    [](const auto& info) { return info.param.name; });

}  // namespace
