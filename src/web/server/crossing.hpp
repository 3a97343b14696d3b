// Crossing between a connection's I/O thread and a worker, both ways. A
// session hands a handler that may block to a worker and hears back on its
// I/O thread when it is done (session_worker.cpp); a handler on a worker
// that needs the socket (a flushed piece of its reply written, a piece of
// its body read) asks the I/O thread, which owns the socket, and waits for
// the answer (connection.cpp, body_channel.cpp).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <optional>

#include "web/server/limits.hpp"
#include "web/server/worker_pool.hpp"

namespace pv::web::server {

// Runs `work` on a worker of the pool, then `back` on `io`. False when no
// worker could be had: neither runs. `ready`: see workerPool::submit.
template <class Work, class Back>
bool toWorkerAndBack(workerPool& pool, bool ready, boost::asio::io_context& io, Work work,
                     Back back) {
  return pool.submit(
      [&io, work = std::move(work), back = std::move(back)] {
        work();
        boost::asio::post(io, back);
      },
      ready);
}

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
