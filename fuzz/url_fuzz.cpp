// Request targets: splitting, path cleaning, escaping and query values.
// Cleaning is idempotent and leaves an absolute path with no empty, "." or
// ".." segment; an escaped path decodes back to itself; a value put into a
// query with every special byte escaped is found again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/url.hpp"

namespace {

using namespace pv::web;

void broken(const char* rule, std::string_view detail) {
  std::fprintf(stderr, "broken rule: %s\n%.*s\n", rule, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void checkClean(std::string_view path) {
  const std::string c = cleanPath(path);
  if (c.empty() || c[0] != '/') broken("clean path is not absolute", c);
  if (c.find("//") != std::string::npos) broken("clean path holds //", c);
  for (std::size_t i = 0; i < c.size();) {
    std::size_t j = c.find('/', i + 1);
    if (j == std::string::npos) j = c.size();
    std::string_view seg(c.data() + i + 1, j - i - 1);
    if (seg == "." || seg == "..") broken("clean path holds a . or .. segment", c);
    i = j;
  }
  if (cleanPath(c) != c) broken("cleaning is not idempotent", c);
}

std::string escapeAll(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);

  checkClean(target);
  if (auto parts = splitTarget(target)) {
    checkClean(parts->path);
    const auto q = target.find('?');
    const std::string_view raw = q == std::string_view::npos ? "" : target.substr(q + 1);
    if (parts->rawQuery != raw) broken("raw query is not the text after '?'", target);
    const std::string escaped = escapePath(parts->path);
    if (escaped.find_first_of("?# \r\n") != std::string::npos)
      broken("escaped path holds ? # or white space", escaped);
    auto back = percentDecode(escaped, false);
    if (!back || *back != parts->path) broken("escaped path does not decode to itself", escaped);
    (void)queryValue(parts->rawQuery, "token");
  }

  // The input split at its first NUL into a name and a value.
  const auto nul = target.find('\0');
  const std::string_view name = target.substr(0, nul);
  const std::string_view value = nul == std::string_view::npos ? "" : target.substr(nul + 1);
  if (!name.empty()) {
    // The first pair's key is a NUL, which no name holds.
    const std::string query =
        "%00=1&" + escapeAll(name) + "=" + escapeAll(value) + "&" + escapeAll(name) + "=other";
    if (queryValue(query, name) != value) broken("query value not found again", query);
  }
  return 0;
}
