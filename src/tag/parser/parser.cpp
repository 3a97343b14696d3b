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

// Patterns of the fixed label lists: built once, never changed, read
// without a lock.
struct knownLabelPatterns {
  std::vector<std::pair<std::string_view, std::unique_ptr<const RE2>>> entries;

  knownLabelPatterns() {
    auto add = [this](std::span<const std::string_view> labels) {
      for (std::string_view l : labels) {
        entries.emplace_back(l, std::make_unique<const RE2>(labelPatternText(l), patternOptions()));
      }
    };
    add(idLabels);
    add(roleLabels);
    add(airLabels);
    add(filterLabels);
    add(networkLabels);
  }

  const RE2* find(std::string_view label) const {
    for (const auto& [l, re] : entries) {
      if (l == label) return re.get();
    }
    return nullptr;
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
// sign or a byte that is not text, means the run is not a whole value. A run that reaches the end
// of the text may still be growing: the parser takes it (its answer for the text so far), and the
// exchange holds such a text until the line end or a quiet line shows the number whole.
enum class numberEnd { closed, open, glued };

numberEnd endOfNumber(std::string_view text, StringPiece digits) {
  const std::size_t at = static_cast<std::size_t>(digits.data() - text.data()) + digits.size();
  if (at >= text.size()) return numberEnd::open;
  switch (text[at]) {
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
      return numberEnd::closed;
    default:
      return numberEnd::glued;
  }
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
using presentMask = std::uint32_t;  // bit i: pattern i of the set matches

struct prepass {
  std::unique_ptr<RE2::Set> set;  // null when it could not be built

  explicit prepass(std::span<const std::string> patterns) {
    if (patterns.size() > 32) return;  // one bit per pattern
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
bool laterLabelDiffers(const RE2& re, std::string_view text, std::int64_t v) {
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
    if (endOfNumber(text, m[1]) != numberEnd::glued && toSigned(m[1], w) && w != v) return true;
  }
  return false;
}

// numberAfterLabel for a fixed list whose patterns sit in the pass's set
// from bit `first` on. A label whose matches give two different numbers
// sets `twoReplies` and gives nothing: the text then holds no one value.
// The bare "ID" is not held to that: it is also the end of the network's
// labels ("PAN ID: 77" beside "ID: 5" is one reply).
std::optional<std::int64_t> numberAfterKnownLabels(std::string_view text,
                                                   std::span<const std::string_view> labels,
                                                   presentMask present, int first, bool& twoReplies,
                                                   const RE2** used = nullptr,
                                                   std::size_t* at = nullptr) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (((present >> (first + static_cast<int>(i))) & 1) == 0) continue;
    const RE2& re = *knownLabels().find(labels[i]);
    std::int64_t v = 0;
    if (!numberAfter(re, text, v)) continue;
    if (labels[i] != "ID" && laterLabelDiffers(re, text, v)) {
      twoReplies = true;
      return std::nullopt;
    }
    if (used && at) {
      StringPiece m[1];
      re.Match(text, 0, text.size(), RE2::UNANCHORED, m, 1);
      *used = &re;
      *at = static_cast<std::size_t>(m[0].data() - text.data());
    }
    return v;
  }
  return std::nullopt;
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

// The configuration parser's set: the ID, role, air and filter labels in
// that order, then the role word.
constexpr int idFirst = 0;
constexpr int roleFirst = idFirst + static_cast<int>(idLabels.size());
constexpr int airFirst = roleFirst + static_cast<int>(roleLabels.size());
constexpr int filterFirst = airFirst + static_cast<int>(airLabels.size());
constexpr int roleWordBit = filterFirst + static_cast<int>(filterLabels.size());

const prepass& configPrepass() {
  static const prepass* p = [] {
    std::vector<std::string> patterns =
        labelPatternTexts(idLabels, roleLabels, airLabels, filterLabels);
    patterns.emplace_back(roleWordText);
    return new prepass(patterns);
  }();
  return *p;
}

const prepass& networkPrepass() {
  static const prepass* p = new prepass(labelPatternTexts(networkLabels));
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
  bool twoReplies = false;

  const RE2* used[4] = {nullptr, nullptr, nullptr, nullptr};
  std::size_t at[4] = {0, 0, 0, 0};
  const auto id =
      numberAfterKnownLabels(text, idLabels, present, idFirst, twoReplies, &used[0], &at[0]);
  if (!id || *id < 0 || *id > 63) return std::nullopt;

  auto role =
      numberAfterKnownLabels(text, roleLabels, present, roleFirst, twoReplies, &used[3], &at[3]);
  if (twoReplies) return std::nullopt;
  if (!role && ((present >> roleWordBit) & 1) != 0) {
    // Only when no role number stands anywhere: a number is final.
    StringPiece w[2];
    if (roleWordPattern().Match(text, 0, text.size(), RE2::UNANCHORED, w, 2)) {
      role = isTagWord(w[1]) ? 0 : 1;
      used[3] = &roleWordPattern();
      at[3] = static_cast<std::size_t>(w[0].data() - text.data());
    }
  }
  if (!role || *role < 0 || *role > 1) return std::nullopt;

  const auto rawAir =
      numberAfterKnownLabels(text, airLabels, present, airFirst, twoReplies, &used[1], &at[1]);
  if (!rawAir) return std::nullopt;
  const auto air = normalizeAirRate(*rawAir);
  if (!air) return std::nullopt;

  const auto filter = numberAfterKnownLabels(text, filterLabels, present, filterFirst, twoReplies,
                                             &used[2], &at[2]);
  if (!filter || *filter < 0 || *filter > 1) return std::nullopt;

  // The fields taken must be one reply's: a label taken that stands twice
  // in the text (a second reply, or a late one, whose own copy of another
  // label was cut) gives no configuration; the read is tried again. The
  // bare "ID" is left out: it is also the end of the network's labels.
  for (const RE2* re : used) {
    if (!re || re == knownLabels().find("ID")) continue;
    int seen = 0;
    StringPiece m[1];
    for (std::size_t pos = 0;
         pos < text.size() && re->Match(text, pos, text.size(), RE2::UNANCHORED, m, 1);) {
      if (++seen > 1) return std::nullopt;
      pos = static_cast<std::size_t>(m[0].data() - text.data()) + m[0].size();
    }
  }

  return TagConfig{*id, *role, *air, *filter, 0};
}

std::optional<std::int64_t> parseNetwork(std::string_view text) {
  StringPiece g[2];
  // At most five digits: a sixth, like a letter, makes the run no value.
  if (getpanPattern().Match(text, 0, text.size(), RE2::UNANCHORED, g, 2) &&
      endOfNumber(text, g[1]) != numberEnd::glued) {
    const std::int64_t n = saturatingDigits(g[1]);
    if (n <= 9999) return n;
  }
  bool twoReplies = false;
  const auto n =
      numberAfterKnownLabels(text, networkLabels, networkPrepass().present(text), 0, twoReplies);
  if (n && *n >= 0 && *n <= 9999) return n;
  return std::nullopt;
}

}  // namespace pv::tag
