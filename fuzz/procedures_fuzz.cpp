// The whole read and apply over the scripted link on a fake clock. The input
// sets up a tag (its settings, the values asked for, how late it answers)
// and then, command by command, how the tag answers: honestly or with other
// values, in the compact or the labelled form (the air rate maybe with a
// unit, "850K", "6.8 Mbps"), among ranging chatter, with
// a ranging line at any byte (inside a number too), in pieces cut anywhere
// with pauses between them, with an error word, silence, bytes without
// digits, a NUL after the last number, or a line that goes away; and the
// set commands acknowledged with OK or with the values written, whether it
// took them or not.
//
// The tag's model, and so what the rules below can hold it to:
// - it answers reads with what it holds, or with other values that are
//   never the ones asked for (a tag that answers every read with the values
//   asked for while it holds others cannot be told from one that holds them);
// - it pauses inside a number for at most 250 ms; elsewhere for up to 2.25 s;
// - it answers reads late by one latency of its own, at most 2.3 s (plus up
//   to 30 ms of jitter), and acknowledges set commands late by another, at
//   most 3.5 s: an answer from before the writes then comes before the
//   verification, and an acknowledgement before the next attempt's;
// - AT+SAVE may store nothing, and AT+RESTART always restarts it, whatever
//   it answers: it then holds what was saved. After that it answers reads
//   in one of three ways: honestly; with the values it held before the
//   restart (a stale cache) for up to 1.9 s after AT+RESTART, less than the
//   check's settle time and the second between two looks that pair; or it
//   hears nothing (restarting with its port up) until its
//   acknowledgements of SETRPT and SAVE have come, 3.7 to 5.6 s late, each
//   carrying the values asked (a configuration and a network), and then
//   answers honestly. (Two reads a second apart cannot tell a tag whose
//   stale cache outlasts them, or whose late acknowledgements land among
//   its own prompt answers, from one that kept the values.)
//
// The rules checked, from the commands written and what the tag sent:
// - nothing is written after a refused validation, and no setting after a
//   tag that changed (or was not read as a tag); only reads come before the
//   first setting;
// - no value is written that was not read from the tag in that operation:
//   every SETCFG carries the ID asked and the air rate and filter of a
//   configuration the tag sent, with the expected ID, before the first
//   write; every SETPAN carries exactly the four digits asked;
// - a read gives values the tag sent in replies the code read, each field
//   as some reply had it (a number cut by chatter or a pause is never
//   taken); a tag called changed reported the ID named. A single read may
//   still join a late reply's tail to the next reply's head when their
//   labels do not overlap: nothing in the text tells that from one reply in
//   another line order. Only its fields are held to the tag's, then; what
//   an apply writes back and what verifies it come from reads that agree,
//   and those are held to one whole configuration the tag sent;
// - an apply that succeeds leaves the tag holding everything written
//   (verification never passes on values the tag does not hold), and saw no
//   error word during its restart (ranging lines aside) unless it says the
//   restart left its outcome in doubt;
// - the restart check after a successful apply (the looks of the restart
//   watch: a read every retry time from the settle time on, until two in a
//   row agree a second apart or 20 s pass) never confirms a tag that does
//   not hold the values written after its restart;
// - nothing is written once a read has found the line gone, and an apply
//   that lost its line before the restart fails saying the tag was
//   disconnected.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/log.hpp"
#include "fake_line.hpp"
#include "tag/commands.hpp"
#include "tag/exchange.hpp"
#include "tag/procedures.hpp"
#include "tag/restart_watch.hpp"

