// The reply parsers, the error-word test and lastUsefulLine on any text:
// no crash, no undefined behaviour, and every result within its bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tag/exchange.hpp"
#include "tag/parser/parser.hpp"

namespace {

void broken(const char* rule) {
  std::fprintf(stderr, "broken rule: %s\n", rule);
  std::abort();
}

bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The error word, written out by hand: ERROR or FAIL in any letter case with
// no ASCII letter right before or after it.
bool errorWordByHand(std::string_view t) {
  for (std::string_view w : {std::string_view("ERROR"), std::string_view("FAIL")}) {
    for (std::size_t i = 0; i + w.size() <= t.size(); ++i) {
      bool same = true;
      for (std::size_t k = 0; k < w.size() && same; ++k)
        same = (t[i + k] & ~0x20) == w[k] && isLetter(static_cast<unsigned char>(t[i + k]));
      if (!same) continue;
      bool before = i > 0 && isLetter(static_cast<unsigned char>(t[i - 1]));
      bool after = i + w.size() < t.size() && isLetter(static_cast<unsigned char>(t[i + w.size()]));
      if (!before && !after) return true;
    }
  }
  return false;
}

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto config = pv::tag::parseConfig(text)) {
    if (config->ID < 0 || config->ID > 63) broken("accepted ID outside 0-63");
    if (config->Role != 0 && config->Role != 1) broken("accepted role not 0 or 1");
    if (config->Air != 0 && config->Air != 1) broken("accepted air code not 0 or 1");
    if (config->Filter != 0 && config->Filter != 1) broken("accepted filter not 0 or 1");
    if (config->Network != 0) broken("parseConfig set a network");
  }

  const auto network = pv::tag::parseNetwork(text);
  if (network && (*network < 0 || *network > 9999)) broken("accepted network outside 0-9999");

  if (pv::tag::hasErrorWord(text) != errorWordByHand(text))
    broken("error-word test differs from the word written out by hand");

  const std::string line = pv::tag::lastUsefulLine(text);
  if (line != "tag command failed") {
    if (line.empty()) broken("empty useful line");
    if (line.size() > 240) broken("useful line longer than 240 bytes");
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
      broken("useful line holds a line break");
    if (line.find('\0') != std::string::npos) broken("useful line holds a NUL");
    // A line cut to its last 240 bytes may begin anywhere, even in a space.
    if ((line.size() < 240 && asciiSpace(line.front())) || asciiSpace(line.back()))
      broken("useful line not trimmed");
    if (line.size() < 240 && pv::tag::isRangeLine(line)) broken("useful line is a ranging line");
    // CRs and NULs are removed before the split, so compare against the text
    // without them.
    std::string plain;
    for (char c : text)
      if (c != '\r' && c != '\0') plain += c;
    if (plain.find(line) == std::string::npos) broken("useful line is not from the text");
  }
  return 0;
}
