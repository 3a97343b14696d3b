#include "fake_line.hpp"

#include <algorithm>
#include <cstring>

#include "serial/serial_internal.hpp"
#include "tag/clock.hpp"

namespace pvfuzz {

fakeLine& line() {
  static fakeLine l;
  return l;
}

}  // namespace pvfuzz

namespace pv::tag::clock {

std::chrono::steady_clock::time_point now() { return pvfuzz::line().now; }

void sleepFor(std::chrono::nanoseconds d) {
  pvfuzz::line().now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace pv::tag::clock

namespace pv {

using namespace std::chrono_literals;

serialPort::serialPort(std::intptr_t handle, std::string upperName)
    : name(std::move(upperName)), handle_(handle) {}

void serialPort::wakeWaiters() {}

void serialPort::releaseHandle() {}

namespace {

// Moves what has arrived by now from its way into the queue, earliest first.
void arrive(pvfuzz::fakeLine& l) {
  for (;;) {
    auto first = l.later.end();
    for (auto it = l.later.begin(); it != l.later.end(); ++it)
      if (it->at <= l.now && (first == l.later.end() || it->at < first->at)) first = it;
    if (first == l.later.end()) return;
    for (auto& p : first->pieces) l.queued.push_back(std::move(p));
    l.later.erase(first);
  }
}

}  // namespace

status serialPort::Write(std::string_view bytes) {
  use hold(*this);
  if (!hold) return fail("tag is not connected");
  auto& l = pvfuzz::line();
  if (l.lost) l.writtenAfterLost = true;
  std::string command(bytes);
  if (command.ends_with("\r\n")) command.resize(command.size() - 2);
  l.written.push_back(command);
  l.readSinceWrite.clear();
  if (l.onCommand) l.onCommand(command);
  return {};
}

result<std::size_t> serialPort::Read(std::span<char> buffer) {
  use hold(*this);
  if (!hold) return fail("tag is not connected");
  auto& l = pvfuzz::line();
  arrive(l);
  if (l.queued.empty() || l.queued.front().what == pvfuzz::piece::quiet) {
    if (!l.queued.empty()) l.queued.pop_front();
    l.now += 50ms;
    return 0;
  }
  if (l.queued.front().what == pvfuzz::piece::gone) {
    l.now += 1ms;
    l.lost = true;
    return fail("ReadFile: Input/output error");
  }
  pvfuzz::piece& p = l.queued.front();
  const std::size_t n = std::min(p.text.size(), buffer.size());
  std::memcpy(buffer.data(), p.text.data(), n);
  l.readSinceWrite.append(p.text, 0, n);
  if (p.reply >= 0 && l.onRead) l.onRead(p.reply);
  p.text.erase(0, n);
  if (p.text.empty()) l.queued.pop_front();
  l.now += 20ms;
  return n;
}

void serialPort::Purge() {
  auto& l = pvfuzz::line();
  arrive(l);
  l.queued.clear();
}

result<std::shared_ptr<serialPort>> openSerial(std::string_view) {
  return fail("no serial ports in this build");
}

result<std::vector<std::string>> listCOMPorts() { return std::vector<std::string>{}; }

}  // namespace pv
