// Worker threads for handlers that may block. A tag operation may hold its
// worker for a long time, so a fixed pool would starve: a task that finds no
// idle worker gets a new thread, up to `limit` threads; finished workers wait
// for the next task, and those beyond a few idle ones end after `linger`.
// When every worker is busy, a task that is ready to run (a request whose
// body is at hand) waits in a queue of at most `queued` tasks for the next
// free worker; past that it is refused. A task that is not ready is taken
// only while fewer than `limit - reserve` tasks are: requests still waiting
// for their body never take the last workers, nor wait in the queue.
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
  workerPool(std::chrono::milliseconds l, std::size_t most, std::size_t kept, std::size_t waiting)
      : linger(l), limit(most), reserve(kept < most ? kept : most - 1), queued(waiting) {}
  // Waits until every worker has ended (each runs what is still queued).
  ~workerPool();

  // False when the task cannot be run: as many tasks as the limit and the
  // queue allow are taken already (for a task that is not `ready`, the
  // limit less the reserve), or no thread could be started for it (the
  // system's limit on threads, or memory).
  bool submit(std::function<void()> task, bool ready = true) noexcept;

  // Worker threads alive now, busy or idle.
  std::size_t count();

 private:
  void loop();

  const std::chrono::milliseconds linger;
  const std::size_t limit, reserve, queued;
  std::mutex m;
  std::condition_variable cv, gone;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;
  std::size_t threads = 0;
  std::size_t tasks = 0;  // taken and not yet done
  bool stopping = false;
};

}  // namespace pv::web::server
