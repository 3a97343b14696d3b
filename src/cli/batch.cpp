// pv-tag batch: several tags at once, on the engine of the page's batch
// (batch/engine.hpp) with the system's ports, an app of this run's own (its
// log and the run's record) and the record on disk opened as apply opens
// it. No web server. The plan is made and shown, confirmed once (on the
// terminal, or by --yes), then every port works on a thread of its own
// while this thread tells each step as the engine's items show it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch/engine.hpp"
#include "batch/item_json.hpp"
#include "cli/console.hpp"
#include "cli/map_command.hpp"
#include "cli/records.hpp"
#include "cli/run.hpp"
#include "cli/session.hpp"
#include "core/app.hpp"
#include "core/durations.hpp"
#include "core/json.hpp"
#include "record/keeper.hpp"
#include "serial/port_info.hpp"
#include "serial/serial_port.hpp"
#include "tag/link.hpp"
#include "tag/parser/parser.hpp"
#include "tag/procedures.hpp"
#include "tag/restart_watch.hpp"

namespace pv::cli {
namespace {

namespace states = batch::states;
using steady = std::chrono::steady_clock;

// How bad an exit status is, for the batch's own: a port that could not be
// reached, then a tag that did not answer, a refusal, a record not saved,
// done.
int severity(int code) {
  switch (code) {
    case exits::portError:
      return 4;
    case exits::noAnswer:
      return 3;
    case exits::refused:
      return 2;
    case exits::recordFailed:
      return 1;
    default:
      return 0;
  }
}

// One item's exit status once its work has ended. A tag that came back
// without its values, or that got no ID because the range ran out, was
// not configured: 1, as a refusal; one not planned because it gave no
// answer: 4.
int exitOfItem(const batch::item& it, bool notInRecord) {
  if (it.state == states::done) return notInRecord ? exits::recordFailed : exits::done;
  if (it.state == states::unplanned) return exitOfKind(it.kind);
  if (it.state == states::failed) {
    if (it.restart == tag::restart_outcome::lost) return exits::refused;
    return exitOfKind(it.kind);
  }
  return exits::done;  // skipped
}

// A heading's columns, separated by tabs in the texts.
std::vector<std::string> tabbed(const std::string& heading) {
  std::vector<std::string> cells;
  for (std::size_t at = 0; at <= heading.size();) {
    std::size_t end = heading.find('\t', at);
    if (end == std::string::npos) end = heading.size();
    cells.push_back(heading.substr(at, end - at));
    at = end + 1;
  }
  return cells;
}

std::string values(std::int64_t id, const std::string& network) {
  if (id < 0) return "-";
  return std::to_string(id) + " / " + network;
}

// Where the batch stands, for the interrupt as well as the command.
enum class phase { planning, asking, running };

// What was said of an item last, so that each change is told once.
struct told {
  std::string state;
  std::string step;
};

struct batchRun {
  explicit batchRun(session& s) : s(s), rec(openRecord(s.opts)) {
    keeper = std::make_unique<record::keeper>(
        *rec.store, a.waits.recordLook, [this](std::string_view note) { a.addLog("--", note); });
    // The restart's line of each apply, as the engine decides it; why one
    // was not saved is kept for the end.
    a.recordRestart = [this](std::uint64_t seq, std::string_view outcome) {
      std::string why = notSaved(rec, rec.store->appendRestart(seq, outcome));
      std::lock_guard lock(mu);
      if (why.empty())
        restartNotSaved.erase(seq);
      else
        restartNotSaved[seq] = std::move(why);
    };
    engine = std::make_unique<batch::engine>(a, *rec.store, *keeper, *rec.claims,
                                             batch::onPorts([] { return std::string(); }));
  }

  session& s;
  app a{""};
  runRecord rec;
  std::unique_ptr<record::keeper> keeper;
  std::mutex mu;                                         // guards restartNotSaved
  std::map<std::uint64_t, std::string> restartNotSaved;  // seq: why its restart line is not saved
  std::unique_ptr<batch::engine> engine;                 // last: its threads use the above

