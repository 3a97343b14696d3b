#include "core/stop.hpp"

#include <algorithm>

namespace pv {

stopToken::stopToken() : s_(std::make_shared<state>()) {}

bool stopToken::stopRequested() const {
  std::lock_guard lock(s_->m);
  return s_->stopped;
}

namespace {

// Under Wine on two cores, a thread that waits on a condition variable
// without a time limit (or with a long one) sometimes sleeps on for ever
// although it was notified under the lock: seen with the C++ library's
// condition variable and with Windows' own alike, a few times in a thousand
// rounds, never with short timed waits. In the Windows build a waiter
// therefore waits in short slices and looks at the flag after each, so a
// wake-up that goes astray costs a moment instead of a session that never
// ends. Elsewhere a waiter sleeps until it is woken: an idle program wakes
// for nothing.
#ifdef _WIN32
constexpr std::chrono::nanoseconds slice = std::chrono::milliseconds(200);
#else
constexpr std::chrono::nanoseconds slice = std::chrono::nanoseconds::max();
#endif

}  // namespace

bool stopToken::waitFor(std::chrono::nanoseconds d) const {
  const auto deadline = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(s_->m);
  while (!s_->stopped) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    s_->cv.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, slice));
  }
  return true;
}

void stopToken::wait() const {
  std::unique_lock lock(s_->m);
  while (!s_->stopped) {
    if constexpr (slice == std::chrono::nanoseconds::max())
      s_->cv.wait(lock);
    else
      s_->cv.wait_for(lock, slice);
  }
}

void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::chrono::steady_clock::time_point until) {
  if (until == std::chrono::steady_clock::time_point::max()) {
    // Nothing due: sleep until notified.
    if constexpr (slice == std::chrono::nanoseconds::max())
      cv.wait(lock);
    else
      cv.wait_for(lock, slice);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (until <= now) return;
  if (until - now > slice)
    cv.wait_for(lock, slice);
  else
    cv.wait_until(lock, until);
}

stopSource::stopSource() : s_(std::make_shared<stopToken::state>()) {}

void stopSource::requestStop() {
  std::lock_guard lock(s_->m);
  if (s_->stopped) return;
  s_->stopped = true;
  s_->cv.notify_all();
}

bool stopSource::stopRequested() const {
  std::lock_guard lock(s_->m);
  return s_->stopped;
}

}  // namespace pv
