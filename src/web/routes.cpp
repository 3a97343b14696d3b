#include "web/routes.hpp"

#include <map>

#include "web/endpoints.hpp"
#include "web/json.hpp"
#include "web/site_endpoints.hpp"
#include "web/url.hpp"

namespace pv::web {

bool tokenMatches(const app& a, std::string_view given) {
  const std::string& t = a.token;
  // Constant time in the token's length: every byte is looked at.
  unsigned char diff = given.size() == t.size() ? 0 : 1;
  for (std::size_t i = 0; i < t.size(); ++i)
    diff |= static_cast<unsigned char>(t[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

namespace {

constexpr std::string_view tokenHeader = "X-Pellavorn-Token";

}  // namespace

handler authorized(app& a, handler h) {
  return [&a, h = std::move(h)](request& r, responseWriter& w) {
    a.touch();
    if (!tokenMatches(a, r.findHeader(tokenHeader))) {
      writeError(w, 403, errorKind::unauthorized, "unauthorized local request");
      return;
    }
    r.trusted = true;
    h(r, w);
  };
}

namespace {

// Every reply of the program tells the browser to send no Referer from it:
// the page's first address carried the token.
handler withoutReferrer(handler h) {
  return [h = std::move(h)](request& r, responseWriter& w) {
    w.setHeader("Referrer-Policy", "no-referrer");
    h(r, w);
  };
}

// Where a request says it goes: an absolute target's authority, which
// stands in for the Host field (HTTP/1.1 says to ignore the field then),
// else every Host field. Only the listener's own names are served: a page
// on another name that resolves to 127.0.0.1 (DNS rebinding) reaches
// neither the page nor the API. A request that names nothing (HTTP/1.0
// without Host) cannot come from a browser, and is served.
enum class destination { listener, empty, elsewhere };

destination destinationOf(const request& r, std::uint16_t port) {
  auto judge = [port](std::string_view host) {
    return host.empty()                ? destination::empty
           : namesListener(host, port) ? destination::listener
                                       : destination::elsewhere;
  };
  if (auto authority = targetAuthority(r.target)) return judge(*authority);
  for (const auto& [name, value] : r.headers)
    if (headerList::sameName(name, "Host"))
      if (auto d = judge(value); d != destination::listener) return d;
  return destination::listener;
}

// The refusal of a request that names another host (421) or none (400),
// before any route runs: JSON for the API, plain text for the rest. It
// counts as no activity.
route refusal(int status, std::string_view apiText, std::string_view plainText) {
  return {[status, apiText, plainText](request& r, responseWriter& w) {
            if (r.path == "/api" || r.path.starts_with("/api/")) {
              writeError(w, status, errorKind::misdirected, apiText);
              return;
            }
            w.setHeader("Content-Type", "text/plain; charset=utf-8");
            w.setHeader("X-Content-Type-Options", "nosniff");
            w.setStatus(status);
            w.write(plainText);
          },
          runsOn::ioThread};
}

// The API's routes, every one behind the token guard.
std::map<std::string, route, std::less<>> apiRoutes(app& a, const tagSide& tags) {
  using endpoint = void (*)(app&, request&, responseWriter&);
  using tagEndpoint = void (*)(const tagSide&, request&, responseWriter&);
  auto bind = [&a](endpoint e) -> handler {
    return [&a, e](request& r, responseWriter& w) { e(a, r, w); };
  };
  auto bindTag = [tags](tagEndpoint e) -> handler {
    return [tags, e](request& r, responseWriter& w) { e(tags, r, w); };
  };
  using recordEndpoint = void (*)(const recordSide&, request&, responseWriter&);
  auto bindRecord = [rec = tags.record](recordEndpoint e) -> handler {
    return [rec, e](request& r, responseWriter& w) { e(rec, r, w); };
  };
  // Where each handler runs: `io` ones never wait (they read no body, touch
  // no port and take no operation lock; only the short field locks `mu` and
  // `logMu`, never held across a wait), so they answer on the connection's
  // I/O thread. Everything else, and every new route unless it is known not
  // to wait, runs on a worker that may block. A route whose handler reads a
  // JSON body has it read first (`json`), so that a body on its way holds
  // no worker.
  constexpr runsOn io = runsOn::ioThread, worker = runsOn::worker;
  constexpr std::size_t json = jsonBodyLimit;
  return {
      {"/api/ports", {authorized(a, bind(handlePorts)), worker}},
      // Reads device files (and SetupAPI on Windows): may take its time.
      {"/api/port-info", {authorized(a, bindTag(handlePortInfo)), worker}},
      {"/api/status", {authorized(a, bindTag(handleStatus)), io}},
      {"/api/connect", {authorized(a, bindTag(handleConnect)), worker, json}},
      {"/api/disconnect", {authorized(a, bindTag(handleDisconnect)), worker}},
      {"/api/read", {authorized(a, bindTag(handleRead)), worker}},
      {"/api/apply", {authorized(a, bindTag(handleApply)), worker, json}},
      // A plan reads every chosen port; the others take the engine's short
      // lock only, but stay off the I/O thread with every new route.
      {"/api/batch/plan", {authorized(a, bindTag(handleBatchPlan)), worker, json}},
      {"/api/batch/start", {authorized(a, bindTag(handleBatchStart)), worker, json}},
      {"/api/batch/stop", {authorized(a, bindTag(handleBatchStop)), worker}},
      {"/api/batch", {authorized(a, bindTag(handleBatch)), worker}},
      // Only the record's own short lock.
      {"/api/history", {authorized(a, bind(handleHistory)), io}},
      // The record on disk: its answers come from memory, but next-free,
      // earlier-apply and known-tag look at the folder or the port's
      // device first, and a long read of the files may hold the record's
      // lock for a moment.
      {"/api/records", {authorized(a, bindRecord(handleRecords)), worker}},
      {"/api/next-free", {authorized(a, bindRecord(handleNextFree)), worker}},
      {"/api/earlier-apply", {authorized(a, bindRecord(handleEarlierApply)), worker}},
      {"/api/known-tag", {authorized(a, bindRecord(handleKnownTag)), worker}},
      // The site plans (files of the record folder) and the record's map.
      {"/api/site-plan", {authorized(a, bindRecord(handleSitePlan)), worker, json}},
      {"/api/site-plan/use", {authorized(a, bindRecord(handleSitePlanUse)), worker, json}},
      {"/api/site-plan/progress", {authorized(a, bindRecord(handleSitePlanProgress)), worker}},
      {"/api/id-map", {authorized(a, bindRecord(handleIdMap)), worker}},
      {"/api/logs", {authorized(a, bind(handleLogs)), io}},
      {"/api/heartbeat", {authorized(a, bind(handleHeartbeat)), io}},
      // The stream is held open by the server, with no thread.
      {"/api/session", {authorized(a, bind(handleSession)), io}},
      {"/api/sessions", {authorized(a, bind(handleSessions)), io}},
  };
}

// Unclean paths are redirected before any handler runs.
route redirectRoute() {
  return {[](request& r, responseWriter& w) {
            std::string location = escapePath(cleanPath(r.path));
            if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
            w.setHeader("Location", location);
            if (r.method == "GET" || r.method == "HEAD") {
              w.setHeader("Content-Type", "text/html; charset=utf-8");
              w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
            }
            w.setStatus(301);
          },
          runsOn::ioThread};
}

}  // namespace

router routes(app& a, tagSide tags, std::uint16_t port) {
  using endpoint = void (*)(app&, request&, responseWriter&);
  auto bind = [&a](endpoint e) -> handler {
    return [&a, e](request& r, responseWriter& w) { e(a, r, w); };
  };
  constexpr runsOn io = runsOn::ioThread;
  auto table = apiRoutes(a, tags);
  // The exit endpoint checks the token itself (a beacon sends no header).
  route exit{bind(handleExit), io};
  // The guard's refusal, in place: a request without the token waits for
  // no worker and none of its body.
  route refused{authorized(a, {}), io};
  route index{bind(handleIndex), io};
  // The labels read the record and the plans: on a worker.
  route labels{
      [&a, rec = tags.record](request& r, responseWriter& w) { handleLabels(a, rec, r, w); },
      runsOn::worker};
  route redirect = redirectRoute();
  route misdirected =
      refusal(421, "misdirected request: not this program's address", "421 misdirected request\n");
  route noHost = refusal(400, "bad request: empty Host", "400 bad request: empty Host\n");
  for (route* r : {&index, &labels, &redirect, &misdirected, &noHost, &exit, &refused})
    r->h = withoutReferrer(std::move(r->h));
  for (auto& [path, r] : table) r.h = withoutReferrer(std::move(r.h));
  return [&a, table = std::move(table), exit = std::move(exit), refused = std::move(refused),
          index = std::move(index), labels = std::move(labels), redirect = std::move(redirect),
          misdirected = std::move(misdirected), noHost = std::move(noHost),
          port](const request& r) -> const route& {
    switch (destinationOf(r, port)) {
      case destination::listener:
        break;
      case destination::empty:
        return noHost;
      case destination::elsewhere:
        return misdirected;
    }
    if (!pathIsClean(r.path)) return redirect;
    if (r.path == "/api/exit") return exit;
    if (r.path == "/labels") return labels;
    auto it = table.find(r.path);
    if (it == table.end()) return index;
    return tokenMatches(a, r.findHeader(tokenHeader)) ? it->second : refused;
  };
}

}  // namespace pv::web
