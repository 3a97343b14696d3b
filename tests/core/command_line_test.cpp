// The command line that starts the browser's URL handler on Windows: each
// argument must come back whole and unchanged from the child's argument
// splitting, with no quotes where none are needed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_line.hpp"

#ifdef _WIN32
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>
#endif

namespace pv {
namespace {

struct escapeCase {
  const char* name;
  std::string arg;
  std::string want;
};

void PrintTo(const escapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeArg : public ::testing::TestWithParam<escapeCase> {};

TEST_P(EscapeArg, QuotesOnlyWhatNeedsIt) { EXPECT_EQ(escapeArg(GetParam().arg), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeArg,
    ::testing::Values(escapeCase{"Empty", "", R"("")"}, escapeCase{"Plain", "abc", "abc"},
                      escapeCase{"StartURL", "http://127.0.0.1:5123/?token=0a1b",
                                 "http://127.0.0.1:5123/?token=0a1b"},
                      escapeCase{"HandlerName", "url.dll,FileProtocolHandler",
                                 "url.dll,FileProtocolHandler"},
                      escapeCase{"Space", " ", R"(" ")"}, escapeCase{"Tab", "a\tb", "\"a\tb\""},
                      escapeCase{"TrailingSpace", "a ", R"("a ")"},
                      escapeCase{"LoneBackslash", R"(\)", R"(\)"},
                      escapeCase{"BackslashesWithoutQuote", R"(C:\Users\x\\)", R"(C:\Users\x\\)"},
                      escapeCase{"Quote", R"(")", R"(\")"},
                      escapeCase{"BackslashBeforeQuote", R"(\")", R"(\\\")"},
                      escapeCase{"TwoBackslashesBeforeQuote", R"(\\")", R"(\\\\\")"},
                      escapeCase{"QuoteInsideWord", R"(a"b)", R"(a\"b)"},
                      escapeCase{"SpaceThenBackslashes", R"( \\)", R"(" \\\\")"},
                      escapeCase{"BackslashesThenSpace", R"(\\ )", R"("\\ ")"},
                      escapeCase{"FolderWithSpaceAndTrailingBackslash", R"(C:\Program Files\x\)",
                                 R"("C:\Program Files\x\\")"},
                      escapeCase{"SpaceAndQuote", R"(say "hi")", R"("say \"hi\"")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MakeCmdLine, JoinsEscapedArgumentsWithOneSpace) {
  EXPECT_EQ(
      makeCmdLine({R"(C:\windows\system32\rundll32.exe)", "url.dll,FileProtocolHandler",
                   "http://127.0.0.1:5123/?token=ab"}),
      R"(C:\windows\system32\rundll32.exe url.dll,FileProtocolHandler http://127.0.0.1:5123/?token=ab)");
  EXPECT_EQ(makeCmdLine({R"(C:\Program Files\p.exe)", "", "a b"}),
            R"("C:\Program Files\p.exe" "" "a b")");
  EXPECT_EQ(makeCmdLine({}), "");
}

#ifdef _WIN32
// Windows' own splitting gives back exactly the arguments that went in.
TEST(MakeCmdLine, WindowsSplitsItBackIntoTheSameArguments) {
  const std::vector<std::string> args = {R"(C:\windows\system32\rundll32.exe)",
                                         "url.dll,FileProtocolHandler",
                                         "",
                                         " ",
                                         "a\tb",
                                         R"(\)",
                                         R"(\")",
                                         R"(\\")",
                                         R"(a"b)",
                                         R"( \\)",
                                         R"(C:\Program Files\x\)",
                                         R"(say "hi")",
                                         "http://127.0.0.1:5123/?token=0a1b"};
  const std::string line = makeCmdLine(args);
  const std::wstring wide(line.begin(), line.end());
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < n; ++i) {
    std::wstring w(argv[i]);
    back.emplace_back(w.begin(), w.end());
  }
  LocalFree(argv);
  EXPECT_EQ(back, args) << line;
}
#endif

}  // namespace
}  // namespace pv
