#pragma once

#include <string>

namespace pv {

// The local time of day as HH:MM:SS on the 24-hour clock.
std::string localTimeOfDay();

}  // namespace pv