namespace {

using namespace std::chrono_literals;
using pv::tag::TagConfig;

std::string trail;  // what happened, printed with a broken rule

[[noreturn]] void broken(const std::string& rule) {
  std::fprintf(stderr, "broken rule: %s\n%s\n", rule.c_str(), trail.c_str());
  std::abort();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::int64_t airRates[] = {0, 1, 6, 68, 850, 6800, 850000, 6800000, 2, 12};

std::int64_t airCode(std::int64_t raw) { return raw == 0 || raw == 850 || raw == 850000 ? 0 : 1; }
bool validAir(std::int64_t raw) { return raw != 2 && raw != 12; }

constexpr const char* rangingLines[] = {"RANGE: T5 A0 1234mm\r\n", "MR 0c 1a 2b\r\n",
                                        "dist 3 1187\r\n"};

// What one reply reported, when it was a well-formed reply.
struct reported {
  std::optional<TagConfig> config;      // id, role, raw air, filter
  std::optional<TagConfig> fields;      // the same, whether in range or not
  std::optional<std::int64_t> network;  // GETPAN
  int seenAt = -1;                      // commands written when the code first read it
};

struct tagModel {
  tagModel(FuzzedDataProvider& p, pvtest::scriptedLink& l) : in(p), line(l) {}
  FuzzedDataProvider& in;
  pvtest::scriptedLink& line;
  std::int64_t id = 0, role = 0, air = 0, filter = 0, network = 0;
  std::int64_t askedId = -1, askedNetwork = -1;  // what the apply asks for (-1: no valid one)
  std::chrono::milliseconds readLate{0}, ackLate{0};
  int ackForm = 0;            // 0 OK, 1 the configuration written, 2 each command's own values
  bool takesNothing = false;  // carries out no set command
  bool savesNothing = false;  // AT+SAVE stores nothing
  int afterRestart = 0;       // 0 honest, 1 a stale cache, 2 deaf until late acks
  std::chrono::milliseconds staleFor{0};
  std::chrono::milliseconds rptLate{0}, saveLate{0};  // the late acknowledgements (mode 2)
  TagConfig saved{};  // what a restart brings back (air raw, network too)
  TagConfig stale{};  // what it held before the restart
  bool restarted = false;
  pvfuzz::clockTime restartAt{}, deafUntil{};
  TagConfig written{};            // the last SETCFG's values (air as its code)
  pvfuzz::clockTime tail{};       // where what the tag has sent so far ends
  std::vector<reported> replies;  // one per command written

  std::string number(std::int64_t v) {
    std::string s = std::to_string(v);
    if (in.ConsumeIntegralInRange(0, 7) == 7) s.insert(0, in.ConsumeIntegralInRange(1, 3), '0');
    return s;
  }

  // The labelled air rate: its number (6800 perhaps as 6.8), with leading
  // zeros as number() writes them, and maybe a rate unit right after the
  // digits or after one space. The parser reads the digits as they stand
  // ("850K" is 850, "6.8 Mbps" 6), so the unit changes no value the rules
  // hold a read to. Sometimes the reply has another rate of the tag's on a
  // line of its own, under a weaker label of the air rate's (FREQ, RATE),
  // given in `otherRate`. Its number is no air rate: a text that holds it
  // but not the air rate's line (cut before that line arrived, or the tail
  // of a late reply before the next one's head) cannot be told from a tag
  // that reports its air rate so, and would be read as such were the number
  // one. One byte decides the zeros, the unit and the other rate (the zeros
  // as number()'s byte did), so inputs from before keep their zeros.
  std::string airText(std::int64_t a, std::string& otherRate) {
    static constexpr const char* units[] = {"K",     " K",   "k",     "kbps", " kbps", "Kb/s",
                                            " kb/s", "M",    " Mbps", "mbps", "bps",   " bps",
                                            "Hz",    " kHz", "MHz",   "KBPS"};
    const bool decimal = a == 6800 && in.ConsumeBool();
    const int roll = in.ConsumeIntegralInRange(0, 255);
    std::string s = decimal ? "6.8" : std::to_string(a);
    if (!decimal && roll % 8 == 7) s.insert(0, in.ConsumeIntegralInRange(1, 3), '0');
    if (roll / 8 >= 16) s += units[roll / 8 - 16];
    if (roll / 8 % 16 == 14) otherRate = "Report Freq: 10 Hz";
    if (roll / 8 % 16 == 15) otherRate = "Update Rate: 20 Hz";
    return s;
  }

  std::string noise() {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 2:
        return "RANGE: T5 A0 1234mm\r\n";
      case 3:
        return "MR 0c 1a 2b\r\n";
      case 4:
        return "OK\r\n";
      case 5:
        return "dist 3 1187\r\n";
      default:
        return "";
    }
  }

  std::string configText(std::int64_t i, std::int64_t r, std::int64_t a, std::int64_t f) {
    if (in.ConsumeBool()) {
      return std::string(in.ConsumeBool() ? "GETCFG: " : "+GETCFG=") + number(i) + "," + number(r) +
             "," + number(a) + "," + number(f);
    }
    std::string otherRate;
    std::vector<std::string> lines = {"DEVICE ID: " + number(i),
                                      r == 0 && in.ConsumeBool()   ? std::string("ROLE: TAG")
                                      : r == 1 && in.ConsumeBool() ? std::string("role = anchor")
                                                                   : "DEVICE ROLE=" + number(r),
                                      "AIR RATE: " + airText(a, otherRate), "FILTER: " + number(f)};
    if (!otherRate.empty()) lines.push_back(otherRate);
    // Any order: the labels stand anywhere in the text.
    for (std::size_t k = lines.size(); k > 1; --k)
      std::swap(lines[k - 1], lines[in.ConsumeIntegralInRange<std::size_t>(0, k - 1)]);
    std::string t;
    for (std::size_t k = 0; k < lines.size(); ++k) t += (k ? "\r\n" : "") + lines[k] + noise();
    return t;
  }

  std::string networkText(std::int64_t n) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0: {
        char b[16];
        std::snprintf(b, sizeof b, "%04lld", static_cast<long long>(n));
        return "GETPAN: " + std::string(b);
      }
      case 1:
        return "PAN ID: " + number(n);
      default:
        return "NETWORK = " + number(n);
    }
  }

  // The acknowledgement of a set command the tag did or did not carry out.
  std::string ackText(const std::string& c) {
    const std::string values =
        "SET OK ID: " + std::to_string(written.ID) + " ROLE: " + std::to_string(written.Role) +
        " AIR: " + std::to_string(written.Air) + " FILTER: " + std::to_string(written.Filter);
    if (ackForm == 1 && c.starts_with("AT+SET")) return values;
    if (ackForm == 2 && c.starts_with("AT+SETCFG")) return values;
    if (ackForm == 2 && c.starts_with("AT+SETPAN=")) return "SET OK PAN ID: " + c.substr(10);
    return "OK";
  }

  // Where a cut falls inside one of the tag's own numbers: cut k lies
  // before byte k.
  static std::vector<bool> numberCuts(const std::string& text) {
    std::vector<bool> inside(text.size() + 1, false);
    for (std::size_t k = 1; k < text.size(); ++k)
      inside[k] = isDigit(text[k - 1]) && isDigit(text[k]);
    return inside;
  }

  // A ranging line at any byte of the text, inside a number too. A cut in
  // or around a line that landed inside a number is still inside it.
  void glue(std::string& text, std::vector<bool>& inside) {
    for (int k = in.ConsumeIntegralInRange(0, 15) / 12; k > 0 && !text.empty(); --k) {
      const auto at = in.ConsumeIntegralInRange<std::size_t>(0, text.size());
      const std::string line = rangingLines[in.ConsumeIntegralInRange(0, 2)];
      text.insert(at, line);
      inside.insert(inside.begin() + static_cast<std::ptrdiff_t>(at), line.size(), inside[at]);
    }
  }

  // The text in pieces cut anywhere, with pauses between them: up to 250 ms
  // inside a number, up to 2.25 s elsewhere; late by `late`.
  void queue(const std::string& text, const std::vector<bool>& inside, int reply,
             std::chrono::milliseconds late, bool goneAfter) {
    std::vector<pvfuzz::piece> pieces;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t n =
          text.size() - at - in.ConsumeIntegralInRange<std::size_t>(0, text.size() - at - 1);
      pieces.push_back({pvfuzz::piece::bytes, text.substr(at, n), reply});
      at += n;
      const int pause = in.ConsumeIntegralInRange(0, 63);
      const int quiet = inside[at] ? pause / 11 : pause < 48 ? pause / 24 : (pause - 48) * 3;
      for (int k = 0; k < quiet; ++k) pieces.push_back({pvfuzz::piece::quiet, {}, reply});
    }
    if (goneAfter) pieces.push_back({pvfuzz::piece::gone, {}, reply});
    if (late > 0ms) late += std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 30));
    pvfuzz::schedule(line, pieces, line.now() + late, tail);
  }

  // The acknowledgement of SETRPT or SAVE that comes late carrying the
  // values asked, both of them.
  std::string askedAck(const std::string& c) {
    char pan[16];
    std::snprintf(pan, sizeof pan, "%04lld", static_cast<long long>(askedNetwork));
    return c.substr(3) + " OK ID: " + std::to_string(written.ID) +
           " ROLE: 0 AIR: " + std::to_string(written.Air) +
           " FILTER: " + std::to_string(written.Filter) + " PAN ID: " + pan + "\r\n";
  }

  void answer(const std::string& c) {
    const bool isCfg = c == "AT+GETCFG?" || c == "AT+GETCFG";
    const bool isPan = c == "AT+GETPAN?" || c == "AT+GETPAN";
    if (restarted && line.now() < deafUntil) {  // restarting: hears nothing
      replies.push_back({});
      return;
    }
    if (afterRestart == 2 && (c == "AT+SETRPT=1" || c == "AT+SAVE")) {
      setting(c);
      reported got;
      got.fields = got.config = TagConfig{written.ID, written.Role, written.Air, written.Filter, 0};
      got.network = askedNetwork;
      replies.push_back(got);
      const auto late = c == "AT+SAVE" ? saveLate : rptLate;
      line.send(line.now() + late, askedAck(c), static_cast<int>(replies.size()) - 1);
      return;
    }
    // Reads right after a restart may come from the stale cache.
    const bool fromCache =
        restarted && afterRestart == 1 && line.now() < restartAt + staleFor && (isCfg || isPan);
    TagConfig now{id, role, air, filter, network};
    if (fromCache)
      std::tie(id, role, air, filter, network) =
          std::tuple(stale.ID, stale.Role, stale.Air, stale.Filter, stale.Network);
    answerNow(c, isCfg, isPan);
    if (fromCache)
      std::tie(id, role, air, filter, network) =
          std::tuple(now.ID, now.Role, now.Air, now.Filter, now.Network);
    if (c == "AT+RESTART") restart();
  }

  // AT+RESTART: what was saved comes back.
  void restart() {
    stale = TagConfig{id, role, air, filter, network};
    id = saved.ID;
    role = saved.Role;
    air = saved.Air;
    filter = saved.Filter;
    network = saved.Network;
    restarted = true;
    restartAt = line.now();
    if (afterRestart == 2) deafUntil = restartAt + std::max(rptLate, saveLate) + 50ms;
  }

  void answerNow(const std::string& c, bool isCfg, bool isPan) {
    reported got;
    std::string text = in.ConsumeBool() ? c + "\r\n" : "";  // the echo
    text += noise();
    bool goneAfter = false;
    const int how = in.remaining_bytes() == 0 ? 0 : in.ConsumeIntegralInRange(0, 15);
    if (how <= 9) {  // an answer, true or not
      if (isCfg) {
        TagConfig r{id, role, air, filter, 0};
        if (how >= 8) {  // the tag reports other values, never the ID asked for
          r.ID = in.ConsumeIntegralInRange(0, 65);
          if (r.ID == askedId) r.ID = (r.ID + 1) % 66;
          r.Role = in.ConsumeIntegralInRange(0, 9) == 0 ? 1 : 0;
          r.Air = airRates[in.ConsumeIntegralInRange(0, 9)];
          r.Filter = in.ConsumeIntegralInRange(0, 2);
        }
        if (r.ID <= 63 && r.Role <= 1 && validAir(r.Air) && r.Filter <= 1) got.config = r;
        got.fields = r;
        text += configText(r.ID, r.Role, r.Air, r.Filter);
      } else if (isPan) {
        std::int64_t n = network;
        if (how >= 8) {  // another network, never the one asked for
          n = in.ConsumeIntegralInRange(0, 10001);
          if (n == askedNetwork) n = (n + 1) % 10002;
        }
        if (n <= 9999) got.network = n;
        text += networkText(n);
      } else {
        setting(c);
        text += ackText(c);
        // What an acknowledgement with values reports, as a reply would.
        if (ackForm != 0 && c.starts_with("AT+SET") && !c.starts_with("AT+SETRPT"))
          got.fields = got.config =
              TagConfig{written.ID, written.Role, written.Air, written.Filter, 0};
      }
      // The line end, and perhaps a NUL before it, as firmware that sends
      // its C string's terminator does (one byte: the line end as its bit
      // was before).
      const int end = in.ConsumeIntegralInRange(0, 7);
      if (end >= 6) text += '\0';
      if (end & 1) text += "\r\n";
      text += noise();
    } else if (how == 10) {
      if (!isCfg && !isPan) setting(c);
      text += "ERROR " + std::to_string(in.ConsumeIntegralInRange(0, 9)) + "\r\n";
    } else if (how == 11) {
      // Bytes from the input with the digits taken out: never a value.
      std::string junk = in.ConsumeRandomLengthString(64);
      for (char& ch : junk)
        if (isDigit(ch)) ch = '#';
      text += junk;
    } else if (how == 12) {
      text.clear();  // silent
    } else {
      if (!isCfg && !isPan && how == 13) setting(c);
      goneAfter = true;
    }
    std::vector<bool> inside = numberCuts(text);
    glue(text, inside);
    replies.push_back(got);
    queue(text, inside, static_cast<int>(replies.size()) - 1, isCfg || isPan ? readLate : ackLate,
          goneAfter);
  }

  // A tag takes the settings; sometimes it keeps another air rate or
  // filter, or ignores the network, or takes nothing at all. (Where the
  // input has run out, every choice falls to its lowest value: then the tag
  // is honest.)
  void setting(const std::string& c) {
    if (c == "AT+SAVE" && !savesNothing) saved = TagConfig{id, role, air, filter, network};
    long long i, r, a, f;
    if (std::sscanf(c.c_str(), "AT+SETCFG=%lld,%lld,%lld,%lld", &i, &r, &a, &f) == 4) {
      written = TagConfig{i, r, a, f, 0};
      if (takesNothing) return;
      id = i;
      role = r;
      air = in.ConsumeIntegralInRange(0, 7) == 7 ? airRates[in.ConsumeIntegralInRange(0, 7)]
                                                 : (a == 1 ? 6800 : 850);
      filter = in.ConsumeIntegralInRange(0, 7) == 7 ? 1 - f : f;
    } else if (c.starts_with("AT+SETPAN=") && !takesNothing &&
               in.ConsumeIntegralInRange(0, 7) != 7) {
      network = std::atoll(c.c_str() + 10);
    }
  }
};

