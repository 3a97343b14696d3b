// The site's picture over the API (site_endpoints.cpp): the site plans kept
// in the record folder (record/site_plan.hpp), the map of a network's IDs
// and a plan's progress (record/id_map.hpp).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "batch/engine.hpp"
#include "web/endpoints.hpp"
#include "web/http.hpp"

namespace pv::web {

// POST: checks the CSV body (Content-Type text/csv) and keeps a sound plan
// as ?name= (else "plan"), which this station then uses; GET: the plans
// and the one in use; DELETE ?name=: removes one.
void handleSitePlan(const recordSide& r, request& req, responseWriter& w);
// POST {"name"}: the plan this station uses ("" for none).
void handleSitePlanUse(const recordSide& r, request& req, responseWriter& w);
// GET ?name=: each row of the plan with its state, and the counts.
void handleSitePlanProgress(const recordSide& r, request& req, responseWriter& w);
// The stored site plan `name` for a batch to follow (POST /api/batch/plan's
// "sitePlan"); `network`: the request's own, which a site plan takes the
// place of. The refusal's HTTP status and message when it cannot be had.
struct planRefusal {
  int status = 400;
  std::string message;
  errorKind kind = errorKind::invalidInput;
};
std::expected<std::shared_ptr<const batch::sitePlan>, planRefusal> loadSitePlan(
    const recordSide& r, std::string_view name, std::string_view network);

// GET ?network=NNNN: the 64 IDs of the network and their states.
void handleIdMap(const recordSide& r, request& req, responseWriter& w);

// GET /labels?token=...: a document of labels to print, one per tag, from
// ?network=NNNN (each ID one tag holds by the record), ?plan=NAME (each
// row of the stored plan) or ?run=RUN (each tag a program run configured),
// of ?network= alone when given with a plan or a run, on ?sheet=
// (a4-3x8 by default), in ?lang= (he, else English). It checks the token of its address itself: it
// is opened by a link, which sends no header.
void handleLabels(app& a, const recordSide& r, request& req, responseWriter& w);

}  // namespace pv::web
