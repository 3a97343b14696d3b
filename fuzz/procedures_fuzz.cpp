// The whole read and apply over a scripted line on a fake clock. The input
// sets up a tag (its settings, the values asked for) and then, command by
// command, how the tag answers: honestly or with other values, in the
// compact or the labelled form, among ranging chatter, in pieces cut
// anywhere (a quiet read never falls inside a number), with an error word,
// silence, bytes without digits, or a line that goes away.
//
// The rules checked, from the commands written and what the tag reported:
// - nothing is written after a refused validation, and no setting after a
//   tag that changed (or was not read as a tag);
// - every SETCFG carries the ID asked and the air rate and filter of the
//   first read of that apply; every SETPAN carries exactly the four digits;
// - a read gives the values the tag sent in the replies it took; an apply
//   that succeeds was verified by replies that report everything written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "fake_line.hpp"
#include "serial/serial_port.hpp"
#include "tag/procedures.hpp"

namespace {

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

// What one read reply reported, when it was a well-formed reply.
struct reported {
  std::optional<TagConfig> config;      // GETCFG: id, role, raw air, filter
  std::optional<std::int64_t> network;  // GETPAN
};

struct tagModel {
  FuzzedDataProvider& in;
  std::int64_t id, role, air, filter, network;
  std::vector<reported> replies;  // one per command written

  std::string number(std::int64_t v) {
    std::string s = std::to_string(v);
    if (in.ConsumeIntegralInRange(0, 7) == 7) s.insert(0, in.ConsumeIntegralInRange(1, 3), '0');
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
    std::vector<std::string> lines = {
        "DEVICE ID: " + number(i),
        r == 0 && in.ConsumeBool()   ? std::string("ROLE: TAG")
        : r == 1 && in.ConsumeBool() ? std::string("role = anchor")
                                     : "DEVICE ROLE=" + number(r),
        "AIR RATE: " + (a == 6800 && in.ConsumeBool() ? std::string("6.8") : number(a)),
        "FILTER: " + number(f)};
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

  // Queues text in pieces; a quiet read only where it cannot split a number.
  void queue(const std::string& text) {
    auto& q = pvfuzz::line().queued;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t n =
          text.size() - at - in.ConsumeIntegralInRange<std::size_t>(0, text.size() - at - 1);
      q.push_back({pvfuzz::piece::bytes, text.substr(at, n)});
      at += n;
      bool insideNumber = at < text.size() && isDigit(text[at - 1]) && isDigit(text[at]);
      if (!insideNumber)
        for (int k = in.ConsumeIntegralInRange(0, 40) / 16; k > 0; --k)
          q.push_back({pvfuzz::piece::quiet, {}});
    }
  }

  void answer(const std::string& c) {
    reported got;
    const bool isCfg = c == "AT+GETCFG?" || c == "AT+GETCFG";
    const bool isPan = c == "AT+GETPAN?" || c == "AT+GETPAN";
    std::string text = in.ConsumeBool() ? c + "\r\n" : "";  // the echo
    text += noise();
    const int how = in.remaining_bytes() == 0 ? 0 : in.ConsumeIntegralInRange(0, 15);
    if (how <= 9) {  // an answer, true or not
      if (isCfg) {
        TagConfig r{id, role, air, filter, 0};
        if (how >= 8) {  // the tag reports other values
          r.ID = in.ConsumeIntegralInRange(0, 65);
          r.Role = in.ConsumeIntegralInRange(0, 9) == 0 ? 1 : 0;
          r.Air = airRates[in.ConsumeIntegralInRange(0, 9)];
          r.Filter = in.ConsumeIntegralInRange(0, 2);
        }
        if (r.ID <= 63 && r.Role <= 1 && validAir(r.Air) && r.Filter <= 1) got.config = r;
        text += configText(r.ID, r.Role, r.Air, r.Filter);
      } else if (isPan) {
        std::int64_t n = how >= 8 ? in.ConsumeIntegralInRange(0, 10001) : network;
        if (n <= 9999) got.network = n;
        text += networkText(n);
      } else {
        setting(c);
        text += "OK";
      }
      if (in.ConsumeBool()) text += "\r\n";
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
      queue(text);
      pvfuzz::line().queued.push_back({pvfuzz::piece::gone, {}});
      replies.push_back(got);
      return;
    }
    replies.push_back(got);
    queue(text);
  }

