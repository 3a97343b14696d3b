// The JSON body reader and the writer. The first input byte chooses:
//   even: the rest is a request body for decodeJSONText (cut when bit 1 is
//         set); a text it decodes is written back with encodeJSON and must
//         read back the same;
//   odd:  the rest builds a value tree for encodeJSON, whose output must be
//         strict JSON (valid UTF-8) with no raw control character and no
//         < > &.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/json.hpp"

namespace {

using namespace pv;
using namespace pv::web;

void broken(const char* rule, std::string_view detail = {}) {
  std::fprintf(stderr, "broken rule: %s\n%.*s\n", rule, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// The writer's output is read by the page's JSON.parse and may sit inside
// HTML: it must be strict JSON and hold no raw control character (below
// 0x20, as JSON counts them), <, > or &.
void checkWritten(const std::string& out) {
  for (unsigned char c : out) {
    if (c < 0x20) broken("raw control character in written JSON", out);
    if (c == '<' || c == '>' || c == '&') broken("raw < > or & in written JSON", out);
  }
  boost::system::error_code ec;
  boost::json::parse_options strict;  // invalid UTF-8 is an error here
  boost::json::parse(out, ec, {}, strict);
  if (ec) broken("written JSON does not parse", out);
}

struct reader {
  std::string_view in;
  std::uint8_t byte() {
    if (in.empty()) return 0;
    std::uint8_t b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    return b;
  }
  std::string text() {
    std::size_t n = byte() % 24;
    n = std::min(n, in.size());
    std::string s(in.substr(0, n));
    in.remove_prefix(n);
    return s;
  }
  std::uint64_t number() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
};

jsonValue build(reader& r, int depth) {
  switch (r.byte() % (depth > 6 ? 5 : 8)) {
    case 0:
      return jsonValue();
    case 1:
      return jsonValue(r.byte() % 2 == 1);
    case 2:
      return jsonValue(static_cast<std::int64_t>(r.number()));
    case 3:
      return jsonValue(r.number());
    case 4:
      return jsonValue(r.text());
    case 5: {
      jsonArray a;
      for (int n = r.byte() % 5; n > 0; --n) a.push_back(build(r, depth + 1));
      return jsonValue(std::move(a));
    }
    case 6: {
      jsonObject o;
      for (int n = r.byte() % 5; n > 0; --n) {
        std::string k = r.text();
        o[k] = build(r, depth + 1);
      }
      return jsonValue(std::move(o));
    }
    default: {
      jsonRecord rec;
      for (int n = r.byte() % 5; n > 0; --n) {
        std::string k = r.text();
        rec.emplace_back(k, build(r, depth + 1));
      }
      return jsonValue(std::move(rec));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  if (mode % 2 == 1) {
    reader r{rest};
    checkWritten(encodeJSON(build(r, 0)));
    return 0;
  }

  std::string port = "unset", network = "unset";
  std::int64_t id = -7;
  const bool cut = (mode & 2) != 0;
  auto got = decodeJSONText(rest, cut, {{"port", &port}, {"network", &network}, {"id", &id}});
  if (!got && got.error().message.empty()) broken("decode failed without a message");
  if (!got) return 0;

  // What the reader took, written and read again, is what it took; the
  // writer replaces bytes that are not UTF-8 (with U+FFFD), after which the
  // text is stable.
  for (std::string* field : {&port, &network}) {
    const std::string once = encodeJSON(jsonObject{{"port", jsonValue(*field)}});
    checkWritten(once);
    std::string back = "unset";
    if (!decodeJSONText(once, false, {{"port", &back}}))
      broken("written text does not decode", once);
    if (once.find("\\ufffd") == std::string::npos && back != *field)
      broken("text changed by writing and reading", once);
    const std::string twice = encodeJSON(jsonObject{{"port", jsonValue(back)}});
    std::string again = "unset";
    if (!decodeJSONText(twice, false, {{"port", &again}}) || again != back)
      broken("text read back changes when written and read again", twice);
  }
  const std::string n = encodeJSON(jsonValue(id));
  if (n != std::to_string(id)) broken("integer written in another form", n);
  return 0;
}
