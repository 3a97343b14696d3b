// The platform-free part of serialPort: who may touch the handle, and who
// releases it once the port is closed.
#include "serial/serial_internal.hpp"

namespace pv {

bool serialPort::acquire() {
  auto seen = uses_.load(std::memory_order_acquire);
  do {
    if (seen & closedBit) return false;
  } while (!uses_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire));
  return true;
}

void serialPort::release() {
  if (uses_.fetch_sub(1, std::memory_order_acq_rel) - 1 == closedBit) releaseHandle();
}

void serialPort::Close() {
  // Close holds a use of its own while it wakes the others, so the wake-up
  // never writes to a pipe that the last caller has just released.
  use self(*this);
  if (!self) return;
  if (uses_.fetch_or(closedBit, std::memory_order_acq_rel) & closedBit) return;
  wakeWaiters();
}

bool serialPort::isOpen() const { return !(uses_.load(std::memory_order_acquire) & closedBit); }

serialPort::~serialPort() { Close(); }

}  // namespace pv
