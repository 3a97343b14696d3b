// The clock of the exchange and the procedures: deadlines and pauses. The
// program takes the steady clock and real sleeps (clock.cpp). A build that
// runs the procedures over a scripted line links its own definitions
// instead, so that whole reads and applies run on a clock it moves itself.
#pragma once

#include <chrono>

namespace pv::tag::clock {

std::chrono::steady_clock::time_point now();
void sleepFor(std::chrono::nanoseconds d);

}  // namespace pv::tag::clock
