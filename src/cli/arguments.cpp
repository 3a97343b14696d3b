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

// An option as the line gave it: the name as typed and its value.
struct optionSpec;
struct given {
  const optionSpec* spec;
  std::string typed;
  std::string value;
};

using outcome = std::expected<void, usageError>;

outcome badValue(usageKind kind, const options& o, const given& g) {
  return std::unexpected(usageError{kind, o.cmd, g.typed, g.value});
}

template <bool options::*Flag>
outcome setFlag(options& o, const given&) {
  o.*Flag = true;
  return {};
}

outcome takeRecordDir(options& o, const given& g) {
  o.recordDir = g.value;
  return {};
}

outcome takeSince(options& o, const given& g) {
  if (g.value.size() != 10 || !record::parseDate(g.value))
    return badValue(usageKind::badDate, o, g);
  o.since = g.value;
  return {};
}

outcome takeLanguage(options& o, const given& g) {
  if (g.value == "he") {
    o.lang = language::he;
  } else if (g.value == "en") {
    o.lang = language::en;
  } else {
    return badValue(usageKind::badLanguage, o, g);
  }
  return {};
}

template <std::optional<std::int64_t> options::*Field>
outcome takeTagID(options& o, const given& g) {
  auto v = tagID(g.value);
  if (!v) return badValue(usageKind::badId, o, g);
  o.*Field = *v;
  return {};
}

outcome takePorts(options& o, const given& g) {
  if (auto bad = portList(g.value, o.ports))
    return std::unexpected(usageError{bad->kind, o.cmd, g.typed, bad->value});
  return {};
}

outcome takePlan(options& o, const given& g) {
  if (!record::safePlanName(g.value)) return badValue(usageKind::badPlan, o, g);
  o.plan = g.value;
  return {};
}

outcome takeIds(options& o, const given& g) {
  auto range = idRange(g.value);
  if (!range) return badValue(usageKind::badRange, o, g);
  std::tie(o.from, o.to) = *range;
  return {};
}

outcome takeNetwork(options& o, const given& g) {
  if (o.cmd == command::record) {
    // A filter, as the record's API takes it: up to four digits.
    auto normal = record::normalNetwork(g.value);
    if (!normal) return badValue(usageKind::badNetwork, o, g);
    o.network = *normal;
    return {};
  }
  if (g.value.size() != 4 || !isDigits(g.value)) return badValue(usageKind::badNetwork, o, g);
  o.network = g.value;
  return {};
}

// The options, what each takes, which commands accept it (none: every
// command, and the program without one) and what it sets.
struct optionSpec {
  std::string_view name;
  bool takesValue;
  std::array<command, 3> only;  // command::none in all: common to all
  outcome (*take)(options&, const given&);
};

constexpr optionSpec specs[] = {
    {"--json", false, {command::none, command::none, command::none}, setFlag<&options::json>},
    {"--log", false, {command::none, command::none, command::none}, setFlag<&options::log>},
    {"--help", false, {command::none, command::none, command::none}, setFlag<&options::help>},
    {"--version", false, {command::none, command::none, command::none}, setFlag<&options::version>},
    {"--lang", true, {command::none, command::none, command::none}, takeLanguage},
    {"--record-dir", true, {command::none, command::none, command::none}, takeRecordDir},
    {"--id", true, {command::apply, command::apply, command::apply}, takeTagID<&options::id>},
    {"--network", true, {command::apply, command::record, command::batch}, takeNetwork},
    {"--expect-id",
     true,
     {command::apply, command::apply, command::apply},
     takeTagID<&options::expectId>},
    {"--yes", false, {command::apply, command::batch, command::batch}, setFlag<&options::yes>},
    {"--ports", true, {command::batch, command::batch, command::batch}, takePorts},
    {"--all", false, {command::batch, command::batch, command::batch}, setFlag<&options::all>},
    {"--ids", true, {command::batch, command::batch, command::batch}, takeIds},
    {"--keep-going",
     false,
     {command::batch, command::batch, command::batch},
     setFlag<&options::keepGoing>},
    {"--since", true, {command::record, command::record, command::record}, takeSince},
    {"--csv", false, {command::record, command::record, command::record}, setFlag<&options::csv>},
    {"--plan", true, {command::batch, command::batch, command::batch}, takePlan},
};

const optionSpec* findSpec(std::string_view name) {
  for (const auto& s : specs)
    if (s.name == name) return &s;
  return nullptr;
}

// The line in its parts: the options in their order, and the other words
// (the command and its port).
struct splitLine {
  std::vector<given> options;
  std::vector<std::string_view> words;
};

