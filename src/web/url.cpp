#include "web/url.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"

namespace pv::web {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<targetParts> splitTarget(std::string_view target) {
  // The absolute form (a proxy's "http://host:port/path?query") names the
  // same resource as its path and query.
  if (target.empty() || target[0] != '/') {
    auto colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = target[i];
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!letter && (i == 0 || !other)) return std::nullopt;
    }
    auto rest = target.substr(colon + 3);
    target = rest.substr(std::min(rest.find_first_of("/?"), rest.size()));
  }
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  auto path = percentDecode(rawPath, false);
  if (!path) return std::nullopt;
  targetParts t;
  t.path = std::move(*path);
  if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  return t;
}

std::optional<std::string_view> targetAuthority(std::string_view target) {
  if (target.empty() || target[0] == '/') return std::nullopt;
  auto colon = target.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  auto rest = target.substr(colon + 3);
  return rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
}

bool namesListener(std::string_view host, std::uint16_t port) {
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon);
  const bool loopback = equalFold(name, "127.0.0.1") || equalFold(name, "localhost");
  return loopback && host.substr(colon + 1) == std::to_string(port);
}

bool pathIsClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  std::size_t i = 1;
  while (i <= p.size()) {
    auto j = std::min(p.find('/', i), p.size());
    std::string_view seg = p.substr(i, j - i);
    // An empty segment is only clean as the last one (a trailing slash).
    if ((seg.empty() && j < p.size()) || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path;
  path.reserve(p.size() + 1);
  if (p[0] != '/') path += '/';
  path += p;
  std::vector<std::string_view> segs;
  std::string_view rest(path);
  std::size_t i = 0;
  while (i <= rest.size()) {
    auto j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view seg = rest.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  if (out.empty() || path.back() == '/') out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string queryValue(std::string_view rawQuery, std::string_view name) {
  std::size_t i = 0;
  while (i <= rawQuery.size()) {
    auto j = rawQuery.find('&', i);
    if (j == std::string_view::npos) j = rawQuery.size();
    std::string_view pair = rawQuery.substr(i, j - i);
    i = j + 1;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return {};
    // A pair with a malformed escape does not count, as if it were absent.
    auto value = percentDecode(pair.substr(eq + 1), true);
    if (!value) continue;
    return *value;
  }
  return {};
}

}  // namespace pv::web
