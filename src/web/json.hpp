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
#include "core/json.hpp"
#include "web/http.hpp"

namespace pv::web {

// The reply: JSON content type, no-store, the status, the value and one LF.
void writeJSON(responseWriter& w, int status, const jsonValue& value);

// Every failed reply of the API: {"code": the kind's name, "error": message,
// "ok": false}. Whoever decides on the failure (the page's words, a script)
// reads the code; the message is for people.
void writeError(responseWriter& w, int status, const error& e);
void writeError(responseWriter& w, int status, errorKind kind, std::string_view message);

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
