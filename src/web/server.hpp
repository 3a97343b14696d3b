// The loopback HTTP/1.1 server. One io_context runs all socket I/O; each
// connection is its own coroutine; handlers run on worker threads from a pool
// that grows when every worker is busy and reuses idle ones. close() shuts
// the listener and every connection at once and fires every request's stop
// token; serve() then returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "web/http.hpp"

namespace pv::web {

struct serverSettings {
  // Time allowed to read a request's headers.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(5);
  // Longest wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
};

struct httpServer {
  // Opens the listener on address:port (port 0: chosen by the system).
  static result<std::unique_ptr<httpServer>> listen(const std::string& address = "127.0.0.1",
                                                    std::uint16_t port = 0,
                                                    serverSettings settings = {});
  ~httpServer();

  // Must be set before serve().
  void setHandler(handler h);
  // The port the system actually assigned.
  std::uint16_t port() const;
  // Serves on the calling thread until close().
  void serve();
  // Immediate close; safe from any thread, at any time, more than once.
  void close();

  struct impl;

 private:
  explicit httpServer(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

}  // namespace pv::web
