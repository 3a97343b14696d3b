// The port and tag endpoints. Connect, disconnect, read and apply hold the
// operation lock for their whole work, so tag operations run one at a time
// and a second one waits; ports and status take no operation lock and
// answer at once, even during a long apply.
#include <mutex>
#include <string>
#include <utility>

#include "record/applies.hpp"
#include "serial/port_info.hpp"
#include "serial/serial_port.hpp"
#include "tag/commands.hpp"
#include "tag/connection.hpp"
#include "tag/procedures.hpp"
#include "web/endpoints.hpp"
#include "web/json.hpp"
#include "web/tag_json.hpp"

namespace pv::web {

namespace {

// Raises busy for one operation. Declared after the lock on opMu, so busy
// clears before the lock goes, and after the reply has been written (the
// server sends it only when the handler returns).
struct busyScope {
  tag::connection& port;
  explicit busyScope(tag::connection& p) : port(p) { port.setBusy(true); }
  ~busyScope() { port.setBusy(false); }
  busyScope(const busyScope&) = delete;
  busyScope& operator=(const busyScope&) = delete;
};

// The port's details as the record keeps them ("" where unknown).
struct portDetails {
  std::string description;
  std::string serial;
};

portDetails detailsOf(const std::string& port) {
  if (port.empty()) return {};
  portInfo info = describeCOMPorts({port}).front();
  return {std::move(info.description), std::move(info.serial)};
}

// The apply's entries, when its values passed the check (record/applies.hpp).
record::recorded recordApply(const tagSide& t, const std::string& port, portDetails details,
                             const tag::applyTrace& trace, std::int64_t id,
                             std::string_view network, const result<tag::TagConfig>& outcome,
                             std::string_view held) {
  record::applyFacts f;
  f.port = port;
  f.description = std::move(details.description);
  f.serial = std::move(details.serial);
  if (trace.before) {
    f.fromId = trace.before->ID;
    f.fromNetwork = tag::fourDigits(trace.before->Network);
  }
  f.toId = id;
  f.toNetwork = std::string(network);
  f.ok = outcome.has_value();
  if (!outcome) f.error = outcome.error().message;
  f.tag = std::string(held);
  return record::recordApply(t.a, t.record.store, t.record.keeper, t.record.claims, std::move(f));
}

}  // namespace

void handlePorts(app&, request&, responseWriter& w) {
  auto ports = listCOMPorts();
  if (!ports) {
    writeError(w, 500, ports.error().message);
    return;
  }
  jsonArray names;
  for (auto& p : *ports) names.emplace_back(std::move(p));
  writeJSON(w, 200, jsonObject{{"ok", true}, {"ports", std::move(names)}});
}

void handlePortInfo(app&, request& r, responseWriter& w) {
  if (r.method != "GET") {
    writeError(w, 405, "GET required");
    return;
  }
  auto ports = listCOMPorts();
  if (!ports) {
    writeError(w, 500, ports.error().message);
    return;
  }
  // One object per listed name, in the list's order; a port whose details
  // cannot be learnt keeps empty fields rather than failing the list.
  jsonArray infos;
  for (auto& p : describeCOMPorts(*ports)) infos.push_back(portInfoJSON(std::move(p)));
  writeJSON(w, 200, jsonObject{{"ok", true}, {"ports", std::move(infos)}});
}

void handleStatus(const tagSide& t, request&, responseWriter& w) {
  auto now = t.port.snapshot();
  writeJSON(w, 200,
            jsonObject{{"busy", now.busy},
                       {"connected", now.connected},
                       {"ok", true},
                       {"port", std::move(now.port)},
                       {"step", std::move(now.step)},
                       {"version", PV_VERSION}});
}

void handleConnect(const tagSide& t, request& r, responseWriter& w) {
  if (r.method != "POST") {
    writeError(w, 405, "POST required");
    return;
  }
  std::string portName;
  if (auto d = decodeJSON(r, {{"port", &portName}}); !d) {
    writeError(w, 400, d.error().message);
    return;
  }
  std::lock_guard op(t.a.opMu);
  busyScope busy(t.port);
  t.port.closePort();
  auto opened = openSerial(portName);
  if (!opened) {
    writeError(w, 400, opened.error().message);
    return;
  }
  std::string name = (*opened)->name;
  std::string note = (*opened)->note;
  t.port.attach(std::move(*opened));
  t.a.addLog("--", "COM OPEN " + name + " 115200 8N1");
  if (!note.empty()) t.a.addLog("--", note);
  writeJSON(w, 200, jsonObject{{"ok", true}, {"port", std::move(name)}});
}

void handleDisconnect(const tagSide& t, request&, responseWriter& w) {
  std::lock_guard op(t.a.opMu);
  t.port.closePort();
  writeJSON(w, 200, jsonObject{{"ok", true}});
}

void handleRead(const tagSide& t, request&, responseWriter& w) {
  std::lock_guard op(t.a.opMu);
  busyScope busy(t.port);
  tag::connectedLink line(t.port);
  auto config = tag::readValues(line);
  if (!config) {
    writeError(w, 400, config.error().message);
    return;
  }
  auto now = t.port.currentPort();
  std::string name = now ? std::move(now->name) : std::string();
  // A tag back from an apply's restart, read by the page: this read says
  // whether it kept its values.
  t.restarts.seen({name}, *config);
  writeJSON(w, 200, jsonObject{{"config", configJSON(*config)}, {"ok", true}, {"port", name}});
}

void handleApply(const tagSide& t, request& r, responseWriter& w) {
  std::int64_t id = 0, expectedId = 0;
  std::string network;
  if (auto d = decodeJSON(r, {{"id", &id}, {"network", &network}, {"expectedId", &expectedId}});
      !d) {
    writeError(w, 400, d.error().message);
    return;
  }
  std::lock_guard op(t.a.opMu);
  // The program's end awaits this apply's line (its port closed, the apply
  // fails at once).
  app::applyInFlight inFlight(t.a);
  busyScope busy(t.port);
  // The port's name and details now: a successful apply closes the port,
  // and the restarting tag's USB device may go with it.
  auto before = t.port.currentPort();
  std::string portName = before ? std::move(before->name) : std::string();
  portDetails details = detailsOf(portName);
  tag::connectedLink line(t.port);
  tag::applyTrace trace;
  // The ID is claimed from the start, and checked against the other
  // stations' claims right before the first write.
  record::claims& claims = t.record.claims;
  (void)claims.hold(record::claim_slots::apply, network, id);
  auto config = tag::applyValues(line, id, network, expectedId, &trace, std::nullopt, [&] {
    return claims.confirm(record::claim_slots::apply, network, id);
  });
  // What the tag may hold after a failure, by the last step it reached. A
  // line closed under the apply by the program's end cut it short there.
  std::string_view held;
  if (!config) {
    const std::string reached = t.port.snapshot().step;
    if (t.a.ending() && config.error().kind == errorKind::notConnected) {
      held = tag::heldAtStep(reached);
      config = std::unexpected(tag::interruptedAt(reached, "the program was ending"));
    } else {
      held = tag::heldAfterFailure(reached, trace.saved);
    }
  }
  // The read before the first write is a read of the tag like any other: it
  // decides what an earlier apply on this port is still waiting to learn.
  if (trace.before) t.restarts.seen({portName}, *trace.before);
  // The entry is on the disk (or known not to be) before the reply is
  // written.
  std::string notSaved;
  if (trace.checked) {
    record::recorded r =
        recordApply(t, portName, std::move(details), trace, id, network, config, held);
    notSaved = std::move(r.notSaved);
    // A successful apply ends in a restart: its tag is looked for when back.
    if (config) t.restarts.watch(r.seq, {portName}, *config);
  } else {
    claims.release(network, id);  // values refused: no apply, no line
  }
  if (!config) {
    writeError(w, 400, config.error().message);
    return;
  }
  // record: "" when the apply's entry is saved in the record on disk, else
  // why it could not be (it is kept in memory and written later).
  writeJSON(w, 200,
            jsonObject{{"config", configJSON(*config)},
                       {"connected", false},
                       {"ok", true},
                       {"record", std::move(notSaved)}});
}

}  // namespace pv::web
