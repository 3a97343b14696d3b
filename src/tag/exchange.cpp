#include "tag/exchange.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <vector>

#include "core/log.hpp"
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

}  // namespace

bool hasErrorWord(std::string_view text) { return RE2::PartialMatch(text, errorWordPattern()); }

bool isRangeLine(std::string_view line) { return RE2::PartialMatch(line, rangeLinePattern()); }

std::string lastUsefulLine(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  // A NUL is no text: some firmware sends its C strings' terminator.
  for (char c : text)
    if (c != '\r' && c != '\0') s += c;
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

// True when the text ends in a digit: a number there may still be growing
// ("GETPAN: 12" with "34" on its way).
bool endsInDigit(std::string_view text) {
  return !text.empty() && text.back() >= '0' && text.back() <= '9';
}

constexpr std::string_view notConnectedText = "tag is not connected";

struct outcome {
  bool accepted = false;
  failureKind failure = failureKind::none;
  error e;
  std::string gathered;
};

// A failed read or write. The line's contract: a quiet line is a read of 0
// bytes, never an error, so every read error and every write error but a
// short write means the line has gone.
outcome lineFailed(link& l, const error& e, bool writing, onLostLine lost, outcome out) {
  out.e = e;
  if (e.kind == errorKind::notConnected || !l.open()) {
    out.failure = failureKind::notConnected;  // closed meanwhile by shutdown or a disconnect
    out.e.kind = errorKind::notConnected;
    return out;
  }
  if (writing && e.kind == errorKind::shortWrite) {
    out.failure = failureKind::other;
    return out;
  }
  out.failure = failureKind::lineGone;
  out.e = error{"the tag was disconnected (" + e.message + ")", errorKind::portGone};
  if (lost == onLostLine::close) l.lost("the tag was disconnected: " + e.message);
  return out;
}

// Whether the text from `from` on holds an error word on a line that is not
// a ranging line; `from` moves past the whole lines looked at, so that each
// line is looked at once it is whole (the last, unfinished one each time).
bool errorLineAfter(std::string_view text, std::size_t& from) {
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    const std::string_view line = trimSpace(
        text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (!line.empty() && !isRangeLine(line) && hasErrorWord(line)) return true;
    if (end == std::string_view::npos) return false;
    from = end + 1;
  }
  return false;
}

// Sends the command and gathers what comes back, every piece logged, until
// an error word arrives (on a line that is not a ranging line; unless told
// to gather on), `accept` (when given) takes the text, or the deadline
// passes.
outcome exchange(link& l, std::string_view command, std::chrono::milliseconds limit,
                 const std::function<bool(std::string_view)>* accept, onLostLine lost,
                 bool stopAtError = true) {
  outcome out;
  if (!l.begin()) {
    out.failure = failureKind::notConnected;
    out.e = error{std::string(notConnectedText), errorKind::notConnected};
    return out;
  }
  l.purge();
  l.log("TX", command);
  std::string line(command);
  line += lineEnd;
  if (auto w = l.write(line); !w) return lineFailed(l, w.error(), true, lost, out);
  const auto deadline = l.now() + limit;
  std::vector<char> buffer(readBufferSize);
  std::string& gathered = out.gathered;
  // The tag may answer in pieces, and a piece can end inside a number; the
  // tag may even pause there. A text the parser took while it ends in a
  // digit is held until more text follows it (then the parser looks again)
  // or the line has been quiet long enough that the number is whole.
  // Replies that end in a line break, as tags send them, are taken at once.
  bool held = false;
  std::size_t looked = 0;  // where the lines not yet looked at for error words begin
  auto lastPiece = l.now();
  // The deadline is tested only before a read, so a piece that ends just
  // after it is still examined. A held text gets reads past it, bounded, so
  // a number that reached the deadline is neither cut nor lost.
  for (;;) {
    const auto now = l.now();
    if (now >= deadline && (!held || now >= deadline + numberPastDeadline)) break;
    auto n = l.read(buffer);
    if (!n) return lineFailed(l, n.error(), false, lost, std::move(out));
    if (*n == 0) {  // the read itself waited up to about 50 ms
      if (held && l.now() - lastPiece >= numberQuietTime) {
        out.accepted = true;
        return out;
      }
      continue;
    }
    lastPiece = l.now();
    std::string_view piece(buffer.data(), *n);
    l.log("RX", piece);
    gathered += piece;
    // Only a query's text is cut: a set command's text is never parsed.
    if (accept && gathered.size() > gatheredLimit) {
      const std::size_t cut = gathered.size() - gatheredKeep;
      gathered.erase(0, cut);
      looked = looked > cut ? looked - cut : 0;
    }
    // An error word fails the exchange even beside a reply the parser
    // takes; ranging lines never count ("RANGE: ... ERROR_NLOS").
    if (stopAtError && errorLineAfter(gathered, looked)) {
      out.failure = failureKind::tagError;
      // A read the tag answered with an error, or a command it refused.
      out.e = error{lastUsefulLine(gathered), accept ? errorKind::readRefused : errorKind::refused};
      return out;
    }
    held = false;
    if (accept && (*accept)(gathered)) {
      if (!endsInDigit(gathered)) {
        out.accepted = true;
        return out;
      }
      held = true;
    }
  }
  if (accept) {
    out.failure = failureKind::noReply;
    out.e = error{"no valid response was received from the tag", errorKind::noAnswer};
  }
  return out;
}

status finish(outcome o, exchangeReport* report) {
  const bool ok = o.accepted || o.failure == failureKind::none;
  if (report) {
    report->failure = o.failure;
    report->gathered = std::move(o.gathered);
  }
  if (ok) return {};
  return std::unexpected(std::move(o.e));
}

}  // namespace

status queryText(link& l, std::string_view command,
                 const std::function<bool(std::string_view)>& accept,
                 std::chrono::milliseconds limit, exchangeReport* report) {
  return finish(exchange(l, command, limit, &accept, onLostLine::close), report);
}

// No acknowledgement is awaited: a set command that draws no error word
// within its time has been accepted, so success takes the whole time.
status sendSet(link& l, std::string_view command, std::chrono::milliseconds limit,
               exchangeReport* report, onLostLine lost) {
  return finish(exchange(l, command, limit, nullptr, lost), report);
}

status sendAndGather(link& l, std::string_view command, std::chrono::milliseconds limit,
                     exchangeReport& report, onLostLine lost) {
  return finish(exchange(l, command, limit, nullptr, lost, false), &report);
}

}  // namespace pv::tag
