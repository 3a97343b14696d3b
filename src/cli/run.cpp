#include "cli/run.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "cli/arguments.hpp"
#include "cli/console.hpp"
#include "cli/line.hpp"
#include "cli/map_command.hpp"
#include "cli/output.hpp"
#include "cli/records.hpp"
#include "cli/session.hpp"
#include "cli/texts.hpp"
#include "core/app.hpp"
#include "core/durations.hpp"
#include "core/json.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/stop.hpp"
#include "record/claims.hpp"
#include "record/entry_json.hpp"
#include "record/files.hpp"
#include "record/store.hpp"
#include "serial/com_names.hpp"
#include "serial/port_info.hpp"
#include "serial/serial_port.hpp"
#include "tag/commands.hpp"
#include "tag/port_link.hpp"
#include "tag/procedures.hpp"
#include "tag/restart_watch.hpp"
#include "tag/tag_json.hpp"

namespace pv::cli {

namespace {

using tag::configJSON;

// The exit status of a failed read or apply.
int exitOf(const portLine& line, const error& e) {
  if (line.lineLost()) return exits::portError;
  return exitOfKind(e.kind);
}

// What a failed apply leaves: nothing before its writes; after them, the
// values are unsaved unless the failure came after the save.
const tagState& stateAfterFailure(const portLine& line, const tag::applyTrace& trace) {
  return stateOf(tag::heldAfterFailure(line.currentStep(), trace.saved));
}

// Ctrl+C, SIGTERM, the console closed: the port is closed at once, which
// cuts the exchange in flight as the windowless program's shutdown does;
// an apply past the check of its values has its failed line written
// ("interrupted while ...", with what the tag may hold), for a moment at
// most; then the last words and the exit status 130. An outcome already
// known is left to the command to report.
void interrupt(session& s) {
  std::shared_ptr<portLine> line;
  std::function<std::string(std::string_view)> recordCut;
  bool watching = false;
  {
    std::unique_lock lock(s.mu);
    if (s.finished && !s.watching) return;
    if (s.interruptBatch) {
      auto batch = s.interruptBatch;
      lock.unlock();
      batch();  // ends the process, or leaves it to the batch's own thread
      return;
    }
    s.stopping = true;
    watching = s.watching;
    line = s.line;
    recordCut = s.recordCut;
  }
  s.stop.requestStop();
  if (watching) {
    // The apply is done and on record; only the restart's outcome stays
    // unknown (no restart line is written for it). After a restart that
    // gave an error line the apply's line was still to come: it is written
    // now, its saving not known.
    std::string recordProblem;
    const tagState* state = &saved;
    if (recordCut) {
      recordProblem = recordCut(tag::steps::restarting);
      state = &maybeSaved;
    }
    std::string words = say(s.lang, text::interruptedWatching) + "\n";
    if (!recordProblem.empty()) words += say(s.lang, text::recordNotSaved, {recordProblem}) + "\n";
    std::string json;
    if (s.opts.json) {
      jsonValue reply = errorJSON("interrupted", exits::interrupted, state);
      if (!recordProblem.empty()) std::get<jsonObject>(reply.v).emplace("record", recordProblem);
      json = jsonText(reply);
    }
    s.out.finalWords(words, json);
    endNow(exits::interrupted);
  }
  std::string words = say(s.lang, text::interrupted) + "\n";
  const tagState* state = nullptr;
  if (line) {
    line->port->Close();
    if (s.opts.log) s.out.note(logBlock(localTimeOfDay(), "--", "COM CLOSED"));
  }
  // The step reached, once the port is closed: what the tag may hold by
  // it, for the last words and the record line alike.
  const std::string step = line ? line->currentStep() : std::string();
  if (s.opts.cmd == command::apply) state = &stateOf(tag::heldAtStep(step));
  if (s.opts.cmd == command::read) state = &unchanged;
  if (state) words += say(s.lang, state->words) + "\n";
  std::string recordProblem;
  if (recordCut) recordProblem = recordCut(step);
  if (!recordProblem.empty()) words += say(s.lang, text::recordNotSaved, {recordProblem}) + "\n";
  std::string json;
  if (s.opts.json) {
    jsonValue reply = errorJSON("interrupted", exits::interrupted,
                                s.opts.cmd == command::apply ? state : nullptr);
    if (!recordProblem.empty()) std::get<jsonObject>(reply.v).emplace("record", recordProblem);
    json = jsonText(reply);
  }
  s.out.finalWords(words, json);
  endNow(exits::interrupted);
}

void logEntry(session& s, std::string_view kind, std::string_view text) {
  if (!s.opts.log) return;
  const std::string cleaned = cleanLogText(text);
  if (cleaned.empty()) return;
  s.out.note(logBlock(localTimeOfDay(), kind, cleaned));
}

// Opens the port for the command and makes it the session's line, logging
// as the page's connect does.
std::expected<std::shared_ptr<portLine>, int> openLine(session& s) {
  auto opened = openSerial(s.opts.port);
  if (!opened)
    return std::unexpected(failed(s, text::portFailed, opened.error().message, exits::portError));
  auto line = std::make_shared<portLine>(
      *opened, [&s](std::string_view kind, std::string_view text) { logEntry(s, kind, text); },
      s.stop.token());
  {
    std::lock_guard lock(s.mu);
    s.line = line;
  }
  logEntry(s, "--", "COM OPEN " + (*opened)->name + " 115200 8N1");
  if (!(*opened)->note.empty()) logEntry(s, "--", (*opened)->note);
  return line;
}

// Closes the command's port, unless the apply's restart already did. From
// here the command gives its outcome, unless an interrupt came first. An
// apply whose line waits for the read after its restart passes the
// interrupt's way of writing it (cutWhileWatching): from the same moment
// an interrupt writes it and ends the process.
void closeLine(session& s, portLine& line,
               std::function<std::string(std::string_view)> cutWhileWatching = nullptr) {
  {
    std::lock_guard lock(s.mu);
    s.finished = true;
    s.watching = cutWhileWatching != nullptr;
    s.recordCut = std::move(cutWhileWatching);
  }
  if (line.port->isOpen()) line.close();
}

// Pads text to a width in characters (code points), for the ports table.
std::string padded(std::string_view text, std::size_t width) {
  const std::size_t n = textWidth(text);
  std::string out(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

int runPorts(session& s) {
  auto names = listCOMPorts();
  if (!names) return failed(s, text::listFailed, names.error().message, exits::portError);
  auto infos = describeCOMPorts(*names);
  if (s.opts.json) {
    jsonArray ports;
    for (const auto& p : infos) ports.push_back(tag::portInfoJSON(p));
    s.out.data(jsonText(jsonObject{{"ok", true}, {"ports", std::move(ports)}}));
    return exits::done;
  }
  if (infos.empty()) {
    s.out.message(say(s.lang, text::noPorts));
    return exits::done;
  }
  // A table: the header's columns and one row a port, "-" for what is not
  // known, each column as wide as its widest cell.
  std::vector<std::vector<std::string>> rows;
  rows.push_back(tabColumns(say(s.lang, text::portsHeader)));
  auto cell = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
  for (auto& p : infos) {
    std::string vidpid = p.vid.empty() && p.pid.empty() ? "" : p.vid + ":" + p.pid;
    rows.push_back(
        {p.name, cell(p.description), cell(p.manufacturer), cell(vidpid), cell(p.serial)});
  }
  const std::string table = columns(rows);
  s.out.result(table);
  // Listed, as Windows names it, but out of the program's reach.
  for (const auto& p : infos)
    if (!isOpenableCOMName(p.name))
      s.out.message(
          say(s.lang, text::portListedBeyondReach, {p.name, say(s.lang, text::portBeyondReach)}));
  return exits::done;
}

std::string configText(session& s, const tag::TagConfig& c) {
  const text labels[] = {text::tagID, text::networkID, text::airRate, text::filter, text::role};
  std::size_t w = 0;
  for (text t : labels) w = std::max(w, textWidth(say(s.lang, t)));
  std::string role = std::to_string(c.Role);
  if (c.Role == 0) role += " (" + say(s.lang, text::roleTag) + ")";
  const std::string values[] = {std::to_string(c.ID), tag::fourDigits(c.Network),
                                std::to_string(c.Air), std::to_string(c.Filter), role};
  std::string out;
  for (std::size_t i = 0; i < 5; ++i)
    out += padded(say(s.lang, labels[i]), w + 2) + values[i] + "\n";
  return out;
}

int runRead(session& s) {
  auto line = openLine(s);
  if (!line) return line.error();
  auto config = tag::readValues(**line);
  closeLine(s, **line);
  if (!config)
    return failed(s, text::readFailed, config.error().message, exitOf(**line, config.error()));
  yieldToInterrupt(s);
  if (s.opts.json) {
    s.out.data(jsonText(
        jsonObject{{"config", configJSON(*config)}, {"ok", true}, {"port", (*line)->port->name}}));
  } else {
    s.out.result(configText(s, *config));
  }
  return exits::done;
}

// The progress line of an apply, redrawn every moment on a terminal: the
// step and the seconds since the start.
struct progressLine {
  progressLine(session& s, portLine& line) : s(s), line(line) {
    if (!s.out.progressAllowed) return;
    // A new step is drawn at once, by the thread that reached it: a step
    // may last only a moment (a restart that drops the line at once).
    line.onStep = [this] {
      std::lock_guard lock(mu);
      drawLocked();
    };
    worker = std::thread([this] { redraw(); });
  }
  ~progressLine() {
    if (!worker.joinable()) return;
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    worker.join();
    line.onStep = nullptr;
    s.out.endProgress();
  }
  progressLine(const progressLine&) = delete;
  progressLine& operator=(const progressLine&) = delete;

 private:
  // The seconds go on between the steps.
  void redraw() {
    std::unique_lock lock(mu);
    while (!done) {
      drawLocked();
      const auto next = std::chrono::steady_clock::now() + progressRedraw;
      while (!done && std::chrono::steady_clock::now() < next) waitUntil(cv, lock, next);
    }
  }
  void drawLocked() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    s.out.progress(stepWords(line.currentStep()) + "… " + std::to_string(seconds) + " s");
  }
  std::string stepWords(std::string_view step) {
    if (step == tag::steps::writing) return say(s.lang, text::stepWriting);
    if (step == tag::steps::verifying) return say(s.lang, text::stepVerifying);
    if (step == tag::steps::saving) return say(s.lang, text::stepSaving);
    if (step == tag::steps::restarting) return say(s.lang, text::stepRestarting);
    return say(s.lang, text::stepReading);
  }
  session& s;
  portLine& line;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread worker;
};

std::string folderOf(const options& o, std::string& problem) {
  auto folder = record::recordFolder(o.recordDir);
  if (folder) return *folder;
  problem = folder.error().message;
  return {};
}

// The apply's line in the record, as the windowless program writes it: what
// the tag held before (from trace), what was asked and the outcome (ok, or
// the error and what the tag may hold).
record::recordEntry applyLine(const std::string& port, const portInfo& details,
                              const tag::applyTrace* trace, const options& o,
                              const result<tag::TagConfig>& outcome, std::string_view held) {
  record::recordEntry e;
  e.Port = port;
  e.Description = details.description;
  e.Serial = details.serial;
  if (trace && trace->before) {
    e.FromID = trace->before->ID;
    e.FromNetwork = tag::fourDigits(trace->before->Network);
  }
  e.ToID = *o.id;
  e.ToNetwork = o.network;
  e.OK = outcome.has_value();
  if (!outcome) {
    e.Error = outcome.error().message;
    e.Tag = std::string(held);
  }
  return e;
}

// The line written and flushed before the result is given. Returns the
// line's seq and why it was not saved ("" when it was).
std::pair<std::uint64_t, std::string> recordApply(runRecord& rec, record::recordEntry e) {
  const std::string network = e.ToNetwork;
  const std::int64_t id = e.ToID;
  record::appended a = rec.store->appendApply(std::move(e));
  // The line on the disk supersedes the claim of its ID.
  if (a.saved) rec.claims->release(network, id);
  return {a.seq, notSaved(rec, a)};
}

// The same on a thread of its own, for the interrupt: waited for
// recordOnEndWait at most, so that a stuck disk never holds the end (the
// process then ends without the line). Why it is not saved, "" when it is.
std::string recordWithin(std::shared_ptr<runRecord> rec, record::recordEntry e) {
  struct outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string notSaved;
  };
  auto out = std::make_shared<outcome>();
  auto write = [rec, out, e = std::move(e)]() mutable {
    std::string why = recordApply(*rec, std::move(e)).second;
    {
      std::lock_guard lock(out->mu);
      out->done = true;
      out->notSaved = std::move(why);
    }
    out->cv.notify_all();
  };
  try {
    std::thread(write).detach();
  } catch (const std::system_error&) {
    write();  // no thread to be had: written here, unbounded
  }
  const auto until = std::chrono::steady_clock::now() + recordOnEndWait;
  std::unique_lock lock(out->mu);
  while (!out->done && std::chrono::steady_clock::now() < until) waitUntil(out->cv, lock, until);
  if (!out->done)
    return "the record folder did not take the line within " +
           std::to_string(recordOnEndWait.count() / 1000) + " s";
  return out->notSaved;
}

// What the restarted tag showed when it came back.
struct restartSeen {
  std::string outcome;   // "confirmed", "lost" or "unseen"
  std::string detail;    // the watch's note for the log ("RESTART CONFIRMED: ...")
  std::string notSaved;  // why the restart line is not in the record, "" when it is
};

// Waits for the tag that the apply restarted and reads it until two reads
// agree: the windowless program's restart watch itself, with its times,
// outcomes and notes, on an app of this run's own (its log and history) and
// on the COM port alone (no page holds a port here). The tag is known by its
// port and its USB serial number (serial, "" when it had none). With a seq,
// its outcome goes to the record on disk as the apply's restart line, as
// there; without one (the apply's line waits for the outcome) the caller
// writes both.
restartSeen watchRestart(session& s, runRecord& rec, std::optional<std::uint64_t> seq,
                         const std::string& port, const std::string& serial,
                         const tag::TagConfig& expected) {
  app a("");
  std::mutex mu;
  std::string lineNotSaved;
  a.recordRestart = [&](std::uint64_t, std::string_view outcome) {
    if (!seq) return;
    std::string why = notSaved(rec, rec.store->appendRestart(*seq, outcome));
    std::lock_guard lock(mu);
    lineNotSaved = std::move(why);
  };
  // The run's history numbers its one apply 1, as the store does: the
  // watch's outcome for it is its restart line's.
  applyEntry e;
  e.Port = port;
  e.ToID = expected.ID;
  e.ToNetwork = tag::fourDigits(expected.Network);
  e.OK = true;
  const std::uint64_t watched = a.history.add(std::move(e));
  tag::restartWatch::reach how;
  how.open = [&a](const tag::returningTag& who) -> result<std::shared_ptr<tag::link>> {
    auto opened = openSerial(who.port);
    if (!opened) return std::unexpected(opened.error());
    return std::make_shared<tag::portLink>(std::move(*opened), a);
  };
  how.pagePort = [] { return std::string(); };
  how.serialOf = [](const std::string& name) { return describeCOMPorts({name}).front().serial; };
  // Ctrl+C while waiting ends at once, the apply on record: an apply whose
  // line waits for the outcome has the interrupt write it (session's
  // recordCut), cut short and its saving not known.
  {
    std::lock_guard lock(s.mu);
    s.watching = true;
  }
  restartSeen seen;
  std::uint64_t logged = 0;
  // The watch's log goes to standard error as it comes (--log).
  auto showLog = [&] {
    for (const auto& entry : a.log.entriesAfter(logged)) {
      logged = entry.Seq;
      if (entry.Kind == "--") seen.detail = entry.Text;
      if (s.opts.log) s.out.note(logBlock(entry.Time, entry.Kind, entry.Text));
    }
  };
  {
    tag::restartWatch watch(a, std::move(how));
    watch.watch(watched, {port, serial}, expected);
    const auto start = std::chrono::steady_clock::now();
    // The watch decides within its own time; the history learns the
    // outcome last, after the record and the log.
    for (;;) {
      showLog();
      auto entries = a.history.entries();
      if (!entries.empty() && !entries.front().Restart.empty()) {
        seen.outcome = entries.front().Restart;
        break;
      }
      if (s.out.progressAllowed) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        s.out.progress(say(s.lang, text::stepWaiting) + "… " + std::to_string(seconds) + " s");
      }
      // An interrupt ends the process from its own thread.
      if (s.stop.token().waitFor(progressRedraw)) yieldToInterrupt(s);
    }
    showLog();
  }
  s.out.endProgress();
  {
    std::lock_guard lock(s.mu);
    s.watching = false;
  }
  yieldToInterrupt(s);
  std::lock_guard lock(mu);
  seen.notSaved = lineNotSaved;
  return seen;
}

// The ID the caller believes the tag has; without one, the tag's own,
// read now, and a change of it needs --yes (the page's confirmation).
// Returns the exit status when the apply ends here.
std::optional<int> expectedIdOf(session& s, portLine& line, std::int64_t id,
                                std::int64_t& expected) {
  if (s.opts.expectId) {
    expected = *s.opts.expectId;
    return std::nullopt;
  }
  auto now = tag::readValues(line);
  if (!now) {
    closeLine(s, line);
    return failed(s, text::applyFailed, now.error().message, exitOf(line, now.error()), &unchanged);
  }
  expected = now->ID;
  if (now->ID != id && !s.opts.yes) {
    closeLine(s, line);
    const std::string from = std::to_string(now->ID), to = std::to_string(id);
    yieldToInterrupt(s);
    s.out.message(say(s.lang, text::idChange, {from, to}));
    if (s.opts.json) {
      s.out.data(jsonText(errorJSON(
          "changing Tag ID " + from + " to " + to + " needs --expect-id " + from + " or --yes",
          exits::usage, &unchanged)));
    }
    return exits::usage;
  }
  return std::nullopt;
}

// How an interrupt writes the apply cut short while it works on the tag.
void armRecordCut(session& s, const std::shared_ptr<runRecord>& rec,
                  const std::shared_ptr<tag::applyTrace>& shared, const std::string& port,
                  const portInfo& details) {
  std::lock_guard lock(s.mu);
  s.recordCut = [rec, shared, port, details, o = s.opts](std::string_view step) {
    const std::string_view held = tag::heldAtStep(step);
    // What the tag held is read only once a write has begun: the apply
    // set it before its first write, and the step's change tells of it.
    const tag::applyTrace* before = held == tag::held::unchanged ? nullptr : shared.get();
    return recordWithin(rec,
                        applyLine(port, details, before, o,
                                  std::unexpected(tag::interruptedAt(step, stoppedWhy)), held));
  };
}

// How an interrupt writes the apply whose line waits for the read after
// its restart: cut short while restarting, its saving not known.
std::function<std::string(std::string_view)> cutWhileRestarting(
    const session& s, const std::shared_ptr<runRecord>& rec,
    const std::shared_ptr<tag::applyTrace>& shared, const std::string& port,
    const portInfo& details) {
  return [rec, shared, port, details, o = s.opts](std::string_view) {
    return recordWithin(
        rec, applyLine(port, details, shared.get(), o,
                       std::unexpected(tag::interruptedAt(tag::steps::restarting, stoppedWhy)),
                       tag::held::maybeSaved));
  };
}

// The last words and exit status of an apply that failed.
int reportApplyFailed(session& s, const portLine& line, const runRecord& rec,
                      const result<tag::TagConfig>& config, bool doubt, const restartSeen& back,
                      const tagState& state, const std::string& recordProblem) {
  const std::string m = config.error().message;
  const int code = exitOf(line, config.error());
  yieldToInterrupt(s);
  s.out.message(say(s.lang, text::applyFailed, {m}));
  if (doubt) s.out.message(back.detail);
  s.out.message(say(s.lang, state.words));
  if (!recordProblem.empty()) s.out.message(say(s.lang, text::recordNotSaved, {recordProblem}));
  tellRecordMoved(s, rec);
  if (s.opts.json) {
    jsonValue reply = errorJSON(m, code, &state);
    if (!recordProblem.empty()) std::get<jsonObject>(reply.v).emplace("record", recordProblem);
    if (doubt) std::get<jsonObject>(reply.v).emplace("restart", back.outcome);
    s.out.data(jsonText(reply));
  }
  return code;
}

// The result of an apply whose values the tag verified: its restart
// watched (unless that already came), the outcome said, its exit status.
int reportApplied(session& s, const portLine& line, runRecord& rec, const portInfo& details,
                  const tag::TagConfig& config, bool doubt, restartSeen& back, std::uint64_t seq,
                  std::string& recordProblem) {
  yieldToInterrupt(s);
  const std::string updated =
      say(s.lang, text::updated, {std::to_string(config.ID), tag::fourDigits(config.Network)});
  // The verified values are a result already: said before the wait.
  if (!s.opts.json) s.out.result(updated + "\n");
  if (!doubt) {
    back = watchRestart(s, rec, seq, line.port->name, details.serial, config);
    // The restart line saved brings the apply's kept line with it: the
    // record is whole when the last write saved.
    recordProblem = back.notSaved;
  }
  int code = exits::done;
  if (back.outcome == tag::restart_outcome::lost) {
    code = exits::refused;
    s.out.message(say(s.lang, text::restartLost, {back.detail}));
  } else if (back.outcome == tag::restart_outcome::unseen) {
    if (!s.opts.json) s.out.result(say(s.lang, text::restartUnseen, {back.detail}) + "\n");
  } else if (!s.opts.json) {
    s.out.result(say(s.lang, text::restartConfirmed, {back.detail}) + "\n");
  }
  if (!recordProblem.empty()) {
    s.out.message(say(s.lang, text::recordNotSaved, {recordProblem}));
    if (code == exits::done) code = exits::recordFailed;
  }
  tellRecordMoved(s, rec);
  if (s.opts.json) {
    jsonObject reply{{"config", configJSON(config)},
                     {"ok", code != exits::refused},
                     {"port", line.port->name},
                     {"record", recordProblem},
                     {"restart", back.outcome}};
    // Every status but 0 is in the JSON too: 1 (the tag lost its values,
    // "ok" false) and 5 (the tag is set, "ok" stays true, "record" says
    // why the record is not).
    if (code == exits::refused) reply.emplace("error", back.detail);
    if (code != exits::done) reply.emplace("exit", code);
    s.out.data(jsonText(reply));
  }
  return code;
}

int runApply(session& s) {
  auto opened = openLine(s);
  if (!opened) return opened.error();
  portLine& line = **opened;
  const std::int64_t id = *s.opts.id;
  // The port's details now: the restarting tag's USB device may go with
  // the restart.
  const portInfo details = describeCOMPorts({line.port->name}).front();
  result<tag::TagConfig> config = fail("");
  // Shared with an interrupt that may write the apply's line itself.
  auto shared = std::make_shared<tag::applyTrace>();
  tag::applyTrace& trace = *shared;
  std::shared_ptr<runRecord> rec;
  {
    progressLine shown(s, line);
    std::int64_t expected = 0;
    if (auto ended = expectedIdOf(s, line, id, expected)) return *ended;
    // The values passed the argument check, which is the apply's own: from
    // here the apply is one line of the record, whatever its outcome. The
    // record is opened first, so that an interrupt can write an apply cut
    // short at once.
    rec = std::make_shared<runRecord>(openRecord(s.opts));
    armRecordCut(s, rec, shared, line.port->name, details);
    // The ID is claimed from here on, and checked against the other
    // stations' claims right before the first write.
    record::claims& claims = *rec->claims;
    (void)claims.hold(record::claim_slots::apply, s.opts.network, id);
    config = tag::applyValues(line, id, s.opts.network, expected, &trace, std::nullopt, [&] {
      return claims.confirm(record::claim_slots::apply, s.opts.network, id);
    });
  }
  // A restart that gave an error line leaves the apply's outcome to the
  // read after the restart: its line in the record waits for that, and an
  // interrupt meanwhile writes it as cut short, whether the tag saved its
  // values not known.
  const bool doubt = config && !trace.restartDoubt.empty();
  // From the port's close until the apply's line is on the disk, a closing
  // console waits for the line.
  std::optional<endHold> lineAhead;
  if (trace.checked || config) lineAhead.emplace();
  std::function<std::string(std::string_view)> cutWhileWatching;
  if (doubt) cutWhileWatching = cutWhileRestarting(s, rec, shared, line.port->name, details);
  closeLine(s, line, std::move(cutWhileWatching));
  // An interrupt that came first writes the line and ends the process.
  yieldToInterrupt(s);
  std::uint64_t seq = 0;
  std::string recordProblem;
  restartSeen back;
  if (doubt) {
    back = watchRestart(s, *rec, std::nullopt, line.port->name, details.serial, *config);
    if (back.outcome != tag::restart_outcome::confirmed)
      config = fail(errorKind::refused, trace.restartDoubt);
  }
  // What a failure leaves on the tag, in the line and the last words alike
  // (applyLine takes it for a failure only). After an uncertain restart the
  // read after it tells: its old values (nothing was kept), or nobody knows.
  const tagState& state =
      doubt ? stateOf(tag::heldAfterDoubt(back.outcome)) : stateAfterFailure(line, trace);
  // An apply whose values passed the check is one line of the record,
  // whatever its outcome, on the disk before the result is given.
  if (trace.checked || config) {  // a success has passed the check
    std::tie(seq, recordProblem) =
        recordApply(*rec, applyLine(line.port->name, details, &trace, s.opts, config, state.json));
    if (doubt) {
      const std::string why = notSaved(*rec, rec->store->appendRestart(seq, back.outcome));
      if (recordProblem.empty()) recordProblem = why;
    }
  } else {
    rec->claims->release(s.opts.network, id);
  }
  lineAhead.reset();
  if (!config) return reportApplyFailed(s, line, *rec, config, doubt, back, state, recordProblem);
  return reportApplied(s, line, *rec, details, *config, doubt, back, seq, recordProblem);
}

// The entries found in folder, written as they are made, in pieces of
// about 64 KiB: a large record is never held whole as entries or as text.
int giveRecord(session& s, const std::string& folder, const record::entryList& found,
               bool folderThere = true) {
  // JSON and CSV are data, the table is for people (its texts shown with
  // their control characters escaped); a piece ends at a whole line or
  // entry, never inside a character.
  const bool data = s.opts.json || s.opts.csv;
  std::string piece;
  auto flush = [&] {
    if (data)
      s.out.data(piece);
    else
      s.out.result(piece);
    piece.clear();
  };
  auto out = [&](std::string_view t) {
    piece += t;
    if (piece.size() >= 64 * 1024) flush();
  };
  auto each = [&found](const std::function<void(const record::recordEntry&)>& take) {
    record::recordEntry e;
    for (std::size_t i = 0; i < found.size(); ++i) {
      found.get(i, e);
      take(e);
    }
  };
  if (s.opts.json) {
    out("{\"entries\":[");
    std::string one;
    bool first = true;
    each([&](const record::recordEntry& e) {
      one.assign(first ? "" : ",");
      first = false;
      record::appendEntryJSON(one, e);
      out(jsonWithoutControls(one));
    });
    // The members after "entries", in the same object: its text without "{".
    std::string rest =
        encodeJSON(jsonObject{{"folder", folder},
                              {"ok", true},
                              {"unreadable", static_cast<std::uint64_t>(found.unreadable())}});
    out("],");
    out(jsonWithoutControls(std::string_view(rest).substr(1)));
    out("\n");
  } else if (s.opts.csv) {
    writeRecordCSV(each, out);
  } else if (found.size() == 0) {
    if (folderThere) s.out.message(say(s.lang, text::noEntries, {folder}));
  } else {
    writeRecordTable(each, s.lang, out);
  }
  if (!piece.empty()) flush();
  return exits::done;
}

// The record of every station in the folder, newest first.
int runRecordCommand(session& s) {
  std::string problem;
  const std::string folder = folderOf(s.opts, problem);
  auto unusable = [&](const std::string& why) {
    return failed(s, text::recordUnusable, why, exits::recordFailed);
  };
  if (!problem.empty()) return unusable(problem);
  // A station that never applied has no folder yet: an empty record, and
  // none is made by a look at it.
  if (auto there = record::files::checkFolder(folder); !there) {
    if (there.error().kind != errorKind::folderMissing) return unusable(there.error().message);
    s.out.message(say(s.lang, text::noRecordYet, {there.error().message}));
    return giveRecord(s, folder, record::entryList(), false);
  }
  record::options where;
  where.folder = folder;
  where.station = record::thisStation();
  where.version = PV_VERSION;
  record::store rec(std::move(where));
  if (auto read = rec.refresh(); !read) return unusable(read.error().message);
  for (const auto& r : rec.newReports())
    s.out.message(say(s.lang, text::unreadableLines, {r.message}));
  record::query q;
  q.network = s.opts.network;
  q.since = s.opts.since;
  q.limit = 0;
  auto found = rec.list(q);
  if (!found) return failed(s, text::recordUnusable, found.error().message, exits::usage);
  return giveRecord(s, folder, *found);
}

// The language and --json of arguments that did not parse, as far as they
// can be told.
void guessFromRaw(const std::vector<std::string_view>& args, options& o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") o.json = true;
    if (args[i] == "--lang=he" ||
        (args[i] == "--lang" && i + 1 < args.size() && args[i + 1] == "he"))
      o.lang = language::he;
    if (args[i] == "--lang=en" ||
        (args[i] == "--lang" && i + 1 < args.size() && args[i + 1] == "en"))
      o.lang = language::en;
  }
}

}  // namespace

