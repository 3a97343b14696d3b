// A record entry as the API writes it, for GET /api/records and the
// command line's `pv-tag record --json` alike, so that both keep the same
// field names.
#pragma once

#include <string>
#include <utility>

#include "record/line.hpp"
#include "web/json.hpp"

namespace pv::web {

// The line's fields in the line's order ("tag" always, "" on success), the
// restart outcome merged in, the entry's handle for paging (as text: it does
// not fit a JavaScript number) and whether it is on the disk yet.
inline jsonValue entryJSON(record::recordEntry e) {
  // Built whole, in one step: GCC 12 warns falsely at -O3 on a record grown
  // member by member here.
  return jsonRecord{
      {"at", std::move(e.At)},
      {"station", std::move(e.Station)},
      {"run", std::move(e.Run)},
      {"seq", e.Seq},
      {"port", std::move(e.Port)},
      {"description", std::move(e.Description)},
      {"serial", std::move(e.Serial)},
      {"fromId", e.FromID},
      {"fromNetwork", std::move(e.FromNetwork)},
      {"toId", e.ToID},
      {"toNetwork", std::move(e.ToNetwork)},
      {"ok", e.OK},
      {"error", std::move(e.Error)},
      {"tag", std::move(e.Tag)},
      {"version", std::move(e.Version)},
      {"restart", std::move(e.Restart)},
      {"id", std::to_string(e.Id)},
      {"saved", e.Saved},
  };
}

}  // namespace pv::web
