// The port and tag endpoints. Connect, disconnect, read and apply hold the
// operation lock for their whole work, so tag operations run one at a time
// and a second one waits; ports and status take no operation lock and
// answer at once, even during a long apply.
#include <mutex>
#include <string>

#include "serial/port_info.hpp"
#include "serial/serial_port.hpp"
#include "tag/commands.hpp"
#include "tag/procedures.hpp"
#include "web/endpoints.hpp"
#include "web/json.hpp"

namespace pv::web {

namespace {

// Raises busy for one operation. Declared after the lock on opMu, so busy
// clears before the lock goes, and after the reply has been written (the
// server sends it only when the handler returns).
struct busyScope {
  app& a;
  explicit busyScope(app& x) : a(x) { a.setBusy(true); }
  ~busyScope() { a.setBusy(false); }
  busyScope(const busyScope&) = delete;
  busyScope& operator=(const busyScope&) = delete;
};

// The API's config object: the Network ID travels as four-digit text.
jsonValue configJSON(const tag::TagConfig& c) {
  return jsonObject{{"air", c.Air},
                    {"filter", c.Filter},
                    {"id", c.ID},
                    {"network", tag::fourDigits(c.Network)},
                    {"role", c.Role}};
}

// One entry of the run's record for an apply whose values passed the check.
void recordApply(app& a, std::string port, const tag::applyTrace& trace, std::int64_t id,
                 std::string_view network, const result<tag::TagConfig>& outcome) {
  applyEntry e;
  e.Port = std::move(port);
  if (trace.before) {
    e.FromID = trace.before->ID;
    e.FromNetwork = tag::fourDigits(trace.before->Network);
  }
  e.ToID = id;
  e.ToNetwork = std::string(network);
  e.OK = outcome.has_value();
  if (!outcome) e.Error = outcome.error().message;
  a.history.add(std::move(e));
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
  for (auto& p : describeCOMPorts(*ports)) {
    infos.emplace_back(jsonRecord{{"name", std::move(p.name)},
                                  {"description", std::move(p.description)},
                                  {"manufacturer", std::move(p.manufacturer)},
                                  {"vid", std::move(p.vid)},
                                  {"pid", std::move(p.pid)},
                                  {"serial", std::move(p.serial)}});
  }
  writeJSON(w, 200, jsonObject{{"ok", true}, {"ports", std::move(infos)}});
}

void handleStatus(app& a, request&, responseWriter& w) {
  bool connected = false, busy = false;
  std::string name;
  {
    std::lock_guard lock(a.mu);
    if (a.port && a.port->isOpen()) {
      connected = true;
      name = a.port->name;
    }
    busy = a.busy;
  }
  writeJSON(w, 200,
            jsonObject{{"busy", busy},
                       {"connected", connected},
                       {"ok", true},
                       {"port", std::move(name)},
                       {"version", PV_VERSION}});
}

void handleConnect(app& a, request& r, responseWriter& w) {
  if (r.method != "POST") {
    writeError(w, 405, "POST required");
    return;
  }
  std::string portName;
  if (auto d = decodeJSON(r, {{"port", &portName}}); !d) {
    writeError(w, 400, d.error().message);
    return;
  }
  std::lock_guard op(a.opMu);
  busyScope busy(a);
  a.closePort();
  auto opened = openSerial(portName);
  if (!opened) {
    writeError(w, 400, opened.error().message);
    return;
  }
  std::string name = (*opened)->name;
  std::string note = (*opened)->note;
  {
    std::lock_guard lock(a.mu);
    a.port = std::move(*opened);
  }
  a.addLog("--", "COM OPEN " + name + " 115200 8N1");
  if (!note.empty()) a.addLog("--", note);
  writeJSON(w, 200, jsonObject{{"ok", true}, {"port", std::move(name)}});
}

void handleDisconnect(app& a, request&, responseWriter& w) {
  std::lock_guard op(a.opMu);
  a.closePort();
  writeJSON(w, 200, jsonObject{{"ok", true}});
}

void handleRead(app& a, request&, responseWriter& w) {
  std::lock_guard op(a.opMu);
  busyScope busy(a);
  auto config = tag::readValues(a);
  if (!config) {
    writeError(w, 400, config.error().message);
    return;
  }
  auto [port, name, ok] = a.currentPort();
  writeJSON(w, 200,
            jsonObject{{"config", configJSON(*config)}, {"ok", true}, {"port", std::move(name)}});
}

void handleApply(app& a, request& r, responseWriter& w) {
  std::int64_t id = 0, expectedId = 0;
  std::string network;
  if (auto d = decodeJSON(r, {{"id", &id}, {"network", &network}, {"expectedId", &expectedId}});
      !d) {
    writeError(w, 400, d.error().message);
    return;
  }
  std::lock_guard op(a.opMu);
  busyScope busy(a);
  // The port's name now: a successful apply closes the port.
  std::string portName = std::get<1>(a.currentPort());
  tag::applyTrace trace;
  auto config = tag::applyValues(a, id, network, expectedId, &trace);
  if (trace.checked) recordApply(a, portName, trace, id, network, config);
  if (!config) {
    writeError(w, 400, config.error().message);
    return;
  }
  writeJSON(w, 200,
            jsonObject{{"config", configJSON(*config)}, {"connected", false}, {"ok", true}});
}

}  // namespace pv::web
