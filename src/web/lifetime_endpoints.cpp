#include <limits>

#include "web/endpoints.hpp"
#include "web/json.hpp"
#include "web/lifetime.hpp"

namespace pv::web {

std::uint64_t parseAfter(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    unsigned d = static_cast<unsigned>(c - '0');
    // Too large for 64 bits: the largest value, so that nothing qualifies.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      for (char rest : text)
        if (rest < '0' || rest > '9') return 0;
      return std::numeric_limits<std::uint64_t>::max();
    }
    n = n * 10 + d;
  }
  return n;
}

jsonValue logEntryJSON(const logEntry& e) {
  jsonRecord entry{{"seq", e.Seq}, {"time", e.Time}, {"kind", e.Kind}, {"text", e.Text}};
  // Only a batch's lines name their port; every other line is as it was.
  if (!e.Port.empty()) entry.emplace_back("port", e.Port);
  return entry;
}

void handleLogs(app& a, request& r, responseWriter& w) {
  jsonArray entries;
  for (const auto& e : a.log.entriesAfter(parseAfter(r.query("after"))))
    entries.push_back(logEntryJSON(e));
  writeJSON(w, 200, jsonObject{{"entries", std::move(entries)}, {"ok", true}});
}

void handleHeartbeat(app&, request&, responseWriter& w) {
  writeJSON(w, 200, jsonObject{{"ok", true}});
}

void handleSession(app& a, request& r, responseWriter& w) {
  if (r.method != "GET") {
    writeError(w, 405, errorKind::wrongMethod, "GET required");
    return;
  }
  // Nothing more is written after ": connected": the stream only has to
  // stay open until the page goes away or the server closes, which the
  // server watches without a thread; the session ends then.
  bool held = w.holdOpen([&a] {
    if (a.activeSessions.fetch_sub(1) - 1 == 0) a.exitWhenSessionEnds(a.sessionEpoch.load());
  });
  if (!held) {
    writeError(w, 500, errorKind::other, "streaming is unavailable");
    return;
  }
  // A session takes no body: whatever the client sends with it is dropped,
  // so its going away is still seen.
  r.closeBody();
  a.sessionEpoch.fetch_add(1);
  a.activeSessions.fetch_add(1);

  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setStatus(200);
  w.write(": connected\n\n");
}

void handleSessions(app& a, request& r, responseWriter& w) {
  if (r.method != "GET") {
    writeError(w, 405, errorKind::wrongMethod, "GET required");
    return;
  }
  writeJSON(
      w, 200,
      jsonObject{{"ok", true}, {"sessions", static_cast<std::int64_t>(a.activeSessions.load())}});
}

void handleExit(app& a, request& r, responseWriter& w) {
  a.touch();
  if (r.method != "POST") {
    writeError(w, 405, errorKind::wrongMethod, "POST required");
    return;
  }
  if (!tokenMatches(a, r.header("X-Pellavorn-Token")) && !tokenMatches(a, r.query("token"))) {
    writeError(w, 403, errorKind::unauthorized, "unauthorized local request");
    return;
  }
  writeJSON(w, 200, jsonObject{{"ok", true}});
  // The reply goes out when the handler returns; shutdown follows later.
  a.terminateAfter(a.waits.exitDelay);
}

}  // namespace pv::web
