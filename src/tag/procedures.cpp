#include "tag/procedures.hpp"

#include <re2/re2.h>

#include <array>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "tag/commands.hpp"
#include "tag/exchange.hpp"

namespace pv::tag {

namespace {

using re2::RE2;

// Exactly four ASCII digits; $ is the end of the text, so a trailing line
// break fails too.
const RE2& fourDigitPattern() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"(^\d{4}$)", o);
  }();
  return *re;
}

constexpr int passes = 3;
constexpr int attempts = 3;

// Up to three passes over the two forms of one read command; note names
// the command in the retry notes. check may refuse an accepted value at
// once (no retry), as a device that is not a tag: it gives an error message
// or the empty text. A line that
// has gone ends the read at once (lost is set): its port is closed.
template <class Parser, class Check>
auto readWithRetries(link& l, const std::array<std::string_view, 2>& forms, std::string_view note,
                     Parser parser, Check check, bool& lost) -> result<parsedType<Parser>> {
  error last{"no valid response was received from the tag", errorKind::noAnswer};
  for (int pass = 1; pass <= passes; ++pass) {
    for (std::string_view form : forms) {
      exchangeReport report;
      auto got = query(l, form, parser, readTimeLimit, &report);
      if (got) {
        std::string refused = check(*got);
        if (!refused.empty()) return fail(errorKind::notATag, std::move(refused));
        return got;
      }
      last = got.error();
      if (report.failure == failureKind::lineGone) {
        lost = true;
        return std::unexpected(last);
      }
      l.sleepFor(l.waits.afterFailedRead);
    }
    if (pass < passes) {
      l.log("--", "AUTO RETRY " + std::string(note) + " " + std::to_string(pass + 1) + "/" +
                      std::to_string(passes));
      l.sleepFor(l.waits.beforeRetry);
    }
  }
  return std::unexpected(last);
}

result<TagConfig> readConfig(link& l, bool& lost) {
  return readWithRetries(
      l, getcfgForms, "GETCFG", [](std::string_view t) { return parseConfig(t); },
      [](const TagConfig& c) { return c.Role != 0 ? std::string(notATag) : std::string(); }, lost);
}

result<std::int64_t> readNetwork(link& l, bool& lost) {
  return readWithRetries(
      l, getpanForms, "GETPAN", [](std::string_view t) { return parseNetwork(t); },
      [](std::int64_t) { return std::string(); }, lost);
}

result<TagConfig> readOnce(link& l, bool& lost) {
  auto config = readConfig(l, lost);
  if (!config) return wrap("GETCFG failed", config.error());
  auto network = readNetwork(l, lost);
  if (!network) return wrap("GETPAN failed", network.error());
  config->Network = *network;
  return config;
}

std::string settingsText(const TagConfig& c) {
  return "Tag " + std::to_string(c.ID) + " / Air rate " + std::to_string(c.Air) + " / Filter " +
         std::to_string(c.Filter);
}

// The values an apply writes back and the values that verify it come from
// reads in a row that agree. A late reply lands in a later exchange, and
// one the parser takes can be an old answer, or a tag's acknowledgement of
// a set command that repeats the values written ("SET OK ID: 9 ROLE: 0
// ..."). Every text serves one exchange at most, since the next one purges
// what is left, and an attempt writes two set commands: at most two of its
// acknowledgements can stand in for answers, however they are timed (an
// earlier attempt's would have to come some 4 s late to reach this one's
// reads). So a verification reads three times, and at least one of its
// configuration reads and one of its network reads is the tag's own
// answer; two reads are not enough, as a tag whose acknowledgements land in
// both configuration reads shows. Before its first write no acknowledgement
// of this apply is pending, and two reads guard against a stray text.
// Reads that disagree are one failed read.
constexpr int readsBeforeWriting = 2;
constexpr int readsToVerify = 3;

result<TagConfig> readAgreeing(link& l, int reads, bool& lost) {
  auto first = readOnce(l, lost);
  if (!first) return first;
  for (int k = 1; k < reads; ++k) {
    auto next = readOnce(l, lost);
    if (!next) return next;
    TagConfig one = *first, other = *next;
    one.Network = other.Network = 0;
    if (one != other)
      return fail(errorKind::disagreed, "GETCFG failed: the tag gave two different answers: " +
                                            settingsText(*first) + ", then " + settingsText(*next));
    if (first->Network != next->Network)
      return fail(errorKind::disagreed,
                  "GETPAN failed: the tag gave two different answers: Network " +
                      fourDigits(first->Network) + ", then Network " + fourDigits(next->Network));
  }
  return first;
}

