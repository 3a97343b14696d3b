#include "web/routes.hpp"

#include <map>
#include <memory>

#include "web/endpoints.hpp"
#include "web/json.hpp"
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

handler authorized(app& a, handler h) {
  return [&a, h = std::move(h)](request& r, responseWriter& w) {
    a.touch();
    if (!tokenMatches(a, r.findHeader("X-Pellavorn-Token"))) {
      writeError(w, 403, "unauthorized local request");
      return;
    }
    r.trusted = true;
    h(r, w);
  };
}

router routes(app& a, tagSide tags) {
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
  // to wait, runs on a worker that may block.
  constexpr runsOn io = runsOn::ioThread, worker = runsOn::worker;
  std::map<std::string, route, std::less<>> table{
      {"/api/ports", {authorized(a, bind(handlePorts)), worker}},
      // Reads device files (and SetupAPI on Windows): may take its time.
      {"/api/port-info", {authorized(a, bindTag(handlePortInfo)), worker}},
      {"/api/status", {authorized(a, bindTag(handleStatus)), io}},
      {"/api/connect", {authorized(a, bindTag(handleConnect)), worker}},
      {"/api/disconnect", {authorized(a, bindTag(handleDisconnect)), worker}},
      {"/api/read", {authorized(a, bindTag(handleRead)), worker}},
      {"/api/apply", {authorized(a, bindTag(handleApply)), worker}},
      // A plan reads every chosen port; the others take the engine's short
      // lock only, but stay off the I/O thread with every new route.
      {"/api/batch/plan", {authorized(a, bindTag(handleBatchPlan)), worker}},
      {"/api/batch/start", {authorized(a, bindTag(handleBatchStart)), worker}},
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
      {"/api/logs", {authorized(a, bind(handleLogs)), io}},
      {"/api/heartbeat", {authorized(a, bind(handleHeartbeat)), io}},
      {"/api/session", {authorized(a, bind(handleSession)), worker}},
      {"/api/sessions", {authorized(a, bind(handleSessions)), io}},
      // The exit endpoint checks the token itself (a beacon sends no header).
      {"/api/exit", {bind(handleExit), io}},
  };
  route index{bind(handleIndex), io};
  // Unclean paths are redirected before any handler runs.
  route redirect{[](request& r, responseWriter& w) {
                   std::string location = escapePath(cleanPath(r.path));
                   if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
                   w.setHeader("Location", location);
                   if (r.method == "GET" || r.method == "HEAD") {
                     w.setHeader("Content-Type", "text/html; charset=utf-8");
                     w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
                   }
                   w.setStatus(301);
                 },
                 io};
  return [table = std::move(table), index = std::move(index),
          redirect = std::move(redirect)](const request& r) -> const route& {
    if (!pathIsClean(r.path)) return redirect;
    auto it = table.find(r.path);
    return it != table.end() ? it->second : index;
  };
}

router routes(app& a, std::string recordFolder) {
  struct owned {
    static record::options in(std::string folder) {
      record::options o;
      o.folder = std::move(folder);
      o.station = "station";
      o.version = PV_VERSION;
      return o;
    }
    owned(app& a, std::string folder)
        : port(a),
          store(in(std::move(folder))),
          keeper(store, a.waits.recordLook, [&a](std::string_view t) { a.addLog("--", t); }),
          claims(store),
          restarts(a, tag::restartWatch::onPorts(a, port)),
          batch(a, store, keeper, claims, batch::onPorts([this] {
                  auto now = port.currentPort();
                  return now ? now->name : std::string();
                })) {}
    tag::connection port;
    record::store store;
    record::keeper keeper;
    record::claims claims;
    tag::restartWatch restarts;
    batch::engine batch;
    portPresence presence;
  };
  auto tags = std::make_shared<owned>(a, std::move(recordFolder));
  if (!a.closePort)
    a.closePort = [held = std::weak_ptr<owned>(tags)] {
      if (auto t = held.lock()) {
        t->port.closePort();
        t->batch.cutOff();
      }
    };
  return [tags, table = routes(a, tagSide{a,
                                          tags->port,
                                          tags->restarts,
                                          {tags->store, tags->keeper, tags->claims},
                                          tags->batch,
                                          tags->presence})](const request& r) -> const route& {
    return table(r);
  };
}

}  // namespace pv::web
