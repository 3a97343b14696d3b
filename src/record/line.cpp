#include "record/line.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <ctime>
#include <limits>

#include "core/platform.hpp"
#include "core/text.hpp"

namespace pv::record {

namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Howard Hinnant's days-to-civil algorithm, proleptic Gregorian.
civil dateFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Reads exactly n decimal digits at s[i], moving i past them.
bool digits(std::string_view s, std::size_t& i, std::size_t n, int& out) {
  if (i + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  i += n;
  return true;
}

bool readDate(std::string_view s, std::size_t& i, int& y, int& m, int& d) {
  if (!digits(s, i, 4, y) || i >= s.size() || s[i++] != '-' || !digits(s, i, 2, m) ||
      i >= s.size() || s[i++] != '-' || !digits(s, i, 2, d))
    return false;
  return m >= 1 && m <= 12 && d >= 1 && d <= daysInMonth(y, m);
}

// The text with every byte that is not part of valid UTF-8 replaced by
// U+FFFD, and cut to at most `limit` bytes at a character boundary.
std::string cleanText(std::string_view s, std::size_t limit = std::string::npos) {
  // Most texts are ASCII and short: taken as they are.
  if (s.size() <= limit &&
      std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(s);
  std::string out;
  out.reserve(s.size() < limit ? s.size() : limit);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8Length(s, i);
    std::string_view piece = n == 0 ? std::string_view("\xef\xbf\xbd") : s.substr(i, n);
    if (out.size() + piece.size() > limit) break;
    out.append(piece);
    i += n == 0 ? 1 : n;
  }
  return out;
}

void quote(std::string& out, std::string_view raw) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s = cleanText(raw, maxFieldBytes);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8Length(s, i);  // valid: cleanText made it so
      // U+2028 and U+2029 end a line for some readers.
      if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s, i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void key(std::string& out, std::string_view k, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += k;
  out += "\":";
}

namespace json = boost::json;

// A whole number that the JSON value holds, whatever form the writer chose
// (12, 12.0); nothing for fractions and for numbers past 2^53 as doubles.
std::optional<std::int64_t> integer(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (d >= -9007199254740992.0 && d <= 9007199254740992.0 &&
        static_cast<double>(static_cast<std::int64_t>(d)) == d)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

const json::value* member(const json::object& o, std::string_view k) {
  auto it = o.find(k);
  return it == o.end() ? nullptr : &it->value();
}

std::string text(const json::object& o, std::string_view k) {
  const json::value* v = member(o, k);
  if (!v || !v->is_string()) return {};
  const json::string& s = v->get_string();
  return cleanText({s.data(), s.size()});
}

// A Network ID member: digits as text or a number 0..9999 become four
// digits; other text stays as it is; anything else is nothing.
std::optional<std::string> network(const json::object& o, std::string_view k) {
  const json::value* v = member(o, k);
  if (!v) return std::nullopt;
  if (v->is_string()) {
    const json::string& s = v->get_string();
    std::string_view t(s.data(), s.size());
    if (auto n = normalNetwork(t)) return n;
    return cleanText(t);
  }
  if (auto n = integer(*v); n && *n >= 0 && *n <= 9999) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04d", static_cast<int>(*n));
    return std::string(buf);
  }
  return std::nullopt;
}

json::parse_options lineParseOptions() {
  json::parse_options o;
  // A line an editor saved in another encoding still gives its numbers;
  // its texts get U+FFFD where the bytes are not UTF-8.
  o.allow_invalid_utf8 = true;
  o.max_depth = 16;
  return o;
}

}  // namespace

std::string formatStamp(stamp s) {
  std::int64_t local = s.utc + s.offset;
  std::int64_t days = floorDiv(local, 86400);
  auto secs = static_cast<int>(local - days * 86400);
  civil c = dateFromDays(days);
  int off = s.offset < 0 ? -s.offset : s.offset;
  if (c.year < 0 || c.year > 9999) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d%c%02d:%02d",
                  static_cast<long long>(c.year), c.month, c.day, secs / 3600, secs / 60 % 60,
                  secs % 60, s.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    return buf;
  }
  // By hand: the reader checks every line's time against this form.
  char out[25];
  auto two = [&](int at, int v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  auto year = static_cast<int>(c.year);
  two(0, year / 100);
  two(2, year % 100);
  out[4] = '-';
  two(5, static_cast<int>(c.month));
  out[7] = '-';
  two(8, static_cast<int>(c.day));
  out[10] = 'T';
  two(11, secs / 3600);
  out[13] = ':';
  two(14, secs / 60 % 60);
  out[16] = ':';
  two(17, secs % 60);
  out[19] = s.offset < 0 ? '-' : '+';
  two(20, off / 3600 % 100);
  out[22] = ':';
  two(23, off / 60 % 60);
  return std::string(out, 25);
}

std::optional<stamp> parseStamp(std::string_view s) {
  std::size_t i = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!readDate(s, i, y, mo, d)) return std::nullopt;
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
  ++i;
  if (!digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !digits(s, i, 2, mi))
    return std::nullopt;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!digits(s, i, 2, sec)) return std::nullopt;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      ++i;
      std::size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == start) return std::nullopt;
    }
  }
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int sign = s[i++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!digits(s, i, 2, oh)) return std::nullopt;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!digits(s, i, 2, om)) return std::nullopt;
    } else if (i < s.size()) {
      if (!digits(s, i, 2, om)) return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::int64_t local = daysFromDate(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
  return stamp{local - offset, offset};
}

std::int64_t daysFromDate(int year, int month, int day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(month + (month > 2 ? -3 : 9)) + 2) / 5 +
                       static_cast<unsigned>(day) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> parseDate(std::string_view text) {
  std::size_t i = 0;
  int y = 0, m = 0, d = 0;
  if (!readDate(text, i, y, m, d) || i != text.size()) return std::nullopt;
  return daysFromDate(y, m, d);
}

stamp localNow() {
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  return {now, utcOffsetSeconds(now)};
}

std::optional<std::string> normalNetwork(std::string_view t) {
  if (t.empty() || t.size() > 4) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(4 - t.size(), '0') + std::string(t);
}

std::string encodeApply(const recordEntry& e) {
  std::string out;
  out.reserve(320);
  out += '{';
  key(out, "at", true);
  quote(out, e.At);
  key(out, "station");
  quote(out, e.Station);
  key(out, "run");
  quote(out, e.Run);
  key(out, "seq");
  out += std::to_string(e.Seq);
  key(out, "port");
  quote(out, e.Port);
  key(out, "description");
  quote(out, e.Description);
  key(out, "serial");
  quote(out, e.Serial);
  key(out, "fromId");
  out += std::to_string(e.FromID);
  key(out, "fromNetwork");
  quote(out, e.FromNetwork);
  key(out, "toId");
  out += std::to_string(e.ToID);
  key(out, "toNetwork");
  quote(out, e.ToNetwork);
  key(out, "ok");
  out += e.OK ? "true" : "false";
  key(out, "error");
  quote(out, e.Error);
  // A success has no word: it is saved by definition. Its line stays as
  // it was before the field came.
  if (!e.Tag.empty()) {
    key(out, "tag");
    quote(out, e.Tag);
  }
  key(out, "version");
  quote(out, e.Version);
  out += "}\n";
  return out;
}

std::string encodeRestart(const restartNote& n) {
  std::string out;
  out.reserve(128);
  out += '{';
  key(out, "at", true);
  quote(out, n.At);
  key(out, "station");
  quote(out, n.Station);
  key(out, "run");
  quote(out, n.Run);
  key(out, "seq");
  out += std::to_string(n.Seq);
  key(out, "restart");
  quote(out, n.Restart);
  out += "}\n";
  return out;
}

// One parser and its scratch memory, reused line after line by a reader.
// Each line's values live in a buffer on the stack (past it on the heap)
// only while the line is taken apart; the parser is left holding nothing of
// them.
struct lineReader::impl {
  unsigned char scratch[4096];
  json::parser p{json::storage_ptr(), lineParseOptions(), scratch, sizeof scratch};
};

lineReader::lineReader() : impl_(std::make_unique<impl>()) {}
lineReader::~lineReader() = default;

result<lineValue> parseLine(std::string_view line) { return lineReader().read(line); }

result<lineValue> lineReader::read(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  unsigned char buf[8192];
  json::monotonic_resource mr(buf, sizeof buf);
  json::parser& p = impl_->p;
  p.reset(&mr);
  struct dropValues {
    json::parser& p;
    ~dropValues() { p.reset(); }
  } drop{p};
  json::error_code ec;
  p.write(line.data(), line.size(), ec);
  if (ec) return fail("not JSON: " + ec.message());
  json::value v = p.release();
  if (!v.is_object()) return fail("not a JSON object");
  const json::object& o = v.get_object();

  if (const json::value* r = member(o, "restart"); r && r->is_string()) {
    restartNote n;
    n.At = text(o, "at");
    n.Station = text(o, "station");
    n.Run = text(o, "run");
    n.Restart = text(o, "restart");
    const json::value* seq = member(o, "seq");
    auto s = seq ? integer(*seq) : std::nullopt;
    if (n.Run.empty()) return fail("a restart line without its run");
    if (!s || *s < 1) return fail("a restart line without its seq");
    n.Seq = static_cast<std::uint64_t>(*s);
    return n;
  }

  recordEntry e;
  const json::value* toId = member(o, "toId");
  auto id = toId ? integer(*toId) : std::nullopt;
  if (!id || *id < std::numeric_limits<std::int32_t>::min() ||
      *id > std::numeric_limits<std::int32_t>::max())
    return fail("no toId");
  e.ToID = *id;
  auto toNet = network(o, "toNetwork");
  if (!toNet) return fail("no toNetwork");
  e.ToNetwork = std::move(*toNet);
  e.At = text(o, "at");
  e.Station = text(o, "station");
  e.Run = text(o, "run");
  if (const json::value* seq = member(o, "seq"))
    if (auto s = integer(*seq); s && *s >= 0) e.Seq = static_cast<std::uint64_t>(*s);
  e.Port = text(o, "port");
  e.Description = text(o, "description");
  e.Serial = text(o, "serial");
  if (const json::value* from = member(o, "fromId"))
    if (auto f = integer(*from); f && *f >= std::numeric_limits<std::int32_t>::min() &&
                                 *f <= std::numeric_limits<std::int32_t>::max())
      e.FromID = *f;
  e.FromNetwork = network(o, "fromNetwork").value_or("");
  if (const json::value* ok = member(o, "ok"); ok && ok->is_bool()) e.OK = ok->get_bool();
  e.Error = text(o, "error");
  e.Tag = text(o, "tag");
  e.Version = text(o, "version");
  return e;
}

}  // namespace pv::record