// The option at args[i] (i moves past a value given apart), with its value.
std::expected<given, usageError> readOption(const std::vector<std::string_view>& args,
                                            std::size_t& i) {
  const std::string_view a = args[i];
  std::string_view name = a;
  std::optional<std::string_view> inlineValue;
  if (auto eq = a.find('='); eq != std::string_view::npos && a.starts_with("--")) {
    name = a.substr(0, eq);
    inlineValue = a.substr(eq + 1);
  }
  if (name == "-h") name = "--help";
  const optionSpec* spec = findSpec(name);
  if (!spec)
    return std::unexpected(
        usageError{usageKind::unknownOption, command::none, std::string(name), {}});
  given g{spec, std::string(name), {}};
  if (!spec->takesValue) {
    if (inlineValue)
      return std::unexpected(usageError{usageKind::unexpectedValue, command::none, g.typed, {}});
    return g;
  }
  if (inlineValue) {
    g.value = *inlineValue;
  } else if (i + 1 < args.size()) {
    g.value = args[++i];
  } else {
    return std::unexpected(usageError{usageKind::missingValue, command::none, g.typed, {}});
  }
  // A folder of no name is no folder: said as a missing value.
  if (spec->name == "--record-dir" && g.value.empty())
    return std::unexpected(usageError{usageKind::missingValue, command::none, g.typed, {}});
  return g;
}

// Options are checked against the command once it is known, so that
// "--id 5 apply COM7" works as well as "apply COM7 --id 5".
std::expected<splitLine, usageError> split(const std::vector<std::string_view>& args) {
  splitLine line;
  bool optionsEnd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      line.words.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    auto g = readOption(args, i);
    if (!g) return std::unexpected(g.error());
    for (const auto& earlier : line.options)
      if (earlier.spec == g->spec && g->spec->takesValue)
        return std::unexpected(usageError{usageKind::repeated, command::none, g->typed, {}});
    line.options.push_back(std::move(*g));
  }
  return line;
}

bool takesPort(command c) { return c == command::read || c == command::apply; }

// The command and its port from the words.
outcome readWords(const std::vector<std::string_view>& words, options& o) {
  if (!words.empty()) {
    auto c = commandOf(words[0]);
    if (!c)
      return std::unexpected(
          usageError{usageKind::unknownCommand, command::none, {}, std::string(words[0])});
    o.cmd = *c;
  }
  const std::size_t wanted = takesPort(o.cmd) ? 2 : 1;
  if (words.size() > wanted)
    return std::unexpected(
        usageError{usageKind::extraArgument, o.cmd, {}, std::string(words[wanted])});
  if (wanted == 2 && words.size() == 2) o.port = words[1];
  return {};
}

// The option's value into the options, once the command accepts it.
outcome take(const given& g, options& o) {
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
  return g.spec->take(o, g);
}

// What the command needs and what cannot go together, once every option
// is in (none of it for --help and --version).
outcome checkWhole(const options& o) {
  auto wrong = [&](usageKind kind, std::string arg = {}, std::string value = {}) -> outcome {
    return std::unexpected(usageError{kind, o.cmd, std::move(arg), std::move(value)});
  };
  if (o.cmd == command::none) return wrong(usageKind::noCommand);
  if (takesPort(o.cmd) && o.port.empty()) return wrong(usageKind::missingPort);
  if (takesPort(o.cmd) && !isOpenableCOMName(o.port))
    return wrong(usageKind::badPort, "PORT", o.port);
  if (o.cmd == command::apply) {
    if (!o.id) return wrong(usageKind::missingOption, "--id");
    if (o.network.empty()) return wrong(usageKind::missingOption, "--network");
    if (o.expectId && o.yes) return wrong(usageKind::expectAndYes);
  }
  if (o.cmd == command::batch) {
    if (o.all == !o.ports.empty()) return wrong(usageKind::portsAndAll, "--ports");
    if (!o.plan.empty() && (!o.network.empty() || o.from >= 0))
      return wrong(usageKind::planAndRange, "--plan");
    if (o.network.empty() && o.plan.empty()) return wrong(usageKind::missingOption, "--network");
    if (o.from < 0 && o.plan.empty()) return wrong(usageKind::missingOption, "--ids");
  }
  if (o.cmd == command::map && o.network.empty())
    return wrong(usageKind::missingOption, "--network");
  if (o.csv && o.json) return wrong(usageKind::csvAndJson);
  return {};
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
  auto line = split(args);
  if (!line) return std::unexpected(line.error());
  options o;
  if (auto read = readWords(line->words, o); !read) return std::unexpected(read.error());
  for (const auto& g : line->options)
    if (auto taken = take(g, o); !taken) return std::unexpected(taken.error());
  if (o.help || o.version) return o;
  if (auto whole = checkWhole(o); !whole) return std::unexpected(whole.error());
  return o;
}

}  // namespace pv::cli
