// The endpoints behind the route table. Each is a plain blocking function;
// the guard has already run (and refreshed the activity clock) where the
// route table says so.
#pragma once

#include "core/app.hpp"
#include "tag/connection.hpp"
#include "tag/restart_watch.hpp"
#include "web/http.hpp"

namespace pv::web {

// What the tag endpoints work on: the app, the page's connected port, and
// the watch over tags restarted by an apply.
struct tagSide {
  app& a;
  tag::connection& port;
  tag::restartWatch& restarts;
};

// The page at "/", a plain-text 404 for every other unlisted path.
void handleIndex(app& a, request& r, responseWriter& w);

// Port and tag endpoints.
void handlePorts(app& a, request& r, responseWriter& w);
// What is behind each port (GET only): the names of handlePorts, in its order.
void handlePortInfo(app& a, request& r, responseWriter& w);
// The connection state, and the step of the operation running on the port.
void handleStatus(const tagSide& t, request& r, responseWriter& w);
void handleConnect(const tagSide& t, request& r, responseWriter& w);
void handleDisconnect(const tagSide& t, request& r, responseWriter& w);
void handleRead(const tagSide& t, request& r, responseWriter& w);
void handleApply(const tagSide& t, request& r, responseWriter& w);

// The run's record of applies (GET only).
void handleHistory(app& a, request& r, responseWriter& w);

// Log, lifetime and exit endpoints.
void handleLogs(app& a, request& r, responseWriter& w);
void handleHeartbeat(app& a, request& r, responseWriter& w);
void handleSession(app& a, request& r, responseWriter& w);
void handleExit(app& a, request& r, responseWriter& w);

}  // namespace pv::web
