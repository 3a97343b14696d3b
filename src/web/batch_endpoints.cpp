// The several-tags endpoints: plan, start, stop and the batch's state. The
// engine (batch/engine.hpp) does the work on threads of its own; these take
// no operation lock, since a batch never touches the page's port.
#include <string>
#include <utility>
#include <vector>

#include "batch/engine.hpp"
#include "web/endpoints.hpp"
#include "web/json.hpp"

namespace pv::web {

namespace {

bool postOnly(request& r, responseWriter& w) {
  if (r.method == "POST") return true;
  writeError(w, 405, "POST required");
  return false;
}

void writeRefusal(responseWriter& w, const batch::refusal& why) {
  writeError(w, why.conflict ? 409 : 400, why.message);
}

// A plan's item: who the tag is, what it holds and what it will become. A
// running batch's item adds where its work stands.
jsonValue itemJSON(const batch::item& it, bool running) {
  if (!running)
    return jsonRecord{{"port", it.port},
                      {"description", it.description},
                      {"serial", it.serial},
                      {"fromId", it.fromId},
                      {"fromNetwork", it.fromNetwork},
                      {"toId", it.toId},
                      {"state", it.state},
                      {"reason", it.reason}};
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
                    {"restart", it.restart}};
}

jsonArray itemsJSON(const std::vector<batch::item>& items, bool running) {
  jsonArray out;
  for (const auto& it : items) out.push_back(itemJSON(it, running));
  return out;
}

}  // namespace

void handleBatchPlan(const tagSide& t, request& r, responseWriter& w) {
  if (!postOnly(r, w)) return;
  std::vector<std::string> ports;
  std::string network;
  std::int64_t from = 0, to = 63;
  if (auto d =
          decodeJSON(r, {{"ports", &ports}, {"network", &network}, {"from", &from}, {"to", &to}});
      !d) {
    writeError(w, 400, d.error().message);
    return;
  }
  auto made = t.batch.makePlan(std::move(ports), std::move(network), from, to);
  if (!made) {
    writeRefusal(w, made.error());
    return;
  }
  writeJSON(w, 200,
            jsonObject{{"ok", true},
                       {"plan", jsonRecord{{"id", made->id},
                                           {"network", made->network},
                                           {"from", made->from},
                                           {"to", made->to},
                                           {"items", itemsJSON(made->items, false)}}}});
}

void handleBatchStart(const tagSide& t, request& r, responseWriter& w) {
  if (!postOnly(r, w)) return;
  std::string plan;
  bool keepGoing = false;
  if (auto d = decodeJSON(r, {{"plan", &plan}, {"keepGoing", &keepGoing}}); !d) {
    writeError(w, 400, d.error().message);
    return;
  }
  if (auto started = t.batch.start(plan, keepGoing); !started) {
    writeRefusal(w, started.error());
    return;
  }
  writeJSON(w, 200, jsonObject{{"ok", true}});
}

void handleBatchStop(const tagSide& t, request& r, responseWriter& w) {
  if (!postOnly(r, w)) return;
  t.batch.stopKeepGoing();
  writeJSON(w, 200, jsonObject{{"ok", true}});
}

void handleBatch(const tagSide& t, request& r, responseWriter& w) {
  if (r.method != "GET") {
    writeError(w, 405, "GET required");
    return;
  }
  auto now = t.batch.now();
  writeJSON(w, 200,
            jsonRecord{{"ok", true},
                       {"running", now.running},
                       {"keepGoing", now.keepGoing},
                       {"plan", now.p.id},
                       {"network", now.p.network},
                       {"from", now.p.from},
                       {"to", now.p.to},
                       {"items", itemsJSON(now.p.items, true)}});
}

}  // namespace pv::web
