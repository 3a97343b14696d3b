// A record entry as the API writes it, for GET /api/records and the
// command line's `pv-tag record --json` alike, so that both keep the same
// field names.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "record/line.hpp"

namespace pv::record {

// The line's fields in the line's order ("tag" always, "" on success), the
// restart outcome merged in, the entry's handle for paging (as text: it does
// not fit a JavaScript number) and whether it is on the disk yet.
inline jsonValue entryJSON(recordEntry e) {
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

// The text of encodeJSON(entryJSON(e)), appended to `out` without the
// value being built: for a reply of many entries, written as it goes.
inline void appendEntryJSON(std::string& out, const recordEntry& e) {
  auto text = [&out](std::string_view key, std::string_view v) {
    out += key;
    appendJSONText(out, v);
  };
  auto number = [&out](std::string_view key, auto v) {
    out += key;
    out += std::to_string(v);
  };
  auto flag = [&out](std::string_view key, bool v) {
    out += key;
    out += v ? "true" : "false";
  };
  text("{\"at\":", e.At);
  text(",\"station\":", e.Station);
  text(",\"run\":", e.Run);
  number(",\"seq\":", e.Seq);
  text(",\"port\":", e.Port);
  text(",\"description\":", e.Description);
  text(",\"serial\":", e.Serial);
  number(",\"fromId\":", e.FromID);
  text(",\"fromNetwork\":", e.FromNetwork);
  number(",\"toId\":", e.ToID);
  text(",\"toNetwork\":", e.ToNetwork);
  flag(",\"ok\":", e.OK);
  text(",\"error\":", e.Error);
  text(",\"tag\":", e.Tag);
  text(",\"version\":", e.Version);
  text(",\"restart\":", e.Restart);
  out += ",\"id\":\"";
  out += std::to_string(e.Id);
  out += '"';
  flag(",\"saved\":", e.Saved);
  out += '}';
}

}  // namespace pv::record