// One apply attempt: write both settings, read back, compare. lost is set
// when the line has gone.
result<TagConfig> applyAttempt(link& l, std::int64_t id, std::string_view network,
                               std::int64_t networkNumber, const TagConfig& before, bool& lost) {
  exchangeReport report;
  l.step(steps::writing);
  // Air rate and filter always come from the read made before any write.
  if (auto s = sendSet(l, setcfgCommand(id, before.Air, before.Filter), setTimeLimit, &report);
      !s) {
    lost = report.failure == failureKind::lineGone;
    return wrap("SETCFG failed", s.error());
  }
  if (auto s = sendSet(l, setpanCommand(network), setTimeLimit, &report); !s) {
    lost = report.failure == failureKind::lineGone;
    return wrap("SETPAN failed", s.error());
  }
  l.step(steps::verifying);
  auto back = readAgreeing(l, readsToVerify, lost);
  if (!back) return wrap("verification read failed", back.error());
  // Everything SETCFG and SETPAN wrote must read back: a tag that now
  // reports another air rate or filter has not taken the settings.
  const bool keptAirAndFilter = back->Air == before.Air && back->Filter == before.Filter;
  if (back->ID != id || back->Network != networkNumber || back->Role != 0 || !keptAirAndFilter) {
    std::string m = "verification failed: received Tag " + std::to_string(back->ID) +
                    " / Network " + fourDigits(back->Network);
    if (!keptAirAndFilter)
      m += " / Air rate " + std::to_string(back->Air) + " / Filter " + std::to_string(back->Filter);
    return fail(errorKind::unverified, std::move(m));
  }
  return back;
}

// Words that say the tag failed to save its settings.
const RE2& savingWordPattern() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"((?i)(^|[^A-Z])(SAV|FLASH|STOR))", o);
  }();
  return *re;
}

// What the restart exchange's text says. An error word there may be the
// save's own answer, late: a tag can still be writing its flash when
// AT+SAVE's time runs out. A line with an error word (not a ranging line:
// those never count) is the save's when it names saving, the flash or
// storing, or when it comes before the tag's echo of AT+RESTART: "SAVE
// failed: <line>", nothing was saved. Any other error line (the first one
// tells) may be the restart's refusal, or no error at all: a boot banner
// ("selftest FAIL=0", "boot ok (no error)") while the port stays up through
// the restart. Then only the read after the restart can tell: "RESTART
// failed: <line>" is the apply's failure unless that read confirms the tag.
struct restartText {
  bool errorLine = false;  // an error word on a line that is not a ranging line
  bool saving = false;     // that line is the save's own refusal
  std::string message;
};
restartText readRestartText(std::string_view gathered) {
  std::vector<std::string_view> lines;
  std::string text;
  for (char c : gathered)
    if (c != '\r') text += c;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(trimSpace(std::string_view(text).substr(at, end - at)));
    at = end + 1;
  }
  restartText said;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty() || isRangeLine(lines[i]) || !hasErrorWord(lines[i])) continue;
    bool beforeEcho = false;
    for (std::size_t j = i + 1; j < lines.size() && !beforeEcho; ++j)
      beforeEcho = equalFold(lines[j], restartCommand);
    // The save's refusal wherever it stands: nothing was saved.
    if (RE2::PartialMatch(lines[i], savingWordPattern()) || beforeEcho)
      return {true, true, "SAVE failed: " + lastUsefulLine(lines[i])};
    if (!said.errorLine) said = {true, false, "RESTART failed: " + lastUsefulLine(lines[i])};
  }
  return said;
}

}  // namespace

std::string_view heldAfterFailure(std::string_view lastStep, bool saved) {
  if (lastStep.empty() || lastStep == steps::reading) return held::unchanged;
  return saved ? held::saved : held::unsaved;
}

std::string_view heldAtStep(std::string_view step) {
  if (step == steps::writing || step == steps::verifying) return held::unsaved;
  if (step == steps::saving) return held::maybeSaved;
  if (step == steps::restarting || step == steps::confirming) return held::saved;
  return held::unchanged;
}

error interruptedAt(std::string_view step, std::string_view why) {
  std::string_view doing = "reading the tag";
  if (step == steps::writing) doing = "writing the new values";
  if (step == steps::verifying) doing = "verifying the new values";
  if (step == steps::saving) doing = "saving the new values";
  if (step == steps::restarting) doing = "restarting the tag";
  if (step == steps::confirming) doing = "waiting for the restarted tag";
  std::string m = "interrupted while ";
  m += doing;
  m += " (";
  m += why;
  m += ")";
  return error{std::move(m), errorKind::interrupted};
}

