// The clock of the server's deadlines, and the deadline that is never.
#pragma once

#include <chrono>

namespace pv::web::server {

using clock = std::chrono::steady_clock;
constexpr auto never = clock::time_point::max();

}  // namespace pv::web::server
