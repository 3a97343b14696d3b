// The record of this run's applies, oldest first, for the page's card and
// its CSV download. Network IDs travel as four-digit texts; restart is what
// the tag was found to hold after the apply's restart ("confirmed", "lost",
// "unseen", or "" while that is not known or when no restart happened);
// date (local, YYYY-MM-DD), the port's description and USB serial number,
// and a failed apply's tag (what the tag may hold: "unchanged", "unsaved",
// "maybe-saved", "saved"; "" on success) come after the members the page
// had before them, and a failure's code (its kind's name, as a failed
// reply's "code"; "" on success) last.
#include "web/endpoints.hpp"
#include "web/json.hpp"

namespace pv::web {

void handleHistory(app& a, request& req, responseWriter& w) {
  if (req.method != "GET") {
    writeError(w, 405, errorKind::wrongMethod, "GET required");
    return;
  }
  jsonArray entries;
  for (auto& e : a.history.entries()) {
    // Appended one by one: GCC 12 warns falsely on a long initializer list
    // of variants.
    jsonRecord r;
    r.reserve(15);
    r.emplace_back("seq", e.Seq);
    r.emplace_back("time", std::move(e.Time));
    r.emplace_back("port", std::move(e.Port));
    r.emplace_back("fromId", e.FromID);
    r.emplace_back("fromNetwork", std::move(e.FromNetwork));
    r.emplace_back("toId", e.ToID);
    r.emplace_back("toNetwork", std::move(e.ToNetwork));
    r.emplace_back("ok", e.OK);
    r.emplace_back("error", std::move(e.Error));
    r.emplace_back("restart", std::move(e.Restart));
    r.emplace_back("date", std::move(e.Date));
    r.emplace_back("description", std::move(e.Description));
    r.emplace_back("serial", std::move(e.Serial));
    r.emplace_back("tag", std::move(e.Tag));
    r.emplace_back("code", std::move(e.Code));
    entries.emplace_back(std::move(r));
  }
  writeJSON(w, 200, jsonRecord{{"ok", true}, {"entries", std::move(entries)}});
}

}  // namespace pv::web
