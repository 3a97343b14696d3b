#include <gtest/gtest.h>

#include "core/log.hpp"
#include "web/json.hpp"
#include "web/lifetime.hpp"

namespace pv::web {
namespace {

TEST(EncodeJSON, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xd7\xa2\xd7\x91", "\"\xd7\xa2\xd7\x91\""},           // Hebrew stays UTF-8
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // four-byte form
      {"a\xffz", R"("a\ufffdz")"},                            // stray byte
      {"\xc3", R"("\ufffd")"},                                // cut sequence
      {"\xe2\x80", R"("\ufffd\ufffd")"},                      // each byte replaced
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encodeJSON(jsonValue(in)), want);
}

TEST(EncodeJSON, MapsSortKeysRecordsKeepTheirOrder) {
  jsonObject reply{{"ok", false}, {"error", "GET required"}};
  EXPECT_EQ(encodeJSON(reply), R"({"error":"GET required","ok":false})");
  EXPECT_EQ(encodeJSON(jsonObject{{"ok", true}, {"entries", jsonArray{}}}),
            R"({"entries":[],"ok":true})");
  logEntry e{7, "12:00:01", "RX", "a<b", ""};
  EXPECT_EQ(encodeJSON(logEntryJSON(e)),
            R"({"seq":7,"time":"12:00:01","kind":"RX","text":"a\u003cb"})");
  EXPECT_EQ(encodeJSON(jsonObject{{"n", std::int64_t{-5}},
                                  {"u", std::uint64_t{18446744073709551615u}},
                                  {"a", jsonArray{1, "x", false}}}),
            R"({"a":[1,"x",false],"n":-5,"u":18446744073709551615})");
}

struct fakeWriter : responseWriter {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  void setStatus(int c) override { status = c; }
  void setHeader(std::string_view n, std::string_view v) override { headers.emplace_back(n, v); }
  void write(std::string_view b) override { body.append(b); }
  bool flush() override { return true; }
  bool canFlush() const override { return true; }
};

TEST(WriteJSON, HeadersStatusAndOneLineFeed) {
  fakeWriter w;
  writeError(w, 403, errorKind::unauthorized, "unauthorized local request");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body,
            "{\"code\":\"unauthorized\",\"error\":\"unauthorized local request\",\"ok\":false}\n");
  std::vector<std::pair<std::string, std::string>> want{
      {"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  EXPECT_EQ(w.headers, want);
}

// The reply of a failure carries the kind it had where it happened, through
// every step that put its words before the message.
TEST(WriteJSON, AWrappedFailureKeepsItsKindAsTheCode) {
  const error inner{"no valid response was received from the tag", errorKind::noAnswer};
  const error outer = wrap("GETCFG failed", wrap("read", inner).error()).error();
  fakeWriter w;
  writeError(w, 400, outer);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body,
            "{\"code\":\"no-answer\",\"error\":\"GETCFG failed: read: no valid response was "
            "received from the tag\",\"ok\":false}\n");
}

struct decoded {
  std::string port;
  std::int64_t id = 0;
  std::string network;
  std::int64_t expectedId = 0;
};

decoded d(std::string port = "", std::int64_t id = 0, std::string network = "",
          std::int64_t expectedId = 0) {
  return decoded{std::move(port), id, std::move(network), expectedId};
}

struct decodeCase {
  std::string body;
  std::string error;  // empty: success
  decoded want = d();
};

TEST(DecodeJSON, Table) {
  const decodeCase cases[] = {
      {R"({"port":"com3"})", "", d("com3")},
      {R"({"Port":"COM4"})", "", d("COM4")},
      {R"({"PORT":"x","port":"y"})", "", d("y")},
      {R"({"port":"a"} trailing {garbage)", "", d("a")},
      {"  \r\n{\"id\":5,\"network\":\"0042\",\"expectedId\":7}", "", d("", 5, "0042", 7)},
      {R"({"expectedid":-1})", "", d("", 0, "", -1)},
      {R"({"id":null})", ""},
      {"null", ""},
      {"", "EOF"},
      {" \n\t ", "EOF"},
      {R"({"port":"com3")", "unexpected EOF"},
      {R"({"port":)", "unexpected EOF"},
      {R"({"port":"com3","baud":9600})", R"(json: unknown field "baud")"},
      {R"({"a\"b":1})", R"(json: unknown field "a\"b")"},
  };
  for (const auto& c : cases) {
    request r;
    textBody body(c.body);
    r.body = &body;
    decoded got;
    auto st = decodeJSON(r, {{"port", &got.port},
                             {"id", &got.id},
                             {"network", &got.network},
                             {"expectedId", &got.expectedId}});
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.body << ": " << st.error().message;
      EXPECT_EQ(got.port, c.want.port) << c.body;
      EXPECT_EQ(got.id, c.want.id) << c.body;
      EXPECT_EQ(got.network, c.want.network) << c.body;
      EXPECT_EQ(got.expectedId, c.want.expectedId) << c.body;
    } else {
      ASSERT_FALSE(st) << c.body;
      EXPECT_EQ(st.error().message, c.error) << c.body;
      EXPECT_EQ(st.error().kind, errorKind::badRequest) << c.body;
    }
  }
}

TEST(DecodeJSON, WrongTypesAreRefusedWithAClearMessage) {
  const char* bodies[] = {
      R"({"network":42})",
      R"({"id":"5"})",
      R"({"id":2.5})",
      R"({"id":1e2})",
      R"({"id":18446744073709551615})",
      R"({"id":true})",
      R"([1,2])",
      R"("text")",
      R"({"port":["a"]})",
      R"({"port" "x"})",
      "x",
  };
  for (const char* b : bodies) {
    request r;
    textBody body(b);
    r.body = &body;
    std::string port, network;
    std::int64_t id = 0;
    auto st = decodeJSON(r, {{"port", &port}, {"id", &id}, {"network", &network}});
    ASSERT_FALSE(st) << b;
    EXPECT_FALSE(st.error().message.empty());
    EXPECT_NE(st.error().message, "EOF") << b;
  }
}

TEST(DecodeJSON, LooksOnlyAtTheFirstMiB) {
  request r;
  textBody first(R"({"port":"COM1"})" + std::string(2 << 20, 'x'));
  r.body = &first;
  std::string port;
  EXPECT_TRUE(decodeJSON(r, {{"port", &port}}));
  EXPECT_EQ(port, "COM1");
  EXPECT_LE(first.at, 16u << 10) << "little more than the first value is read";
  textBody open(R"({"port":")" + std::string(2 << 20, 'x') + "\"}");
  r.body = &open;
  auto st = decodeJSON(r, {{"port", &port}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "http: request body too large");
  EXPECT_EQ(open.at, std::size_t{1} << 20) << "the first MiB and no more";
}

}  // namespace
}  // namespace pv::web
