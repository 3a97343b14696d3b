// One command and its reply on the serial line. `query` serves the read
// commands: it hands everything gathered so far to a parser after each piece
// of input and returns as soon as the parser accepts. `sendSet` serves the
// setting commands: the tag sends no acknowledgement that we wait for, so it
// waits out the whole time allowed and succeeds unless an error word arrives
// (on a line that is not a ranging line: those never count).
// Both log the command and every piece received, and neither closes the port.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "tag/link.hpp"

namespace pv::tag {

// True when the gathered text holds ERROR or FAIL in any letter case, with
// no ASCII letter right before or after it ("Error 5", "(FAIL)", "ERROR_1";
// not "FAILED", "NOERROR").
bool hasErrorWord(std::string_view text);

// True for an unsolicited ranging line (already trimmed): it begins with
// RANGE, DIST, MR or MI in any case, not followed by a letter, digit or "_".
bool isRangeLine(std::string_view line);

// The tag's own words for a failure: the last line of text that is neither
// blank nor a ranging line, trimmed, cut to its last 240 bytes; "tag command
// failed" when there is none. CRs and NULs are not part of any line.
std::string lastUsefulLine(std::string_view text);

// How a failed exchange ended, for the callers that act on it.
enum class failureKind {
  none,          // it did not fail
  tagError,      // an error word arrived; the message is the tag's own line
  noReply,       // a query's time ran out with no reply its parser took
  lineGone,      // a read or write failed as only a vanished line fails
  notConnected,  // no open port, or it was closed meanwhile (shutdown, disconnect)
  other,         // the command went out short
};

// What an exchange can tell its caller beyond its result.
struct exchangeReport {
  failureKind failure = failureKind::none;
  std::string gathered;  // every byte received for the command
};

// A line that has gone away (the adapter unplugged, the device dead after a
// sleep): every read or write error that is not a time-out means that, and
// so does every write error but "short write". The exchange then fails with
// "the tag was disconnected (<the port's error>)" and, unless told to
// keep it, has the link close the line at once (link::lost with "the tag
// was disconnected: <the port's error>"; the connected port logs "COM
// CLOSED (...)"): a handle left open can keep the replugged device from
// coming back. "tag is not connected" (the line closed by shutdown or a
// disconnect) is not a lost line.
enum class onLostLine {
  close,  // close the line at once
  keep,   // leave the line to the caller (after AT+RESTART the line goes anyway)
};

// Sends command (without its line end) and feeds the text gathered since to
// accept until it says yes. Errors: "tag is not connected", the tag was
// disconnected (see onLostLine), "short write", the tag's last useful line
// when an error word arrives, "no valid response was received from the
// tag" when limit passes. A text that accept takes while it ends in a digit
// is held (the number may still grow) until more text follows or the line
// has been quiet for numberQuietTime, past limit too, for at most
// numberPastDeadline.
status queryText(link& l, std::string_view command,
                 const std::function<bool(std::string_view)>& accept,
                 std::chrono::milliseconds limit, exchangeReport* report = nullptr);

// The value type of a parser that gives std::optional<T> for a text.
template <class Parser>
using parsedType = typename decltype(std::declval<Parser&>()(std::string_view{}))::value_type;

// queryText with a parser that gives the value it accepts, or nothing; the
// value of the accepting call that ends the exchange is the result.
template <class Parser>
auto query(link& l, std::string_view command, Parser&& parser, std::chrono::milliseconds limit,
           exchangeReport* report = nullptr) -> result<parsedType<Parser>> {
  std::optional<parsedType<Parser>> value;
  auto done = queryText(
      l, command,
      [&](std::string_view text) {
        value = parser(text);
        return value.has_value();
      },
      limit, report);
  if (!done) return std::unexpected(done.error());
  return std::move(*value);
}

// Sends a setting command and waits out limit; fails early only when an
// error word arrives (with the tag's last useful line), or on a port error.
status sendSet(link& l, std::string_view command, std::chrono::milliseconds limit,
               exchangeReport* report = nullptr, onLostLine lost = onLostLine::close);

// Sends a command and gathers everything that comes back for the whole of
// limit, or until the line goes (then it fails as sendSet does, and the
// text gathered until then is in the report too); an error word does not
// end it: the caller reads the text (the restart's, which can hold a boot
// banner beside the tag's own refusal).
status sendAndGather(link& l, std::string_view command, std::chrono::milliseconds limit,
                     exchangeReport& report, onLostLine lost = onLostLine::close);

}  // namespace pv::tag
