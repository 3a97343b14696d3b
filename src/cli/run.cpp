#include "cli/run.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cli/arguments.hpp"
#include "cli/console.hpp"
#include "cli/line.hpp"
#include "cli/output.hpp"
#include "cli/texts.hpp"
#include "core/durations.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"
#include "core/stop.hpp"
#include "serial/port_info.hpp"
#include "serial/serial_port.hpp"
#include "tag/commands.hpp"
#include "tag/procedures.hpp"
#include "web/json.hpp"
#include "web/tag_json.hpp"

namespace pv::cli {

namespace {

using web::configJSON;
using web::jsonArray;
using web::jsonObject;
using web::jsonRecord;
using web::jsonValue;

// The words the procedures use for the two failures that are not the tag's
// refusal: a line that went away, and no reply that a parser took.
constexpr std::string_view lineGoneWords = "the tag was disconnected";
constexpr std::string_view noAnswerWords = "no valid response was received from the tag";

// What an unfinished or failed apply may have left on the tag, in the
// JSON's words and in the people's.
struct tagState {
  std::string_view json;
  text words;
};
constexpr tagState unchanged{"unchanged", text::stateUnchanged};
constexpr tagState unsaved{"unsaved", text::stateUnsaved};
constexpr tagState maybeSaved{"maybe-saved", text::stateMaybeSaved};
constexpr tagState saved{"saved", text::stateSaved};

// The one command in progress, as the interrupt sees it.
struct session {
  options opts;
  language lang = language::en;
  output out;
  stopSource stop;
  std::mutex mu;                      // guards line and finished
  std::shared_ptr<portLine> line;     // while a port is open
  bool finished = false;              // the command's outcome is known: an interrupt waits
  std::atomic<bool> stopping{false};  // the interrupt has begun: the command says nothing more
};

std::string jsonText(const jsonValue& v) { return web::encodeJSON(v) + "\n"; }

jsonValue errorJSON(std::string_view message, int code, const tagState* state = nullptr) {
  jsonObject o{{"error", message}, {"exit", code}, {"ok", false}};
  if (state) o.emplace("tag", state->json);
  return o;
}

// The exit status of a failed read or apply.
int exitOf(const portLine& line, std::string_view message) {
  if (line.lineLost() || message.find(lineGoneWords) != std::string_view::npos)
    return exits::portError;
  if (message.find(noAnswerWords) != std::string_view::npos) return exits::noAnswer;
  return exits::refused;
}

// What a failed apply leaves: nothing before its writes; after them, the
// values are unsaved unless the failure came after the save.
const tagState& stateAfterFailure(const portLine& line, std::string_view message) {
  if (!line.wroteAny()) return unchanged;
  if (message.starts_with("RESTART failed")) return saved;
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

// Once the interrupt has begun, the command thread only waits for the end.
void yieldToInterrupt(session& s) {
  if (!s.stopping) return;
  for (;;) std::this_thread::sleep_for(interruptedSleep);
}

// Ctrl+C, SIGTERM, the console closed: the port is closed at once, which
// cuts the exchange in flight as the windowless program's shutdown does;
// then the last words and the exit status 130. An outcome already known is
// left to the command to report.
void interrupt(session& s) {
  std::shared_ptr<portLine> line;
  {
    std::lock_guard lock(s.mu);
    if (s.finished) return;
    s.stopping = true;
    line = s.line;
  }
  s.stop.requestStop();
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

// A failure of the command: the message for people, and the JSON object.
int failed(session& s, text words, std::string_view message, int code,
           const tagState* state = nullptr) {
  yieldToInterrupt(s);
  s.out.message(say(s.lang, words, {message}));
  if (state && code != exits::done) s.out.message(say(s.lang, state->words));
  if (s.opts.json) s.out.result(jsonText(errorJSON(message, code, state)));
  return code;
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
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  std::string out(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::size_t widthOf(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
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
  {
    std::vector<std::string> header;
    std::string h = say(s.lang, text::portsHeader);
    for (std::size_t at = 0; at <= h.size();) {
      std::size_t end = h.find('\t', at);
      if (end == std::string::npos) end = h.size();
      header.push_back(h.substr(at, end - at));
      at = end + 1;
    }
    rows.push_back(std::move(header));
  }
  auto cell = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
  for (auto& p : infos) {
    std::string vidpid = p.vid.empty() && p.pid.empty() ? "" : p.vid + ":" + p.pid;
    rows.push_back(
        {p.name, cell(p.description), cell(p.manufacturer), cell(vidpid), cell(p.serial)});
  }
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (auto& r : rows)
    for (std::size_t i = 0; i < r.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], widthOf(r[i]));
  std::string table;
  for (auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i)
      line += i + 1 < r.size() ? padded(r[i], widths[i] + 2) : r[i];
    table += line + "\n";
  }
  s.out.result(table);
  return exits::done;
}

std::string configText(session& s, const tag::TagConfig& c) {
  const text labels[] = {text::tagID, text::networkID, text::airRate, text::filter, text::role};
  std::size_t w = 0;
  for (text t : labels) w = std::max(w, widthOf(say(s.lang, t)));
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
    return failed(s, text::readFailed, config.error().message,
                  exitOf(**line, config.error().message));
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

int runApply(session& s) {
  auto opened = openLine(s);
  if (!opened) return opened.error();
  portLine& line = **opened;
  const std::int64_t id = *s.opts.id;
  result<tag::TagConfig> config = fail("");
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
        const std::string m = now.error().message;
        closeLine(s, line);
        return failed(s, text::applyFailed, m, exitOf(line, m), &unchanged);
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
    config = tag::applyValues(line, id, s.opts.network, expected);
  }
  closeLine(s, line);
  if (!config) {
    const std::string m = config.error().message;
    return failed(s, text::applyFailed, m, exitOf(line, m), &stateAfterFailure(line, m));
  }
  yieldToInterrupt(s);
  if (s.opts.json) {
    s.out.result(jsonText(
        jsonObject{{"config", configJSON(*config)}, {"ok", true}, {"port", line.port->name}}));
  } else {
    s.out.result(
        say(s.lang, text::updated, {std::to_string(config->ID), tag::fourDigits(config->Network)}) +
        "\n");
  }
  return exits::done;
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
    case command::none:
      break;
  }
  return exits::usage;
}

}  // namespace pv::cli
