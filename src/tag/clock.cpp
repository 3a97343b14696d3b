#include "tag/clock.hpp"

#include <thread>

namespace pv::tag::clock {

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

void sleepFor(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

}  // namespace pv::tag::clock
