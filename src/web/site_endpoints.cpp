// The site plans, the map of a network's IDs and a plan's progress. Plans
// are files of the record folder's plans/ folder, looked at anew on every
// request (another station may have changed them); the map and the
// progress come from the record in memory, read again through the files
// first, as the answers that decide an ID are.
#include "web/site_endpoints.hpp"

#include <string>
#include <utility>

#include "core/text.hpp"
#include "record/id_map.hpp"
#include "record/id_map_json.hpp"
#include "record/site_plan.hpp"
#include "web/json.hpp"

namespace pv::web {

namespace {

// Built anew for each call from the store's settings at that moment, so a handler keeps no shelf
// from one request to the next.
record::planShelf shelfOf(const recordSide& rec) {
  const auto& o = rec.store.settings();
  return record::planShelf(o.folder, record::stationName(o.station));
}

// Serves problems and warnings alike, since both are lists of the same type; an empty list gives
// an empty array, not a missing field.
jsonArray problemsJSON(const std::vector<record::planProblem>& list) {
  jsonArray out;
  for (const auto& p : list)
    out.emplace_back(jsonRecord{{"line", static_cast<std::uint64_t>(p.line)}, {"error", p.error}});
  return out;
}

// Returned by value, so that the progress reply can append its own fields to the record of a
// plan's row.
jsonRecord rowJSON(const record::planRow& row) {
  return jsonRecord{
      {"serial", row.serial}, {"tagId", row.tagId}, {"network", row.network}, {"label", row.label}};
}

jsonArray rowsJSON(const std::vector<record::planRow>& rows) {
  jsonArray out;
  for (const auto& r : rows) out.emplace_back(rowJSON(r));
  return out;
}

// Compares the media type alone, whatever its case: "Text/CSV ; charset=utf-8" is cut at the
// semicolon to "Text/CSV ", loses its trailing space and matches.
bool isCSV(const request& req) {
  std::string type = req.header("Content-Type");
  // Without a semicolon, find gives npos and substr keeps the whole value.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return equalFold(type, "text/csv");
}

// The ?name= of a request: "plan" when absent; nothing when not a safe name.
std::optional<std::string> nameParam(const request& req, bool fallback) {
  std::string name = req.query("name");
  // The default applies only where the caller asks for it. A deletion passes false, so that a
  // forgotten name does not turn into the removal of "plan".
  if (name.empty() && fallback) name = "plan";
  if (!record::safePlanName(name)) return std::nullopt;
  return name;
}

constexpr std::string_view badName =
    "name must be a plan name: 1-64 letters, digits, \"-\", \"_\" or \".\" (not first, no \"..\")";

// Goes from the cheap checks to the lasting steps: type and name before the body is read, the
// whole plan checked before anything is saved, and saved before it is put in use. If the last step
// fails, the reply is a 500 although the save has already succeeded.
void postPlan(const recordSide& rec, request& req, responseWriter& w) {
  if (!isCSV(req)) {
    writeError(w, 415, errorKind::badRequest, "the plan must be sent as text/csv");
    return;
  }
  auto name = nameParam(req, true);
  if (!name) {
    writeError(w, 400, errorKind::invalidInput, badName);
    return;
  }
  std::string text;
  auto got = req.readBody(text, jsonBodyLimit);
  if (got.st == bodyRead::failed) {
    writeError(w, 400, errorKind::invalidInput, got.error);
    return;
  }
  // Here the body went past the limit, so the text must not be checked as if it were the whole
  // plan.
  if (got.st == bodyRead::more) {
    writeError(w, 413, errorKind::badRequest, "the plan is larger than 1 MiB");
    return;
  }
  record::planCheck c = record::checkPlan(text);
  // Only a plan without problems is compared with the record; for a refused one the reading of the
  // files is spared.
  if (c.problems.empty()) {
    (void)rec.store.refresh(record::refreshMode::throughFiles);
    // Warnings do not stop a plan. When the holdings cannot be had, the plan is still kept, with
    // whatever warnings the check itself gave; the progress and the map answer 500 in that case.
    if (auto held = record::holdings::of(rec.store))
      c.warnings = record::planWarnings(*held, c.rows);
  }
  if (!c.problems.empty()) {
    writeJSON(w, 400,
              jsonRecord{{"ok", false},
                         {"error", "the plan has problems; nothing was kept"},
                         {"problems", problemsJSON(c.problems)},
                         {"warnings", problemsJSON(c.warnings)}});
    return;
  }
  auto shelf = shelfOf(rec);
  // What is kept is the text as it was sent, not the parsed rows, so each later use parses it
  // again.
  if (auto saved = shelf.save(*name, text); !saved) {
    writeError(w, 500, saved.error());
    return;
  }
  if (auto used = shelf.use(*name); !used) {
    writeError(w, 500, used.error());
    return;
  }
  writeJSON(w, 200,
            jsonRecord{{"ok", true},
                       {"plan", jsonRecord{{"name", *name}, {"rows", rowsJSON(c.rows)}}},
                       {"problems", jsonArray{}},
                       {"warnings", problemsJSON(c.warnings)}});
}

void listPlans(const recordSide& rec, responseWriter& w) {
  auto shelf = shelfOf(rec);
  auto names = shelf.names();
  if (!names) {
    writeError(w, 500, names.error());
    return;
  }
  jsonArray plans;
  for (auto& n : *names) plans.emplace_back(std::move(n));
  writeJSON(w, 200,
            jsonRecord{{"ok", true}, {"plans", std::move(plans)}, {"using", shelf.inUse()}});
}

// The removal has three outcomes: an error (500), false for a plan that was not there (404), and
// true. The plan in use is asked for after the removal, so the reply shows the state the deletion
// left.
void deletePlan(const recordSide& rec, request& req, responseWriter& w) {
  auto name = nameParam(req, false);
  if (!name) {
    writeError(w, 400, errorKind::invalidInput, badName);
    return;
  }
  auto shelf = shelfOf(rec);
  auto gone = shelf.remove(*name);
  if (!gone) {
    writeError(w, 500, gone.error());
    return;
  }
  if (!*gone) {
    writeError(w, 404, errorKind::invalidInput, "no plan " + *name);
    return;
  }
  writeJSON(w, 200, jsonRecord{{"ok", true}, {"using", shelf.inUse()}});
}

}  // namespace

void handleSitePlan(const recordSide& rec, request& req, responseWriter& w) {
  if (req.method == "POST") return postPlan(rec, req, w);
  if (req.method == "GET") return listPlans(rec, w);
  if (req.method == "DELETE") return deletePlan(rec, req, w);
  writeError(w, 405, errorKind::wrongMethod, "GET, POST or DELETE required");
}

void handleSitePlanUse(const recordSide& rec, request& req, responseWriter& w) {
  if (req.method != "POST") {
    writeError(w, 405, errorKind::wrongMethod, "POST required");
    return;
  }
  std::string name;
  if (auto d = decodeJSON(req, {{"name", &name}}); !d) {
    writeError(w, 400, d.error());
    return;
  }
  // An empty name skips the check and goes to the shelf as it is; any other must be a safe plan
  // name before it gets there.
  if (!name.empty() && !record::safePlanName(name)) {
    writeError(w, 400, errorKind::invalidInput, badName);
    return;
  }
  auto shelf = shelfOf(rec);
  auto used = shelf.use(name);
  if (!used) {
    writeError(w, 500, used.error());
    return;
  }
  if (!*used) {
    writeError(w, 404, errorKind::invalidInput, "no plan " + name);
    return;
  }
  writeJSON(w, 200, jsonRecord{{"ok", true}, {"using", shelf.inUse()}});
}

// Settles the plan first (name, text, rows) and only then refreshes the record and compares the
// two, so a request that fails on its plan costs no reading of the record.
void handleSitePlanProgress(const recordSide& rec, request& req, responseWriter& w) {
  if (req.method != "GET") {
    writeError(w, 405, errorKind::wrongMethod, "GET required");
    return;
  }
  auto shelf = shelfOf(rec);
  std::string name = req.query("name");
  // A name in the query wins over the plan in use; inUse gives an empty string when there is none.
  if (name.empty()) name = shelf.inUse();
  if (name.empty()) {
    writeError(w, 400, errorKind::invalidInput, "name the plan: no plan is in use");
    return;
  }
  // Checks the name from the shelf as well as one from the query, so load gets no unchecked name.
  if (!record::safePlanName(name)) {
    writeError(w, 400, errorKind::invalidInput, badName);
    return;
  }
  auto text = shelf.load(name);
  if (!text) {
    writeError(w, 500, text.error());
    return;
  }
  // Two layers: the outer result tells of a failed read, the inner one whether the plan exists,
  // hence the double dereference below.
  if (!*text) {
    writeError(w, 404, errorKind::invalidInput, "no plan " + name);
    return;
  }
  // The file may have changed since it was checked on saving, so its rows may no longer parse. The
  // answer is 409 because the request itself was in order.
  auto rows = record::readPlanRows(**text);
  if (!rows) {
    writeError(w, 409, errorKind::invalidInput,
               "the stored plan " + name + " no longer reads as a sound plan");
    return;
  }
  (void)rec.store.refresh(record::refreshMode::throughFiles);
  auto held = record::holdings::of(rec.store);
  if (!held) {
    writeError(w, 500, held.error());
    return;
  }
  auto p = record::progressOf(*held, *rows);
  jsonArray out;
  for (const auto& r : p.rows) {
    jsonRecord one = rowJSON(r.row);
    one.emplace_back("state", r.state);
    one.emplace_back("holds", r.holds);
    one.emplace_back("station", r.station);
    one.emplace_back("at", r.at);
    out.emplace_back(std::move(one));
  }
  jsonObject counts;
  for (const auto& [state, n] : p.counts) counts[state] = static_cast<std::uint64_t>(n);
  writeJSON(
      w, 200,
      jsonRecord{
          {"ok", true}, {"name", name}, {"rows", std::move(out)}, {"counts", std::move(counts)}});
}

// Writes no reply itself: a refusal carries the status and the words for the caller to send. The
// plan returned is a constant, shared copy in memory, so whoever holds it keeps the same rows even
// if the file is replaced or deleted meanwhile.
std::expected<std::shared_ptr<const batch::sitePlan>, planRefusal> loadSitePlan(
    const recordSide& rec, std::string_view name, std::string_view network) {
  if (!network.empty())
    return std::unexpected(planRefusal{
        400, "sitePlan takes the place of network, from and to: give one or the other"});
  if (!record::safePlanName(name)) return std::unexpected(planRefusal{400, std::string(badName)});
  auto text = shelfOf(rec).load(name);
  // Only this refusal passes on the error's own kind; the others leave that field at its default.
  if (!text) return std::unexpected(planRefusal{500, text.error().message, text.error().kind});
  if (!*text) return std::unexpected(planRefusal{404, "no plan " + std::string(name)});
  auto rows = record::readPlanRows(**text);
  if (!rows)
    return std::unexpected(planRefusal{
        409, "the stored plan " + std::string(name) + " no longer reads as a sound plan"});
  return std::make_shared<const batch::sitePlan>(
      batch::sitePlan{std::string(name), std::move(*rows)});
}

void handleIdMap(const recordSide& rec, request& req, responseWriter& w) {
  if (req.method != "GET") {
    writeError(w, 405, errorKind::wrongMethod, "GET required");
    return;
  }
  std::string network = req.query("network");
  // The ID stays text, so leading zeros count: "0042" passes, while "42" fails on its length and
  // "12a4" on its letter.
  if (network.size() != 4 || network.find_first_not_of("0123456789") != std::string::npos) {
    writeError(w, 400, errorKind::invalidInput, "network must be a Network ID of four digits");
    return;
  }
  (void)rec.store.refresh(record::refreshMode::throughFiles);
  auto held = record::holdings::of(rec.store);
  if (!held) {
    writeError(w, 500, held.error());
    return;
  }
  auto chosen = shelfOf(rec).chosenPlan();
  // Without a chosen plan the map is made from the holdings and an empty list of rows. Either way
  // the conditional yields a temporary vector that ends with this statement, so the map must keep
  // no reference into it.
  auto m =
      record::mapNetwork(*held, network, chosen ? chosen->rows : std::vector<record::planRow>{});
  jsonArray ids = record::idCellsJSON(m);
  writeJSON(w, 200,
            jsonRecord{{"ok", true},
                       {"network", m.network},
                       {"plan", chosen ? jsonValue(chosen->name) : jsonValue()},
                       {"ids", std::move(ids)}});
}

}  // namespace pv::web
