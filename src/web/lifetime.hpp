// Pieces of the log and lifetime endpoints that tests look at directly.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/log.hpp"
#include "web/json.hpp"
#include "web/routes.hpp"

namespace pv::web {

// The logs endpoint's `after`: plain decimal digits, anything else 0, too
// large for 64 bits the largest value.
std::uint64_t parseAfter(std::string_view text);

// {"seq":..,"time":..,"kind":..,"text":..} in that order.
jsonValue logEntryJSON(const logEntry& e);

}  // namespace pv::web
