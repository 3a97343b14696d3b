#include "tag/parser/parser.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pv::tag {
namespace {

using re2::RE2;
using re2::StringPiece;

// Serial text is raw bytes. In Latin-1 mode every byte is one character, so a
// byte that is not valid UTF-8 is an ordinary non-letter (a label boundary)
// instead of something no class can match. Leftmost-first matching; a
// parser never logs, so neither does the engine.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_longest_match(false);
  o.set_log_errors(false);
  return o;
}

// Compact configuration reply: ID, role, raw air rate, filter.
const RE2& getcfgPattern() {
  static const RE2* re = new RE2(
      R"((?i)GETCFG\s*(?:=|:)\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+))", patternOptions());
  return *re;
}

// Compact network reply; a longer run of digits yields its first five.
const RE2& getpanPattern() {
  static const RE2* re = new RE2(R"((?i)GETPAN\s*(?:=|:)\s*(\d{1,5}))", patternOptions());
  return *re;
}

// The role as a word. Unlike a label it needs no boundary on either side.
constexpr std::string_view roleWordText =
    R"((?i)(?:DEVICE\s*ROLE|ROLE)\s*(?:=|:)?\s*(TAG|ANCHOR|BASE))";

const RE2& roleWordPattern() {
  static const RE2* re = new RE2(roleWordText, patternOptions());
  return *re;
}

// The label lists, each tried in this order.
constexpr std::array<std::string_view, 3> idLabels = {R"(DEVICE\s*ID)", R"(DEV\s*ID)", "ID"};
constexpr std::array<std::string_view, 2> roleLabels = {R"(DEVICE\s*ROLE)", "ROLE"};
constexpr std::array<std::string_view, 7> airLabels = {
    R"(AIR\s*RATE)", "AIR_RATE", "AIRRATE", "AIR", "RATE", "SPEED", "FREQ"};
constexpr std::array<std::string_view, 3> filterLabels = {R"(RANGE\s*FILTER)", R"(FILTER\s*ENABLE)",
                                                          "FILTER"};
constexpr std::array<std::string_view, 7> networkLabels = {
    R"(PAN\s*ID)", "PANID", R"(NETWORK\s*ID)", "NETWORK", R"(GROUP\s*ID)", "GROUP", "PAN"};

// The label is a pattern fragment and goes in unchanged. The boundary in
// front is "start of text or a byte that is no ASCII letter, digit or
// underscore"; under (?i) the negated class also excludes a-z, and in
// Latin-1 mode case folding adds no byte above 0x7F to it.
std::string labelPatternText(std::string_view label) {
  std::string p = "(?i)(?:^|[^A-Z0-9_])(?:";
  p += label;
  p += R"()\s*(?:=|:)?\s*([+-]?\d+))";
  return p;
}

// Where a label stands in the text without a number behind it: followed by
// "=" or ":" (a field whose value is no number, "AIR RATE: fast"), or at the
// very end with nothing but white space, a separator or a sign after it
// (its number is still on its way). A role label may also be followed by
// its word ("ROLE: TAG"), so only its second form counts.
std::string standsPatternText(std::string_view label, bool wordMayFollow) {
  std::string p = "(?i)(?:^|[^A-Z0-9_])(?:";
  p += label;
  p += wordMayFollow ? R"()\s*(?:=|:)?\s*[+-]?$)" : R"()\s*(?:=|:|[+-]?$))";
  return p;
}

// Patterns of the fixed label lists: built once, never changed, read
// without a lock.
struct knownLabelPatterns {
  struct entry {
    std::string_view label;
    std::unique_ptr<const RE2> number;  // the label and its number
    std::unique_ptr<const RE2> stands;  // the label without one
  };
  std::vector<entry> entries;

  knownLabelPatterns() {
    auto add = [this](std::span<const std::string_view> labels, bool wordMayFollow = false) {
      for (std::string_view l : labels) {
        entries.push_back(
            {l, std::make_unique<const RE2>(labelPatternText(l), patternOptions()),
             std::make_unique<const RE2>(standsPatternText(l, wordMayFollow), patternOptions())});
      }
    };
    add(idLabels);
    add(roleLabels, true);
    add(airLabels);
    add(filterLabels);
    add(networkLabels);
  }

