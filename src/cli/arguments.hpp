// What the command line asked for: the command, its port and values, and
// the common options. Parsing is pure, so that a table of cases can try it;
// a bad argument is a usage error whose message names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace pv::cli {

enum class command {
  none,  // no command: only --help or --version make sense then
  ports,
  read,
  apply,
  record,  // the record of every station in the record folder
  batch,   // several tags at once, on several ports
  map,     // a network's 64 Tag IDs from the record and the plan in use
};

enum class language { en, he };

struct options {
  command cmd = command::none;
  std::string port;                      // read and apply: the COM port as given
  std::optional<std::int64_t> id;        // apply --id
  std::string network;                   // apply --network, four digits as given;
                                         // record --network, written out to four digits
  std::optional<std::int64_t> expectId;  // apply --expect-id
  bool yes = false;                      // apply and batch --yes
  std::vector<std::string> ports;        // batch --ports, upper-cased, in their order
  bool all = false;                      // batch --all
  std::int64_t from = -1, to = -1;       // batch --ids FROM-TO (-1 when not given)
  bool keepGoing = false;                // batch --keep-going
  std::string plan;                      // batch --plan: the site plan's name, in place of
                                         // --network and --ids
  std::string since;                     // record --since, YYYY-MM-DD
  bool csv = false;                      // record --csv
  std::string recordDir;                 // --record-dir; "" for the usual folder
  bool json = false;                     // --json
  bool log = false;                      // --log
  bool help = false;                     // --help (of cmd, or of the program)
  bool version = false;                  // --version
  std::optional<language> lang;          // --lang; the system's language when absent
};

// What is wrong with the arguments. texts.hpp words each kind in English
// (the JSON's language-neutral "error") and in Hebrew.
enum class usageKind {
  noCommand,        // no command and neither --help nor --version
  unknownCommand,   // value: the word
  unknownOption,    // arg: the option as typed
  notForCommand,    // arg: an option the command does not take
  missingValue,     // arg: an option that takes a value stood last
  unexpectedValue,  // arg: "--json=1" and the like
  extraArgument,    // value: a word after the port
  missingPort,      // the command needs PORT
  badPort,          // arg (PORT or --ports), value: not a COM port name (COM1 to COM999,
                    // any letter case)
  portsAndAll,      // batch: both --ports and --all, or neither
  repeatedPort,     // value: a port --ports names twice
  badRange,         // arg (--ids), value: not N or FROM-TO within 0-63, FROM not above TO
  missingOption,    // arg: a required option (--id, --network)
  badId,            // arg (--id or --expect-id), value: not a whole number 0 to 63
  badNetwork,       // value: not exactly four ASCII digits (record: one to four)
  badDate,          // arg, value: not a date YYYY-MM-DD
  badLanguage,      // value: not he or en
  expectAndYes,     // --expect-id and --yes together
  csvAndJson,       // --csv and --json together
  planAndRange,     // batch: --plan with --network or --ids
  badPlan,          // arg, value: not a plan's name (record::safePlanName)
  repeated,         // arg: given twice
  foreignFolder,    // arg (--record-dir or the variable), value: a Windows path on POSIX
  count,            // not a kind: how many there are (texts.cpp has words for each)
};

struct usageError {
  usageKind kind;
  command cmd = command::none;  // whose --help to point to (none: the program's)
  std::string arg;
  std::string value;
};

// Reads the arguments after the program's name. Options may stand before or
// after the command and its port; "--name=value" and "--name value" both
// work; "--" ends the options. --help and --version are taken even when the
// rest is incomplete (a missing port is no error then), but an unknown
// option or a bad value still is.
std::expected<options, usageError> parseArguments(const std::vector<std::string_view>& args);

// The command's name as typed ("ports", "read", "apply", "record",
// "batch", "map"; "" for none).
std::string_view commandName(command c);

}  // namespace pv::cli
