// JSON values as the program writes them: the wire form of the API's
// replies and of the command line's --json, built here so that every layer
// that speaks it (the record's entries, the batch's items, the server, the
// command line) writes the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pv {

struct jsonValue;
// Built maps: members written in ascending byte order of their keys.
using jsonObject = std::map<std::string, jsonValue>;
// Records with a declared layout: members written in the order given.
using jsonRecord = std::vector<std::pair<std::string, jsonValue>>;
using jsonArray = std::vector<jsonValue>;

struct jsonValue {
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, std::string, jsonArray,
               jsonObject, jsonRecord>
      v;
  jsonValue() : v(nullptr) {}
  jsonValue(bool b) : v(b) {}
  jsonValue(int i) : v(std::int64_t{i}) {}
  jsonValue(std::int64_t i) : v(i) {}
  jsonValue(std::uint64_t u) : v(u) {}
  jsonValue(const char* s) : v(std::string(s)) {}
  jsonValue(std::string s) : v(std::move(s)) {}
  jsonValue(std::string_view s) : v(std::string(s)) {}
  jsonValue(jsonArray a) : v(std::move(a)) {}
  jsonValue(jsonObject o) : v(std::move(o)) {}
  jsonValue(jsonRecord r) : v(std::move(r)) {}
};

// Compact JSON: \" \\ \b \f \n \r \t, other controls as \u00XX, < > & as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, each byte that is not
// part of valid UTF-8 as \ufffd; everything else as UTF-8.
std::string encodeJSON(const jsonValue& value);

// The same text, appended to `out`: for a reply written in pieces.
void appendJSON(std::string& out, const jsonValue& value);

// A text as encodeJSON writes a string (quoted, escaped), appended to `out`.
void appendJSONText(std::string& out, std::string_view text);

}  // namespace pv
