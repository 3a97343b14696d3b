// The log as the command line prints it: the page's log area's form.
#include "cli/output.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace pv::test