  const entry* findEntry(std::string_view label) const {
    for (const entry& e : entries) {
      if (e.label == label) return &e;
    }
    return nullptr;
  }
  const RE2* find(std::string_view label) const {
    const entry* e = findEntry(label);
    return e ? e->number.get() : nullptr;
  }
};

// Patterns of labels a caller brought along. Bounded, so a caller that
// makes up labels cannot grow it for ever; past the bound a pattern is built
// for the one call.
struct otherLabelPatterns {
  static constexpr std::size_t maxEntries = 64;
  std::mutex mu;
  std::map<std::string, std::unique_ptr<const RE2>, std::less<>> entries;
};

// Both live for the whole process (never destroyed, so a parse during exit
// cannot meet a destroyed table).
const knownLabelPatterns& knownLabels() {
  static const knownLabelPatterns* k = new knownLabelPatterns;
  return *k;
}

otherLabelPatterns& otherLabels() {
  static otherLabelPatterns* o = new otherLabelPatterns;
  return *o;
}

// Where a run of digits ends decides whether it is a value. A ranging line
// or other chatter may land inside a number ("GETPAN: 12RANGE: ... 34"), so
// a number counts only when a delimiter closes it: white space, "," or ";",
// the punctuation that closes a labelled field (".", as in "AIR RATE:
// 6.8", ")", "]", "}"), or NUL (firmware that sends its C string's
// terminator). Anything else right after it, a letter, a further digit, a
// sign or a byte that is not text, means the run is not a whole value. A
// run that reaches the end of the text may still be growing: the parser
// takes it (its answer for the text so far), and the exchange holds such a
// text until the line end or a quiet line shows the number whole.
//
// An air rate may carry its unit right after the digits ("850K",
// "6800kbps"): a unit that a delimiter follows ends the number too. A unit
// that reaches the end of the text is no value yet: it may be the first
// letters of a ranging line glued to a cut number ("68" then "MR 0c ...",
// where 6800 was on its way), and the exchange takes a text that ends in a
// letter at once.
enum class numberEnd { closed, open, pending, glued };
enum class numberKind { plain, rate };

bool isDelimiter(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ',':
    case ';':
    case '.':
    case ')':
    case ']':
    case '}':
    case '\0':
      return true;
    default:
      return false;
  }
}

// The units, in lower case; they match in any ASCII case.
constexpr std::array<std::string_view, 11> rateUnits = {
    "k", "m", "kbps", "mbps", "kb/s", "mb/s", "bps", "b/s", "hz", "khz", "mhz"};

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// What follows an air rate's digits when it is no delimiter: `rest` is the
// text from there on.
numberEnd afterRateDigits(std::string_view rest) {
  bool pending = false;
  for (std::string_view u : rateUnits) {
    const std::size_t n = std::min(u.size(), rest.size());
    bool same = true;
    for (std::size_t i = 0; i < n && same; ++i) same = asciiLower(rest[i]) == u[i];
    if (!same) continue;
    if (rest.size() <= u.size()) {
      pending = true;  // the text ends in the unit, or right after it
    } else if (isDelimiter(rest[u.size()])) {
      return numberEnd::closed;
    }
  }
  return pending ? numberEnd::pending : numberEnd::glued;
}

numberEnd endOfNumber(std::string_view text, StringPiece digits,
                      numberKind kind = numberKind::plain) {
  const std::size_t at = static_cast<std::size_t>(digits.data() - text.data()) + digits.size();
  if (at >= text.size()) return numberEnd::open;
  if (isDelimiter(text[at])) return numberEnd::closed;
  if (kind == numberKind::rate) return afterRateDigits(text.substr(at));
  return numberEnd::glued;
}

// Optional sign and digits; false when the value does not fit 64 bits.
bool toSigned(StringPiece s, std::int64_t& out) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;  // from_chars takes "-" but not "+"
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

// The compact forms' digit runs: beyond the 64-bit range they read as the
// largest value, which then fails its range check.
std::int64_t saturatingDigits(StringPiece s) {
  std::int64_t v = 0;
  const std::errc ec = std::from_chars(s.data(), s.data() + s.size(), v).ec;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  return v;
}

