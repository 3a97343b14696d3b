#include <gtest/gtest.h>

#include <limits>

#include "web/lifetime.hpp"
#include "web/url.hpp"

namespace pv::web {
namespace {

TEST(CleanPath, ResolvesSegmentsAndKeepsATrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/api/status", "/api/status"},
      {"/api/status/", "/api/status/"},
      {"//", "/"},
      {"/api//status", "/api/status"},
      {"/./api", "/api"},
      {"/api/.", "/api"},
      {"/api/./", "/api/"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a/b/..", "/a"},
      {"api", "/api"},
      {"/...", "/..."},
      {"/a./.b", "/a./.b"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(QueryValue, FirstValueDecodedWithPlusAsSpace) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"after=5", "after", "5"},
      {"after=5&after=7", "after", "5"},
      {"x=1&after=%35%36", "after", "56"},
      {"after=a+b", "after", "a b"},
      {"after", "after", ""},
      {"", "after", ""},
      {"after=%zz&after=9", "after", "9"},
      {"a%66ter=3", "after", "3"},
      {"token=ab%2Bc", "token", "ab+c"},
  };
  for (auto [q, name, want] : cases) EXPECT_EQ(queryValue(q, name), want) << q;
}

TEST(SplitTarget, DecodesThePathAndKeepsTheRawQuery) {
  auto t = splitTarget("/api/%70orts?after=%31");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/api/ports");
  EXPECT_EQ(t->rawQuery, "after=%31");
  EXPECT_FALSE(splitTarget("/bad%2"));
  EXPECT_FALSE(splitTarget("/bad%g0"));
}

TEST(ParseAfter, PlainDigitsElseZeroTooLargeIsMax) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"", 0},
      {"0", 0},
      {"17", 17},
      {"007", 7},
      {"abc", 0},
      {"-1", 0},
      {"+1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1.5", 0},
      {"18446744073709551615", max},
      {"18446744073709551616", max},
      {"99999999999999999999999", max},
      {"99999999999999999999999x", 0},
  };
  for (auto [in, want] : cases) EXPECT_EQ(parseAfter(in), want) << in;
}

}  // namespace
}  // namespace pv::web
