#include "core/app.hpp"

namespace pv {

std::int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

app::app(std::string tok, durations w)
    : token(std::move(tok)), waits(w), lastRequest(wallNanos()), clock([this] { runClock(); }) {}

app::~app() {
  {
    std::lock_guard lock(clockMu);
    clockStop = true;
  }
  clockCv.notify_all();
  // The clock may itself be ending the program (a shutdown from a rule).
  if (clock.get_id() != std::this_thread::get_id())
    clock.join();
  else
    clock.detach();
}

void app::touch() { lastRequest.store(wallNanos()); }

void app::terminate() {
  std::call_once(shutdownOnce, [this] {
    ending_.store(true);
    if (closePort) closePort();
    terminated_.store(true);
    if (closeServer) closeServer();
  });
}

app::applyInFlight::applyInFlight(app& owner) : a(owner) {
  std::lock_guard lock(a.applyMu);
  if (++a.applying == 1 && a.applyingChanged) a.applyingChanged(true);
}

app::applyInFlight::~applyInFlight() {
  {
    std::lock_guard lock(a.applyMu);
    if (--a.applying == 0 && a.applyingChanged) a.applyingChanged(false);
  }
  a.applyCv.notify_all();
}

bool app::awaitApplies(std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  std::unique_lock lock(applyMu);
  while (applying > 0 && std::chrono::steady_clock::now() < until) waitUntil(applyCv, lock, until);
  return applying == 0;
}

void app::terminateAfter(std::chrono::nanoseconds d) noexcept {
  {
    std::lock_guard lock(clockMu);
    auto at = std::chrono::steady_clock::now() + d;
    if (at < exitAt) exitAt = at;
  }
  clockCv.notify_all();
}

void app::exitWhenSessionEnds(std::uint64_t epoch) noexcept {
  {
    std::lock_guard lock(clockMu);
    graceAt = std::chrono::steady_clock::now() + waits.sessionGrace;
    graceEpoch = epoch;
  }
  clockCv.notify_all();
}

void app::startIdleWatchdog() noexcept {
  {
    std::lock_guard lock(clockMu);
    nextTick = std::chrono::steady_clock::now() + waits.watchdogTick;
  }
  clockCv.notify_all();
}

void app::runClock() {
  std::unique_lock lock(clockMu);
  while (!clockStop) {
    const auto now = std::chrono::steady_clock::now();
    bool end = false;
    if (exitAt <= now) {
      exitAt = steadyTime::max();
      end = true;
    }
    if (graceAt <= now) {
      graceAt = steadyTime::max();
      end = end || (activeSessions.load() == 0 && sessionEpoch.load() == graceEpoch);
    }
    if (nextTick <= now) {
      nextTick += waits.watchdogTick;
      if (activeSessions.load() == 0 &&
          std::chrono::nanoseconds(wallNanos() - lastRequest.load()) > waits.idleLimit)
        end = true;
    }
    if (end) {
      lock.unlock();
      terminate();
      lock.lock();
      continue;
    }
    waitUntil(clockCv, lock, std::min({exitAt, graceAt, nextTick}));
  }
}

}  // namespace pv