// The leftmost match of one label pattern, converted; false when there is
// no match, its digits do not convert or something other than a delimiter
// follows them (the label is then given up).
bool numberAfter(const RE2& re, std::string_view text, std::int64_t& out) {
  StringPiece m[2];
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, m, 2)) return false;
  if (endOfNumber(text, m[1]) == numberEnd::glued) return false;
  return toSigned(m[1], out);
}

bool searchLabel(std::string_view label, std::string_view text, std::int64_t& out) {
  if (const RE2* re = knownLabels().find(label)) return numberAfter(*re, text, out);

  otherLabelPatterns& other = otherLabels();
  const RE2* re = nullptr;
  {
    std::lock_guard lock(other.mu);
    if (auto it = other.entries.find(label); it != other.entries.end()) {
      re = it->second.get();
    } else if (other.entries.size() < otherLabelPatterns::maxEntries) {
      auto p = std::make_unique<const RE2>(labelPatternText(label), patternOptions());
      re = p.get();
      other.entries.emplace(std::string(label), std::move(p));
    }
  }
  // Entries are never removed, so the pattern outlives the lock.
  if (re) return re->ok() && numberAfter(*re, text, out);
  RE2 once(labelPatternText(label), patternOptions());
  return once.ok() && numberAfter(once, text, out);
}

// A first pass that tells which of a parser's patterns match anywhere in the
// text. The gathered text is mostly ranging lines with no label in it; one
// pass of a set costs about as much as one label search, and saves a whole
// pass over the text for every label that is not there. A label whose
// pattern matches nowhere cannot yield a number, so skipping it changes no
// result.
using presentMask = std::uint64_t;  // bit i: pattern i of the set matches

struct prepass {
  std::unique_ptr<RE2::Set> set;  // null when it could not be built

  explicit prepass(std::span<const std::string> patterns) {
    if (patterns.size() > 64) return;  // one bit per pattern
    auto s = std::make_unique<RE2::Set>(patternOptions(), RE2::UNANCHORED);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (s->Add(patterns[i], nullptr) != static_cast<int>(i)) return;
    }
    if (s->Compile()) set = std::move(s);
  }

  // Every bit when the set is missing or the engine gave up (out of memory):
  // then every pattern is searched, as without the pass.
  presentMask present(std::string_view text) const {
    if (!set) return ~presentMask{0};
    std::vector<int> hits;
    RE2::Set::ErrorInfo err{RE2::Set::kNoError};
    if (!set->Match(text, &hits, &err)) {
      return err.kind == RE2::Set::kNoError ? presentMask{0} : ~presentMask{0};
    }
    presentMask m = 0;
    for (int i : hits) m |= presentMask{1} << i;
    return m;
  }
};

// Whether a later match of the label, one that closes a number of its own,
// gives another number than v (its leftmost): a late reply and the next one
// may both stand in one gathered text, each with the label, and a labelled
// configuration must be one reply's, never a field of each.
bool laterLabelDiffers(const RE2& re, std::string_view text, std::int64_t v, numberKind kind) {
  StringPiece m[2];
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    pos = static_cast<std::size_t>(m[1].data() - text.data()) + m[1].size();
    if (first) {
      first = false;
      continue;
    }
    std::int64_t w = 0;
    if (endOfNumber(text, m[1], kind) != numberEnd::glued && toSigned(m[1], w) && w != v)
      return true;
  }
  return false;
}

// One value's label list as the parsers search it: the list, where its
// patterns sit in the pass's set (the number patterns from `numberBit` on,
// the patterns of a label standing without one from `standsBit` on), and
// whether the number is an air rate (which may carry a unit).
struct labelList {
  std::span<const std::string_view> labels;
  int numberBit;
  int standsBit;
  numberKind kind;
};

// What one value's labels give.
struct fieldRead {
  std::optional<std::int64_t> value;
  bool stood = false;         // a label of the list stands in the text, with a value or not
  const RE2* used = nullptr;  // the number pattern of the label that gave the value
};

