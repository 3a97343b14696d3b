// The port and tag endpoints. Connect, disconnect, read and apply hold the
// operation lock for their whole work, so tag operations run one at a time
// and a second one waits; ports and status take no operation lock and
// answer at once, even during a long apply. Connect, read and apply also
// hold the guard of their port (after the operation lock), as the restart
// watch's look at that port does: the two never meet on one port, and the
// watch never holds up the page's work on another. An apply whose restart
// left its outcome to the read after the restart lets go of both before it
// waits for that read.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "record/applies.hpp"
#include "serial/com_names.hpp"
#include "serial/port_info.hpp"
#include "serial/serial_port.hpp"
#include "tag/commands.hpp"
#include "tag/connection.hpp"
#include "tag/procedures.hpp"
#include "tag/restart_watch.hpp"
#include "tag/tag_json.hpp"
#include "web/endpoints.hpp"
#include "web/json.hpp"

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
                             std::string_view network, const status& outcome,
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
  if (!outcome) {
    f.error = outcome.error().message;
    f.code = std::string(kindName(outcome.error().kind));
  }
  f.tag = std::string(held);
  return record::recordApply(t.a, t.record.store, t.record.keeper, t.record.claims, std::move(f));
}

// A successful apply's reply. record: "" when the apply's entry is saved in
// the record on disk, else why it could not be (it is kept in memory and
// written later).
void replyApplied(responseWriter& w, const tag::TagConfig& config, std::string notSaved) {
  writeJSON(w, 200,
            jsonObject{{"config", tag::configJSON(config)},
                       {"connected", false},
                       {"ok", true},
                       {"record", std::move(notSaved)}});
}

// The verdict of the read after an uncertain restart, handed over from the
// watch's thread.
struct awaited {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<tag::restartVerdict> verdict;
};

using steady = std::chrono::steady_clock;

}  // namespace

void handlePorts(app&, request&, responseWriter& w) {
  auto ports = listCOMPorts();
  if (!ports) {
    writeError(w, 500, ports.error());
    return;
  }
  jsonArray names;
  for (auto& p : *ports) names.emplace_back(std::move(p));
  writeJSON(w, 200, jsonObject{{"ok", true}, {"ports", std::move(names)}});
}

void handlePortInfo(const tagSide& t, request& r, responseWriter& w) {
  if (r.method != "GET") {
    writeError(w, 405, errorKind::wrongMethod, "GET required");
    return;
  }
  auto ports = listCOMPorts();
  if (!ports) {
    writeError(w, 500, ports.error());
    return;
  }
  // One object per listed name, in the list's order; a port whose details
  // cannot be learnt keeps empty fields rather than failing the list. Its
  // generation comes after the details: a new one for a port that went and
  // came back, or holds another device, since the last look.
  auto described = describeCOMPorts(*ports);
  const auto generations = t.presence.generations(described);
  jsonArray infos;
  for (std::size_t i = 0; i < described.size(); ++i) {
    jsonValue info = tag::portInfoJSON(std::move(described[i]));
    std::get<jsonRecord>(info.v).emplace_back("generation", generations[i]);
    infos.push_back(std::move(info));
  }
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
    writeError(w, 405, errorKind::wrongMethod, "POST required");
    return;
  }
  std::string portName;
  if (auto d = decodeJSON(r, {{"port", &portName}}); !d) {
    writeError(w, 400, d.error());
    return;
  }
  std::lock_guard op(t.a.opMu);
  busyScope busy(t.port);
  t.port.closePort();
  tag::portGuards::hold guard(t.port.guards, upperASCII(portName));
  auto opened = openSerial(portName);
  if (!opened) {
    writeError(w, 400, opened.error());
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
  auto now = t.port.currentPort();
  std::string name = now ? std::move(now->name) : std::string();
  std::optional<tag::portGuards::hold> guard;
  if (!name.empty()) guard.emplace(t.port.guards, name);
  tag::connectedLink line(t.port);
  const auto began = steady::now();
  auto config = tag::readValues(line);
  if (!config) {
    writeError(w, 400, config.error());
    return;
  }
  // A tag back from an apply's restart, read by the page: this read is a
  // look at whether it kept its values.
  t.restarts.seen({name, detailsOf(name).serial}, *config, began, steady::now());
  writeJSON(w, 200, jsonObject{{"config", tag::configJSON(*config)}, {"ok", true}, {"port", name}});
}

