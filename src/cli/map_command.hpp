// pv-tag map: a network's 64 Tag IDs from every station's record and the
// plan this station uses (record/id_map.hpp), as an 8 x 8 grid for people
// or as the API's JSON of /api/id-map.
#pragma once

#include <string>
#include <string_view>

#include <expected>
#include <memory>

#include "batch/engine.hpp"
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

// What the help of pv-tag batch says of --plan, after the rest.
std::string batchPlanHelp(language lang);

int runMap(session& s);

// pv-tag batch --plan NAME: the stored site plan of the record folder, or
// the exit status of why there is none to follow (said already).
std::expected<std::shared_ptr<const batch::sitePlan>, int> sitePlanForBatch(session& s);

// The networks a site plan's batch gives IDs on, for its words ("0300", or
// "0300, 0301"); the plan's network for any other batch.
std::string planNetworks(const batch::plan& p);

}  // namespace pv::cli
