#include "core/app.hpp"

#include <condition_variable>

#include "serial/serial_port.hpp"

namespace pv {

taskGroup::~taskGroup() { stopAll(); }

void taskGroup::start(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(m);
  // Finished tasks leave their thread objects behind; drop them now and then.
  std::erase_if(threads, [](std::jthread& t) { return !t.joinable(); });
  threads.emplace_back(std::move(task));
}

void taskGroup::stopAll() {
  std::vector<std::jthread> all;
  {
    std::lock_guard lock(m);
    all.swap(threads);
  }
  for (auto& t : all) t.request_stop();
  for (auto& t : all)
    if (t.joinable() && t.get_id() != std::this_thread::get_id())
      t.join();
    else if (t.joinable())
      t.detach();
}

bool sleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

std::int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

app::app(std::string tok, durations w)
    : token(std::move(tok)), waits(w), lastRequest(wallNanos()) {}

app::~app() { tasks.stopAll(); }

void app::touch() { lastRequest.store(wallNanos()); }

void app::setBusy(bool value) {
  std::lock_guard lock(mu);
  busy = value;
}

std::tuple<std::shared_ptr<serialPort>, std::string, bool> app::currentPort() {
  std::lock_guard lock(mu);
  if (port && port->isOpen()) return {port, port->name, true};
  return {nullptr, std::string(), false};
}

void app::closePort() {
  std::shared_ptr<serialPort> p;
  {
    std::lock_guard lock(mu);
    p.swap(port);
  }
  if (!p) return;
  p->Close();
  addLog("--", "COM CLOSED");
}

void app::terminate() {
  std::call_once(shutdownOnce, [this] {
    closePort();
    terminated_.store(true);
    if (closeServer) closeServer();
  });
}

void app::terminateAfter(std::chrono::nanoseconds d) {
  tasks.start([this, d](std::stop_token stop) {
    if (sleepFor(stop, d)) terminate();
  });
}

void app::exitWhenSessionEnds(std::uint64_t epoch) {
  tasks.start([this, epoch](std::stop_token stop) {
    if (!sleepFor(stop, waits.sessionGrace)) return;
    if (activeSessions.load() == 0 && sessionEpoch.load() == epoch) terminate();
  });
}

void app::startIdleWatchdog() {
  tasks.start([this](std::stop_token stop) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += waits.watchdogTick;
      if (!sleepFor(stop, next - std::chrono::steady_clock::now())) return;
      if (activeSessions.load() != 0) continue;
      auto idle = std::chrono::nanoseconds(wallNanos() - lastRequest.load());
      if (idle > waits.idleLimit) terminate();
    }
  });
}

}  // namespace pv