bool isRead(const std::string& c) {
  return c == "AT+GETCFG?" || c == "AT+GETCFG" || c == "AT+GETPAN?" || c == "AT+GETPAN";
}

std::chrono::milliseconds latency(FuzzedDataProvider& in, int steps) {
  if (in.ConsumeBool()) return 0ms;
  return std::chrono::milliseconds(50 * in.ConsumeIntegralInRange(0, steps));
}

// An error word on a line that is not a ranging line.
bool errorLine(const std::string& text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = pv::trimSpace(std::string_view(text).substr(at, end - at));
    if (!line.empty() && !pv::tag::isRangeLine(line) && pv::tag::hasErrorWord(line)) return true;
    at = end + 1;
  }
  return false;
}

// The restart check after the apply, as the restart watch makes its looks
// (on the watch's real times): the first a settle time after the apply,
// each one a whole read on the line opened again, the next one a retry
// time later, and a second after a whole read, until two in a row agree or
// the watch time has passed. It never confirms a tag that does not hold the
// values written.
void checkAfterRestart(pvtest::scriptedLink& l, const tagModel& tag, const TagConfig& expected) {
  const pv::durations waits;
  pv::tag::restartLooks looks(expected, waits.restartApart);
  const auto deadline = l.now() + waits.restartWatch;
  l.sleepFor(waits.restartSettle);
  std::optional<pv::tag::restartVerdict> verdict;
  while (!verdict) {
    l.reopen();
    const auto began = l.now();
    auto read = pv::tag::readValues(l, pv::tag::steps::confirming);
    const auto ended = l.now();
    l.close();
    verdict = looks.add(read, began, ended, "COM7");
    if (verdict || l.now() >= deadline) break;
    l.sleepFor(std::max(l.now() + waits.restartRetry, looks.nextLook()) - l.now());
  }
  const std::string said = "restart check: " + (verdict ? verdict->note : std::string("unseen"));
  trail += "\n" + said;
  if (std::getenv("PV_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "%s\n\n", said.c_str());
  if (!verdict || verdict->outcome != pv::tag::restart_outcome::confirmed) return;
  if (tag.id != expected.ID || tag.role != 0 || airCode(tag.air) != expected.Air ||
      tag.filter != expected.Filter || tag.network != expected.Network)
    broken("confirmed after the restart while the tag holds Tag " + std::to_string(tag.id) +
           " / air " + std::to_string(tag.air) + " / filter " + std::to_string(tag.filter) +
           " / network " + std::to_string(tag.network));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  pvtest::scriptedLink l;

  tagModel tag(in, l);
  tag.id = in.ConsumeIntegralInRange(0, 63);
  tag.air = airRates[in.ConsumeIntegralInRange(0, 7)];
  tag.filter = in.ConsumeIntegralInRange(0, 1);
  tag.network = in.ConsumeIntegralInRange(0, 9999);
  const bool justRead = in.ConsumeIntegralInRange(0, 7) == 7;
  std::int64_t id = in.ConsumeIntegralInRange(0, 63);
  if (in.ConsumeIntegralInRange(0, 15) == 15) id = in.ConsumeBool() ? 64 : -1;
  std::string network = std::to_string(in.ConsumeIntegralInRange(10000, 19999)).substr(1);
  if (in.ConsumeIntegralInRange(0, 15) == 15) network = in.ConsumeRandomLengthString(6);
  const std::int64_t expectedId =
      in.ConsumeIntegralInRange(0, 7) == 7 ? in.ConsumeIntegralInRange(0, 63) : tag.id;
  bool digits = network.size() == 4;
  for (char c : network) digits = digits && isDigit(c);
  tag.askedId = id;
  tag.askedNetwork = digits ? std::stoll(network) : -1;
  tag.readLate = latency(in, 46);  // up to 2.3 s
  tag.ackLate = latency(in, 70);   // up to 3.5 s
  tag.ackForm = in.ConsumeIntegralInRange(0, 2);
  tag.takesNothing = in.ConsumeIntegralInRange(0, 7) == 7;
  tag.savesNothing = in.ConsumeIntegralInRange(0, 3) == 3;
  tag.afterRestart = in.ConsumeIntegralInRange(0, 2);
  tag.staleFor = std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 1900));
  tag.rptLate = std::chrono::milliseconds(in.ConsumeIntegralInRange(3700, 5600));
  tag.saveLate = std::chrono::milliseconds(in.ConsumeIntegralInRange(3700, 5600));
  const TagConfig held{tag.id, tag.role, tag.air, tag.filter, tag.network};
  tag.saved = held;
  l.onCommand = [&](const std::string& c) { tag.answer(c); };
  l.onRead = [&](int reply) {
    if (tag.replies[reply].seenAt < 0)
      tag.replies[reply].seenAt = static_cast<int>(l.commands.size());
  };

  trail =
      "tag " + std::to_string(held.ID) + " air " + std::to_string(held.Air) + " filter " +
      std::to_string(held.Filter) + " network " + std::to_string(held.Network) + ", reads " +
      std::to_string(tag.readLate.count()) + " ms late, acks " +
      std::to_string(tag.ackLate.count()) + " ms late, ack form " + std::to_string(tag.ackForm) +
      (tag.takesNothing ? ", takes nothing" : "") + (tag.savesNothing ? ", saves nothing" : "") +
      (tag.afterRestart == 1
           ? ", a stale cache for " + std::to_string(tag.staleFor.count()) + " ms after its restart"
       : tag.afterRestart == 2
           ? ", deaf after its restart, SETRPT acknowledged " +
                 std::to_string(tag.rptLate.count()) + " ms late, SAVE " +
                 std::to_string(tag.saveLate.count()) + " ms late, with the values asked"
           : "") +
      "\napply id " + std::to_string(id) + " network \"" + network + "\" expected " +
      std::to_string(expectedId) + (justRead ? " (read only)" : "");
  pv::tag::applyTrace trace;
  pv::result<TagConfig> got =
      justRead ? pv::tag::readValues(l) : pv::tag::applyValues(l, id, network, expectedId, &trace);
  const auto& w = l.commands;
  // The exchange as the log has it: commands, what arrived, the notes.
  for (const auto& e : l.entries.entriesAfter(0)) {
    trail += "\n" + e.Kind + " ";
    for (char c : e.Text)
      trail += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  trail += "\nresult: " +
           (got ? "ok: id " + std::to_string(got->ID) + " role " + std::to_string(got->Role) +
                      " air " + std::to_string(got->Air) + " filter " +
                      std::to_string(got->Filter) + " network " + std::to_string(got->Network)
                : got.error().message);
  // PV_FUZZ_TRACE=1 shows what each input does (run the target on a file).
  static const bool tracing = std::getenv("PV_FUZZ_TRACE") != nullptr;
  if (tracing) std::fprintf(stderr, "%s\n\n", trail.c_str());

  if (l.wroteAfterGone) broken("a command written after a read found the line gone");

  // The replies the code read, before the command numbered `before`.
  auto sentConfig = [&](auto&& match, std::size_t before) {
    for (const auto& r : tag.replies)
      if (r.seenAt >= 0 && static_cast<std::size_t>(r.seenAt) <= before && r.config &&
          match(*r.config))
        return true;
    return false;
  };
  auto sentNetwork = [&](std::int64_t n) {
    for (const auto& r : tag.replies)
      if (r.seenAt >= 0 && r.network == n) return true;
    return false;
  };

  if (justRead) {
    if (got) {
      const TagConfig values = *got;
      auto sentField = [&](const char* name, auto&& same) {
        for (const auto& r : tag.replies)
          if (r.seenAt >= 0 && r.fields && same(*r.fields)) return;
        broken(std::string("read gave ") + name + " the tag never sent");
      };
      sentField("an ID", [&](const TagConfig& c) { return c.ID == values.ID; });
      sentField("a role", [&](const TagConfig& c) { return c.Role == values.Role; });
      sentField("an air rate", [&](const TagConfig& c) {
        return validAir(c.Air) && airCode(c.Air) == values.Air;
      });
      sentField("a filter", [&](const TagConfig& c) { return c.Filter == values.Filter; });
      if (!sentNetwork(values.Network)) broken("read gave a network the tag never sent");
    }
    return 0;
  }

  if (id < 0 || id > 63 || !digits) {
    if (!w.empty()) broken("written after a refused validation");
    if (got || got.error().message !=
                   "Tag ID must be 0-63 and Network ID must contain exactly four digits")
      broken("invalid values not refused");
    return 0;
  }

  std::size_t firstSet = 0;
  while (firstSet < w.size() && !w[firstSet].starts_with("AT+SET")) ++firstSet;
  for (std::size_t k = 0; k < firstSet; ++k)
    if (!isRead(w[k])) broken("command before the first setting");

  const std::string changed = "the connected Tag changed or was replaced (expected Tag ";
  if (!got && got.error().message.starts_with(changed)) {
    if (firstSet != w.size()) broken("written after a changed tag");
    const std::string& m = got.error().message;
    const auto at = m.find("read Tag ");
    const std::int64_t named = std::atoll(m.c_str() + at + 9);
    if (named == expectedId ||
        !sentConfig([&](const TagConfig& c) { return c.ID == named; }, w.size()))
      broken("tag called changed to an ID it never reported");
  }
  if (!got && got.error().message.find("the tag was disconnected (") == std::string::npos &&
      l.gone() && !w.empty() && w.back() != "AT+RESTART")
    broken("the line was lost and the failure does not say so");
  if (firstSet == w.size()) return 0;

  // The values written back: from a configuration the tag sent, with the
  // expected ID, before the first write.
  long long setId = 0, setRole = 0, air0 = 0, filter0 = 0;
  std::sscanf(w[firstSet].c_str(), "AT+SETCFG=%lld,%lld,%lld,%lld", &setId, &setRole, &air0,
              &filter0);
  if (!w[firstSet].starts_with("AT+SETCFG=") || setId != id || setRole != 0)
    broken("the first setting is not AT+SETCFG with the ID asked and role 0");
  if (!sentConfig(
          [&](const TagConfig& c) {
            return c.ID == expectedId && c.Role == 0 && airCode(c.Air) == air0 &&
                   c.Filter == filter0;
          },
          firstSet))
    broken("SETCFG writes an air rate and filter the tag never sent with the expected ID");
  for (const auto& c : w) {
    if (c.starts_with("AT+SETCFG") && c != w[firstSet]) broken("SETCFG other than " + w[firstSet]);
    if (c.starts_with("AT+SETPAN") && c != "AT+SETPAN=" + network)
      broken("SETPAN other than the four digits asked");
  }

  std::size_t rpt = w.size();
  while (rpt > 0 && w[rpt - 1] != "AT+SETRPT=1") --rpt;
  if (got) {
    if (rpt == 0) broken("success without AT+SETRPT=1");
    // What it held when it restarted.
    const TagConfig h =
        tag.restarted ? tag.stale : TagConfig{tag.id, tag.role, tag.air, tag.filter, tag.network};
    if (h.ID != id || h.Role != 0 || airCode(h.Air) != air0 || h.Filter != filter0 ||
        h.Network != tag.askedNetwork)
      broken("success while the tag holds Tag " + std::to_string(h.ID) + " / air " +
             std::to_string(h.Air) + " / filter " + std::to_string(h.Filter) + " / network " +
             std::to_string(h.Network));
    if (*got != TagConfig{id, 0, air0, filter0, tag.askedNetwork})
      broken("success gives other values than were written");
    if (w.back() != "AT+RESTART") broken("success without AT+RESTART");
    if (errorLine(l.readSinceWrite) && trace.restartDoubt.empty())
      broken("success with an error word at the restart, and no doubt");
  }
  if (rpt != 0 && rpt <= firstSet) broken("SETRPT before the settings");
  if (got) checkAfterRestart(l, tag, *got);
  return 0;
}
