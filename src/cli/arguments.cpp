#include "cli/arguments.hpp"

#include "record/line.hpp"
#include "record/site_plan.hpp"
#include "serial/com_names.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

namespace pv::cli {

namespace {

// The options, what each takes and which commands accept it (none: every
// command, and the program without one).
struct optionSpec {
  std::string_view name;
  bool takesValue;
  std::array<command, 3> only;  // command::none in all: common to all
};

constexpr optionSpec specs[] = {
    {"--json", false, {command::none, command::none, command::none}},
    {"--log", false, {command::none, command::none, command::none}},
    {"--help", false, {command::none, command::none, command::none}},
    {"--version", false, {command::none, command::none, command::none}},
    {"--lang", true, {command::none, command::none, command::none}},
    {"--record-dir", true, {command::none, command::none, command::none}},
    {"--id", true, {command::apply, command::apply, command::apply}},
    {"--network", true, {command::apply, command::record, command::batch}},
    {"--expect-id", true, {command::apply, command::apply, command::apply}},
    {"--yes", false, {command::apply, command::batch, command::batch}},
    {"--ports", true, {command::batch, command::batch, command::batch}},
    {"--all", false, {command::batch, command::batch, command::batch}},
    {"--ids", true, {command::batch, command::batch, command::batch}},
    {"--keep-going", false, {command::batch, command::batch, command::batch}},
    {"--since", true, {command::record, command::record, command::record}},
    {"--csv", false, {command::record, command::record, command::record}},
    {"--plan", true, {command::batch, command::batch, command::batch}},
};

const optionSpec* findSpec(std::string_view name) {
  for (const auto& s : specs)
    if (s.name == name) return &s;
  return nullptr;
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A Tag ID: one to three ASCII digits whose value is 0 to 63 ("007" is 7).
std::optional<std::int64_t> tagID(std::string_view s) {
  if (!isDigits(s) || s.size() > 3) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  if (v > 63) return std::nullopt;
  return v;
}

// A range of Tag IDs: "FROM-TO" or one ID N (N-N), FROM not above TO.
std::optional<std::pair<std::int64_t, std::int64_t>> idRange(std::string_view s) {
  const auto dash = s.find('-');
  auto from = tagID(s.substr(0, dash));
  auto to = dash == std::string_view::npos ? from : tagID(s.substr(dash + 1));
  if (!from || !to || *from > *to) return std::nullopt;
  return std::pair{*from, *to};
}

struct badPorts {
  usageKind kind;
  std::string value;
};

// --ports: COM names separated by commas, each a COM port name and none
// twice (in any letter case); into ports, upper-cased.
std::optional<badPorts> portList(std::string_view list, std::vector<std::string>& ports) {
  ports.clear();
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t end = list.find(',', at);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view name = list.substr(at, end - at);
    if (!isOpenableCOMName(name)) return badPorts{usageKind::badPort, std::string(name)};
    std::string upper = upperASCII(name);
    if (std::find(ports.begin(), ports.end(), upper) != ports.end())
      return badPorts{usageKind::repeatedPort, std::string(name)};
    ports.push_back(std::move(upper));
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<command> commandOf(std::string_view word) {
  if (word == "ports") return command::ports;
  if (word == "read") return command::read;
  if (word == "apply") return command::apply;
  if (word == "record") return command::record;
  if (word == "batch") return command::batch;
  if (word == "map") return command::map;
  return std::nullopt;
}

}  // namespace

std::string_view commandName(command c) {
  switch (c) {
    case command::ports:
      return "ports";
    case command::read:
      return "read";
    case command::apply:
      return "apply";
    case command::record:
      return "record";
    case command::batch:
      return "batch";
    case command::map:
      return "map";
    case command::none:
      break;
  }
  return "";
}

std::expected<options, usageError> parseArguments(const std::vector<std::string_view>& args) {
  options o;
  // Options are checked against the command once it is known, so that
  // "--id 5 apply COM7" works as well as "apply COM7 --id 5".
  struct given {
    const optionSpec* spec;
    std::string typed;
    std::string value;
  };
  std::vector<given> seen;
  std::vector<std::string_view> words;
  bool optionsEnd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    std::string_view name = a;
    std::optional<std::string_view> inlineValue;
    if (auto eq = a.find('='); eq != std::string_view::npos && a.starts_with("--")) {
      name = a.substr(0, eq);
      inlineValue = a.substr(eq + 1);
    }
    if (name == "-h") name = "--help";
    const optionSpec* spec = findSpec(name);
    if (!spec)
      return std::unexpected(usageError{usageKind::unknownOption, o.cmd, std::string(name), {}});
    given g{spec, std::string(name), {}};
    if (spec->takesValue) {
      if (inlineValue) {
        g.value = *inlineValue;
      } else if (i + 1 < args.size()) {
        g.value = args[++i];
      } else {
        return std::unexpected(usageError{usageKind::missingValue, o.cmd, g.typed, {}});
      }
      // A folder of no name is no folder: said as a missing value.
      if (spec->name == "--record-dir" && g.value.empty())
        return std::unexpected(usageError{usageKind::missingValue, o.cmd, g.typed, {}});
    } else if (inlineValue) {
      return std::unexpected(usageError{usageKind::unexpectedValue, o.cmd, g.typed, {}});
    }
    for (const auto& earlier : seen)
      if (earlier.spec == spec && spec->takesValue)
        return std::unexpected(usageError{usageKind::repeated, o.cmd, g.typed, {}});
    seen.push_back(std::move(g));
  }

  if (!words.empty()) {
    auto c = commandOf(words[0]);
    if (!c)
      return std::unexpected(
          usageError{usageKind::unknownCommand, command::none, {}, std::string(words[0])});
    o.cmd = *c;
  }
  const std::size_t wanted = o.cmd == command::read || o.cmd == command::apply ? 2 : 1;
  if (words.size() > wanted)
    return std::unexpected(
        usageError{usageKind::extraArgument, o.cmd, {}, std::string(words[wanted])});
  if (wanted == 2 && words.size() == 2) o.port = words[1];

  for (const auto& g : seen) {
    const auto& only = g.spec->only;
    // map takes a network too, beside the owners of --network.
    const bool mapsNetwork = o.cmd == command::map && g.spec->name == "--network";
    if (only[0] != command::none && !mapsNetwork &&
        std::find(only.begin(), only.end(), o.cmd) == only.end()) {
      // value: the commands that take it, for the message.
      std::string owners(commandName(only[0]));
      for (std::size_t k = 1; k < only.size(); ++k)
        if (std::find(only.begin(), only.begin() + k, only[k]) == only.begin() + k)
          owners += "|" + std::string(commandName(only[k]));
      return std::unexpected(usageError{usageKind::notForCommand, o.cmd, g.typed, owners});
    }
    const std::string_view n = g.spec->name;
    if (n == "--json") {
      o.json = true;
    } else if (n == "--csv") {
      o.csv = true;
    } else if (n == "--record-dir") {
      o.recordDir = g.value;
    } else if (n == "--since") {
      if (g.value.size() != 10 || !record::parseDate(g.value))
        return std::unexpected(usageError{usageKind::badDate, o.cmd, g.typed, g.value});
      o.since = g.value;
    } else if (n == "--log") {
      o.log = true;
    } else if (n == "--help") {
      o.help = true;
    } else if (n == "--version") {
      o.version = true;
    } else if (n == "--yes") {
      o.yes = true;
    } else if (n == "--lang") {
      if (g.value == "he") {
        o.lang = language::he;
      } else if (g.value == "en") {
        o.lang = language::en;
      } else {
        return std::unexpected(usageError{usageKind::badLanguage, o.cmd, g.typed, g.value});
      }
    } else if (n == "--id" || n == "--expect-id") {
      auto v = tagID(g.value);
      if (!v) return std::unexpected(usageError{usageKind::badId, o.cmd, g.typed, g.value});
      (n == "--id" ? o.id : o.expectId) = *v;
    } else if (n == "--plan") {
      if (!record::safePlanName(g.value))
        return std::unexpected(usageError{usageKind::badPlan, o.cmd, g.typed, g.value});
      o.plan = g.value;
    } else if (n == "--all") {
      o.all = true;
    } else if (n == "--keep-going") {
      o.keepGoing = true;
    } else if (n == "--ports") {
      if (auto bad = portList(g.value, o.ports))
        return std::unexpected(usageError{bad->kind, o.cmd, g.typed, bad->value});
    } else if (n == "--ids") {
      auto range = idRange(g.value);
      if (!range) return std::unexpected(usageError{usageKind::badRange, o.cmd, g.typed, g.value});
      std::tie(o.from, o.to) = *range;
    } else if (n == "--network" && o.cmd == command::record) {
      // A filter, as the record's API takes it: up to four digits.
      auto normal = record::normalNetwork(g.value);
      if (!normal)
        return std::unexpected(usageError{usageKind::badNetwork, o.cmd, g.typed, g.value});
      o.network = *normal;
    } else if (n == "--network") {
      if (g.value.size() != 4 || !isDigits(g.value))
        return std::unexpected(usageError{usageKind::badNetwork, o.cmd, g.typed, g.value});
      o.network = g.value;
    }
  }

  if (o.help || o.version) return o;
  if (o.cmd == command::none)
    return std::unexpected(usageError{usageKind::noCommand, command::none, {}, {}});
  if (wanted == 2 && o.port.empty())
    return std::unexpected(usageError{usageKind::missingPort, o.cmd, {}, {}});
  if (wanted == 2 && !isOpenableCOMName(o.port))
    return std::unexpected(usageError{usageKind::badPort, o.cmd, "PORT", o.port});
  if (o.cmd == command::apply) {
    if (!o.id) return std::unexpected(usageError{usageKind::missingOption, o.cmd, "--id", {}});
    if (o.network.empty())
      return std::unexpected(usageError{usageKind::missingOption, o.cmd, "--network", {}});
    if (o.expectId && o.yes)
      return std::unexpected(usageError{usageKind::expectAndYes, o.cmd, {}, {}});
  }
  if (o.cmd == command::batch) {
    if (o.all == !o.ports.empty())
      return std::unexpected(usageError{usageKind::portsAndAll, o.cmd, "--ports", {}});
    if (!o.plan.empty() && (!o.network.empty() || o.from >= 0))
      return std::unexpected(usageError{usageKind::planAndRange, o.cmd, "--plan", {}});
    if (o.network.empty() && o.plan.empty())
      return std::unexpected(usageError{usageKind::missingOption, o.cmd, "--network", {}});
    if (o.from < 0 && o.plan.empty())
      return std::unexpected(usageError{usageKind::missingOption, o.cmd, "--ids", {}});
  }
  if (o.cmd == command::map && o.network.empty())
    return std::unexpected(usageError{usageKind::missingOption, o.cmd, "--network", {}});
  if (o.csv && o.json) return std::unexpected(usageError{usageKind::csvAndJson, o.cmd, {}, {}});
  return o;
}

}  // namespace pv::cli
