// The JSON of a network's map: one object for each of its 64 IDs, as the
// API's id-map and `pv-tag map --json` give them.
#pragma once

#include <utility>

#include "core/json.hpp"
#include "record/id_map.hpp"

namespace pv::record {

inline jsonArray idCellsJSON(const idMap& m) {
  jsonArray ids;
  for (const auto& c : m.ids) {
    jsonArray serials;
    for (const auto& s : c.serials) serials.emplace_back(s);
    ids.emplace_back(jsonRecord{{"id", c.id},
                                {"state", c.state},
                                {"serials", std::move(serials)},
                                {"station", c.station},
                                {"at", c.at},
                                {"label", c.label}});
  }
  return ids;
}

}  // namespace pv::record
