// Failures are values: every fallible step returns a result that carries
// what went wrong twice over: a kind, for the code that decides on it (an
// exit status, the page's words, a batch item's state), and one English
// message, for people. Outer steps put their own words and ": " before the
// inner message, so messages nest ("GETCFG failed: tag is not connected"),
// and the kind travels unchanged. Nothing decides by reading a message.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pv {

// What went wrong, set where the failure happens.
enum class errorKind {
  other,           // nothing more is known
  invalidInput,    // a value or a request the caller must mend
  refused,         // the tag said no to a command (an error word)
  readRefused,     // the tag answered a read with an error word
  unverified,      // the values read back are not those written, or the tag
                   // came back from its restart without them
  disagreed,       // reads in a row gave different values
  replaced,        // the tag is not the one read before (its ID or network changed)
  claimed,         // another station is giving this Tag ID right now
  notATag,         // the device answers, but as something other than a tag
  otherTag,        // the port holds another device than the one planned (its
                   // USB serial number is not the one the plan read)
  noAnswer,        // no reply that could be read came in time
  portMissing,     // the port could not be opened: not there, or not answering
  portInUse,       // another program holds the port
  portNoAccess,    // this user may not open the port
  portGone,        // the line went away under the exchange (the tag unplugged)
  notConnected,    // no open port: none was opened, or it was closed meanwhile
  shortWrite,      // the write's time ran out before every byte went out
  interrupted,     // cut short: the user, or the program ending
  recordNotSaved,  // the record on disk could not be written
  folderMissing,   // the record folder is not there (nothing was ever written)
  // A request to the program's API that it does not take; the tag is not
  // asked.
  badRequest,    // a body or a query that is not the request's fields and values
  wrongMethod,   // the path takes another method (GET, POST)
  unauthorized,  // without the program's token
  misdirected,   // to another host name than the program's own, or to none
  busy,          // another operation holds what this one needs (an apply under way)
  overloaded,    // the program has no worker free for the request just now
};

// The kind's name, for the JSON of failures and the tests ("refused",
// "port-gone", ...).
constexpr std::string_view kindName(errorKind k) {
  switch (k) {
    case errorKind::other:
      return "other";
    case errorKind::invalidInput:
      return "invalid-input";
    case errorKind::refused:
      return "refused";
    case errorKind::readRefused:
      return "read-refused";
    case errorKind::unverified:
      return "unverified";
    case errorKind::disagreed:
      return "disagreed";
    case errorKind::replaced:
      return "replaced";
    case errorKind::claimed:
      return "claimed";
    case errorKind::notATag:
      return "not-a-tag";
    case errorKind::otherTag:
      return "other-tag";
    case errorKind::noAnswer:
      return "no-answer";
    case errorKind::portMissing:
      return "port-missing";
    case errorKind::portInUse:
      return "port-in-use";
    case errorKind::portNoAccess:
      return "port-no-access";
    case errorKind::portGone:
      return "port-gone";
    case errorKind::notConnected:
      return "not-connected";
    case errorKind::shortWrite:
      return "short-write";
    case errorKind::interrupted:
      return "interrupted";
    case errorKind::recordNotSaved:
      return "record-not-saved";
    case errorKind::folderMissing:
      return "folder-missing";
    case errorKind::badRequest:
      return "bad-request";
    case errorKind::wrongMethod:
      return "wrong-method";
    case errorKind::unauthorized:
      return "unauthorized";
    case errorKind::misdirected:
      return "misdirected";
    case errorKind::busy:
      return "busy";
    case errorKind::overloaded:
      return "overloaded";
  }
  return "other";
}

// True for the kinds that are the port's fault rather than the tag's: it
// could not be opened, or the line failed under the exchange.
constexpr bool isPortKind(errorKind k) {
  return k == errorKind::portMissing || k == errorKind::portInUse || k == errorKind::portNoAccess ||
         k == errorKind::portGone || k == errorKind::notConnected || k == errorKind::shortWrite;
}

struct error {
  std::string message;
  errorKind kind = errorKind::other;
};

template <class T>
using result = std::expected<T, error>;

// A step that gives nothing back on success.
using status = std::expected<void, error>;

// An error value with the given message, ready to return from any result.
inline std::unexpected<error> fail(std::string message) {
  return std::unexpected<error>(error{std::move(message)});
}
inline std::unexpected<error> fail(errorKind kind, std::string message) {
  return std::unexpected<error>(error{std::move(message), kind});
}

// The inner error behind the outer step's words: "<prefix>: <inner>", of
// the inner error's kind.
inline std::unexpected<error> wrap(std::string_view prefix, const error& inner) {
  std::string m(prefix);
  m += ": ";
  m += inner.message;
  return std::unexpected<error>(error{std::move(m), inner.kind});
}

}  // namespace pv
