// pv-tag map: a network's 64 Tag IDs from every station's record and the
// plan this station uses (record/id_map.hpp), as an 8 x 8 grid for people
// or as the API's JSON of /api/id-map.
#pragma once

#include <string>
#include <string_view>

#include "cli/arguments.hpp"
#include "cli/session.hpp"
#include "record/id_map.hpp"

namespace pv::cli {

// The grid: a heading, eight rows of eight cells, each the ID (two digits)
// and its state's symbol ("." free, "#" given, "?" unconfirmed, "!"
// conflict, "+" planned: not colour, and plain ASCII for any console), a
// legend with the count of each state, then one line for each ID that is
// not free: its state, serials, station and date, and label. plan: the
// plan's name, "" when none is in use.
std::string mapText(const record::idMap& m, std::string_view plan, language lang);

// The help of pv-tag map.
std::string mapHelp(language lang);

int runMap(session& s);

}  // namespace pv::cli
