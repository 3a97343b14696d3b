#include "serial/port_presence.hpp"

#include <algorithm>

#include "core/stop.hpp"
#include "serial/serial_port.hpp"

namespace pv {

namespace {

bool sameDevice(const portInfo& a, const portInfo& b) {
  return a.description == b.description && a.manufacturer == b.manufacturer && a.vid == b.vid &&
         a.pid == b.pid && a.serial == b.serial;
}

}  // namespace

portPresence::portPresence(std::chrono::milliseconds every, std::chrono::milliseconds keep,
                           lister list)
    : every(every),
      keep(keep),
      list(list ? std::move(list) : lister([] { return listCOMPorts(); })) {}

portPresence::~portPresence() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  cv.notify_all();
  if (worker.joinable()) worker.join();
}

void portPresence::lookLocked(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    seen& s = ports[name];
    if (!s.present) {
      // New, or back after it went: another arrival, whose details are
      // learnt at the next ask.
      s.generation = ++arrivals;
      s.present = true;
      s.described = false;
    }
  }
  for (auto& [name, s] : ports)
    if (std::find(names.begin(), names.end(), name) == names.end()) s.present = false;
}

void portPresence::look(const std::vector<std::string>& names) {
  std::lock_guard lock(mu);
  lookLocked(names);
}

std::vector<std::uint64_t> portPresence::generations(const std::vector<portInfo>& described) {
  std::vector<std::uint64_t> out;
  out.reserve(described.size());
  {
    std::lock_guard lock(mu);
    std::vector<std::string> names;
    names.reserve(described.size());
    for (const auto& p : described) names.push_back(p.name);
    lookLocked(names);
    for (const auto& p : described) {
      seen& s = ports[p.name];
      // Another device behind the name than at the last ask: another tag.
      if (s.described && !sameDevice(s.details, p)) s.generation = ++arrivals;
      s.details = p;
      s.described = true;
      out.push_back(s.generation);
    }
    wantedUntil = std::chrono::steady_clock::now() + keep;
    if (!worker.joinable() && !stopping) worker = std::thread([this] { run(); });
  }
  cv.notify_all();
  return out;
}

void portPresence::run() {
  std::unique_lock lock(mu);
  while (!stopping) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= wantedUntil) {
      // Nobody asks: no looks until somebody does.
      waitUntil(cv, lock, std::chrono::steady_clock::time_point::max());
      continue;
    }
    lock.unlock();
    auto names = list();
    lock.lock();
    // A list that failed tells nothing of what went or came.
    if (names && !stopping) lookLocked(*names);
    waitUntil(cv, lock, std::chrono::steady_clock::now() + every);
  }
}

}  // namespace pv
