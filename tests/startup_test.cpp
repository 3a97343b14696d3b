// The token and the start URL that start-up publishes, and what the
// program's arguments ask for.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "startup.hpp"

namespace pv {
namespace {

TEST(Startup, TokenIs48LowerHexAndFresh) {
  std::string a = randomToken(), b = randomToken();
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(startURL(5123, a), "http://127.0.0.1:5123/?token=" + a);
}

// Only an empty argument list starts the program: --help and --version
// answer (help first when both are given), and anything else, also a word
// that looks like them, is refused rather than ignored.
TEST(StartArguments, OnlyNoArgumentsStartsTheProgram) {
  struct {
    std::vector<std::string_view> args;
    startAsk ask;
    const char* unknown;
  } const cases[] = {
      {{}, startAsk::run, ""},
      {{"--help"}, startAsk::help, ""},
      {{"--version"}, startAsk::version, ""},
      {{"--version", "--help"}, startAsk::help, ""},
      {{"--help", "--help"}, startAsk::help, ""},
      {{"-h"}, startAsk::unknown, "-h"},
      {{"--HELP"}, startAsk::unknown, "--HELP"},
      {{"--help=1"}, startAsk::unknown, "--help=1"},
      {{""}, startAsk::unknown, ""},
      {{"--version", "COM7"}, startAsk::unknown, "COM7"},
      {{"apply", "--help"}, startAsk::unknown, "apply"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) {
      shown += '[';
      shown += a;
      shown += ']';
    }
    const startArguments got = readStartArguments(c.args);
    EXPECT_EQ(got.ask, c.ask) << shown;
    EXPECT_EQ(got.unknown, c.unknown) << shown;
  }
}

TEST(StartArguments, TheHelpNamesTheOptionsAndFitsATerminal) {
  const std::string help = helpText();
  for (const char* word : {"--help", "--version", "ZORIVANTEL_PV_RECORD_DIR",
                           "ZORIVANTEL_PV_TEST_URL_FILE", "pv-tag --help"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
  // Every line fits a terminal of 80 columns.
  for (std::size_t at = 0, end; at < help.size(); at = end + 1) {
    end = help.find('\n', at);
    if (end == std::string::npos) end = help.size();
    EXPECT_LE(end - at, 79u) << help.substr(at, end - at);
  }
}

}  // namespace
}  // namespace pv
