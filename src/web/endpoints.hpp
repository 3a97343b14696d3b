// The endpoints behind the route table. Each is a plain blocking function;
// the guard has already run (and refreshed the activity clock) where the
// route table says so.
#pragma once

#include "core/app.hpp"
#include "web/http.hpp"

namespace pv::web {

// The page at "/", a plain-text 404 for every other unlisted path.
void handleIndex(app& a, request& r, responseWriter& w);

// Port and tag endpoints.
void handlePorts(app& a, request& r, responseWriter& w);
// What is behind each port (GET only): the names of handlePorts, in its order.
void handlePortInfo(app& a, request& r, responseWriter& w);
void handleStatus(app& a, request& r, responseWriter& w);
void handleConnect(app& a, request& r, responseWriter& w);
void handleDisconnect(app& a, request& r, responseWriter& w);
void handleRead(app& a, request& r, responseWriter& w);
void handleApply(app& a, request& r, responseWriter& w);

// Log, lifetime and exit endpoints.
void handleLogs(app& a, request& r, responseWriter& w);
void handleHeartbeat(app& a, request& r, responseWriter& w);
void handleSession(app& a, request& r, responseWriter& w);
void handleExit(app& a, request& r, responseWriter& w);

}  // namespace pv::web
