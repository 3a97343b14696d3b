#include "web/json.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstdio>

#include "core/text.hpp"

namespace pv::web {

namespace {

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

std::string numberText(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v.as_double());
  return buf;
}

constexpr std::size_t bodyLimit = jsonBodyLimit;
// The body is asked for in pieces of this size at most.
constexpr std::size_t readStep = 16 << 10;

}  // namespace

void writeJSON(responseWriter& w, int status, const jsonValue& value) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.setStatus(status);
  std::string body = encodeJSON(value);
  body += '\n';
  w.write(body);
}

void writeError(responseWriter& w, int status, errorKind kind, std::string_view message) {
  writeJSON(
      w, status,
      jsonObject{
          {"code", jsonValue(pv::kindName(kind))}, {"error", jsonValue(message)}, {"ok", false}});
}

void writeError(responseWriter& w, int status, const error& e) {
  writeError(w, status, e.kind, e.message);
}

status decodeJSON(const request& r, const std::vector<jsonField>& fields) {
  // The body is read only as far as its first value goes, and never past the
  // first MiB: a value already complete stops the reading, whatever follows.
  std::string body;
  bool cut = false;
  std::string readError;
  if (r.body) {
    boost::json::parse_options opts;
    opts.allow_invalid_utf8 = true;
    boost::json::stream_parser probe(boost::json::storage_ptr(), opts);
    bool settled = false;
    for (;;) {
      std::size_t fed = body.size();
      bodyRead st = r.body->readSome(body, std::min(readStep, bodyLimit - body.size()));
      if (st.st == bodyRead::failed) {
        readError = st.error.empty() ? "unexpected EOF" : st.error;
        break;
      }
      boost::system::error_code ec;
      if (body.size() > fed) probe.write_some(body.data() + fed, body.size() - fed, ec);
      settled = ec || probe.done();
      if (st.st == bodyRead::ended || settled) break;
      if (body.size() >= bodyLimit) {
        cut = true;
        break;
      }
    }
  }
  status decoded = decodeJSONText(body, cut, fields);
  // A value complete before the read failed still counts.
  if (!readError.empty() && !decoded) return fail(errorKind::badRequest, readError);
  return decoded;
}

status decodeJSONText(std::string_view body, bool cut, const std::vector<jsonField>& fields) {
  std::size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos)
    return fail(errorKind::badRequest, cut ? "http: request body too large" : "EOF");

  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  boost::json::stream_parser p(boost::json::storage_ptr(), opts);
  boost::system::error_code ec;
  p.write_some(body.data() + start, body.size() - start, ec);
  // A number at the very end can only be known complete once the text ends.
  if (!ec && !p.done()) p.finish(ec);
  if (ec == boost::json::error::incomplete || (!ec && !p.done()))
    return fail(errorKind::badRequest, cut ? "http: request body too large" : "unexpected EOF");
  if (ec) return fail(errorKind::badRequest, "invalid JSON: " + ec.message());
  boost::json::value v = p.release();

  if (v.is_null()) return {};
  if (!v.is_object())
    return fail(errorKind::badRequest,
                std::string("json: cannot decode ") + kindName(v) + " into a request object");

  for (const auto& member : v.as_object()) {
    std::string_view key(member.key().data(), member.key().size());
    // An exact match wins over a match that differs only in letter case.
    const jsonField* field = nullptr;
    for (const auto& f : fields)
      if (f.key == key) field = &f;
    if (!field)
      for (const auto& f : fields)
        if (equalFold(f.key, key)) field = &f;
    if (!field) {
      std::string name;
      for (char c : key) {
        if (c == '"' || c == '\\') name += '\\';
        name += c;
      }
      return fail(errorKind::badRequest, "json: unknown field \"" + name + "\"");
    }
    const boost::json::value& val = member.value();
    if (val.is_null()) continue;  // null leaves the field as it is
    if (auto* s = std::get_if<std::string*>(&field->target)) {
      if (!val.is_string())
        return fail(errorKind::badRequest, "json: cannot decode " + std::string(kindName(val)) +
                                               " into field \"" + std::string(field->key) +
                                               "\" (text required)");
      **s = std::string(val.as_string().data(), val.as_string().size());
    } else if (auto* b = std::get_if<bool*>(&field->target)) {
      if (!val.is_bool())
        return fail(errorKind::badRequest, "json: cannot decode " + std::string(kindName(val)) +
                                               " into field \"" + std::string(field->key) +
                                               "\" (true or false required)");
      **b = val.as_bool();
    } else if (auto* list = std::get_if<std::vector<std::string>*>(&field->target)) {
      if (!val.is_array())
        return fail(errorKind::badRequest, "json: cannot decode " + std::string(kindName(val)) +
                                               " into field \"" + std::string(field->key) +
                                               "\" (a list of texts required)");
      std::vector<std::string> texts;
      for (const auto& e : val.as_array()) {
        if (!e.is_string())
          return fail(errorKind::badRequest, "json: cannot decode " + std::string(kindName(e)) +
                                                 " into field \"" + std::string(field->key) +
                                                 "\" (a list of texts required)");
        texts.emplace_back(e.as_string().data(), e.as_string().size());
      }
      **list = std::move(texts);
    } else {
      auto* i = std::get<std::int64_t*>(field->target);
      if (val.is_int64()) {
        *i = val.as_int64();
      } else if (val.is_uint64() || val.is_double()) {
        return fail(errorKind::badRequest, "json: cannot decode number " + numberText(val) +
                                               " into field \"" + std::string(field->key) +
                                               "\" (a whole number in the 64-bit range required)");
      } else {
        return fail(errorKind::badRequest, "json: cannot decode " + std::string(kindName(val)) +
                                               " into field \"" + std::string(field->key) +
                                               "\" (number required)");
      }
    }
  }
  return {};
}

}  // namespace pv::web
