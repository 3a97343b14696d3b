#include "core/app.hpp"

#include "serial/serial_port.hpp"

namespace pv {

taskGroup::~taskGroup() { stopAll(); }

void taskGroup::start(std::function<void(stopToken)> run) {
  std::lock_guard lock(m);
  // Finished tasks leave their threads behind; join and drop them now.
  std::erase_if(tasks, [](task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  task t;
  t.done = std::make_shared<std::atomic<bool>>(false);
  t.thread = std::thread([run = std::move(run), token = t.stop.token(), done = t.done] {
    run(token);
    done->store(true);
  });
  tasks.push_back(std::move(t));
}

void taskGroup::stopAll() {
  std::vector<task> all;
  {
    std::lock_guard lock(m);
    all.swap(tasks);
  }
  for (auto& t : all) t.stop.requestStop();
  // A task may be the one stopping the group (a shutdown from the watchdog):
  // it cannot wait for itself, so its thread is let go.
  for (auto& t : all)
    if (t.thread.get_id() != std::this_thread::get_id())
      t.thread.join();
    else
      t.thread.detach();
}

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
  tasks.stopAll();
}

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

void app::closeLostPort(const std::shared_ptr<serialPort>& p, std::string_view why) {
  bool attached = false;
  {
    std::lock_guard lock(mu);
    if (port == p) {
      port.reset();
      attached = true;
    }
  }
  p->Close();
  if (attached) addLog("--", "COM CLOSED (" + std::string(why) + ")");
}

void app::terminate() {
  std::call_once(shutdownOnce, [this] {
    closePort();
    terminated_.store(true);
    if (closeServer) closeServer();
  });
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