  // An honest tag takes the settings; sometimes it keeps another air rate
  // or filter, or ignores the network. (Where the input has run out, every
  // choice falls to its lowest value: then the tag is honest.)
  void setting(const std::string& c) {
    long long i, r, a, f;
    if (std::sscanf(c.c_str(), "AT+SETCFG=%lld,%lld,%lld,%lld", &i, &r, &a, &f) == 4) {
      id = i;
      role = r;
      air = in.ConsumeIntegralInRange(0, 7) == 7 ? airRates[in.ConsumeIntegralInRange(0, 7)]
                                                 : (a == 1 ? 6800 : 850);
      filter = in.ConsumeIntegralInRange(0, 7) == 7 ? 1 - f : f;
    } else if (c.starts_with("AT+SETPAN=") && in.ConsumeIntegralInRange(0, 7) != 7) {
      network = std::atoll(c.c_str() + 10);
    }
  }
};

bool isCfgForm(const std::string& c) { return c == "AT+GETCFG?" || c == "AT+GETCFG"; }
bool isPanForm(const std::string& c) { return c == "AT+GETPAN?" || c == "AT+GETPAN"; }

// The read that ends just before `end`: the network reply is the last
// GETPAN before end, the configuration the last GETCFG before that.
struct readSeen {
  std::optional<TagConfig> config;
  std::optional<std::int64_t> network;
  bool found = false;
};

readSeen readBefore(const std::vector<std::string>& w, const std::vector<reported>& rep,
                    std::size_t end) {
  readSeen s;
  std::size_t pan = end;
  while (pan > 0 && !isPanForm(w[pan - 1])) --pan;
  if (pan == 0) return s;
  std::size_t cfg = pan - 1;
  while (cfg > 0 && !isCfgForm(w[cfg - 1])) --cfg;
  if (cfg == 0) return s;
  s.found = true;
  s.config = rep[cfg - 1].config;
  s.network = rep[pan - 1].network;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto& l = pvfuzz::line();
  l = pvfuzz::fakeLine{};

  tagModel tag{in,
               in.ConsumeIntegralInRange(0, 63),
               0,
               airRates[in.ConsumeIntegralInRange(0, 7)],
               in.ConsumeIntegralInRange(0, 1),
               in.ConsumeIntegralInRange(0, 9999),
               {}};
  const bool justRead = in.ConsumeIntegralInRange(0, 7) == 7;
  std::int64_t id = in.ConsumeIntegralInRange(0, 63);
  if (in.ConsumeIntegralInRange(0, 15) == 15) id = in.ConsumeBool() ? 64 : -1;
  std::string network = std::to_string(in.ConsumeIntegralInRange(10000, 19999)).substr(1);
  if (in.ConsumeIntegralInRange(0, 15) == 15) network = in.ConsumeRandomLengthString(6);
  const std::int64_t expectedId =
      in.ConsumeIntegralInRange(0, 7) == 7 ? in.ConsumeIntegralInRange(0, 63) : tag.id;
  l.onCommand = [&](const std::string& c) { tag.answer(c); };

  pv::app a{"token"};
  a.port = std::make_shared<pv::serialPort>(1, "COM7");

  trail = "apply id " + std::to_string(id) + " network \"" + network + "\" expected " +
          std::to_string(expectedId) + (justRead ? " (read only)" : "");
  pv::result<TagConfig> got =
      justRead ? pv::tag::readValues(a) : pv::tag::applyValues(a, id, network, expectedId);
  const auto& w = l.written;
  for (const auto& c : w) trail += "\nTX " + c;
  trail += "\nresult: " + (got ? std::string("ok") : got.error().message);
  // PV_FUZZ_TRACE=1 shows what each input does (run the target on a file).
  static const bool tracing = std::getenv("PV_FUZZ_TRACE") != nullptr;
  if (tracing) std::fprintf(stderr, "%s\n\n", trail.c_str());

  if (justRead) {
    if (got) {
      readSeen r = readBefore(w, tag.replies, w.size());
      if (!r.found || !r.config || !r.network) broken("read took a reply that was not one");
      TagConfig want = *r.config;
      want.Air = airCode(want.Air);
      want.Network = *r.network;
      if (*got != want) broken("read gave other values than the tag sent");
    }
    return 0;
  }

  bool digits = network.size() == 4;
  for (char c : network) digits = digits && isDigit(c);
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
    if (!isCfgForm(w[k]) && !isPanForm(w[k])) broken("command before the first setting");

  const readSeen first = readBefore(w, tag.replies, firstSet);
  if (!got && got.error().message.starts_with("the connected Tag changed")) {
    if (firstSet != w.size()) broken("written after a changed tag");
    if (!first.config || first.config->ID == expectedId)
      broken("tag called changed when it was not");
  }
  if (firstSet == w.size()) return 0;

  if (!first.found || !first.config || !first.network)
    broken("settings written without a whole first read");
  if (first.config->Role != 0) broken("settings written to a device that is not a tag");
  if (first.config->ID != expectedId) broken("settings written to a tag that changed");
  const std::int64_t air0 = airCode(first.config->Air), filter0 = first.config->Filter;
  const std::string setcfg = "AT+SETCFG=" + std::to_string(id) + ",0," + std::to_string(air0) +
                             "," + std::to_string(filter0);
  for (const auto& c : w) {
    if (c.starts_with("AT+SETCFG") && c != setcfg) broken("SETCFG other than " + setcfg);
    if (c.starts_with("AT+SETPAN") && c != "AT+SETPAN=" + network)
      broken("SETPAN other than the four digits asked");
  }

  std::size_t rpt = w.size();
  while (rpt > 0 && w[rpt - 1] != "AT+SETRPT=1") --rpt;
  const std::int64_t networkNumber = std::stoll(network);
  const TagConfig want{id, 0, air0, filter0, networkNumber};
  auto matches = [&](const readSeen& v) {
    if (!v.config || !v.network) return false;
    TagConfig c = *v.config;
    c.Air = airCode(c.Air);
    c.Network = *v.network;
    return c == want;
  };
  if (got) {
    if (rpt == 0) broken("success without AT+SETRPT=1");
    if (!matches(readBefore(w, tag.replies, rpt - 1)))
      broken("success verified by a read that reports other values");
    if (*got != want) broken("success gives other values than were written");
  } else if (got.error().message.starts_with("verification failed: received Tag")) {
    if (matches(readBefore(w, tag.replies, w.size())))
      broken("verification failed on a read that reports everything written");
  }
  if (rpt != 0 && rpt <= firstSet) broken("SETRPT before the settings");
  return 0;
}
