// What a handler sees of one HTTP request and how it answers. Handlers are
// plain functions of (request, responseWriter); the route table says for
// each whether it may run on an I/O thread or needs a worker that may block
// (see server.hpp). The server itself (web/server/) is the only code that
// knows Beast.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stop.hpp"
#include "core/text.hpp"

namespace pv::web {

// The header fields of one request, in the order sent. The server reuses one
// list for every request on a connection: clear() keeps the slots' storage.
struct headerList {
  void clear() { used_ = 0; }
  void add(std::string_view name, std::string_view value) {
    if (used_ == slots_.size()) slots_.emplace_back();
    slots_[used_].first.assign(name);
    slots_[used_].second.assign(value);
    ++used_;
  }
  // Replaces the first value of a field (names compared without regard to
  // ASCII case), or adds it.
  void set(std::string_view name, std::string_view value) {
    for (std::size_t i = 0; i < used_; ++i)
      if (sameName(slots_[i].first, name)) {
        slots_[i].second.assign(value);
        return;
      }
    add(name, value);
  }
  std::size_t size() const { return used_; }
  // The bytes held for the slots' texts (their storage, not only what is in
  // use now), so that a list that grew for one large request can be let go.
  std::size_t heldBytes() const {
    std::size_t n = slots_.capacity() * sizeof(slots_[0]);
    for (const auto& [name, value] : slots_) n += name.capacity() + value.capacity();
    return n;
  }
  // Gives all storage back.
  void release() {
    slots_ = {};
    used_ = 0;
  }
  static bool sameName(std::string_view a, std::string_view b) { return equalFold(a, b); }
  auto begin() const { return slots_.begin(); }
  auto end() const { return slots_.begin() + static_cast<std::ptrdiff_t>(used_); }

 private:
  std::vector<std::pair<std::string, std::string>> slots_;
  std::size_t used_ = 0;
};

// How a read of the body went.
struct bodyRead {
  enum state { more, ended, failed };
  state st = ended;
  std::string error;  // when failed: the reason, in the reader's words
};

// The source of a request's body. The server's reader fetches the bytes from
// the connection as they are asked for, within the body's time limit.
struct bodySource {
  virtual ~bodySource() = default;
  // Appends at least one and at most `max` bytes to `into`, waiting while
  // none are at hand; `ended` once the body has no more bytes.
  virtual bodyRead readSome(std::string& into, std::size_t max) = 0;
  // The handler reads no more of the body: what is left of it is dropped as
  // it arrives, so that the connection goes on watching the client.
  virtual void close() {}
};

// A body held in memory, for requests made in process.
struct textBody : bodySource {
  explicit textBody(std::string t) : text(std::move(t)) {}
  bodyRead readSome(std::string& into, std::size_t max) override {
    std::size_t n = std::min(max, text.size() - at);
    into.append(text, at, n);
    at += n;
    return {at == text.size() ? bodyRead::ended : bodyRead::more, {}};
  }
  std::string text;
  std::size_t at = 0;
};

struct request {
  std::string method;    // exactly as sent, letter case kept
  std::string target;    // the raw request target
  std::string path;      // percent-decoded path
  std::string rawQuery;  // the text after '?', undecoded
  int version = 11;      // 10 for HTTP/1.0, 11 for HTTP/1.1
  headerList headers;
  // The body, read only when a handler asks for it (none: an empty body).
  bodySource* body = nullptr;
  // Fires when the client goes away or the server closes.
  stopToken stop;
  // Set by the token guard when the request carried the token: its
  // connection is then the page's own, the last to be closed when
  // connections run short.
  bool trusted = false;

  // The first value of a header (names compared without regard to case),
  // or the empty text.
  std::string header(std::string_view name) const { return std::string(findHeader(name)); }
  // The same without a copy; valid while the request is.
  std::string_view findHeader(std::string_view name) const;
  // The first value of a query parameter, percent-decoded with '+' as a
  // space, or the empty text.
  std::string query(std::string_view name) const;
  // Appends up to `limit` bytes of the body to `into` and reports whether
  // the body ended within them (ended), went on beyond them (more) or could
  // not be read (failed). What lies beyond is never read.
  bodyRead readBody(std::string& into, std::size_t limit) const;
  // Reads no more of the body (see bodySource::close). For handlers that
  // take no body and wait long, such as a stream that stays open.
  void closeBody() const {
    if (body) body->close();
  }
};

// Collects the reply; flush() sends what has been written so far at once
// (headers first), for streams that stay open.
struct responseWriter {
  virtual ~responseWriter() = default;
  virtual void setStatus(int code) = 0;
  // Replaces any earlier value of the header.
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  virtual void write(std::string_view bytes) = 0;
  // Bytes that nobody changes while `keep` holds them (null for bytes that
  // last as long as the program, such as the built-in page): the server
  // sends them from where they are, without a copy of its own for each
  // reply. The reply is the same as write(bytes).
  virtual void writeShared(std::string_view bytes, std::shared_ptr<const void> keep = {}) {
    (void)keep;
    write(bytes);
  }
  // False when the bytes could not be sent (the client has gone).
  virtual bool flush() = 0;
  virtual bool canFlush() const = 0;
  // For a stream that stays open with nothing more to write (the page's
  // session): once the handler returns, what it wrote is sent at once and
  // the connection then waits, holding no thread, until the client goes or
  // the server closes; `ended` runs then (on the server's I/O thread, or as
  // the server is destroyed). False where the writer cannot, and then it
  // keeps nothing of `ended`.
  virtual bool holdOpen(std::function<void()> ended) {
    (void)ended;
    return false;
  }
};

using handler = std::function<void(request&, responseWriter&)>;

// Where a handler runs. `ioThread`: on the connection's I/O thread, for
// handlers that never wait (no port, no operation lock, no body, no stream
// but one held open; only short field locks), so the request costs no
// thread hand-over.
// `worker`: on a worker thread that may block for as long as it likes.
enum class runsOn { worker, ioThread };

struct route {
  handler h;
  runsOn where = runsOn::worker;
  // For a handler on a worker that reads its body: how much of the body the
  // connection reads first, within the body's time limit, before the
  // handler starts (0: none). A body still on its way then holds no thread;
  // the handler's reads are answered from what was read, then from the
  // connection as usual.
  std::size_t bodyFirst = 0;
};

// Chooses the route of a request from its method, target and headers, before
// any of its body is read. The route must stay valid while the router does.
using router = std::function<const route&(const request&)>;

}  // namespace pv::web
