#include "serial/com_names.hpp"

#include <algorithm>

#include <re2/re2.h>

namespace pv {

namespace {

// Serial text and device names are raw bytes: with Latin-1 every byte is one
// character, so a stray non-ASCII byte is simply a non-match.
RE2::Options latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// The digits after "COM" without leading zeros, so that numbers compare by
// length first and then digit by digit, whatever their size.
std::string_view significantDigits(std::string_view name) {
  std::string_view digits = name.size() > 3 ? name.substr(3) : std::string_view{};
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
}

}  // namespace

bool isOpenableCOMName(std::string_view name) {
  static const RE2 pattern(R"((?i)^COM\d{1,3}$)", latin1());
  return RE2::PartialMatch(name, pattern);
}

bool isCOMDeviceName(std::string_view name) {
  static const RE2 pattern(R"((?i)^COM\d+$)", latin1());
  return RE2::PartialMatch(name, pattern);
}

std::string upperASCII(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void sortCOMNames(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const auto da = significantDigits(a);
    const auto db = significantDigits(b);
    if (da.size() != db.size()) return da.size() < db.size();
    return da < db;
  });
}

}  // namespace pv
