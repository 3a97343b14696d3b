// The several-tags endpoints: plan, start, stop and the batch's state. The
// engine (batch/engine.hpp) does the work on threads of its own; these take
// no operation lock, since a batch never touches the page's port.
#include <string>
#include <utility>
#include <vector>

#include "batch/engine.hpp"
#include "batch/item_json.hpp"
#include "web/endpoints.hpp"
#include "web/json.hpp"
#include "web/site_endpoints.hpp"

namespace pv::web {

namespace {

bool postOnly(request& r, responseWriter& w) {
  if (r.method == "POST") return true;
  writeError(w, 405, errorKind::wrongMethod, "POST required");
  return false;
}

// Bad input is 400; a refusal for the state the program is in (busy, or
// ending) is a conflict.
void writeRefusal(responseWriter& w, const batch::refusal& why) {
  writeError(w, why.kind == errorKind::badRequest ? 400 : 409, why);
}

}  // namespace

void handleBatchPlan(const tagSide& t, request& r, responseWriter& w) {
  if (!postOnly(r, w)) return;
  std::vector<std::string> ports;
  std::string network;
  std::int64_t from = 0, to = 63;
  std::string sitePlan;
  if (auto d = decodeJSON(r, {{"ports", &ports},
                              {"network", &network},
                              {"from", &from},
                              {"to", &to},
                              {"sitePlan", &sitePlan}});
      !d) {
    writeError(w, 400, d.error());
    return;
  }
  std::shared_ptr<const batch::sitePlan> site;
  if (!sitePlan.empty()) {
    auto loaded = loadSitePlan(t.record, sitePlan, network);
    if (!loaded) {
      writeError(w, loaded.error().status, loaded.error().kind, loaded.error().message);
      return;
    }
    site = std::move(*loaded);
  }
  auto made = t.batch.makePlan(std::move(ports), std::move(network), from, to, std::move(site));
  if (!made) {
    writeRefusal(w, made.error());
    return;
  }
  jsonArray items = batch::batchItemsJSON(made->items, false);
  // A site plan's batch names its plan, and each item its own network.
  if (made->site)
    for (std::size_t i = 0; i < items.size(); ++i)
      std::get<jsonRecord>(items[i].v).emplace_back("toNetwork", made->items[i].toNetwork);
  jsonRecord planJSON{{"id", made->id},
                      {"network", made->network},
                      {"from", made->from},
                      {"to", made->to},
                      {"items", std::move(items)}};
  if (made->site) planJSON.emplace_back("sitePlan", made->site->name);
  writeJSON(w, 200, jsonObject{{"ok", true}, {"plan", std::move(planJSON)}});
}

void handleBatchStart(const tagSide& t, request& r, responseWriter& w) {
  if (!postOnly(r, w)) return;
  std::string plan;
  bool keepGoing = false;
  if (auto d = decodeJSON(r, {{"plan", &plan}, {"keepGoing", &keepGoing}}); !d) {
    writeError(w, 400, d.error());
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
    writeError(w, 405, errorKind::wrongMethod, "GET required");
    return;
  }
  auto now = t.batch.now();
  jsonRecord state{{"ok", true},
                   {"running", now.running},
                   {"keepGoing", now.keepGoing},
                   {"plan", now.p.id},
                   {"network", now.p.network},
                   {"from", now.p.from},
                   {"to", now.p.to},
                   {"items", batch::batchItemsJSON(now.p.items, true)}};
  // A site plan's batch names the plan it follows.
  if (now.p.site) state.emplace_back("sitePlan", now.p.site->name);
  writeJSON(w, 200, state);
}

}  // namespace pv::web
