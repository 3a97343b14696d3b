#include "cli/output.hpp"

#include "cli/console.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tag/exchange.hpp"

namespace pv::cli {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendEscape(std::string& out, std::string_view prefix, unsigned char byte) {
  out += prefix;
  out += hexDigits[byte >> 4];
  out += hexDigits[byte & 15];
}

}  // namespace

void output::result(std::string_view text) { data(shownText(text)); }

void output::data(std::string_view text) {
  std::lock_guard lock(mu);
  if (ended) return;
  writeOutLocked(text);
}

std::string output::resultLost() {
  std::lock_guard lock(mu);
  return lost;
}

void output::writeOutLocked(std::string_view text) {
  // The first failure is kept for the end. Standard error's are not: there
  // is nowhere to say them.
  if (auto written = writeText(stream::out, text); !written && lost.empty())
    lost = written.error().message;
}

void output::message(std::string_view line) {
  std::string l(line);
  l += '\n';
  note(l);
}

void output::note(std::string_view text) {
  const std::string visible = shownText(text);
  std::lock_guard lock(mu);
  if (ended) return;
  wipeLocked();
  (void)writeText(stream::err, visible);
}

void output::progress(std::string_view line) {
  if (!progressAllowed) return;
  const std::string visible = shownText(line);
  std::lock_guard lock(mu);
  if (ended) return;
  std::string l = "\r";
  l += visible;
  const std::size_t w = textWidth(line);
  // Spaces over what a longer line before left behind (no terminal
  // escapes: a Windows console may not take them).
  if (w < shown) l.append(shown - w, ' ');
  (void)writeText(stream::err, l);
  shown = w > shown ? w : shown;
}

void output::endProgress() {
  std::lock_guard lock(mu);
  wipeLocked();
}

void output::finalWords(std::string_view toErr, std::string_view toOut) {
  const std::string visible = shownText(toErr);
  mu.lock();  // never unlocked: the process ends next
  wipeLocked();
  ended = true;
  if (!visible.empty()) (void)writeText(stream::err, visible);
  if (!toOut.empty()) writeOutLocked(toOut);
}

void output::wipeLocked() {
  if (shown == 0) return;
  std::string l = "\r";
  l.append(shown, ' ');
  l += '\r';
  (void)writeText(stream::err, l);
  shown = 0;
}

std::string shownText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      appendEscape(out, "\\x", c);
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(text, i);
    if (n == 0) {
      appendEscape(out, "\\x", c);
      ++i;
      continue;
    }
    // U+0080 to U+009F: C2 80 to C2 9F.
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      appendEscape(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string jsonWithoutControls(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    if (c == 0x7f) {
      appendEscape(out, "\\u00", c);
    } else if (c == 0xc2 && next >= 0x80 && next < 0xa0) {
      // The writer's UTF-8 is valid: C2 always leads a character here.
      appendEscape(out, "\\u00", next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::size_t textWidth(std::string_view text) {
  // What shownText gives is valid UTF-8: one lead byte a character.
  std::size_t n = 0;
  for (unsigned char c : shownText(text))
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string logBlock(std::string_view time, std::string_view kind, std::string_view text) {
  std::string lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line;
    for (char c : text.substr(at, end - at))
      if (c != '\r') line += c;
    // The page hides a ranging line unless asked to show them all.
    if (!line.empty() && !tag::isRangeLine(trimSpace(line))) {
      lines += line;
      lines += '\n';
    }
    at = end + 1;
  }
  if (lines.empty()) return {};
  return "[" + std::string(time) + "] " + std::string(kind) + " " + lines;
}

std::vector<std::string> tabColumns(std::string_view header) {
  std::vector<std::string> columns;
  for (std::size_t at = 0; at <= header.size();) {
    std::size_t end = header.find('\t', at);
    if (end == std::string_view::npos) end = header.size();
    columns.emplace_back(header.substr(at, end - at));
    at = end + 1;
  }
  return columns;
}

}  // namespace pv::cli
