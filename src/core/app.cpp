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

void app::terminateAfter(std::chrono::nanoseconds d) {
  tasks.start([this, d](stopToken stop) {
    if (!stop.waitFor(d)) terminate();
  });
}

void app::exitWhenSessionEnds(std::uint64_t epoch) {
  tasks.start([this, epoch](stopToken stop) {
    if (stop.waitFor(waits.sessionGrace)) return;
    if (activeSessions.load() == 0 && sessionEpoch.load() == epoch) terminate();
  });
}

void app::startIdleWatchdog() {
  tasks.start([this](stopToken stop) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += waits.watchdogTick;
      if (stop.waitFor(next - std::chrono::steady_clock::now())) return;
      if (activeSessions.load() != 0) continue;
      auto idle = std::chrono::nanoseconds(wallNanos() - lastRequest.load());
      if (idle > waits.idleLimit) terminate();
    }
  });
}

}  // namespace pv
