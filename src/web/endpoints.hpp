// The endpoints behind the route table. Each is a plain blocking function;
// the guard has already run (and refreshed the activity clock) where the
// route table says so.
#pragma once

#include "batch/engine.hpp"
#include "core/app.hpp"
#include "record/claims.hpp"
#include "record/keeper.hpp"
#include "record/store.hpp"
#include "serial/port_presence.hpp"
#include "tag/connection.hpp"
#include "tag/restart_watch.hpp"
#include "web/http.hpp"

namespace pv::web {

// The record on disk, what tells the log how its writing goes, and the
// run's claims of the IDs it is about to give.
struct recordSide {
  record::store& store;
  record::keeper& keeper;
  record::claims& claims;
};

// What the tag endpoints work on: the app, the page's connected port, the
// watch over tags restarted by an apply, the record on disk that every
// apply is written to, the batch engine (several tags at once) and what
// tells a port that stayed from one that went and came back.
struct tagSide {
  app& a;
  tag::connection& port;
  tag::restartWatch& restarts;
  recordSide record;
  batch::engine& batch;
  portPresence& presence;
};

// The page at "/" and its scripts at /page/NAME.js, a plain-text 404 for
// every other unlisted path.
void handleIndex(app& a, request& r, responseWriter& w);

// Port and tag endpoints.
void handlePorts(app& a, request& r, responseWriter& w);
// What is behind each port (GET only): the names of handlePorts, in its order,
// each with its generation (portPresence).
void handlePortInfo(const tagSide& t, request& r, responseWriter& w);
// The connection state, and the step of the operation running on the port.
void handleStatus(const tagSide& t, request& r, responseWriter& w);
void handleConnect(const tagSide& t, request& r, responseWriter& w);
void handleDisconnect(const tagSide& t, request& r, responseWriter& w);
void handleRead(const tagSide& t, request& r, responseWriter& w);
void handleApply(const tagSide& t, request& r, responseWriter& w);

// Several tags at once (batch_endpoints.cpp): make a plan, start it, end
// its keep going, and the batch's state (GET only).
void handleBatchPlan(const tagSide& t, request& r, responseWriter& w);
void handleBatchStart(const tagSide& t, request& r, responseWriter& w);
void handleBatchStop(const tagSide& t, request& r, responseWriter& w);
void handleBatch(const tagSide& t, request& r, responseWriter& w);

// The run's record of applies (GET only).
void handleHistory(app& a, request& r, responseWriter& w);

// The record on disk, every station's (GET only; record_endpoints.cpp):
// its entries, the next free Tag ID on a network, the earlier apply of an
// ID, and what the record knows of the tag behind a port.
void handleRecords(const recordSide& r, request& req, responseWriter& w);
void handleNextFree(const recordSide& r, request& req, responseWriter& w);
void handleEarlierApply(const recordSide& r, request& req, responseWriter& w);
void handleKnownTag(const recordSide& r, request& req, responseWriter& w);

// Log, lifetime and exit endpoints.
void handleLogs(app& a, request& r, responseWriter& w);
void handleHeartbeat(app& a, request& r, responseWriter& w);
void handleSession(app& a, request& r, responseWriter& w);
// How many page sessions are open (GET only): a page that finds another's
// open is not the station's page.
void handleSessions(app& a, request& r, responseWriter& w);
void handleExit(app& a, request& r, responseWriter& w);

}  // namespace pv::web