result<TagConfig> queryConfig(link& l) {
  bool lost = false;
  return readConfig(l, lost);
}

result<std::int64_t> queryNetwork(link& l) {
  bool lost = false;
  return readNetwork(l, lost);
}

result<TagConfig> readValues(link& l, std::string_view step) {
  bool lost = false;
  l.step(step);
  return readOnce(l, lost);
}

result<TagConfig> applyValues(link& l, std::int64_t id, std::string_view network,
                              std::int64_t expectedId, applyTrace* trace,
                              std::optional<std::int64_t> expectedNetwork,
                              const std::function<status()>& beforeWriting) {
  if (id < 0 || id > 63 || !RE2::FullMatch(network, fourDigitPattern()))
    return fail(errorKind::invalidInput,
                "Tag ID must be 0-63 and Network ID must contain exactly four digits");
  std::int64_t networkNumber = 0;
  for (char c : network) networkNumber = networkNumber * 10 + (c - '0');
  if (trace) trace->checked = true;

  bool lost = false;
  l.step(steps::reading);
  auto before = readAgreeing(l, readsBeforeWriting, lost);
  if (!before) return std::unexpected(before.error());
  if (trace) trace->before = *before;
  if (before->ID != expectedId)
    return fail(errorKind::replaced, "the connected Tag changed or was replaced (expected Tag " +
                                         std::to_string(expectedId) + ", read Tag " +
                                         std::to_string(before->ID) +
                                         "); read it again before applying");
  if (expectedNetwork && before->Network != *expectedNetwork)
    return fail(errorKind::replaced,
                "the connected Tag changed or was replaced (expected Tag " +
                    std::to_string(expectedId) + " / Network " + fourDigits(*expectedNetwork) +
                    ", read Tag " + std::to_string(before->ID) + " / Network " +
                    fourDigits(before->Network) + "); read it again before applying");
  if (beforeWriting)
    if (auto go = beforeWriting(); !go) return std::unexpected(go.error());

  result<TagConfig> verified = fail("tag command failed");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    verified = applyAttempt(l, id, network, networkNumber, *before, lost);
    if (verified) break;
    // A tag that was disconnected is not tried again: its port is closed.
    // Nor is a line closed under the apply (shutdown, an interrupt): the
    // next attempt would only fail at its first command.
    if (lost || verified.error().kind == errorKind::notConnected || attempt == attempts)
      return verified;
    l.log("--", "AUTO RETRY APPLY " + std::to_string(attempt + 1) + "/" + std::to_string(attempts) +
                    ": " + verified.error().message);
    l.sleepFor(l.waits.beforeRetry);
  }

  l.step(steps::saving);
  if (auto s = sendSet(l, setrptCommand, setTimeLimit); !s) return wrap("SETRPT failed", s.error());
  if (auto s = sendSet(l, saveCommand, saveTimeLimit); !s) return wrap("SAVE failed", s.error());
  if (trace) trace->saved = true;
  // Restarting usually takes the COM port away with it: a line that goes,
  // or silence, is the normal end. The whole restart time is gathered (or
  // until the line goes), and then read: the save's late refusal fails the
  // apply, the port left open; another error line leaves the outcome to the
  // read after the restart (trace->restartDoubt).
  l.step(steps::restarting);
  exchangeReport restart;
  auto restarted = sendAndGather(l, restartCommand, restartTimeLimit, restart, onLostLine::keep);
  const restartText said = readRestartText(restart.gathered);
  if (said.errorLine && said.saving) {
    if (trace) trace->saved = false;
    return fail(errorKind::refused, said.message);
  }
  l.log("--", "TAG UPDATED AND VERIFIED: TAG " + std::to_string(id) + " / NETWORK " +
                  std::string(network));
  if (said.errorLine) {
    l.log("--", "RESTART UNCERTAIN: " + said.message.substr(said.message.find(": ") + 2) +
                    " (THE READ AFTER THE RESTART DECIDES)");
    if (trace) trace->restartDoubt = said.message;
  } else if (!restarted) {
    l.log("--", "Restart disconnected the COM port (normal)");
  }
  l.close();

  TagConfig done = *verified;
  done.Network = networkNumber;
  return done;
}

}  // namespace pv::tag
