// A stop request that other threads wait on: what std::stop_source and
// std::stop_token do here, without their stop callbacks. In the mingw-w64
// build (GCC 12's libstdc++, no futex) a thread that stops waiting while the
// requesting thread is still inside its stop callback blocks on a semaphore
// whose wake-up can be lost, and sleeps for ever: a page session that never
// ends, a shutdown that never finishes. A waiter here sleeps on a plain
// condition variable that the request notifies under its lock (in the
// Windows build in short slices, in case a wake-up is lost all the same:
// stop.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace pv {

class stopToken {
 public:
  // A token of its own that no source can stop.
  stopToken();

  bool stopRequested() const;
  // Waits for d, or less when a stop is requested; true when stopped.
  bool waitFor(std::chrono::nanoseconds d) const;
  // Waits until a stop is requested.
  void wait() const;

 private:
  friend class stopSource;
  struct state {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
  };
  explicit stopToken(std::shared_ptr<state> s) : s_(std::move(s)) {}
  std::shared_ptr<state> s_;
};

// Waits on cv until notified or `until`, whichever comes first (spurious
// wake-ups included: the caller looks at its own state again). In the
// Windows build the wait is cut into the same short slices as a stop wait.
void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::chrono::steady_clock::time_point until);

class stopSource {
 public:
  stopSource();
  // Wakes every waiter; later waits return at once. Idempotent.
  void requestStop();
  bool stopRequested() const;
  stopToken token() const { return stopToken(s_); }

 private:
  std::shared_ptr<stopToken::state> s_;
};

}  // namespace pv
