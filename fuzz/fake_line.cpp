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

status serialPort::Write(std::string_view bytes) {
  use hold(*this);
  if (!hold) return fail("tag is not connected");
  auto& l = pvfuzz::line();
  std::string command(bytes);
  if (command.ends_with("\r\n")) command.resize(command.size() - 2);
  l.written.push_back(command);
  if (l.onCommand) l.onCommand(command);
  return {};
}

result<std::size_t> serialPort::Read(std::span<char> buffer) {
  use hold(*this);
  if (!hold) return fail("tag is not connected");
  auto& l = pvfuzz::line();
  if (l.queued.empty() || l.queued.front().what == pvfuzz::piece::quiet) {
    if (!l.queued.empty()) l.queued.pop_front();
    l.now += 50ms;
    return 0;
  }
  if (l.queued.front().what == pvfuzz::piece::gone) {
    l.now += 1ms;
    return fail("ReadFile failed: Input/output error");
  }
  std::string& text = l.queued.front().text;
  const std::size_t n = std::min(text.size(), buffer.size());
  std::memcpy(buffer.data(), text.data(), n);
  text.erase(0, n);
  if (text.empty()) l.queued.pop_front();
  l.now += 20ms;
  return n;
}

void serialPort::Purge() { pvfuzz::line().queued.clear(); }

result<std::shared_ptr<serialPort>> openSerial(std::string_view) {
  return fail("no serial ports in this build");
}

result<std::vector<std::string>> listCOMPorts() { return std::vector<std::string>{}; }

}  // namespace pv
