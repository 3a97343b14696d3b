#include "core/long_path.hpp"

#include <vector>

namespace pv {

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The parts of a path between its separators, "." and ".." worked out;
// `keep` parts at the front (the share's server and name) stay whatever
// follows.
std::vector<std::wstring_view> plainParts(std::wstring_view rest, std::size_t keep) {
  std::vector<std::wstring_view> parts;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    const std::wstring_view part = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      if (parts.size() > keep) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

std::wstring joined(std::wstring head, const std::vector<std::wstring_view>& parts, bool trailing) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) head += L'\\';
    head += parts[i];
  }
  if (trailing && !parts.empty()) head += L'\\';
  return head;
}

}  // namespace

std::wstring extendedPath(std::wstring_view p) {
  // \\?\..., \\.\... and \??\... are device or extended paths already.
  if (p.size() >= 4 && isSeparator(p[0]) && isSeparator(p[1]) && (p[2] == L'?' || p[2] == L'.') &&
      isSeparator(p[3]))
    return std::wstring(p);
  if (p.size() >= 4 && p[0] == L'\\' && p[1] == L'?' && p[2] == L'?' && p[3] == L'\\')
    return std::wstring(p);
  const bool trailing = !p.empty() && isSeparator(p.back());
  // C:\... (a drive and its root).
  if (p.size() >= 3 && isDriveLetter(p[0]) && p[1] == L':' && isSeparator(p[2])) {
    std::wstring head = L"\\\\?\\";
    head += p.substr(0, 2);
    head += L'\\';
    return joined(std::move(head), plainParts(p.substr(3), 0), trailing);
  }
  // \\server\share\... (both named).
  if (p.size() >= 3 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
    const auto parts = plainParts(p.substr(2), 2);
    if (parts.size() >= 2) return joined(L"\\\\?\\UNC\\", parts, trailing);
  }
  return std::wstring(p);
}

}  // namespace pv
