// What a handler sees of one HTTP request and how it answers. Handlers are
// plain blocking functions of (request, responseWriter), run on a worker
// thread; the server itself (server.cpp) is the only code that knows Beast.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stop.hpp"

namespace pv::web {

struct request {
  std::string method;    // exactly as sent, letter case kept
  std::string target;    // the raw request target
  std::string path;      // percent-decoded path
  std::string rawQuery;  // the text after '?', undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Fires when the client goes away or the server closes.
  stopToken stop;

  // The first value of a header (names compared without regard to case),
  // or the empty text.
  std::string header(std::string_view name) const;
  // The first value of a query parameter, percent-decoded with '+' as a
  // space, or the empty text.
  std::string query(std::string_view name) const;
};

// Collects the reply; flush() sends what has been written so far at once
// (headers first), for streams that stay open.
struct responseWriter {
  virtual ~responseWriter() = default;
  virtual void setStatus(int code) = 0;
  // Replaces any earlier value of the header.
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  virtual void write(std::string_view bytes) = 0;
  // False when the bytes could not be sent (the client has gone).
  virtual bool flush() = 0;
  virtual bool canFlush() const = 0;
};

using handler = std::function<void(request&, responseWriter&)>;

}  // namespace pv::web
