#include "core/stop.hpp"

namespace pv {

stopToken::stopToken() : s_(std::make_shared<state>()) {}

bool stopToken::stopRequested() const {
  std::lock_guard lock(s_->m);
  return s_->stopped;
}

bool stopToken::waitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(s_->m);
  return s_->cv.wait_for(lock, d, [this] { return s_->stopped; });
}

void stopToken::wait() const {
  std::unique_lock lock(s_->m);
  s_->cv.wait(lock, [this] { return s_->stopped; });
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