// The labels in list order; the first that stands in the text decides.
// When it gives no value (its leftmost number overflows 64 bits, no
// delimiter closes it, a unit ends the text, another match gives another
// number, or it stands with no number at all or with its number still on
// its way), the value is unread: a weaker label further down the list
// ("FREQ" for "AIR RATE", the "ID" of "PAN ID" for "DEVICE ID") is most
// likely another field of the reply and never stands in for it.
// The bare "ID" is not held to the rule of one number: it is also the end
// of the network's labels ("PAN ID: 77" beside "ID: 5" is one reply).
fieldRead readField(std::string_view text, const labelList& list, presentMask present) {
  fieldRead out;
  for (std::size_t i = 0; i < list.labels.size(); ++i) {
    const auto& e = *knownLabels().findEntry(list.labels[i]);
    if (((present >> (list.numberBit + static_cast<int>(i))) & 1) != 0) {
      StringPiece m[2];
      if (e.number->Match(text, 0, text.size(), RE2::UNANCHORED, m, 2)) {
        out.stood = true;
        const numberEnd end = endOfNumber(text, m[1], list.kind);
        std::int64_t v = 0;
        if (end == numberEnd::glued || end == numberEnd::pending || !toSigned(m[1], v)) return out;
        if (e.label != "ID" && laterLabelDiffers(*e.number, text, v, list.kind)) return out;
        out.value = v;
        out.used = e.number.get();
        return out;
      }
    }
    if (((present >> (list.standsBit + static_cast<int>(i))) & 1) != 0 &&
        RE2::PartialMatch(text, *e.stands)) {
      out.stood = true;
      return out;
    }
  }
  return out;
}

template <class... Lists>
std::vector<std::string> labelPatternTexts(const Lists&... lists) {
  std::vector<std::string> out;
  (
      [&] {
        for (std::string_view l : lists) out.push_back(labelPatternText(l));
      }(),
      ...);
  return out;
}

template <class... Lists>
std::vector<std::string> standsPatternTexts(bool wordMayFollow, const Lists&... lists) {
  std::vector<std::string> out;
  (
      [&] {
        for (std::string_view l : lists) out.push_back(standsPatternText(l, wordMayFollow));
      }(),
      ...);
  return out;
}

constexpr int sizeOf(std::span<const std::string_view> l) { return static_cast<int>(l.size()); }

// The configuration parser's set: the number patterns of the ID, role, air
// and filter labels in that order, the role word, then the patterns of the
// same labels standing without a number, in the same order.
constexpr int idFirst = 0;
constexpr int roleFirst = idFirst + sizeOf(idLabels);
constexpr int airFirst = roleFirst + sizeOf(roleLabels);
constexpr int filterFirst = airFirst + sizeOf(airLabels);
constexpr int roleWordBit = filterFirst + sizeOf(filterLabels);
constexpr int standsFirst = roleWordBit + 1;

constexpr labelList idList{idLabels, idFirst, standsFirst + idFirst, numberKind::plain};
constexpr labelList roleList{roleLabels, roleFirst, standsFirst + roleFirst, numberKind::plain};
constexpr labelList airList{airLabels, airFirst, standsFirst + airFirst, numberKind::rate};
constexpr labelList filterList{filterLabels, filterFirst, standsFirst + filterFirst,
                               numberKind::plain};
constexpr labelList networkList{networkLabels, 0, sizeOf(networkLabels), numberKind::plain};

const prepass& configPrepass() {
  static const prepass* p = [] {
    std::vector<std::string> patterns =
        labelPatternTexts(idLabels, roleLabels, airLabels, filterLabels);
    patterns.emplace_back(roleWordText);
    for (std::string& t : standsPatternTexts(false, idLabels)) patterns.push_back(std::move(t));
    for (std::string& t : standsPatternTexts(true, roleLabels)) patterns.push_back(std::move(t));
    for (std::string& t : standsPatternTexts(false, airLabels, filterLabels))
      patterns.push_back(std::move(t));
    return new prepass(patterns);
  }();
  return *p;
}

const prepass& networkPrepass() {
  static const prepass* p = [] {
    std::vector<std::string> patterns = labelPatternTexts(networkLabels);
    for (std::string& t : standsPatternTexts(false, networkLabels))
      patterns.push_back(std::move(t));
    return new prepass(patterns);
  }();
  return *p;
}

bool isTagWord(StringPiece w) {
  return w.size() == 3 && (w[0] | 0x20) == 't' && (w[1] | 0x20) == 'a' && (w[2] | 0x20) == 'g';
}

}  // namespace

