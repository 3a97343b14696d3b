#include "cli/output.hpp"

#include "cli/console.hpp"
#include "core/log.hpp"
#include "tag/exchange.hpp"

namespace pv::cli {

void output::result(std::string_view text) {
  std::lock_guard lock(mu);
  if (ended) return;
  writeText(stream::out, text);
}

void output::message(std::string_view line) {
  std::string l(line);
  l += '\n';
  note(l);
}

void output::note(std::string_view text) {
  std::lock_guard lock(mu);
  if (ended) return;
  wipeLocked();
  writeText(stream::err, text);
}

void output::progress(std::string_view line) {
  if (!progressAllowed) return;
  std::lock_guard lock(mu);
  if (ended) return;
  std::string l = "\r";
  l += line;
  const std::size_t w = textWidth(line);
  // Spaces over what a longer line before left behind (no terminal
  // escapes: a Windows console may not take them).
  if (w < shown) l.append(shown - w, ' ');
  writeText(stream::err, l);
  shown = w > shown ? w : shown;
}

void output::endProgress() {
  std::lock_guard lock(mu);
  wipeLocked();
}

void output::finalWords(std::string_view toErr, std::string_view toOut) {
  mu.lock();  // never unlocked: the process ends next
  wipeLocked();
  ended = true;
  if (!toErr.empty()) writeText(stream::err, toErr);
  if (!toOut.empty()) writeText(stream::out, toOut);
}

void output::wipeLocked() {
  if (shown == 0) return;
  std::string l = "\r";
  l.append(shown, ' ');
  l += '\r';
  writeText(stream::err, l);
  shown = 0;
}

std::size_t textWidth(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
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
