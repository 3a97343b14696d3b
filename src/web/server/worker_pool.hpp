// Worker threads for handlers that may block. A session or a tag operation
// holds its worker for a long time, so a fixed pool would starve: a task that
// finds no idle worker gets a new thread; finished workers wait for the next
// task, and those beyond a few idle ones end after `linger`.
//
// The server owns one pool; a connection's session hands its handler to it
// when the route says so, and the tests count its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace pv::web::server {

struct workerPool {
  explicit workerPool(std::chrono::milliseconds l) : linger(l) {}
  // Waits until every worker has ended (each runs what is still queued).
  ~workerPool();

  // False when the task cannot be run: no idle worker, and no thread could
  // be started for it (the system's limit on threads, or memory).
  bool submit(std::function<void()> task) noexcept;

  // Worker threads alive now, busy or idle.
  std::size_t count();

 private:
  void loop();

  const std::chrono::milliseconds linger;
  std::mutex m;
  std::condition_variable cv, gone;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;
  std::size_t threads = 0;
  bool stopping = false;
};

}  // namespace pv::web::server