  std::atomic<phase> at{phase::planning};
  bool interrupted = false;  // under s.mu: the interrupt asks to cut the batch short
  std::size_t planned = 0;   // the plan's items (keep going adds more after them)
  std::vector<told> said;
  std::uint64_t logged = 0;
  steady::time_point started;
};

std::string stepWords(language lang, std::string_view step, const std::string& port) {
  if (step == tag::steps::reading) return say(lang, text::batchStepReading, {port});
  if (step == tag::steps::writing) return say(lang, text::batchStepWriting, {port});
  if (step == tag::steps::verifying) return say(lang, text::batchStepVerifying, {port});
  if (step == tag::steps::saving) return say(lang, text::batchStepSaving, {port});
  if (step == tag::steps::restarting) return say(lang, text::batchStepRestarting, {port});
  if (step == tag::steps::confirming) return say(lang, text::batchStepConfirming, {port});
  return port + " " + std::string(step);
}

std::string restartWords(language lang, std::string_view restart) {
  if (restart == tag::restart_outcome::confirmed) return say(lang, text::batchRestartConfirmed);
  if (restart == tag::restart_outcome::unseen) return say(lang, text::batchRestartUnseen);
  return say(lang, text::batchRestartUnknown);
}

// The line of an item whose work has ended.
std::string endedLine(language lang, const batch::item& it) {
  if (it.state == states::done)
    return say(lang, text::batchPortDone,
               {it.port, std::to_string(it.toId), it.toNetwork, restartWords(lang, it.restart)});
  if (it.state == states::skipped) return say(lang, text::batchPortSkipped, {it.port, it.reason});
  if (it.state == states::unplanned)
    return say(lang, text::batchPortUnplanned, {it.port, it.reason});
  return say(lang, text::batchPortFailed, {it.port, it.error.empty() ? it.reason : it.error});
}

// What an item of the plan will do, or why it will not.
std::string planWords(language lang, const batch::item& it) {
  if (it.state == states::planned)
    return say(lang, text::batchTagValues, {std::to_string(it.toId), it.toNetwork});
  if (it.state == states::skipped) return say(lang, text::batchSkipped, {it.reason});
  if (it.state == states::unplanned) return say(lang, text::batchUnplanned, {it.reason});
  return say(lang, text::batchFailed, {it.reason});
}

std::string planTable(language lang, const batch::plan& p) {
  std::vector<std::vector<std::string>> rows{tabbed(say(lang, text::batchPlanHeader))};
  for (const auto& it : p.items) {
    std::string now = it.fromId < 0 ? "-"
                                    : say(lang, text::batchTagValues,
                                          {std::to_string(it.fromId), it.fromNetwork});
    rows.push_back(
        {it.port, it.serial.empty() ? "-" : it.serial, std::move(now), planWords(lang, it)});
  }
  return columns(rows);
}

bool ended(const batch::item& it) {
  return it.state != states::planned && it.state != states::running;
}

// Tells what changed since the last look: a tag keep going took, each step,
// each item's end; the log (--log), each line with its port; and on a
// terminal the line of the batch's counts, redrawn.
void tell(batchRun& b, const batch::snapshot& now) {
  session& s = b.s;
  for (std::size_t i = 0; i < now.p.items.size(); ++i) {
    const batch::item& it = now.p.items[i];
    if (i >= b.said.size()) {
      b.said.push_back({});
      if (i >= b.planned) s.out.message(say(s.lang, text::batchNewTag, {it.port}));
    }
    told& t = b.said[i];
    if (ended(it)) {
      if (t.state != it.state) s.out.message(endedLine(s.lang, it));
    } else if (!it.step.empty() && it.step != t.step) {
      s.out.message(stepWords(s.lang, it.step, it.port));
    }
    t.state = it.state;
    t.step = it.step;
  }
  for (const auto& entry : b.a.log.entriesAfter(b.logged)) {
    b.logged = entry.Seq;
    if (!s.opts.log) continue;
    const std::string kind = entry.Port.empty() ? entry.Kind : entry.Port + " " + entry.Kind;
    s.out.note(logBlock(entry.Time, kind, entry.Text));
  }
  if (s.out.progressAllowed) {
    std::size_t atWork = 0, done = 0, failed = 0;
    for (const auto& it : now.p.items) {
      if (!ended(it)) ++atWork;
      if (it.state == states::done) ++done;
      if (it.state == states::failed) ++failed;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(steady::now() - b.started).count();
    s.out.progress(say(s.lang, text::batchProgress,
                       {std::to_string(atWork), std::to_string(done), std::to_string(failed),
                        std::to_string(seconds)}));
  }
}

// The batch's outcome: each item's exit status, the counts and the worst.
struct tally {
  std::vector<int> exits;
  std::size_t done = 0, failed = 0, skipped = 0, unplanned = 0;
  std::map<int, std::size_t> byExit;  // the items that did not end in 0, by status
  std::size_t notInRecord = 0;
  std::string recordWhy;  // why entries are not in the record on disk
  int worst = exits::done;
};

// The seqs of this run whose lines are not all on the disk now: kept
// lines are written by any later append that saves, so only what is still
// kept at the end is missing.
std::set<std::uint64_t> missingFromRecord(batchRun& b, std::string& why) {
  std::set<std::uint64_t> missing;
  const record::overview o = b.rec.store->describe();
  if (o.kept == 0) return missing;
  why = b.rec.problem.empty() ? o.saveProblem : "the record folder is not known: " + b.rec.problem;
  record::query q;
  q.limit = 0;
  if (auto found = b.rec.store->find(q))
    for (const auto& e : found->entries)
      if (e.Run == o.run && !e.Saved) missing.insert(e.Seq);
  std::lock_guard lock(b.mu);
  for (const auto& [seq, reason] : b.restartNotSaved) {
    missing.insert(seq);
    if (why.empty()) why = reason;
  }
  return missing;
}

tally count(batchRun& b, const std::vector<batch::item>& items) {
  tally t;
  const std::set<std::uint64_t> missing = missingFromRecord(b, t.recordWhy);
  for (const auto& it : items) {
    const bool lost = it.seq != 0 && missing.count(it.seq) > 0;
    const int code = exitOfItem(it, lost);
    t.exits.push_back(code);
    if (it.state == states::done) ++t.done;
    if (it.state == states::failed) ++t.failed;
    if (it.state == states::skipped) ++t.skipped;
    if (it.state == states::unplanned) ++t.unplanned;
    if (lost) ++t.notInRecord;
    if (code != exits::done) ++t.byExit[code];
    if (severity(code) > severity(t.worst)) t.worst = code;
  }
  return t;
}

std::string summary(language lang, const tally& t) {
  std::string line =
      say(lang, text::batchSummary,
          {std::to_string(t.done), std::to_string(t.failed), std::to_string(t.skipped)});
  if (t.unplanned) line += say(lang, text::batchSummaryUnplanned, {std::to_string(t.unplanned)});
  std::string kinds;
  const std::pair<int, text> named[] = {{exits::portError, text::batchKindPort},
                                        {exits::noAnswer, text::batchKindNoAnswer},
                                        {exits::refused, text::batchKindRefused},
                                        {exits::recordFailed, text::batchKindRecord},
                                        {exits::interrupted, text::batchKindInterrupted}};
  for (const auto& [code, words] : named) {
    auto n = t.byExit.find(code);
    if (n == t.byExit.end()) continue;
    if (!kinds.empty()) kinds += ", ";
    kinds += say(lang, words, {std::to_string(n->second)});
  }
  if (!kinds.empty()) line += say(lang, text::batchSummaryExits, {kinds});
  return line;
}

std::string resultTable(language lang, const std::vector<batch::item>& items) {
  std::vector<std::vector<std::string>> rows{tabbed(say(lang, text::batchResultHeader))};
  for (const auto& it : items) {
    std::string result = it.state == states::done
                             ? say(lang, text::batchDoneResult, {restartWords(lang, it.restart)})
                             : planWords(lang, it);
    if (it.state == states::failed && !it.error.empty())
      result = say(lang, text::batchFailed, {it.error});
    rows.push_back({it.port, it.serial.empty() ? "-" : it.serial, values(it.fromId, it.fromNetwork),
                    values(it.toId < 0 ? -1 : it.toId, it.toNetwork), std::move(result)});
  }
  return columns(rows);
}

// The one JSON object of the result: the items as GET /api/batch gives
// them, each with its exit status added.
jsonRecord resultJSON(const batch::plan& p, const tally& t, int code) {
  jsonArray items;
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    jsonValue item = batch::batchItemJSON(p.items[i], true);
    std::get<jsonRecord>(item.v).emplace_back("exit", static_cast<std::int64_t>(t.exits[i]));
    items.push_back(std::move(item));
  }
  jsonRecord counts;
  counts.reserve(4);
  for (auto [name, n] : {std::pair{"done", t.done}, std::pair{"failed", t.failed},
                         std::pair{"skipped", t.skipped}, std::pair{"unplanned", t.unplanned}})
    counts.emplace_back(name, jsonValue(static_cast<std::uint64_t>(n)));
  jsonRecord r;
  r.reserve(10);
  r.emplace_back("ok", jsonValue(code == exits::done));
  r.emplace_back("network", jsonValue(p.network));
  r.emplace_back("from", jsonValue(p.from));
  r.emplace_back("to", jsonValue(p.to));
  if (p.site) r.emplace_back("sitePlan", jsonValue(p.site->name));
  r.emplace_back("items", jsonValue(std::move(items)));
  r.emplace_back("counts", jsonValue(std::move(counts)));
  r.emplace_back("record", jsonValue(t.recordWhy));
  r.emplace_back("exit", jsonValue(static_cast<std::int64_t>(code)));
  return r;
}

// The summary on standard error, the result on standard output.
int giveResult(batchRun& b, const batch::plan& p) {
  session& s = b.s;
  const tally t = count(b, p.items);
  s.out.message(summary(s.lang, t));
  if (t.notInRecord)
    s.out.message(
        say(s.lang, text::batchRecordNotSaved, {std::to_string(t.notInRecord), t.recordWhy}));
  tellRecordMoved(s, b.rec);
  if (s.opts.json)
    s.out.data(jsonText(resultJSON(p, t, t.worst)));
  else
    s.out.result(resultTable(s.lang, p.items));
  return t.worst;
}

// What a tag cut off at this step may hold, for people and for the JSON.
std::pair<std::string, std::string_view> cutState(language lang, std::string_view step) {
  if (step == tag::steps::confirming) return {say(lang, text::batchCutWatching), saved.json};
  const tagState& st = stateOf(tag::heldAtStep(step));
  return {say(lang, st.words), st.json};
}

// The batch cut off by an interrupt, on the command's thread: keep going
// ends, every port still at work is cut off (its exchange fails as a lost
// line would, and an apply that had passed its check goes on record as
// failed), the engine's threads are awaited, briefly, and the last words
// say how many ports were cut off and what each of their tags may hold.
int cutShort(batchRun& b, const batch::snapshot& before) {
  session& s = b.s;
  b.engine->stopKeepGoing();
  const std::size_t cut = b.engine->cutOff(stoppedWhy);
  const auto deadline = steady::now() + batchCutOffWait;
  batch::snapshot after = b.engine->now();
  while (after.running && steady::now() < deadline) {
    std::this_thread::sleep_for(batchPoll);
    after = b.engine->now();
  }
  tell(b, after);
  // Every thread of the batch ends with its port closed; a record line it
  // still had to write is written by then.
  if (!after.running) b.engine.reset();
  s.out.endProgress();
  if (before.keepGoing) s.out.message(say(s.lang, text::batchKeepGoingEnded));
  s.out.message(say(s.lang, text::batchInterrupted, {std::to_string(cut)}));
  jsonArray cutOff;
  for (const auto& it : before.p.items) {
    if (ended(it)) continue;
    auto [people, json] = cutState(s.lang, it.step);
    s.out.message(say(s.lang, text::batchCutOffPort, {it.port, people}));
    cutOff.push_back(jsonRecord{{"port", it.port}, {"tag", json}});
  }
  const tally t = count(b, after.p.items);
  s.out.message(summary(s.lang, t));
  tellRecordMoved(s, b.rec);
  if (s.opts.json) {
    jsonRecord r = resultJSON(after.p, t, exits::interrupted);
    r.emplace_back("error", "interrupted");
    r.emplace_back("cutOff", std::move(cutOff));
    s.out.data(jsonText(r));
  } else {
    s.out.result(resultTable(s.lang, after.p.items));
  }
  return exits::interrupted;
}

// Ctrl+C, SIGTERM, the console closed, on the interrupt's thread. Before
// the start nothing was written: the process ends at once. Once the batch
// runs, the command's thread is told to cut it short (it looks every
// batchPoll); should it not have ended the process within
// batchInterruptLimit, this thread does.
void interruptBatch(batchRun& b) {
  session& s = b.s;
  {
    std::lock_guard lock(s.mu);
    if (s.finished) return;  // the outcome is known: the command gives it
    if (b.at == phase::running)
      b.interrupted = true;
    else
      s.stopping = true;
  }
  if (s.stopping) {
    s.out.finalWords(
        say(s.lang, text::batchInterruptedEarly) + "\n",
        s.opts.json ? jsonText(errorJSON("interrupted", exits::interrupted)) : std::string());
    endNow(exits::interrupted);
  }
  s.stop.requestStop();
  std::this_thread::sleep_for(batchInterruptLimit);
  s.out.finalWords(
      say(s.lang, text::interrupted) + "\n",
      s.opts.json ? jsonText(errorJSON("interrupted", exits::interrupted)) : std::string());
  endNow(exits::interrupted);
}

// A yes from the person: y or yes in any letter case, or the Hebrew for yes.
bool isYes(std::string answer) {
  const auto notSpace = [](unsigned char c) { return c != ' ' && c != '\t'; };
  answer.erase(answer.begin(), std::find_if(answer.begin(), answer.end(), notSpace));
  answer.erase(std::find_if(answer.rbegin(), answer.rend(), notSpace).base(), answer.end());
  for (auto& c : answer)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return answer == "y" || answer == "yes" || answer == "כ" || answer == "כן";
}

// A failure before anything was written: the words for people, and the
// JSON's English.
int refuse(session& s, const std::string& people, std::string_view english, int code) {
  yieldToInterrupt(s);
  s.out.message(people);
  if (s.opts.json) s.out.data(jsonText(errorJSON(english, code)));
  return code;
}

// --all: every port the system lists that has a USB VID:PID, the others
// named on standard error.
std::expected<std::vector<std::string>, int> portsOfAll(session& s) {
  auto names = listCOMPorts();
  if (!names)
    return std::unexpected(failed(s, text::listFailed, names.error().message, exits::portError));
  std::vector<std::string> tags, left;
  for (const auto& p : describeCOMPorts(*names)) (p.vid.empty() ? left : tags).push_back(p.name);
  if (!left.empty()) {
    std::string list;
    for (const auto& p : left) list += (list.empty() ? "" : ", ") + p;
    s.out.message(say(s.lang, text::batchLeftOut, {list}));
  }
  if (tags.empty())
    return std::unexpected(refuse(s,
                                  say(s.lang, text::portFailed, {say(s.lang, text::batchNoTags)}),
                                  say(language::en, text::batchNoTags), exits::portError));
  return tags;
}

// Ends the command's part: from here an interrupt leaves the outcome to
// the command, or the command leaves the end to the interrupt.
void finishCommand(session& s) {
  {
    std::lock_guard lock(s.mu);
    if (!s.stopping) {
      s.finished = true;
      s.interruptBatch = nullptr;
    }
  }
  yieldToInterrupt(s);
}

// The ports the batch is to plan, and the site plan it follows (none
// without --plan); the exit status when the command ends here.
std::optional<int> batchInput(session& s, std::vector<std::string>& ports,
                              std::shared_ptr<const batch::sitePlan>& site) {
  ports = s.opts.ports;
  if (s.opts.all) {
    auto all = portsOfAll(s);
    if (!all) return all.error();
    ports = std::move(*all);
  }
  if (!s.opts.plan.empty()) {
    auto loaded = sitePlanForBatch(s);
    if (!loaded) return loaded.error();
    site = std::move(*loaded);
  }
  return std::nullopt;
}

// Without --yes, the person at the terminal confirms the plan; the exit
// status when the batch is not to start.
std::optional<int> confirmBatch(session& s, batchRun& b, const batch::plan& p, std::size_t toDo) {
  if (s.opts.yes) return std::nullopt;
  if (!inputIsTerminal()) {
    finishCommand(s);
    return refuse(s, say(s.lang, text::batchYesNeeded) + "\n" + say(s.lang, text::stateUnchanged),
                  say(language::en, text::batchYesNeeded), exits::usage);
  }
  b.at = phase::asking;
  s.out.note(say(s.lang, s.opts.keepGoing ? text::batchAskKeepGoing : text::batchAsk,
                 {std::to_string(toDo), planNetworks(p)}));
  auto answer = readLine();
  if (!answer || !isYes(*answer)) {
    finishCommand(s);
    if (!answer) s.out.message("");
    return refuse(s, say(s.lang, text::batchDeclined), "not confirmed; nothing was written",
                  exits::usage);
  }
  return std::nullopt;
}

// Starts the plan and tells of it until it ends or is cut short.
int runPlan(session& s, batchRun& b, const batch::plan& p) {
  b.planned = p.items.size();
  for (const auto& it : p.items) b.said.push_back({it.state, ""});
  b.started = steady::now();
  {
    // The interrupt sees the batch running from the moment it may have
    // written anything.
    std::lock_guard lock(s.mu);
    b.at = phase::running;
  }
  if (auto started = b.engine->start(p.id, s.opts.keepGoing); !started) {
    finishCommand(s);
    return failed(s, text::portFailed, started.error().message, exits::portError);
  }
  if (s.opts.keepGoing) s.out.message(say(s.lang, text::batchKeepingOn));
  batch::snapshot now;
  for (;;) {
    now = b.engine->now();
    tell(b, now);
    bool cut = false;
    {
      std::lock_guard lock(s.mu);
      cut = b.interrupted;
      // Ended: from here an interrupt leaves the outcome to the command.
      if (!cut && !now.running) {
        s.finished = true;
        s.interruptBatch = nullptr;
      }
    }
    if (cut) return cutShort(b, now);
    if (!now.running) break;
    (void)s.stop.token().waitFor(batchPoll);
  }
  s.out.endProgress();
  return giveResult(b, now.p);
}

}  // namespace

int runBatch(session& s) {
  std::vector<std::string> ports;
  std::shared_ptr<const batch::sitePlan> site;
  if (auto ended = batchInput(s, ports, site)) return *ended;
  batchRun b(s);
  {
    std::lock_guard lock(s.mu);
    s.interruptBatch = [&b] { interruptBatch(b); };
  }
  auto made = b.engine->makePlan(ports, s.opts.network, s.opts.from, s.opts.to, site);
  if (!made) {
    finishCommand(s);
    return failed(s, text::portFailed, made.error().message, exits::portError);
  }
  const batch::plan& p = *made;
  yieldToInterrupt(s);
  // The plan is the result for people; beside --json it is for the person
  // watching, on standard error.
  const std::string table = planTable(s.lang, p);
  if (s.opts.json)
    s.out.note(table);
  else
    s.out.result(table);
  const auto toDo = static_cast<std::size_t>(
      std::count_if(p.items.begin(), p.items.end(),
                    [](const batch::item& it) { return it.state == states::planned; }));
  if (toDo == 0 && !s.opts.keepGoing) {
    finishCommand(s);
    s.out.message(say(s.lang, text::batchNothingToDo, {planNetworks(p)}));
    return giveResult(b, p);
  }
  if (auto ended = confirmBatch(s, b, p, toDo)) return *ended;
  return runPlan(s, b, p);
}

}  // namespace pv::cli
