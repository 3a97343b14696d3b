#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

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

TEST(PathIsClean, AgreesWithCleanPath) {
  const char* paths[] = {"/",    "",       "/api/status", "/api/status/", "//",     "/api//status",
                         "/./a", "/a/.",   "/a/./",       "/a/../b",      "/..",    "api",
                         "/...", "/a./.b", "/a/",         "/a//",         "/.a/b.", "/a/.."};
  for (const char* p : paths) EXPECT_EQ(pathIsClean(p), cleanPath(p) == p) << p;
}

TEST(SplitTarget, OriginAndAbsoluteFormsSplitAlikeOthersAreRefused) {
  const std::tuple<const char*, const char*, const char*> ok[] = {
      {"/api/status?x=1", "/api/status", "x=1"},
      {"http://127.0.0.1:8080/api/status?x=1", "/api/status", "x=1"},
      {"HTTP://h/a%20b", "/a b", ""},
      {"http://h?q", "", "q"},
      {"http://h", "", ""},
  };
  for (auto [target, path, query] : ok) {
    auto t = splitTarget(target);
    ASSERT_TRUE(t) << target;
    EXPECT_EQ(t->path, path) << target;
    EXPECT_EQ(t->rawQuery, query) << target;
  }
  for (const char* bad : {"*", "127.0.0.1:80", "", "://h/x", "1http://h/x", "/a%zz"})
    EXPECT_FALSE(splitTarget(bad)) << bad;
}

TEST(TargetAuthority, OnlyTheAbsoluteFormNamesOne) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"http://127.0.0.1:8080/api/status?x=1", "127.0.0.1:8080"},
      {"HTTP://evil.example?q", "evil.example"},
      {"http://a@127.0.0.1:8080#f", "a@127.0.0.1:8080"},
      {"http:///x", ""},
      {"/api/status", std::nullopt},
      {"*", std::nullopt},
      {"127.0.0.1:8080", std::nullopt},
  };
  for (auto [target, authority] : cases) EXPECT_EQ(targetAuthority(target), authority) << target;
}

TEST(NamesListener, TheLoopbackNamesWithTheListenersPortOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8080", true},
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:8081", false},
      {"127.0.0.1:08080", false},
      {"127.0.0.1:8080:8080", false},
      {"127.0.0.2:8080", false},
      {"[::1]:8080", false},
      {"localhost.:8080", false},
      {"evil.localhost:8080", false},
      {"evil.example:8080", false},
      {"a@127.0.0.1:8080", false},
      {":8080", false},
      {"", false},
  };
  for (auto [host, ours] : cases) EXPECT_EQ(namesListener(host, 8080), ours) << host;
}

TEST(HTMLEscape, EscapesTheFiveCharacters) {
  EXPECT_EQ(htmlEscape(R"(/x?"><b>'&)"), "/x?&#34;&gt;&lt;b&gt;&#39;&amp;");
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
