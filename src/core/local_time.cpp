#include "core/local_time.hpp"

#include <cstdio>
#include <ctime>

namespace pv {

namespace {

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  return tm;
}

std::string timeOf(const std::tm& tm) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::string localTimeOfDay() { return timeOf(localNow()); }

localStamp localDateAndTime() {
  std::tm tm = localNow();
  char date[40];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return {date, timeOf(tm)};
}

}  // namespace pv
