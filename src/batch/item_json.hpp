// A batch's items as the API writes them, for GET /api/batch, the plan's
// reply and the command line's `pv-tag batch --json` alike, so that all
// keep the same field names.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "batch/engine.hpp"
#include "core/json.hpp"

namespace pv::batch {

// What went wrong with an item, by its kind's name ("no-answer",
// "other-tag", ...), for those that decide by it; "" while nothing has.
inline std::string batchItemKind(const item& it) {
  if (it.reason.empty() && it.error.empty()) return {};
  return std::string(kindName(it.kind));
}

// A plan's item: who the tag is, what it holds and what it will become. A
// running batch's item (running: true) adds where its work stands, and, for
// a failed apply, what its tag may hold ("tag", as its record line has it).
inline jsonValue batchItemJSON(const item& it, bool running) {
  if (!running) {
    jsonRecord plan{{"port", it.port},
                    {"description", it.description},
                    {"serial", it.serial},
                    {"fromId", it.fromId},
                    {"fromNetwork", it.fromNetwork},
                    {"toId", it.toId},
                    {"state", it.state},
                    {"reason", it.reason}};
    plan.emplace_back("kind", batchItemKind(it));
    return plan;
  }
  jsonValue ok;
  if (it.ok) ok = jsonValue(*it.ok);
  return jsonRecord{{"port", it.port},
                    {"description", it.description},
                    {"serial", it.serial},
                    {"fromId", it.fromId},
                    {"fromNetwork", it.fromNetwork},
                    {"toId", it.toId},
                    {"toNetwork", it.toNetwork},
                    {"state", it.state},
                    {"reason", it.reason},
                    {"step", it.step},
                    {"ok", std::move(ok)},
                    {"error", it.error},
                    {"restart", it.restart},
                    {"tag", it.tag},
                    {"kind", batchItemKind(it)}};
}

inline jsonArray batchItemsJSON(const std::vector<item>& items, bool running) {
  jsonArray out;
  for (const auto& it : items) out.push_back(batchItemJSON(it, running));
  return out;
}

}  // namespace pv::batch