std::string jsonText(const jsonValue& v) { return jsonWithoutControls(encodeJSON(v)) + "\n"; }

const tagState& stateOf(std::string_view held) {
  for (const tagState* st : {&unsaved, &maybeSaved, &saved})
    if (st->json == held) return *st;
  return unchanged;
}

jsonValue errorJSON(std::string_view message, int code, const tagState* state) {
  jsonObject o{{"error", message}, {"exit", code}, {"ok", false}};
  if (state) o.emplace("tag", state->json);
  return o;
}

int exitOfKind(errorKind kind) {
  if (isPortKind(kind)) return exits::portError;
  switch (kind) {
    case errorKind::noAnswer:
      return exits::noAnswer;
    case errorKind::invalidInput:
      return exits::usage;
    case errorKind::recordNotSaved:
      return exits::recordFailed;
    case errorKind::interrupted:
      return exits::interrupted;
    default:
      return exits::refused;
  }
}

void yieldToInterrupt(session& s) {
  if (!s.stopping) return;
  for (;;) std::this_thread::sleep_for(interruptedSleep);
}

int failed(session& s, text words, std::string_view message, int code, const tagState* state) {
  yieldToInterrupt(s);
  s.out.message(say(s.lang, words, {message}));
  if (state && code != exits::done) s.out.message(say(s.lang, state->words));
  if (s.opts.json) s.out.data(jsonText(errorJSON(message, code, state)));
  return code;
}

