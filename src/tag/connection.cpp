#include "tag/connection.hpp"

#include <thread>
#include <utility>

namespace pv::tag {

portGuards::hold::hold(portGuards& g, std::string name) : g(g), name(std::move(name)) {
  std::unique_lock lock(g.mu);
  g.cv.wait(lock, [&] { return !g.held.count(this->name); });
  g.held.insert(this->name);
  owned = true;
}

portGuards::hold::hold(portGuards& g, std::string name, std::try_to_lock_t)
    : g(g), name(std::move(name)) {
  std::lock_guard lock(g.mu);
  owned = g.held.insert(this->name).second;
}

portGuards::hold::~hold() {
  if (!owned) return;
  {
    std::lock_guard lock(g.mu);
    g.held.erase(name);
  }
  g.cv.notify_all();
}

std::optional<connection::attached> connection::currentPort() {
  std::lock_guard lock(mu);
  if (port && port->isOpen()) return attached{port, port->name};
  return std::nullopt;
}

connection::state connection::snapshot() {
  std::lock_guard lock(mu);
  state s;
  if (port && port->isOpen()) {
    s.connected = true;
    s.port = port->name;
  }
  s.busy = busy;
  s.step = step;
  return s;
}

connection::~connection() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  watchCv.notify_all();
  if (watcher.joinable()) watcher.join();
}

void connection::attach(std::shared_ptr<serialPort> p) {
  std::lock_guard lock(mu);
  port = std::move(p);
  if (!watcher.joinable()) watcher = std::thread([this] { watchIdleLine(); });
}

void connection::watchIdleLine() {
  std::unique_lock lock(mu);
  while (!watchCv.wait_for(lock, idleLineLook, [this] { return stopping; })) {
    if (!port) continue;
    lock.unlock();
    {
      std::unique_lock op(a.opMu, std::try_to_lock);
      // The port attached now, under opMu: no connect can swap it meanwhile.
      auto now = op.owns_lock() ? currentPort() : std::nullopt;
      if (now) {
        // Said as a read on the dead line would say it.
        if (auto line = now->port->checkLine(); !line)
          closeLostPort(now->port, "the tag was disconnected: " + line.error().message);
      }
    }
    lock.lock();
  }
}

void connection::setBusy(bool value) {
  std::lock_guard lock(mu);
  busy = value;
  if (!value) step.clear();
}

void connection::setStep(std::string_view name) {
  std::lock_guard lock(mu);
  step = name;
}

void connection::closePort() {
  std::shared_ptr<serialPort> p;
  {
    std::lock_guard lock(mu);
    p.swap(port);
  }
  if (!p) return;
  p->Close();
  a.addLog("--", "COM CLOSED");
}

void connection::closeLostPort(const std::shared_ptr<serialPort>& p, std::string_view why) {
  bool wasAttached = false;
  {
    std::lock_guard lock(mu);
    if (port == p) {
      port.reset();
      wasAttached = true;
    }
  }
  p->Close();
  if (wasAttached) a.addLog("--", "COM CLOSED (" + std::string(why) + ")");
}

bool connectedLink::begin() {
  auto now = c.currentPort();
  port = now ? std::move(now->port) : nullptr;
  return port != nullptr;
}

void connectedLink::sleepFor(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

}  // namespace pv::tag
