// Failures are values: every fallible step returns a result that carries one
// English message. Outer steps put their own words and ": " before the inner
// message, so messages nest ("GETCFG failed: tag is not connected").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pv {

struct error {
  std::string message;
};

template <class T>
using result = std::expected<T, error>;

// A step that gives nothing back on success.
using status = std::expected<void, error>;

// An error value with the given message, ready to return from any result.
inline std::unexpected<error> fail(std::string message) {
  return std::unexpected<error>(error{std::move(message)});
}

// The inner error behind the outer step's words: "<prefix>: <inner>".
inline std::unexpected<error> wrap(std::string_view prefix, const error& inner) {
  std::string m(prefix);
  m += ": ";
  m += inner.message;
  return std::unexpected<error>(error{std::move(m)});
}

}  // namespace pv
