#include "cli/run.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/arguments.hpp"
#include "cli/console.hpp"
#include "cli/line.hpp"
#include "cli/output.hpp"
#include "cli/records.hpp"
#include "cli/session.hpp"
#include "cli/texts.hpp"
#include "core/app.hpp"
#include "core/durations.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"
#include "core/stop.hpp"
#include "record/files.hpp"
#include "record/store.hpp"
#include "serial/port_info.hpp"
#include "serial/serial_port.hpp"
#include "tag/commands.hpp"
#include "tag/port_link.hpp"
#include "tag/procedures.hpp"
#include "tag/restart_watch.hpp"
#include "web/json.hpp"
#include "web/record_json.hpp"
#include "web/tag_json.hpp"

namespace pv::cli {

namespace {

using web::configJSON;
using web::jsonArray;
using web::jsonObject;
using web::jsonRecord;
using web::jsonValue;

// The exit status of a failed read or apply.
int exitOf(const portLine& line, const error& e) {
  if (line.lineLost()) return exits::portError;
  return exitOfKind(e.kind);
}

// What a failed apply leaves: nothing before its writes; after them, the
// values are unsaved unless the failure came after the save.
const tagState& stateAfterFailure(const portLine& line, const tag::applyTrace& trace) {
  if (!line.wroteAny()) return unchanged;
  if (trace.saved) return saved;
  return unsaved;
}

// What an interrupted apply leaves, by the step it had reached.
const tagState& stateAtStep(const portLine& line) {
  if (!line.wroteAny()) return unchanged;
  const std::string step = line.currentStep();
  if (step == tag::steps::saving) return maybeSaved;
  if (step == tag::steps::restarting) return saved;
  return unsaved;
}

// Ctrl+C, SIGTERM, the console closed: the port is closed at once, which
// cuts the exchange in flight as the windowless program's shutdown does;
// then the last words and the exit status 130. An outcome already known is
// left to the command to report.
void interrupt(session& s) {
  std::shared_ptr<portLine> line;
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
  }
  s.stop.requestStop();
  if (watching) {
    // The apply is done and on record; only the restart's outcome stays
    // unknown (no restart line is written for it).
    s.out.finalWords(say(s.lang, text::interruptedWatching) + "\n",
                     s.opts.json ? jsonText(errorJSON("interrupted", exits::interrupted, &saved))
                                 : std::string());
    endNow(exits::interrupted);
  }
  std::string words = say(s.lang, text::interrupted) + "\n";
  const tagState* state = nullptr;
  if (line) {
    line->port->Close();
    if (s.opts.log) s.out.note(logBlock(localTimeOfDay(), "--", "COM CLOSED"));
  }
  if (s.opts.cmd == command::apply) state = line ? &stateAtStep(*line) : &unchanged;
  if (s.opts.cmd == command::read) state = &unchanged;
  if (state) words += say(s.lang, state->words) + "\n";
  std::string json;
  if (s.opts.json)
    json = jsonText(errorJSON("interrupted", exits::interrupted,
                              s.opts.cmd == command::apply ? state : nullptr));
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

// Closes the command's port, unless the apply's restart already did.
void closeLine(session& s, portLine& line) {
  {
    std::lock_guard lock(s.mu);
    s.finished = true;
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
    for (const auto& p : infos) ports.push_back(web::portInfoJSON(p));
    s.out.result(jsonText(jsonObject{{"ok", true}, {"ports", std::move(ports)}}));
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
    s.out.result(jsonText(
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
  if (!o.recordDir.empty()) return o.recordDir;
  auto folder = record::recordFolder();
  if (folder) return *folder;
  problem = folder.error().message;
  return {};
}

// The apply's line in the record, as the windowless program writes it: what
// the tag held before, what was asked and the outcome. Written and flushed
// before the result is given. Returns the line's seq and why it was not
// saved ("" when it was).
std::pair<std::uint64_t, std::string> recordApply(runRecord& rec, const portLine& line,
                                                  const portInfo& details,
                                                  const tag::applyTrace& trace, const options& o,
                                                  const result<tag::TagConfig>& outcome) {
  record::recordEntry e;
  e.Port = line.port->name;
  e.Description = details.description;
  e.Serial = details.serial;
  if (trace.before) {
    e.FromID = trace.before->ID;
    e.FromNetwork = tag::fourDigits(trace.before->Network);
  }
  e.ToID = *o.id;
  e.ToNetwork = o.network;
  e.OK = outcome.has_value();
  if (!outcome) e.Error = outcome.error().message;
  record::appended a = rec.store->appendApply(std::move(e));
  return {a.seq, notSaved(rec, a)};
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
  // Ctrl+C while waiting ends at once, the apply on record; an apply whose
  // line waits for the outcome is not on record yet, so the wait (bounded
  // by the watch time) is not cut short.
  {
    std::lock_guard lock(s.mu);
    s.watching = seq.has_value();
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

int runApply(session& s) {
  auto opened = openLine(s);
  if (!opened) return opened.error();
  portLine& line = **opened;
  const std::int64_t id = *s.opts.id;
  // The port's details now: the restarting tag's USB device may go with
  // the restart.
  const portInfo details = describeCOMPorts({line.port->name}).front();
  result<tag::TagConfig> config = fail("");
  tag::applyTrace trace;
  {
    progressLine shown(s, line);
    // The ID the caller believes the tag has; without one, the tag's own,
    // read now, and a change of it needs --yes (the page's confirmation).
    std::int64_t expected = 0;
    if (s.opts.expectId) {
      expected = *s.opts.expectId;
    } else {
      auto now = tag::readValues(line);
      if (!now) {
        closeLine(s, line);
        return failed(s, text::applyFailed, now.error().message, exitOf(line, now.error()),
                      &unchanged);
      }
      expected = now->ID;
      if (now->ID != id && !s.opts.yes) {
        closeLine(s, line);
        const std::string from = std::to_string(now->ID), to = std::to_string(id);
        yieldToInterrupt(s);
        s.out.message(say(s.lang, text::idChange, {from, to}));
        if (s.opts.json) {
          s.out.result(jsonText(errorJSON(
              "changing Tag ID " + from + " to " + to + " needs --expect-id " + from + " or --yes",
              exits::usage, &unchanged)));
        }
        return exits::usage;
      }
    }
    config = tag::applyValues(line, id, s.opts.network, expected, &trace);
  }
  closeLine(s, line);
  // A restart that gave an error line leaves the apply's outcome to the
  // read after the restart: its line in the record waits for that.
  const bool doubt = config && !trace.restartDoubt.empty();
  runRecord rec;
  std::uint64_t seq = 0;
  std::string recordProblem;
  restartSeen back;
  if (doubt) {
    yieldToInterrupt(s);
    back = watchRestart(s, rec, std::nullopt, line.port->name, details.serial, *config);
    if (back.outcome != tag::restart_outcome::confirmed)
      config = fail(errorKind::refused, trace.restartDoubt);
  }
  // An apply whose values passed the check is one line of the record,
  // whatever its outcome, on the disk before the result is given.
  if (trace.checked || config) {  // a success has passed the check
    rec = openRecord(s.opts);
    std::tie(seq, recordProblem) = recordApply(rec, line, details, trace, s.opts, config);
    if (doubt) {
      const std::string why = notSaved(rec, rec.store->appendRestart(seq, back.outcome));
      if (recordProblem.empty()) recordProblem = why;
    }
  }
  if (!config) {
    const std::string m = config.error().message;
    // After an uncertain restart the read after it tells what the tag holds:
    // its old values (nothing was kept), or nobody knows.
    const tagState& state = !doubt ? stateAfterFailure(line, trace)
                            : back.outcome == tag::restart_outcome::lost ? unsaved
                                                                         : maybeSaved;
    const int code = exitOf(line, config.error());
    yieldToInterrupt(s);
    s.out.message(say(s.lang, text::applyFailed, {m}));
    if (doubt) s.out.message(back.detail);
    s.out.message(say(s.lang, state.words));
    if (!recordProblem.empty()) s.out.message(say(s.lang, text::recordNotSaved, {recordProblem}));
    if (s.opts.json) {
      jsonValue reply = errorJSON(m, code, &state);
      if (!recordProblem.empty()) std::get<jsonObject>(reply.v).emplace("record", recordProblem);
      if (doubt) std::get<jsonObject>(reply.v).emplace("restart", back.outcome);
      s.out.result(jsonText(reply));
    }
    return code;
  }
  yieldToInterrupt(s);
  const std::string updated =
      say(s.lang, text::updated, {std::to_string(config->ID), tag::fourDigits(config->Network)});
  // The verified values are a result already: said before the wait.
  if (!s.opts.json) s.out.result(updated + "\n");
  if (!doubt) {
    back = watchRestart(s, rec, seq, line.port->name, details.serial, *config);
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
  if (s.opts.json) {
    jsonObject reply{{"config", configJSON(*config)},
                     {"ok", code != exits::refused},
                     {"port", line.port->name},
                     {"record", recordProblem},
                     {"restart", back.outcome}};
    if (code == exits::refused) {
      reply.emplace("error", back.detail);
      reply.emplace("exit", code);
    }
    s.out.result(jsonText(reply));
  }
  return code;
}

// The record of every station in the folder, newest first.
int runRecordCommand(session& s) {
  std::string problem;
  const std::string folder = folderOf(s.opts, problem);
  auto unusable = [&](const std::string& why) {
    return failed(s, text::recordUnusable, why, exits::recordFailed);
  };
  if (!problem.empty()) return unusable(problem);
  auto give = [&](std::vector<record::recordEntry> entries, std::size_t unreadable,
                  bool folderThere = true) {
    if (s.opts.json) {
      jsonArray list;
      list.reserve(entries.size());
      for (auto& e : entries) list.push_back(web::entryJSON(std::move(e)));
      s.out.result(jsonText(jsonObject{{"entries", std::move(list)},
                                       {"folder", folder},
                                       {"ok", true},
                                       {"unreadable", static_cast<std::uint64_t>(unreadable)}}));
    } else if (s.opts.csv) {
      s.out.result(recordCSV(entries));
    } else if (entries.empty()) {
      if (folderThere) s.out.message(say(s.lang, text::noEntries, {folder}));
    } else {
      s.out.result(recordTable(entries, s.lang));
    }
    return exits::done;
  };
  // A station that never applied has no folder yet: an empty record, and
  // none is made by a look at it.
  if (auto there = record::files::checkFolder(folder); !there) {
    if (!there.error().message.ends_with("is missing")) return unusable(there.error().message);
    s.out.message(say(s.lang, text::noRecordYet, {there.error().message}));
    return give({}, 0, false);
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
  auto found = rec.find(q);
  if (!found) return failed(s, text::recordUnusable, found.error().message, exits::usage);
  return give(std::move(found->entries), found->unreadable);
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

std::string jsonText(const jsonValue& v) { return web::encodeJSON(v) + "\n"; }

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
  if (s.opts.json) s.out.result(jsonText(errorJSON(message, code, state)));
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
  return r;
}

// Why the append did not save its line ("" when it did).
std::string notSaved(const runRecord& r, const record::appended& a) {
  if (a.saved) return {};
  if (!r.problem.empty()) return "the record folder is not known: " + r.problem;
  return a.saved.error().message;
}

int run(const std::vector<std::string_view>& args) {
  // The session lives as long as the process: the interrupt's thread may
  // still look at it while the process ends.
  static session s;
  auto parsed = parseArguments(args);
  if (!parsed) {
    options guess;
    guessFromRaw(args, guess);
    s.opts = guess;
    s.lang = guess.lang.value_or(systemLanguage());
    const usageError& e = parsed.error();
    std::string help = "pv-tag";
    if (e.cmd != command::none) help += " " + std::string(commandName(e.cmd));
    help += " --help";
    s.out.message("pv-tag: " + usageMessage(e, s.lang));
    s.out.message(say(s.lang, text::seeHelp, {help}));
    if (guess.json) s.out.result(jsonText(errorJSON(usageMessage(e, language::en), exits::usage)));
    return exits::usage;
  }
  s.opts = *parsed;
  s.lang = s.opts.lang.value_or(systemLanguage());
  if (s.opts.help) {
    s.out.result(helpText(s.opts.cmd, s.lang));
    return exits::done;
  }
  if (s.opts.version) {
    s.out.result(s.opts.json ? jsonText(jsonObject{{"ok", true}, {"version", PV_VERSION}})
                             : std::string("pv-tag ") + PV_VERSION + "\n");
    return exits::done;
  }
  // The progress line goes to a terminal only: never into a pipe or a file.
  s.out.progressAllowed = isTerminal(stream::err);
  onInterrupt([] { interrupt(s); });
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
    case command::none:
      break;
  }
  return exits::usage;
}

}  // namespace pv::cli