std::optional<std::int64_t> normalizeAirRate(std::int64_t raw) {
  switch (raw) {
    case 0:
    case 850:
    case 850000:
      return 0;
    case 1:
    case 6:
    case 68:
    case 6800:
    case 6800000:
      return 1;
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> numberAfterLabel(std::string_view text,
                                             std::span<const std::string_view> labels) {
  for (std::string_view label : labels) {
    std::int64_t v = 0;
    if (searchLabel(label, text, v)) return v;
  }
  return std::nullopt;
}

std::optional<TagConfig> parseConfig(std::string_view text) {
  // Compact form. Only its leftmost match counts; if that fails a check the
  // labelled form gets the whole text. The pattern closes the first three
  // numbers with a comma; the filter must end at a delimiter.
  StringPiece g[5];
  if (getcfgPattern().Match(text, 0, text.size(), RE2::UNANCHORED, g, 5) &&
      endOfNumber(text, g[4]) != numberEnd::glued) {
    const std::int64_t id = saturatingDigits(g[1]);
    const std::int64_t role = saturatingDigits(g[2]);
    const auto air = normalizeAirRate(saturatingDigits(g[3]));
    const std::int64_t filter = saturatingDigits(g[4]);
    if (air && id <= 63 && role <= 1 && filter <= 1) return TagConfig{id, role, *air, filter, 0};
  }

  // Labelled form: each value on its own over the whole text, in any order,
  // and each label giving one number wherever it stands (two replies with
  // other values in one text give none). Every value is needed, so the
  // first one missing or out of range ends the search without looking for
  // the rest.
  const presentMask present = configPrepass().present(text);

  const fieldRead id = readField(text, idList, present);
  if (!id.value || *id.value < 0 || *id.value > 63) return std::nullopt;

  fieldRead role = readField(text, roleList, present);
  if (!role.stood && ((present >> roleWordBit) & 1) != 0) {
    // Only when no role label stands with a number: a number is final,
    // and so is one that gives no value.
    StringPiece w[2];
    if (roleWordPattern().Match(text, 0, text.size(), RE2::UNANCHORED, w, 2)) {
      role.value = isTagWord(w[1]) ? 0 : 1;
      role.used = &roleWordPattern();
    }
  }
  if (!role.value || *role.value < 0 || *role.value > 1) return std::nullopt;

  const fieldRead rawAir = readField(text, airList, present);
  if (!rawAir.value) return std::nullopt;
  const auto air = normalizeAirRate(*rawAir.value);
  if (!air) return std::nullopt;

  const fieldRead filter = readField(text, filterList, present);
  if (!filter.value || *filter.value < 0 || *filter.value > 1) return std::nullopt;

  // The fields taken must be one reply's: a label taken that stands twice
  // in the text (a second reply, or a late one, whose own copy of another
  // label was cut) gives no configuration; the read is tried again. The
  // bare "ID" is left out: it is also the end of the network's labels.
  for (const RE2* re : {id.used, role.used, rawAir.used, filter.used}) {
    if (!re || re == knownLabels().find("ID")) continue;
    int seen = 0;
    StringPiece m[1];
    for (std::size_t pos = 0;
         pos < text.size() && re->Match(text, pos, text.size(), RE2::UNANCHORED, m, 1);) {
      if (++seen > 1) return std::nullopt;
      pos = static_cast<std::size_t>(m[0].data() - text.data()) + m[0].size();
    }
  }

  return TagConfig{*id.value, *role.value, *air, *filter.value, 0};
}

std::optional<std::int64_t> parseNetwork(std::string_view text) {
  StringPiece g[2];
  // At most five digits: a sixth, like a letter, makes the run no value.
  if (getpanPattern().Match(text, 0, text.size(), RE2::UNANCHORED, g, 2) &&
      endOfNumber(text, g[1]) != numberEnd::glued) {
    const std::int64_t n = saturatingDigits(g[1]);
    if (n <= 9999) return n;
  }
  const auto n = readField(text, networkList, networkPrepass().present(text)).value;
  if (n && *n >= 0 && *n <= 9999) return n;
  return std::nullopt;
}

}  // namespace pv::tag
