#include "core/log.hpp"

#include <ctime>

#include "core/local_time.hpp"

namespace pv {

namespace {

// Length of the UTF-8 white-space character that starts at s[i], or 0.
// Covers the Unicode White_Space property: ASCII tab..CR and space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  std::size_t left = s.size() - i;
  if (c == 0xc2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (left >= 3) {
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && b(1) == 0x80 &&
        (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf) && b(2) >= 0x80)
      return 3;                                               // U+2000..U+200A, U+2028/9, U+202F
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends just before s[end], or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n)
    if (spaceAt(s, end - n) == n) return n;
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = spaceBefore(s, s.size());
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string cleanLogText(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\0') s += c;
  return std::string(trimSpace(s));
}

void commLog::addLog(std::string_view kind, std::string_view text, std::string_view port) {
  std::string cleaned = cleanLogText(text);
  if (cleaned.empty()) return;
  std::lock_guard lock(logMu);
  ++logSeq;
  logs.push_back(
      logEntry{logSeq, localTimeOfDay(), std::string(kind), std::move(cleaned), std::string(port)});
  if (logs.size() > maxEntries) {
    std::vector<logEntry> kept(logs.end() - keptAfterTrim, logs.end());
    logs.swap(kept);
  }
}

std::vector<logEntry> commLog::entriesAfter(std::uint64_t after) const {
  std::lock_guard lock(logMu);
  std::vector<logEntry> out;
  for (const auto& e : logs)
    if (e.Seq > after) out.push_back(e);
  return out;
}

}  // namespace pv
