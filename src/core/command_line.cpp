#include "core/command_line.hpp"

namespace pv {

namespace {

void appendEscaped(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "\"\"";
    return;
  }
  bool needsBackslash = false;
  bool hasSpace = false;
  for (char c : s) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) {
    out += s;
    return;
  }
  if (!needsBackslash) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  if (hasSpace) out += '"';
  // Backslashes are literal unless a quote follows them: only then are they
  // doubled, so that the quote after them keeps its meaning.
  std::size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes, '\\');
      out += '\\';
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (hasSpace) {
    out.append(slashes, '\\');
    out += '"';
  }
}

}  // namespace

std::string escapeArg(std::string_view arg) {
  std::string out;
  appendEscaped(out, arg);
  return out;
}

std::string makeCmdLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    appendEscaped(line, a);
  }
  return line;
}

}  // namespace pv