namespace {

// One apply of the page at a time: a second one while it runs (a key
// pressed twice) would find the port closed by the first one's restart
// and go on record as a failure of no port. It is refused, and never
// recorded; a connect, read or disconnect still waits for opMu.
struct applyScope {
  std::atomic<bool>& flag;
  bool owned;
  explicit applyScope(std::atomic<bool>& f) : flag(f), owned(!f.exchange(true)) {}
  ~applyScope() {
    if (owned) flag.store(false);
  }
  applyScope(const applyScope&) = delete;
  applyScope& operator=(const applyScope&) = delete;
};

// What one apply of the page carries from its work on the tag to its wait
// for the tag after the restart and its entry.
struct pageApply {
  pageApply(std::int64_t i, const std::string& n) : id(i), network(n) {}
  std::int64_t id;
  const std::string& network;
  std::string portName;
  portDetails details;
  tag::applyTrace trace;
  result<tag::TagConfig> config = fail("");
  std::shared_ptr<awaited> waiting = std::make_shared<awaited>();
};

// What the tag may hold after a failure, by the last step it reached. A
// line closed under the apply by the program's end cut it short there.
std::string_view heldAfterFailure(const tagSide& t, pageApply& a) {
  std::string_view held;
  if (!a.config) {
    const std::string reached = t.port.snapshot().step;
    if (t.a.ending() && a.config.error().kind == errorKind::notConnected) {
      held = tag::heldAtStep(reached);
      a.config = std::unexpected(tag::interruptedAt(reached, "the program was ending"));
    } else {
      held = tag::heldAfterFailure(reached, a.trace.saved);
    }
  }
  return held;
}

// The apply's end when its outcome is known without the read after the
// restart. The entry is on the disk (or known not to be) before the reply
// is written.
void finishKnownApply(const tagSide& t, pageApply& a, std::string_view held, responseWriter& w) {
  record::claims& claims = t.record.claims;
  std::string notSaved;
  if (a.trace.checked) {
    record::recorded rec =
        recordApply(t, a.portName, a.details, a.trace, a.id, a.network,
                    a.config ? status{} : status(std::unexpected(a.config.error())), held);
    notSaved = std::move(rec.notSaved);
    // A successful apply ends in a restart: its tag is looked for when back.
    if (a.config) t.restarts.watch(rec.seq, {a.portName, a.details.serial}, *a.config);
  } else {
    claims.release(a.network, a.id);  // values refused: no apply, no line
  }
  if (!a.config) {
    writeError(w, 400, a.config.error());
    return;
  }
  replyApplied(w, *a.config, std::move(notSaved));
}

// The apply's work on the tag, under the operation lock and its port's
// guard. True when its reply is written; false when its outcome waits for
// the read after the restart.
bool applyOnTag(const tagSide& t, pageApply& a, std::int64_t expectedId,
                std::optional<app::applyInFlight>& inFlight, responseWriter& w) {
  record::claims& claims = t.record.claims;
  std::lock_guard op(t.a.opMu);
  inFlight.emplace(t.a);
  busyScope busy(t.port);
  // The port's name and details now: a successful apply closes the port,
  // and the restarting tag's USB device may go with it.
  auto before = t.port.currentPort();
  a.portName = before ? std::move(before->name) : std::string();
  a.details = detailsOf(a.portName);
  std::optional<tag::portGuards::hold> guard;
  if (!a.portName.empty()) guard.emplace(t.port.guards, a.portName);
  tag::connectedLink line(t.port);
  const auto began = steady::now();
  // The ID is claimed from the start, and checked against the other
  // stations' claims right before the first write.
  (void)claims.hold(record::claim_slots::apply, a.network, a.id);
  a.config = tag::applyValues(line, a.id, a.network, expectedId, &a.trace, std::nullopt, [&] {
    return claims.confirm(record::claim_slots::apply, a.network, a.id);
  });
  const std::string_view held = heldAfterFailure(t, a);
  // The read before the first write is a read of the tag like any other,
  // and the last one of it before this apply writes: it decides what an
  // earlier apply on this port is still waiting to learn.
  if (a.trace.before)
    t.restarts.seen({a.portName, a.details.serial}, *a.trace.before, began, began, true);
  if (a.config && !a.trace.restartDoubt.empty()) {
    // The restart gave an error line: the read after the restart says
    // whether this apply succeeded, and its entry waits for that.
    t.restarts.watch({a.portName, a.details.serial}, *a.config,
                     [waiting = a.waiting](const tag::restartVerdict& v) {
                       {
                         std::lock_guard lock(waiting->mu);
                         waiting->verdict = v;
                       }
                       waiting->cv.notify_all();
                     });
    return false;
  }
  finishKnownApply(t, a, held, w);
  return true;
}

// The verdict of the read after the restart, or none when the program's end
// came first (cut).
tag::restartVerdict awaitVerdict(const tagSide& t, const pageApply& a, bool& cut) {
  tag::restartVerdict verdict{tag::restart_outcome::unseen,
                              tag::unseenNote(a.portName, t.a.waits.restartWatch)};
  // The program's end does not wait for the tag: the apply is then on
  // record as cut short while restarting, its saving unknown.
  const auto until = steady::now() + t.a.waits.restartWatch + std::chrono::seconds(5);
  std::unique_lock lock(a.waiting->mu);
  while (!a.waiting->verdict && !(cut = t.a.ending()) && steady::now() < until)
    a.waiting->cv.wait_for(lock, std::chrono::milliseconds(100));
  if (a.waiting->verdict) verdict = *a.waiting->verdict;
  return verdict;
}

// The apply's entry and reply once the read after the restart decided it.
void finishAfterRestart(const tagSide& t, const pageApply& a, const tag::restartVerdict& verdict,
                        responseWriter& w) {
  const bool confirmed = verdict.outcome == tag::restart_outcome::confirmed;
  const status outcome =
      confirmed ? status{} : status(fail(errorKind::refused, a.trace.restartDoubt));
  const std::string_view held = confirmed ? "" : tag::heldAfterDoubt(verdict.outcome);
  record::recorded rec =
      recordApply(t, a.portName, a.details, a.trace, a.id, a.network, outcome, held);
  tag::keepRestartOutcome(t.a, rec.seq, verdict.outcome, verdict.note);
  if (!confirmed) {
    writeError(w, 400, outcome.error());
    return;
  }
  replyApplied(w, *a.config, std::move(rec.notSaved));
}

}  // namespace

