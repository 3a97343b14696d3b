// The command line's arguments as a table: what each line asks for, or the
// usage error it gives and the argument that error names.
#include "cli/arguments.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/texts.hpp"

namespace pv::test {
namespace {

using namespace cli;

struct argsCase {
  const char* name;
  std::vector<std::string_view> args;
  // Accepted: the fields that matter; rejected: the kind and what it names.
  std::optional<options> want;
  usageKind kind = usageKind::noCommand;
  std::string named = {};  // the argument or value the message must name
};

std::ostream& operator<<(std::ostream& os, const argsCase& c) { return os << c.name; }

options apply(std::string port, std::int64_t id, std::string network) {
  options o;
  o.cmd = command::apply;
  o.port = std::move(port);
  o.id = id;
  o.network = std::move(network);
  return o;
}

options with(options o, void (*change)(options&)) {
  change(o);
  return o;
}

options cmd(command c, std::string port = "") {
  options o;
  o.cmd = c;
  o.port = std::move(port);
  return o;
}

options batchOf(std::vector<std::string> ports, std::string network, std::int64_t from,
                std::int64_t to) {
  options o;
  o.cmd = command::batch;
  o.ports = std::move(ports);
  o.all = o.ports.empty();
  o.network = std::move(network);
  o.from = from;
  o.to = to;
  return o;
}

argsCase bad(const char* name, std::vector<std::string_view> args, usageKind k, std::string named) {
  return {name, std::move(args), std::nullopt, k, std::move(named)};
}

const argsCase cases[] = {
    {"ports", {"ports"}, cmd(command::ports)},
    {"portsJson",
     {"ports", "--json"},
     with(cmd(command::ports), [](options& o) { o.json = true; })},
    {"readKeepsPortAsTyped", {"read", "com7"}, cmd(command::read, "com7")},
    {"optionsBeforeCommand",
     {"--log", "--lang", "he", "read", "COM12"},
     with(cmd(command::read, "COM12"),
          [](options& o) {
            o.log = true;
            o.lang = language::he;
          })},
    {"langWithEquals",
     {"read", "COM1", "--lang=en"},
     with(cmd(command::read, "COM1"), [](options& o) { o.lang = language::en; })},
    {"applyExpect",
     {"apply", "COM7", "--id", "12", "--network", "0042", "--expect-id", "5"},
     with(apply("COM7", 12, "0042"), [](options& o) { o.expectId = 5; })},
    {"applyYesEquals",
     {"apply", "--id=0", "--network=9999", "--yes", "COM3"},
     with(apply("COM3", 0, "9999"), [](options& o) { o.yes = true; })},
    {"applyTopID", {"apply", "COM7", "--id", "63", "--network", "0000"}, apply("COM7", 63, "0000")},
    {"leadingZerosOfAnID",
     {"apply", "COM7", "--id", "007", "--network", "1234"},
     apply("COM7", 7, "1234")},
    {"doubleDashEndsOptions", {"read", "--", "COM7"}, cmd(command::read, "COM7")},
    // --help and --version need nothing else.
    {"helpAlone", {"--help"}, with(cmd(command::none), [](options& o) { o.help = true; })},
    {"helpOfApplyWithoutPort",
     {"apply", "--help"},
     with(cmd(command::apply), [](options& o) { o.help = true; })},
    {"shortHelp", {"read", "-h"}, with(cmd(command::read), [](options& o) { o.help = true; })},
    {"version", {"--version"}, with(cmd(command::none), [](options& o) { o.version = true; })},
    {"recordFilters",
     {"record", "--network", "42", "--since", "2026-12-01", "--csv", "--record-dir", "/srv/rec"},
     with(cmd(command::record),
          [](options& o) {
            o.network = "0042";  // a filter of fewer digits is written out
            o.since = "2026-12-01";
            o.csv = true;
            o.recordDir = "/srv/rec";
          })},
    {"recordDirOnApply",
     {"--record-dir=rec dir", "apply", "COM7", "--id", "1", "--network", "0001"},
     with(apply("COM7", 1, "0001"), [](options& o) { o.recordDir = "rec dir"; })},
    {"batchPortsUpperCasedInOrder",
     {"batch", "--ports", "com9,COM8,Com10", "--network", "0300", "--ids", "20-40"},
     batchOf({"COM9", "COM8", "COM10"}, "0300", 20, 40)},
    {"batchAllOneId",
     {"batch", "--all", "--network=0000", "--ids=7", "--keep-going", "--yes", "--json"},
     with(batchOf({}, "0000", 7, 7),
          [](options& o) {
            o.keepGoing = true;
            o.yes = true;
            o.json = true;
          })},
    {"batchWholeRange",
     {"--ids", "0-63", "batch", "--ports", "COM1", "--network", "9999"},
     batchOf({"COM1"}, "9999", 0, 63)},
    {"batchHelpAlone",
     {"batch", "--help"},
     with(cmd(command::batch), [](options& o) { o.help = true; })},
    {"batchByPlan",
     {"batch", "--ports", "com8,COM9", "--plan", "hall-1.v2", "--yes"},
     with(batchOf({"COM8", "COM9"}, "", -1, -1),
          [](options& o) {
            o.plan = "hall-1.v2";
            o.yes = true;
          })},
    {"batchAllByPlan",
     {"--plan=site", "batch", "--all"},
     with(batchOf({}, "", -1, -1), [](options& o) { o.plan = "site"; })},
    {"mapOfANetwork",
     {"map", "--network", "0300", "--json", "--record-dir", "r"},
     with(cmd(command::map),
          [](options& o) {
            o.network = "0300";
            o.json = true;
            o.recordDir = "r";
          })},

    bad("nothing", {}, usageKind::noCommand, ""),
    bad("unknownCommand", {"write", "COM7"}, usageKind::unknownCommand, "write"),
    bad("unknownOption", {"read", "COM7", "--baud", "9600"}, usageKind::unknownOption, "--baud"),
    bad("unknownOptionBeatsHelp", {"--help", "--verbose"}, usageKind::unknownOption, "--verbose"),
    bad("idOnRead", {"read", "COM7", "--id", "5"}, usageKind::notForCommand, "--id"),
    bad("yesOnPorts", {"ports", "--yes"}, usageKind::notForCommand, "--yes"),
    bad("readWithoutPort", {"read"}, usageKind::missingPort, ""),
    bad("notAPort", {"read", "/dev/ttyUSB0"}, usageKind::badPort, "/dev/ttyUSB0"),
    bad("portTooLong", {"read", "COM1000"}, usageKind::badPort, "COM1000"),
    bad("secondPort", {"read", "COM7", "COM8"}, usageKind::extraArgument, "COM8"),
    bad("portsTakesNoPort", {"ports", "COM7"}, usageKind::extraArgument, "COM7"),
    bad("idMissing", {"apply", "COM7", "--network", "0042"}, usageKind::missingOption, "--id"),
    bad("networkMissing", {"apply", "COM7", "--id", "5"}, usageKind::missingOption, "--network"),
    bad("idValueMissing", {"apply", "COM7", "--network", "0042", "--id"}, usageKind::missingValue,
        "--id"),
    bad("id64", {"apply", "COM7", "--id", "64", "--network", "0042"}, usageKind::badId, "64"),
    bad("idNegative", {"apply", "COM7", "--id", "-1", "--network", "0042"}, usageKind::badId, "-1"),
    bad("idNotANumber", {"apply", "COM7", "--id", "5e", "--network", "0042"}, usageKind::badId,
        "5e"),
    bad("idEmpty", {"apply", "COM7", "--id=", "--network", "0042"}, usageKind::badId, "--id"),
    bad("idHuge", {"apply", "COM7", "--id", "18446744073709551621", "--network", "0042"},
        usageKind::badId, "18446744073709551621"),
    bad("expectId64", {"apply", "COM7", "--id", "5", "--network", "0042", "--expect-id", "64"},
        usageKind::badId, "--expect-id"),
    bad("networkThreeDigits", {"apply", "COM7", "--id", "5", "--network", "123"},
        usageKind::badNetwork, "123"),
    bad("networkFiveDigits", {"apply", "COM7", "--id", "5", "--network", "12345"},
        usageKind::badNetwork, "12345"),
    bad("networkLetter", {"apply", "COM7", "--id", "5", "--network", "12a4"}, usageKind::badNetwork,
        "12a4"),
    bad("networkLineBreak", {"apply", "COM7", "--id", "5", "--network", "1234\n"},
        usageKind::badNetwork, "--network"),
    bad("networkArabicIndicDigits", {"apply", "COM7", "--id", "5", "--network", "١٢٣٤"},
        usageKind::badNetwork, "١٢٣٤"),
    bad("expectAndYes",
        {"apply", "COM7", "--id", "5", "--network", "0042", "--expect-id", "5", "--yes"},
        usageKind::expectAndYes, "--yes"),
    bad("idTwice", {"apply", "COM7", "--id", "5", "--id", "6", "--network", "0042"},
        usageKind::repeated, "--id"),
    bad("badLanguage", {"ports", "--lang", "fr"}, usageKind::badLanguage, "fr"),
    bad("flagWithValue", {"ports", "--json=1"}, usageKind::unexpectedValue, "--json"),
    bad("recordNetworkFiveDigits", {"record", "--network", "12345"}, usageKind::badNetwork,
        "12345"),
    bad("recordNetworkEmpty", {"record", "--network="}, usageKind::badNetwork, "--network"),
    bad("sinceNotADay", {"record", "--since", "2026-02-30"}, usageKind::badDate, "2026-02-30"),
    bad("sinceShortMonth", {"record", "--since", "2026-2-03"}, usageKind::badDate, "2026-2-03"),
    bad("sinceWithTime", {"record", "--since", "2026-12-01T10:00"}, usageKind::badDate, "--since"),
    bad("csvAndJson", {"record", "--csv", "--json"}, usageKind::csvAndJson, "--csv"),
    bad("csvOnRead", {"read", "COM7", "--csv"}, usageKind::notForCommand, "--csv"),
    bad("sinceWithoutCommand", {"--since", "2026-12-01"}, usageKind::notForCommand, "record"),
    bad("recordTakesNoPort", {"record", "COM7"}, usageKind::extraArgument, "COM7"),
    bad("recordDirEmpty", {"record", "--record-dir="}, usageKind::missingValue, "--record-dir"),
    bad("recordDirLast", {"record", "--record-dir"}, usageKind::missingValue, "--record-dir"),
    bad("batchNoNetwork", {"batch", "--all", "--ids", "1-5"}, usageKind::missingOption,
        "--network"),
    bad("batchNoIds", {"batch", "--all", "--network", "0300"}, usageKind::missingOption, "--ids"),
    bad("batchPortsAndAll",
        {"batch", "--all", "--ports", "COM8", "--network", "0300", "--ids", "1-5"},
        usageKind::portsAndAll, "--all"),
    bad("batchNeitherPortsNorAll", {"batch", "--network", "0300", "--ids", "1-5"},
        usageKind::portsAndAll, "--ports"),
    bad("batchRangeReversed", {"batch", "--all", "--network", "0300", "--ids", "40-20"},
        usageKind::badRange, "40-20"),
    bad("batchRangeAbove63", {"batch", "--all", "--network", "0300", "--ids", "20-64"},
        usageKind::badRange, "20-64"),
    bad("batchRangeOpen", {"batch", "--all", "--network", "0300", "--ids", "20-"},
        usageKind::badRange, "--ids"),
    bad("batchRangeTwoDashes", {"batch", "--all", "--network", "0300", "--ids", "1-2-3"},
        usageKind::badRange, "1-2-3"),
    bad("batchRangeNegative", {"batch", "--all", "--network", "0300", "--ids", "-5"},
        usageKind::badRange, "-5"),
    bad("batchNetworkThreeDigits", {"batch", "--all", "--network", "300", "--ids", "1-5"},
        usageKind::badNetwork, "300"),
    bad("batchBadPortName",
        {"batch", "--ports", "COM8,/dev/ttyUSB0", "--network", "0300", "--ids", "1-5"},
        usageKind::badPort, "/dev/ttyUSB0"),
    bad("batchEmptyPortInList",
        {"batch", "--ports", "COM8,,COM9", "--network", "0300", "--ids", "1-5"}, usageKind::badPort,
        "--ports"),
    bad("batchPortRepeatedInAnotherCase",
        {"batch", "--ports", "COM8,COM9,com8", "--network", "0300", "--ids", "1-5"},
        usageKind::repeatedPort, "com8"),
    bad("batchTakesNoPortWord", {"batch", "COM8", "--network", "0300", "--ids", "1-5"},
        usageKind::extraArgument, "COM8"),
    bad("batchNoExpectId",
        {"batch", "--all", "--network", "0300", "--ids", "1-5", "--expect-id", "5"},
        usageKind::notForCommand, "--expect-id"),
    bad("keepGoingOnApply", {"apply", "COM7", "--id", "5", "--network", "0042", "--keep-going"},
        usageKind::notForCommand, "--keep-going"),
    bad("batchPlanAndNetwork", {"batch", "--all", "--plan", "site", "--network", "0300"},
        usageKind::planAndRange, "--plan"),
    bad("batchPlanAndIds", {"batch", "--all", "--plan", "site", "--ids", "1-5"},
        usageKind::planAndRange, "--plan"),
    bad("batchPlanAPath", {"batch", "--all", "--plan", "../site"}, usageKind::badPlan, "../site"),
    bad("batchPlanEmpty", {"batch", "--all", "--plan="}, usageKind::badPlan, "--plan"),
    bad("planOnApply", {"apply", "COM7", "--id", "5", "--network", "0042", "--plan", "p"},
        usageKind::notForCommand, "--plan"),
    bad("mapWithoutNetwork", {"map"}, usageKind::missingOption, "--network"),
    bad("mapNetworkThreeDigits", {"map", "--network", "300"}, usageKind::badNetwork, "300"),
    bad("mapTakesNoPort", {"map", "COM7", "--network", "0300"}, usageKind::extraArgument, "COM7"),
    bad("idsOnMap", {"map", "--network", "0300", "--ids", "1-5"}, usageKind::notForCommand,
        "--ids"),
    bad("csvOnMap", {"map", "--network", "0300", "--csv"}, usageKind::notForCommand, "--csv"),
    bad("networkWithoutCommand", {"--network", "0042"}, usageKind::notForCommand, "apply, record"),

    // Lines where the order of the checks decides which error is given, and
    // what counts as an option at all.
    {"flagTwiceIsOne",
     {"ports", "--json", "--json"},
     with(cmd(command::ports), [](options& o) { o.json = true; })},
    {"versionOfReadWithoutPort",
     {"read", "--version"},
     with(cmd(command::read), [](options& o) { o.version = true; })},
    {"afterDoubleDashAnOptionIsAWord", {"--", "read", "COM7"}, cmd(command::read, "COM7")},
    bad("doubleDashMakesTheOptionThePort", {"read", "--", "--json"}, usageKind::badPort, "--json"),
    bad("singleDashIsAWord", {"read", "-"}, usageKind::badPort, "-"),
    bad("shortHelpTakesNoValue", {"read", "COM7", "-h=1"}, usageKind::unknownOption, "-h=1"),
    bad("helpTakesNoValue", {"--help=yes"}, usageKind::unexpectedValue, "--help"),
    bad("unknownOptionBeforeUnknownCommand", {"write", "--baud"}, usageKind::unknownOption,
        "--baud"),
    bad("valueTakenEvenWhenItLooksLikeAnOption", {"apply", "COM7", "--id", "--network", "0042"},
        usageKind::extraArgument, "0042"),
    bad("notForCommandBeforeItsBadValue", {"read", "COM7", "--id", "64"}, usageKind::notForCommand,
        "--id"),
    bad("firstBadValueInLineOrder", {"apply", "COM7", "--network", "123", "--id", "64"},
        usageKind::badNetwork, "123"),
    bad("badValueBeatsHelp", {"--help", "--lang", "fr"}, usageKind::badLanguage, "fr"),
    bad("recordDirTwice", {"ports", "--record-dir", "a", "--record-dir=b"}, usageKind::repeated,
        "--record-dir"),
    bad("missingPortBeforeMissingOption", {"apply", "--id", "5"}, usageKind::missingPort, ""),
    bad("aBadValueBeforeCsvAndJson", {"record", "--csv", "--json", "--since", "2026-13-01"},
        usageKind::badDate, "2026-13-01"),
};

class Arguments : public testing::TestWithParam<argsCase> {};

TEST_P(Arguments, GiveTheOptionsOrAnErrorThatNamesTheArgument) {
  const argsCase& c = GetParam();
  auto got = parseArguments(c.args);
  if (c.want) {
    ASSERT_TRUE(got.has_value()) << usageMessage(got.error(), language::en);
    const options& w = *c.want;
    EXPECT_EQ(got->cmd, w.cmd);
    EXPECT_EQ(got->port, w.port);
    EXPECT_EQ(got->id, w.id);
    EXPECT_EQ(got->network, w.network);
    EXPECT_EQ(got->expectId, w.expectId);
    EXPECT_EQ(got->yes, w.yes);
    EXPECT_EQ(got->json, w.json);
    EXPECT_EQ(got->log, w.log);
    EXPECT_EQ(got->help, w.help);
    EXPECT_EQ(got->version, w.version);
    EXPECT_EQ(got->lang, w.lang);
    EXPECT_EQ(got->since, w.since);
    EXPECT_EQ(got->csv, w.csv);
    EXPECT_EQ(got->recordDir, w.recordDir);
    EXPECT_EQ(got->ports, w.ports);
    EXPECT_EQ(got->all, w.all);
    EXPECT_EQ(got->from, w.from);
    EXPECT_EQ(got->to, w.to);
    EXPECT_EQ(got->keepGoing, w.keepGoing);
    EXPECT_EQ(got->plan, w.plan);
    return;
  }
  ASSERT_FALSE(got.has_value()) << "accepted";
  EXPECT_EQ(static_cast<int>(got.error().kind), static_cast<int>(c.kind));
  // The message names the argument at fault, in both languages.
  for (language lang : {language::en, language::he}) {
    const std::string m = usageMessage(got.error(), lang);
    EXPECT_FALSE(m.empty());
    EXPECT_NE(m.find(c.named), std::string::npos) << m;
  }
}

INSTANTIATE_TEST_SUITE_P(cases, Arguments, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A COM number past COM999 is a COM port all the same, as Windows names
// ports past it: its message says why it cannot be opened.
TEST(PortMessage, APortAboveCOM999SaysWhyItCannotBeOpened) {
  const struct {
    std::vector<std::string_view> args;
    bool beyondReach;
  } cases[] = {
      {{"read", "COM1000"}, true},
      {{"read", "com4711"}, true},
      {{"batch", "--ports", "COM8,COM1234", "--network", "0300", "--ids", "1-5"}, true},
      {{"read", "COM"}, false},
      {{"read", "/dev/ttyUSB0"}, false},
      {{"read", "COM7:"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args[1]) + " " + std::string(c.args.back()));
    auto got = parseArguments(c.args);
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(got.error().kind, usageKind::badPort);
    const std::string en = usageMessage(got.error(), language::en);
    const std::string he = usageMessage(got.error(), language::he);
    EXPECT_EQ(en.find("is above COM999, the last port this program opens") != std::string::npos,
              c.beyondReach)
        << en;
    EXPECT_EQ(en.find("is not a COM port name (COM1 to COM999)") != std::string::npos,
              !c.beyondReach)
        << en;
    EXPECT_EQ(en.find("IgnoreHWSerNum") != std::string::npos, c.beyondReach);
    EXPECT_EQ(he.find("IgnoreHWSerNum") != std::string::npos, c.beyondReach);
  }
}

}  // namespace
}  // namespace pv::test
