#include "web/routes.hpp"

#include <map>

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
    if (!tokenMatches(a, r.header("X-Pellavorn-Token"))) {
      writeError(w, 403, "unauthorized local request");
      return;
    }
    h(r, w);
  };
}

handler routes(app& a) {
  using endpoint = void (*)(app&, request&, responseWriter&);
  auto bind = [&a](endpoint e) -> handler {
    return [&a, e](request& r, responseWriter& w) { e(a, r, w); };
  };
  std::map<std::string, handler, std::less<>> table{
      {"/api/ports", authorized(a, bind(handlePorts))},
      {"/api/port-info", authorized(a, bind(handlePortInfo))},
      {"/api/status", authorized(a, bind(handleStatus))},
      {"/api/connect", authorized(a, bind(handleConnect))},
      {"/api/disconnect", authorized(a, bind(handleDisconnect))},
      {"/api/read", authorized(a, bind(handleRead))},
      {"/api/apply", authorized(a, bind(handleApply))},
      {"/api/logs", authorized(a, bind(handleLogs))},
      {"/api/heartbeat", authorized(a, bind(handleHeartbeat))},
      {"/api/session", authorized(a, bind(handleSession))},
      // The exit endpoint checks the token itself (a beacon sends no header).
      {"/api/exit", bind(handleExit)},
  };
  handler index = bind(handleIndex);
  return [table = std::move(table), index](request& r, responseWriter& w) {
    // Unclean paths are redirected before any handler runs.
    if (std::string clean = cleanPath(r.path); clean != r.path) {
      std::string location = escapePath(clean);
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      w.setHeader("Location", location);
      if (r.method == "GET" || r.method == "HEAD") {
        w.setHeader("Content-Type", "text/html; charset=utf-8");
        w.setStatus(301);
        w.write("<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
      } else {
        w.setStatus(301);
      }
      return;
    }
    auto it = table.find(r.path);
    (it != table.end() ? it->second : index)(r, w);
  };
}

}  // namespace pv::web
