// The JSON wire form of the API: replies written by writeJSON, request bodies
// read by decodeJSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "web/http.hpp"

namespace pv::web {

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

// The reply: JSON content type, no-store, the status, the value and one LF.
void writeJSON(responseWriter& w, int status, const jsonValue& value);

// {"error": message, "ok": false}
void writeError(responseWriter& w, int status, std::string_view message);

// A tag operation's failure: {"code": the kind's name, "error": message,
// "ok": false}; the page chooses its own words by the code.
void writeError(responseWriter& w, int status, const error& e);

// One field of a request record: its key, and where its value goes.
struct jsonField {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, bool*, std::vector<std::string>*> target;
};

// The most of a body that decodeJSON reads.
constexpr std::size_t jsonBodyLimit = 1 << 20;

// Decodes the first JSON value of the body (read through a 1 MiB limit) into
// the record's fields. Keys match without regard to letter case; a member
// that no field has is an error (json: unknown field "baud"); absent members
// leave their fields as they are; text after the first value is ignored.
// An empty body is "EOF", a body that ends inside the value "unexpected EOF".
status decodeJSON(const request& r, const std::vector<jsonField>& fields);

// The decoding step of decodeJSON on a body already read: `body` is at most
// the first MiB, and `cut` says whether more followed (then a value that is
// still open is "http: request body too large"). Pure; for tests and fuzzing.
status decodeJSONText(std::string_view body, bool cut, const std::vector<jsonField>& fields);

}  // namespace pv::web
