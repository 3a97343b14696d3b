#include "tag/procedures.hpp"

#include <re2/re2.h>

#include <array>
#include <string>

#include "tag/clock.hpp"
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
// once (no retry): it gives an error message or the empty text.
template <class Parser, class Check>
auto readWithRetries(app& a, const std::array<std::string_view, 2>& forms, std::string_view note,
                     Parser parser, Check check)
    -> result<decltype(parser(std::string_view{}).first)> {
  error last{"no valid response was received from the tag"};
  for (int pass = 1; pass <= passes; ++pass) {
    for (std::string_view form : forms) {
      auto got = query(a, form, parser, readTimeLimit);
      if (got) {
        std::string refused = check(*got);
        if (!refused.empty()) return fail(std::move(refused));
        return got;
      }
      last = got.error();
      clock::sleepFor(a.waits.afterFailedRead);
    }
    if (pass < passes) {
      a.addLog("--", "AUTO RETRY " + std::string(note) + " " + std::to_string(pass + 1) + "/" +
                         std::to_string(passes));
      clock::sleepFor(a.waits.beforeRetry);
    }
  }
  return std::unexpected(last);
}

// One apply attempt: write both settings, read back, compare.
result<TagConfig> applyAttempt(app& a, std::int64_t id, std::string_view network,
                               std::int64_t networkNumber, const TagConfig& before) {
  // Air rate and filter always come from the read made before any write.
  if (auto s = sendSet(a, setcfgCommand(id, before.Air, before.Filter), setTimeLimit); !s)
    return wrap("SETCFG failed", s.error());
  if (auto s = sendSet(a, setpanCommand(network), setTimeLimit); !s)
    return wrap("SETPAN failed", s.error());
  auto back = readValues(a);
  if (!back) return wrap("verification read failed", back.error());
  // Everything SETCFG and SETPAN wrote must read back: a tag that now
  // reports another air rate or filter has not taken the settings.
  const bool keptAirAndFilter = back->Air == before.Air && back->Filter == before.Filter;
  if (back->ID != id || back->Network != networkNumber || back->Role != 0 || !keptAirAndFilter) {
    std::string m = "verification failed: received Tag " + std::to_string(back->ID) +
                    " / Network " + fourDigits(back->Network);
    if (!keptAirAndFilter)
      m += " / Air rate " + std::to_string(back->Air) + " / Filter " + std::to_string(back->Filter);
    return fail(std::move(m));
  }
  return back;
}

}  // namespace

result<TagConfig> queryConfig(app& a) {
  return readWithRetries(
      a, getcfgForms, "GETCFG", [](std::string_view t) { return parseConfig(t); },
      [](const TagConfig& c) {
        return c.Role != 0 ? std::string("connected device is not configured as a tag")
                           : std::string();
      });
}

result<std::int64_t> queryNetwork(app& a) {
  return readWithRetries(
      a, getpanForms, "GETPAN", [](std::string_view t) { return parseNetwork(t); },
      [](std::int64_t) { return std::string(); });
}

result<TagConfig> readValues(app& a) {
  auto config = queryConfig(a);
  if (!config) return wrap("GETCFG failed", config.error());
  auto network = queryNetwork(a);
  if (!network) return wrap("GETPAN failed", network.error());
  config->Network = *network;
  return config;
}

result<TagConfig> applyValues(app& a, std::int64_t id, std::string_view network,
                              std::int64_t expectedId, applyTrace* trace) {
  if (id < 0 || id > 63 || !RE2::FullMatch(network, fourDigitPattern()))
    return fail("Tag ID must be 0-63 and Network ID must contain exactly four digits");
  std::int64_t networkNumber = 0;
  for (char c : network) networkNumber = networkNumber * 10 + (c - '0');
  if (trace) trace->checked = true;

  auto before = readValues(a);
  if (!before) return std::unexpected(before.error());
  if (trace) trace->before = *before;
  if (before->ID != expectedId)
    return fail("the connected Tag changed or was replaced (expected Tag " +
                std::to_string(expectedId) + ", read Tag " + std::to_string(before->ID) +
                "); read it again before applying");

  result<TagConfig> verified = fail("tag command failed");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    verified = applyAttempt(a, id, network, networkNumber, *before);
    if (verified) break;
    if (attempt == attempts) return verified;
    a.addLog("--", "AUTO RETRY APPLY " + std::to_string(attempt + 1) + "/" +
                       std::to_string(attempts) + ": " + verified.error().message);
    clock::sleepFor(a.waits.beforeRetry);
  }

  if (auto s = sendSet(a, setrptCommand, setTimeLimit); !s) return wrap("SETRPT failed", s.error());
  if (auto s = sendSet(a, saveCommand, saveTimeLimit); !s) return wrap("SAVE failed", s.error());
  a.addLog("--", "TAG UPDATED AND VERIFIED: TAG " + std::to_string(id) + " / NETWORK " +
                     std::string(network));
  // Restarting usually takes the COM port away with it; that is expected.
  if (auto s = sendSet(a, restartCommand, restartTimeLimit); !s)
    a.addLog("--", "Restart disconnected the COM port (normal)");
  a.closePort();

  TagConfig done = *verified;
  done.Network = networkNumber;
  return done;
}

}  // namespace pv::tag
