#include "tag/exchange.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <vector>

#include "core/log.hpp"
#include "serial/serial_port.hpp"
#include "tag/commands.hpp"

namespace pv::tag {

namespace {

using re2::RE2;

// Serial text is raw bytes: in Latin-1 mode every byte is one character, so
// a byte that is not UTF-8 is just a non-letter, never a match failure.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// ^ and $ are the ends of the whole gathered text.
const RE2& errorWordPattern() {
  static const RE2* re = new RE2(R"((?i)(^|[^A-Z])(ERROR|FAIL)([^A-Z]|$))", byteOptions());
  return *re;
}

const RE2& rangeLinePattern() {
  static const RE2* re = new RE2(R"((?i)^(RANGE|DIST|MR|MI)\b)", byteOptions());
  return *re;
}

constexpr std::size_t readBufferSize = 4096;
// The query text is cut from above 64 KiB to its last 48 KiB, so the error
// search and the parser never look at more, however long the tag talks.
constexpr std::size_t gatheredLimit = 65536;
constexpr std::size_t gatheredKeep = 49152;
constexpr std::size_t usefulLineLimit = 240;

// Steps common to both exchanges: fetch the port, purge, log and write.
result<std::shared_ptr<serialPort>> sendCommand(app& a, std::string_view command) {
  auto [port, name, ok] = a.currentPort();
  if (!ok) return fail("tag is not connected");
  port->Purge();
  a.addLog("TX", command);
  std::string line(command);
  line += lineEnd;
  if (auto w = port->Write(line); !w) return std::unexpected(w.error());
  return port;
}

}  // namespace

bool hasErrorWord(std::string_view text) { return RE2::PartialMatch(text, errorWordPattern()); }

bool isRangeLine(std::string_view line) { return RE2::PartialMatch(line, rangeLinePattern()); }

std::string lastUsefulLine(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r') s += c;
  std::string_view rest(s);
  while (!rest.empty()) {
    std::size_t cut = rest.rfind('\n');
    std::string_view piece = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    std::string_view line = trimSpace(piece);
    if (line.empty() || isRangeLine(line)) continue;
    if (line.size() > usefulLineLimit) line = line.substr(line.size() - usefulLineLimit);
    return std::string(line);
  }
  return "tag command failed";
}

namespace {

// Sends the command and gathers what comes back, every piece logged, until
// an error word arrives, `accept` (when given) takes the text, or the
// deadline passes. True when accepted, false when the time ran out.
result<bool> exchange(app& a, std::string_view command, std::chrono::milliseconds limit,
                      const std::function<bool(std::string_view)>* accept) {
  auto port = sendCommand(a, command);
  if (!port) return std::unexpected(port.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<char> buffer(readBufferSize);
  std::string gathered;
  // The deadline is tested only before a read, so a piece that ends just
  // after it is still examined.
  while (std::chrono::steady_clock::now() < deadline) {
    auto n = (*port)->Read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) continue;  // the read itself waited up to about 50 ms
    std::string_view piece(buffer.data(), *n);
    a.addLog("RX", piece);
    gathered += piece;
    // Only a query's text is cut: a set command's text is never parsed.
    if (accept && gathered.size() > gatheredLimit)
      gathered.erase(0, gathered.size() - gatheredKeep);
    // An error word fails the exchange even beside a reply the parser takes.
    if (hasErrorWord(gathered)) return fail(lastUsefulLine(gathered));
    if (accept && (*accept)(gathered)) return true;
  }
  return false;
}

}  // namespace

status queryText(app& a, std::string_view command,
                 const std::function<bool(std::string_view)>& accept,
                 std::chrono::milliseconds limit) {
  auto got = exchange(a, command, limit, &accept);
  if (!got) return std::unexpected(got.error());
  if (!*got) return fail("no valid response was received from the tag");
  return {};
}

// No acknowledgement is awaited: a set command that draws no error word
// within its time has been accepted, so success takes the whole time.
status sendSet(app& a, std::string_view command, std::chrono::milliseconds limit) {
  auto got = exchange(a, command, limit, nullptr);
  if (!got) return std::unexpected(got.error());
  return {};
}

}  // namespace pv::tag
