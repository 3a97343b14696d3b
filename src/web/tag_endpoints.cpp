// The port and tag endpoints. Connect, disconnect, read and apply hold the
// operation lock for their whole work, so tag operations run one at a time
// and a second one waits; ports and status take no operation lock and
// answer at once, even during a long apply.
#include <mutex>
#include <string>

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
  {
    std::lock_guard lock(a.mu);
    a.port = std::move(*opened);
  }
  a.addLog("--", "COM OPEN " + name + " 115200 8N1");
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
  auto config = tag::applyValues(a, id, network, expectedId);
  if (!config) {
    writeError(w, 400, config.error().message);
    return;
  }
  writeJSON(w, 200,
            jsonObject{{"config", configJSON(*config)}, {"connected", false}, {"ok", true}});
}

}  // namespace pv::web
