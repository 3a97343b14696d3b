#pragma once

#include <string>

namespace pv {

// The local time of day as HH:MM:SS on the 24-hour clock.
std::string localTimeOfDay();

// The local date (YYYY-MM-DD) and time of day (HH:MM:SS) of one moment.
struct localStamp {
  std::string date;
  std::string time;
};
localStamp localDateAndTime();

}  // namespace pv
