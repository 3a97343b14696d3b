// The site's picture over the API (site_endpoints.cpp): the site plans kept
// in the record folder (record/site_plan.hpp), the map of a network's IDs
// and a plan's progress (record/id_map.hpp).
#pragma once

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
// GET ?network=NNNN: the 64 IDs of the network and their states.
void handleIdMap(const recordSide& r, request& req, responseWriter& w);

}  // namespace pv::web
