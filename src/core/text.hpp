// Small checks on byte strings that come from outside (the tag, the devices,
// the network), shared by the subsystems so that every one judges text by
// the same rules.
#pragma once

#include <cstddef>
#include <string_view>

namespace pv {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values past U+10FFFF are not
// valid). The JSON writer and the device-text cleaning both go by it.
std::size_t utf8Length(std::string_view s, std::size_t i);

// Equal but for the letter case of ASCII letters (header names, JSON keys).
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace pv
