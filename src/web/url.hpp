// Request-target helpers: splitting, percent-decoding, path cleaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pv::web {

struct targetParts {
  std::string path;      // percent-decoded
  std::string rawQuery;  // undecoded, without '?'
};

// Splits "/a%20b?x=1" into its decoded path and raw query; an absolute-form
// target ("http://host:port/a?x=1") splits as its path and query (an empty
// path stays empty). None when the path holds a malformed escape or the
// target is neither form (such as "*" or "host:port").
std::optional<targetParts> splitTarget(std::string_view target);

// The authority of an absolute-form target ("host:port" of
// "http://host:port/a?x=1", up to its path, query or fragment); none for
// any other form.
std::optional<std::string_view> targetAuthority(std::string_view target);

// True when a Host value (or an absolute target's authority) names this
// program's own listener: 127.0.0.1 or localhost, in any letter case, with
// the listener's port in plain decimal. Nothing else does, not even another
// name of the loopback.
bool namesListener(std::string_view host, std::uint16_t port);

// Decodes %XX escapes; with plusAsSpace, '+' becomes ' '. None when an escape
// is malformed.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);

// The canonical form of a path: empty, "." and ".." segments resolved, a
// trailing slash kept; "" becomes "/".
std::string cleanPath(std::string_view path);

// True when cleanPath would leave the path as it is (the common case, told
// without building anything).
bool pathIsClean(std::string_view path);

// Escapes text for HTML: & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view s);

// Escapes a path for a Location header.
std::string escapePath(std::string_view path);

// The first value of a query parameter, decoded ('+' as a space); the empty
// text when absent or undecodable.
std::string queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace pv::web