void handleApply(const tagSide& t, request& r, responseWriter& w) {
  std::int64_t id = 0, expectedId = 0;
  std::string network;
  if (auto d = decodeJSON(r, {{"id", &id}, {"network", &network}, {"expectedId", &expectedId}});
      !d) {
    writeError(w, 400, d.error());
    return;
  }
  applyScope only(t.port.applying);
  if (!only.owned) {
    writeError(w, 409, errorKind::busy, "an apply is already under way");
    return;
  }
  pageApply a(id, network);
  // The program's end awaits this apply's line (its port closed, the apply
  // fails at once), also while it waits for the tag after its restart.
  std::optional<app::applyInFlight> inFlight;
  if (applyOnTag(t, a, expectedId, inFlight, w)) return;
  // Waiting for the tag holds up no other work: neither the operation lock
  // nor the port's guard is held. The watch decides within its time.
  bool cut = false;
  const tag::restartVerdict verdict = awaitVerdict(t, a, cut);
  if (cut && !a.waiting->verdict) {
    const error why = tag::interruptedAt(tag::steps::restarting, "the program was ending");
    recordApply(t, a.portName, a.details, a.trace, a.id, a.network, status(std::unexpected(why)),
                tag::held::maybeSaved);
    writeError(w, 400, why);
    return;
  }
  finishAfterRestart(t, a, verdict, w);
}

}  // namespace pv::web
