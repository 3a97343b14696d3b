// The worker pool's threads: each runs tasks until it has idled for its
// linger time (beyond the few kept). Declared in worker_pool.hpp.
#include "web/server/worker_pool.hpp"

#include <thread>

#include "web/net_platform.hpp"
#include "web/server/limits.hpp"

namespace pv::web::server {

workerPool::~workerPool() {
  std::unique_lock lk(m);
  stopping = true;
  cv.notify_all();
  gone.wait(lk, [this] { return threads == 0; });
}

bool workerPool::submit(std::function<void()> task, bool ready) noexcept {
  std::lock_guard lk(m);
  if (tasks >= (ready ? limit + queued : limit - reserve)) return false;
  bool queued = false;
  try {
    queue.push_back(std::move(task));
    queued = true;
    // At the limit the task waits for a thread that is starting, or one
    // that finishes its task: each takes the next queued task as an idle
    // one would.
    if (queue.size() > idle && threads < limit) {
      std::thread([this] { loop(); }).detach();
      ++threads;
    } else {
      cv.notify_one();
    }
    ++tasks;
    return true;
  } catch (...) {
    if (queued) queue.pop_back();
    return false;
  }
}

std::size_t workerPool::count() {
  std::lock_guard lk(m);
  return threads;
}

void workerPool::loop() {
  nameThisThread("pv-worker");
  std::unique_lock lk(m);
  for (;;) {
    while (queue.empty() && !stopping) {
      ++idle;
      bool expired = cv.wait_for(lk, linger) == std::cv_status::timeout;
      --idle;
      if (expired && queue.empty() && !stopping && idle >= keepIdle) {
        --threads;
        gone.notify_all();
        return;
      }
    }
    if (queue.empty()) break;
    auto task = std::move(queue.front());
    queue.pop_front();
    lk.unlock();
    task();
    task = nullptr;
    lk.lock();
    --tasks;
  }
  --threads;
  gone.notify_all();
}

}  // namespace pv::web::server