runRecord openRecord(const options& o) {
  runRecord r;
  record::options where;
  where.folder = folderOf(o, r.problem);
  where.station = record::thisStation();
  where.version = PV_VERSION;
  r.store = std::make_unique<record::store>(std::move(where));
  // A folder that cannot be used shows in the append's own error, which
  // names the file and gives the system's words.
  if (r.problem.empty()) (void)r.store->open();
  r.claims = std::make_unique<record::claims>(*r.store);
  return r;
}

void tellRecordMoved(session& s, const runRecord& r) {
  if (!r.store) return;
  std::string why = r.store->describe().stationProblem;
  if (!why.empty()) s.out.message(say(s.lang, text::recordMoved, {why}));
}

// Why the append did not save its line ("" when it did).
std::string notSaved(const runRecord& r, const record::appended& a) {
  if (a.saved) return {};
  if (!r.problem.empty()) return "the record folder is not known: " + r.problem;
  return a.saved.error().message;
}

namespace {

// A usage error: its message and where the help is on standard error, the
// JSON's on standard output.
int usageFailure(session& s, const usageError& e) {
  std::string help = "pv-tag";
  if (e.cmd != command::none) help += " " + std::string(commandName(e.cmd));
  help += " --help";
  s.out.message("pv-tag: " + usageMessage(e, s.lang));
  s.out.message(say(s.lang, text::seeHelp, {help}));
  if (s.opts.json) s.out.data(jsonText(errorJSON(usageMessage(e, language::en), exits::usage)));
  return exits::usage;
}

// The record folder of a command that uses the record, chosen once before
// the command begins, as the windowless program chooses it: one named
// relative to the current folder is made absolute, and said; a Windows path
// on POSIX is a usage error, before any port is opened. When there is no
// folder otherwise (no home), the command says so where it needs one.
std::optional<int> chooseRecordFolder(session& s) {
  const bool given = !s.opts.recordDir.empty();
  const std::string named = given ? s.opts.recordDir : environment("ZORIVANTEL_PV_RECORD_DIR");
  auto folder = record::recordFolder(s.opts.recordDir);
  if (!folder) {
    if (!folder.error().foreign) return std::nullopt;
    return usageFailure(s, usageError{usageKind::foreignFolder, s.opts.cmd,
                                      given ? "--record-dir" : "ZORIVANTEL_PV_RECORD_DIR", named});
  }
  if (!named.empty() && *folder != named)
    s.out.message(say(s.lang, text::recordFolderMadeAbsolute, {named, *folder}));
  s.opts.recordDir = *folder;
  return std::nullopt;
}

// The command the arguments ask for, to its exit status.
int runCommand(session& s, const std::vector<std::string_view>& args) {
  auto parsed = parseArguments(args);
  if (!parsed) {
    options guess;
    guessFromRaw(args, guess);
    s.opts = guess;
    s.lang = guess.lang.value_or(defaultLanguage());
    return usageFailure(s, parsed.error());
  }
  s.opts = *parsed;
  s.lang = s.opts.lang.value_or(defaultLanguage());
  if (s.opts.help) {
    s.out.result(helpText(s.opts.cmd, s.lang));
    return exits::done;
  }
  if (s.opts.version) {
    if (s.opts.json)
      s.out.data(jsonText(jsonObject{{"ok", true}, {"version", PV_VERSION}}));
    else
      s.out.result(std::string("pv-tag ") + PV_VERSION + "\n");
    return exits::done;
  }
  if (s.opts.cmd == command::apply || s.opts.cmd == command::record ||
      s.opts.cmd == command::batch || s.opts.cmd == command::map) {
    if (auto refused = chooseRecordFolder(s)) return *refused;
  }
  // The progress line goes to a terminal only: never into a pipe or a file.
  s.out.progressAllowed = isTerminal(stream::err);
  onInterrupt([&s] { interrupt(s); });
  switch (s.opts.cmd) {
    case command::ports:
      return runPorts(s);
    case command::read:
      return runRead(s);
    case command::apply:
      return runApply(s);
    case command::record:
      return runRecordCommand(s);
    case command::batch:
      return runBatch(s);
    case command::map:
      return runMap(s);
    case command::none:
      break;
  }
  return exits::usage;
}

}  // namespace

int run(const std::vector<std::string_view>& args) {
  // The session lives as long as the process: the interrupt's thread may
  // still look at it while the process ends.
  static session s;
  // A double-click in Explorer: no arguments, and a console that would
  // close with the words. The help says what the program is for, and stays
  // until a key is pressed.
  if (args.empty() && consoleOfItsOwn()) {
    s.lang = defaultLanguage();
    s.out.result(helpText(command::none, s.lang) + "\n");
    s.out.message(say(s.lang, text::startedAlone));
    s.out.message(say(s.lang, text::pressAKey));
    waitForKey();
    return exits::usage;
  }
  int status = runCommand(s, args);
  // A result that did not reach standard output is lost: that is said,
  // and a command that did its work ends with 6 for it. One that failed
  // keeps its own status.
  if (const std::string why = s.out.resultLost(); !why.empty()) {
    s.out.message("pv-tag: " + say(s.lang, text::resultNotWritten, {why}));
    if (status == exits::done) status = exits::outputFailed;
  }
  return status;
}

}  // namespace pv::cli
