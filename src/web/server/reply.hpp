// The reply to one request as its handler builds it, and its bytes on the
// wire: the head, the pieces of a stream that flush() sends while the
// handler runs (chunked, or the raw bytes for an HTTP/1.0 client), and the
// last write, with the body's length when the reply never became a stream.
// Beside it, the server's own plain replies to requests that reach no
// handler.
//
// A connection holds one reply and reuses it, storage and all, for each of
// its requests: the handler fills it while it runs (on a worker: only
// there), then the connection's session sends what remains of it. A reply
// that is one shared piece (the built-in page) is sent from where that
// piece is: the reply holds only its head.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace pv::web::server {

struct replyState {
  int status = 200;
  headerList headers;
  std::string body;  // written and not yet sent
  // A shared piece written on its own (body is then empty), and what keeps
  // it alive; anything written after it makes it part of the body.
  std::string_view shared;
  std::shared_ptr<const void> sharedKeep;
  std::string out;          // the last write's own bytes (kept for its storage)
  bool headerSent = false;  // the reply has become a stream
  bool sendFailed = false;

  // Ready for the next request.
  void reset();
  void write(std::string_view bytes);
  void writeShared(std::string_view bytes, std::shared_ptr<const void> keep);
  // The bytes of one flush: the head, the first time, with the stream's
  // framing, then the body written since the last flush. `raw`: the client
  // speaks HTTP/1.0, `head`: the request is a HEAD (no body is sent).
  std::string nextPiece(bool raw, bool head);
  // Makes the reply's last bytes: `out`, then payload(). Those are the rest
  // of a stream and its end (all in `out`), or the whole reply with its
  // length: its head in `out`, its body left where it is. Says whether the
  // connection stays open after it.
  void finish(bool keepAlive, int version, bool head);
  // What is sent after `out` (the body, or the shared piece), once finish
  // has run.
  std::string_view payload() const {
    return sendsPayload ? (shared.empty() ? std::string_view(body) : shared) : std::string_view();
  }
  // The bytes of the reply's last write that are its own (a shared piece is
  // not).
  std::size_t ownBytes() const { return out.size() + (sendsPayload ? body.size() : 0); }
  // The 500 of a handler that threw, unless its reply has already begun.
  void failInternal();
  // Gives back the storage that grew beyond a small size for one request.
  void giveBack();

 private:
  void appendHead(std::string& o, bool stream, bool raw) const;
  void appendPiece(std::string& o, bool raw, bool head);
  // The shared piece becomes part of the body.
  void ownShared();

  bool sendsPayload = false;
};

// A reply of the server's own, for requests that reach no handler; the
// connection closes after it.
std::string plainError(int code, std::string_view text);

}  // namespace pv::web::server
