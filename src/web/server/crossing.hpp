// A worker's crossing to its connection's I/O thread and back: what a
// handler on a worker needs of the socket (a flushed piece of its reply
// written, a piece of its body read) happens on the I/O thread, which owns
// the socket, while the worker waits for the answer. Used by the
// connection's writer and body (connection.cpp, body_channel.cpp).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <optional>

#include "web/server/limits.hpp"

namespace pv::web::server {

// Runs start(promise) on `io`; start, or whatever it starts there, keeps the
// promise, at once or later. The worker waits for it and gets its value, or
// nothing when the server closes first (it looks every workerPoll): a closed
// server answers nothing more.
template <class T, class Start>
std::optional<T> askIoThread(boost::asio::io_context& io, const std::atomic<bool>& closed,
                             Start start) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  boost::asio::post(io, [promise, start = std::move(start)]() mutable { start(promise); });
  while (answer.wait_for(workerPoll) != std::future_status::ready)
    if (closed.load()) return std::nullopt;
  return answer.get();
}

}  // namespace pv::web::server
