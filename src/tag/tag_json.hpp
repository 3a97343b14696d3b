// The tag's objects as the API writes them, for the HTTP replies and the
// command line's --json alike, so that both keep the same field names.
#pragma once

#include <utility>

#include "core/json.hpp"
#include "serial/port_info.hpp"
#include "tag/commands.hpp"
#include "tag/parser/parser.hpp"

namespace pv::tag {

// A config: the Network ID travels as four-digit text.
inline jsonValue configJSON(const TagConfig& c) {
  return jsonObject{{"air", c.Air},
                    {"filter", c.Filter},
                    {"id", c.ID},
                    {"network", fourDigits(c.Network)},
                    {"role", c.Role}};
}

// One port's details in their declared order ("" where unknown).
inline jsonValue portInfoJSON(portInfo p) {
  return jsonRecord{{"name", std::move(p.name)},
                    {"description", std::move(p.description)},
                    {"manufacturer", std::move(p.manufacturer)},
                    {"vid", std::move(p.vid)},
                    {"pid", std::move(p.pid)},
                    {"serial", std::move(p.serial)}};
}

}  // namespace pv::tag
