// Tables of reply texts as the exchange hands them over: whole replies, half
// replies, echoed commands, ranging lines and stray bytes around them.
#include "tag/parser/parser.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pv::tag {
namespace {

using namespace std::string_literals;

struct configCase {
  const char* name;
  std::string text;
  bool accepted;
  TagConfig want;  // ignored when rejected
};

std::ostream& operator<<(std::ostream& os, const configCase& c) { return os << c.name; }

class parseConfigTable : public testing::TestWithParam<configCase> {};

TEST_P(parseConfigTable, Parses) {
  const configCase& c = GetParam();
  const auto got = parseConfig(c.text);
  ASSERT_EQ(got.has_value(), c.accepted);
  if (!got) return;
  EXPECT_EQ(got->ID, c.want.ID);
  EXPECT_EQ(got->Role, c.want.Role);
  EXPECT_EQ(got->Air, c.want.Air);
  EXPECT_EQ(got->Filter, c.want.Filter);
  EXPECT_EQ(got->Network, 0);
}

// TagConfig{ID, Role, Air, Filter}
const configCase configCases[] = {
    // Compact form.
    {"CompactColon", "GETCFG: 5,0,6800,1", true, {5, 0, 1, 1}},
    {"CompactEquals", "GETCFG=63,0,850000,0", true, {63, 0, 0, 0}},
    {"CompactGluedKeyword", "+GETCFG:5,0,1,1", true, {5, 0, 1, 1}},
    {"CompactLowerCaseRoleOne", "ok getcfg: 5,1,0,0", true, {5, 1, 0, 0}},
    {"CompactSpacesAcrossLines", "GETCFG\t:\r\n 7 ,\t0 ,\n68 , 0", true, {7, 0, 1, 0}},
    {"CompactNeedsSeparator", "GETCFG 5,0,1,1", false, {}},
    {"EchoAlone", "AT+GETCFG?\r\n", false, {}},
    {"EchoBareAlone", "AT+GETCFG\r\n", false, {}},
    {"CompactThreeNumbersSoFar", "AT+GETCFG?\r\nGETCFG: 5,0,1", false, {}},
    {"CompactIdTooLarge", "GETCFG: 64,0,1,1", false, {}},
    {"CompactUnknownAirRate", "GETCFG: 5,0,2,1", false, {}},
    {"CompactRoleTooLarge", "GETCFG: 5,2,1,1", false, {}},
    {"CompactFilterTooLarge", "GETCFG: 5,0,1,2", false, {}},
    {"CompactLeadingZeros", "GETCFG: 0005,0,1,1", true, {5, 0, 1, 1}},
    {"CompactLeadingZerosEverywhere", "GETCFG: 05,00,0006800,01", true, {5, 0, 1, 1}},
    {"CompactTwentyNinesNoLabels", "GETCFG: 99999999999999999999,0,1,1", false, {}},
    // 2^64 + 5 and 2^64: wrapping instead of saturating would read 5 and 0.
    {"CompactIdBeyondRangeDoesNotWrap", "GETCFG: 18446744073709551621,0,1,1", false, {}},
    {"CompactAirBeyondRangeDoesNotWrap", "GETCFG: 5,0,18446744073709551616,1", false, {}},
    {"CompactTwentyNinesFallsBackToLabels",
     "GETCFG: 99999999999999999999,0,1,1\r\nDEVICE ID: 3\r\nROLE: TAG\r\nAIR RATE: 850\r\n"
     "FILTER: 0\r\n",
     true,
     {3, 0, 0, 0}},
    {"CompactOutOfRangeFallsBackToLabels",
     "GETCFG: 64,0,1,1\r\nID: 5 ROLE: 0 AIR: 1 FILTER: 1",
     true,
     {5, 0, 1, 1}},
    // Only the first compact reply counts; a later one is not looked for.
    {"CompactOnlyLeftmostCounts", "GETCFG: 64,0,1,1\r\nGETCFG: 5,0,1,1", false, {}},
    {"CompactBeatsEarlierLabels",
     "ID: 9 ROLE: 0 AIR: 0 FILTER: 0\r\nGETCFG: 5,0,1,1",
     true,
     {5, 0, 1, 1}},

    // Labelled form.
    {"LabelsOneLine", "DEVICE ID: 12, ROLE: TAG, AIR RATE: 6.8, FILTER: 1", true, {12, 0, 1, 1}},
    {"LabelsFourLines",
     "DEVICE ID: 12\r\nROLE: TAG\r\nAIR RATE: 6.8\r\nFILTER: 1\r\n",
     true,
     {12, 0, 1, 1}},
    {"LabelsRoleOneIsAccepted", "ID=7 ROLE=1 AIR=0 FILTER=1", true, {7, 1, 0, 1}},
    {"LabelsAnyOrderAnyCase", "filter=0 air_rate=68 role=0 dev id=9", true, {9, 0, 1, 0}},
    {"LabelsWithoutSeparators", "ID 5 ROLE 0 SPEED 850 FILTER 0", true, {5, 0, 0, 0}},
    {"LabelsGluedToNumbers", "ID5 ROLE0 FREQ6800000 FILTER1", true, {5, 0, 1, 1}},
    {"RoleWordAnchor", "ID: 1 ROLE=anchor AIR: 0 FILTER: 0", true, {1, 1, 0, 0}},
    {"RoleWordTagMixedCase", "ID: 1 role: Tag AIR: 0 FILTER: 0", true, {1, 0, 0, 0}},
    {"RoleWordBase", "ID: 1 DEVICE ROLE: base AIR: 0 FILTER: 0", true, {1, 1, 0, 0}},
    // The role word needs no boundary in front, a role number does.
    {"RoleWordWithoutBoundary", "ID: 1 XROLE: anchor AIR: 0 FILTER: 0", true, {1, 1, 0, 0}},
    {"RoleNumberWithoutBoundaryIsNoRole", "ID: 1 XROLE: 0 AIR: 0 FILTER: 0", false, {}},
    {"RoleNumberBeatsLaterWord", "ID: 1 ROLE: 2\r\nROLE: TAG AIR: 0 FILTER: 0", false, {}},
    {"RoleNumberBeatsEarlierWord", "ID: 1 ROLE: TAG\r\nROLE: 2 AIR: 0 FILTER: 0", false, {}},
    {"RoleMissing", "ID: 1 AIR: 0 FILTER: 0", false, {}},
    {"RoleWordUnknown", "ID: 1 ROLE: BEACON AIR: 0 FILTER: 0", false, {}},
    {"IdNegative", "ID: -1 ROLE: 0 AIR: 0 FILTER: 0", false, {}},
    {"IdPlusSign", "ID: +5 ROLE: 0 AIR: 0 FILTER: 0", true, {5, 0, 0, 0}},
    {"IdLineBreakThenNumber", "ID\r\n5 ROLE: 0 AIR: 0 FILTER: 0", true, {5, 0, 0, 0}},
    {"IdTooLarge", "ID: 64 ROLE: 0 AIR: 0 FILTER: 0", false, {}},
    {"PanidIsNoId", "PANID: 1234 ID: 5 ROLE: 0 AIR: 0 FILTER: 0", true, {5, 0, 0, 0}},
    {"PanSpaceIdIsAnId", "PAN ID: 1234 ID: 5 ROLE: 0 AIR: 0 FILTER: 0", false, {}},
    {"DevUnderscoreIdIsNothing", "DEV_ID: 5 ROLE: 0 AIR: 0 FILTER: 0", false, {}},
    {"IdTwentyDigitsGivesUpTheLabel",
     "ID: 99999999999999999999\r\nID: 5 ROLE: 0 AIR: 0 FILTER: 0",
     false,
     {}},
    // A label that stands with no value it can give (digits beyond 64 bits
    // here) leaves the field unread: a weaker label of the list never
    // stands in for it.
    {"AirOverflowingLabelNoWeakerLabelStandsIn",
     "ID: 5 ROLE: 0 AIR: 99999999999999999999 RATE: 6 FILTER: 1",
     false,
     {}},
    {"AirUnknownRate", "ID: 5 ROLE: 0 AIR RATE: 110 FILTER: 1", false, {}},
    {"AirNegative", "ID: 5 ROLE: 0 AIR: -850 FILTER: 1", false, {}},
    {"AirMissing", "ID: 5 ROLE: 0 FILTER: 1", false, {}},
    {"FilterListOrder", "ID: 5 ROLE: 0 AIR: 1 FILTER: 0 RANGE FILTER: 1", true, {5, 0, 1, 1}},
    {"FilterTooLarge", "ID: 5 ROLE: 0 AIR: 1 FILTER: 2", false, {}},
    {"FilterNegative", "ID: 5 ROLE: 0 AIR: 1 FILTER ENABLE: -1", false, {}},
    {"NetworkLabelLeavesNetworkZero",
     "ID: 5 ROLE: 0 AIR: 1 FILTER: 1 PAN ID: 77",
     true,
     {5, 0, 1, 1}},

    // Replies among other text.
    {"CompactAmongEchoRangingAndBadBytes",
     "AT+GETCFG?\r\nRANGE: 1234\r\nDIST 12.5\r\n\xff\xfe\xc3(\r\nMR 3 4 5\r\nGETCFG: 5,0,1,1\r\n"
     "MI 7 8\r\nOK\r\n",
     true,
     {5, 0, 1, 1}},
    {"LabelsAmongRangingLines",
     "RANGE 100\r\nDEVICE ID:12\r\nMR 1 2\r\nROLE:TAG\r\nDIST 3\r\nAIR RATE:6800\r\nMI 9\r\n"
     "FILTER:0\r\n",
     true,
     {12, 0, 1, 0}},
    {"RangingLinesOnly", "RANGE: 1234\r\nDIST 12.5\r\nMR 0 1 2 3\r\nMI 4 5 6\r\n", false, {}},
    // Bytes above 0x7F (not UTF-8 here) and NUL are boundaries before a
    // label like any other non-letter.
    {"HighBytesAreBoundaries",
     "\xC9ID: 5 \xA0ROLE: 0 \xFF"
     "AIR: 1 \x80"
     "FILTER: 1",
     true,
     {5, 0, 1, 1}},
    // But only a delimiter closes a number: a byte that is not text right
    // after the digits makes them no value.
    {"HighByteAfterANumberIsNoDelimiter", "ID: 5\xA0ROLE: 0 AIR: 1 FILTER: 1", false, {}},

    // A number ends at a delimiter, never at a letter: a ranging line that
    // lands inside a number leaves no value behind.
    {"CompactFilterGluedToRangingLine", "GETCFG: 5,0,6800,1RANGE: T5 A0 1234mm\r\n", false, {}},
    {"CompactIdGluedToRangingLine", "GETCFG: 1RANGE: T5 A0 1234mm\r\n2,0,1,1\r\n", false, {}},
    {"CompactGluedFallsBackToLabels",
     "GETCFG: 5,0,1,1x\r\nID: 6 ROLE: 0 AIR: 1 FILTER: 1",
     true,
     {6, 0, 1, 1}},
    {"LabelledIdGluedToRangingLine",
     "DEVICE ID: 1RANGE: T5 A0 1234mm\r\n2\r\nROLE: TAG\r\nAIR RATE: 6.8\r\nFILTER: 1\r\n",
     false,
     {}},
    {"LabelledAirGluedToRangingLine",
     "DEVICE ID: 12\r\nROLE: TAG\r\nAIR RATE: 68RANGE: T5 A0 1234mm\r\n00\r\nFILTER: 1\r\n",
     false,
     {}},
    // A glued label leaves its field unread like an overflowing one: no
    // weaker label of the list stands in, nor a role word for a role number.
    {"GluedIdLabelNoWeakerLabelStandsIn",
     "DEVICE ID: 1MR 0c\r\nDEV ID: 12 ROLE: 0 AIR: 1 FILTER: 1",
     false,
     {}},
    {"PanIdNeverStandsInForAGluedDeviceId",
     "PAN ID: 12\r\nDEVICE ID: 1RANGE: T5 A0 1234mm\r\n5\r\nROLE: TAG AIR: 1 FILTER: 1",
     false,
     {}},
    {"RoleWordNeverStandsInForAGluedRoleNumber",
     "ID: 1 DEVICE ROLE: 1MR 0c\r\nROLE: TAG AIR: 0 FILTER: 0",
     false,
     {}},
    {"GluedRangeFilterNoWeakerLabelStandsIn",
     "ID: 5 ROLE: 0 AIR: 1 RANGE FILTER: 1x FILTER ENABLE: 0",
     false,
     {}},
    {"UnitIsNoDelimiterButForTheAirRate", "ID: 5K ROLE: 0 AIR: 1 FILTER: 1", false, {}},
    {"UnitAfterTheFilterIsNoDelimiter", "ID: 5 ROLE: 0 AIR: 1 FILTER: 1K", false, {}},

    // The air rate may carry its unit right after the digits; the unit,
    // then a delimiter, ends the number (which is read as written, never
    // scaled: 850K is 850, 6.8M is 6).
    {"AirUnitK", "ID: 5 ROLE: 0 AIR RATE: 850K FILTER: 1", true, {5, 0, 0, 1}},
    {"AirUnitKbps",
     "DEVICE ID: 12\r\nROLE: TAG\r\nAIR RATE: 6800kbps\r\nFILTER: 1\r\n",
     true,
     {12, 0, 1, 1}},
    {"AirUnitMAfterADecimal", "ID: 5 ROLE: 0 AIR RATE: 6.8M FILTER: 0", true, {5, 0, 1, 0}},
    {"AirUnitMbpsAfterASpace", "ID: 5 ROLE: 0 AIR RATE: 6.8 Mbps FILTER: 0", true, {5, 0, 1, 0}},
    {"AirUnitKbPerSecondAfterASpace",
     "ID: 5 ROLE: 0 AIR RATE: 850 kb/s FILTER: 0",
     true,
     {5, 0, 0, 0}},
    {"AirUnitsInAnyCase", "ID: 5 ROLE: 0 AIR: 850KBPS FILTER: 0", true, {5, 0, 0, 0}},
    {"AirUnitBps", "ID: 5 ROLE: 0 SPEED: 850000bps FILTER: 0", true, {5, 0, 0, 0}},
    {"AirUnitHz", "ID: 5 ROLE: 0 FREQ: 6800000Hz FILTER: 0", true, {5, 0, 1, 0}},
    {"AirUnitKHz", "ID: 5 ROLE: 0 AIR RATE: 850kHz FILTER: 0", true, {5, 0, 0, 0}},
    {"AirUnitMHzThenNul", "ID: 5 ROLE: 0 AIR RATE: 6MHz\0FILTER: 0"s, true, {5, 0, 1, 0}},
    {"AirUnitThenClosingPunctuation",
     "(ID: 5) (ROLE: 0) (AIR: 850K) (FILTER: 1)",
     true,
     {5, 0, 0, 1}},
    {"AirUnitThenLetterIsNoValue", "ID: 5 ROLE: 0 AIR RATE: 850Kx FILTER: 1", false, {}},
    {"AirUnitCutByRangingLineIsNoValue",
     "ID: 5 ROLE: 0 AIR RATE: 6800kMR 0c 1a 2b\r\nbps FILTER: 1",
     false,
     {}},
    // "68MR 0c..." is a ranging line inside 6800, not 68 Mbps.
    {"RangingLineAfterTheDigitsIsNoUnit",
     "ID: 5 ROLE: 0 AIR RATE: 68MR 0c 1a 2b\r\n00\r\nFILTER: 1",
     false,
     {}},
    {"AirUnitWithUnknownRate",
     "ID: 5 ROLE: 0 AIR RATE: 110K FILTER: 1\r\nReport Freq: 1 Hz",
     false,
     {}},
    // A unit at the very end may be the first letter of a ranging line
    // glued to a cut number: no value until a delimiter follows.
    {"AirUnitAtTheEndOfTheText", "ID: 5 ROLE: 0 FILTER: 1 AIR RATE: 850K", false, {}},
    {"AirUnitPartAtTheEndOfTheText", "ID: 5 ROLE: 0 FILTER: 1 AIR RATE: 6800kb", false, {}},

    // A weaker air label (RATE, SPEED, FREQ) never stands in for an air
    // rate that stands in the text without a value it can give.
    {"ReportFrequencyBesideAnAirRateWithAUnit",
     "DEVICE ID: 5\r\nROLE: TAG\r\nAir Rate: 850K\r\nReport Freq: 1 Hz\r\nFILTER: 0\r\n",
     true,
     {5, 0, 0, 0}},
    {"ReportFrequencyNeverStandsInForAGluedAirRate",
     "DEVICE ID: 5\r\nROLE: TAG\r\nAIR RATE: 85RANGE: T5 A0 1234mm\r\n0\r\nReport Freq: 1 "
     "Hz\r\nFILTER: 0\r\n",
     false,
     {}},
    {"ReportFrequencyNeverStandsInForAnAirRateInWords",
     "DEVICE ID: 5\r\nROLE: TAG\r\nAIR RATE: fast\r\nReport Freq: 1 Hz\r\nFILTER: 0\r\n",
     false,
     {}},
    // The air rate's number is still on its way.
    {"ReportFrequencyNeverStandsInForAnAirRateOnItsWay",
     "DEVICE ID: 5\r\nROLE: TAG\r\nFILTER: 0\r\nReport Freq: 1 Hz\r\nAIR RATE: ",
     false,
     {}},
    {"IdOnItsWayIsNoValueYet", "PAN ID: 12\r\nROLE: TAG AIR: 1 FILTER: 1\r\nDEVICE ID:", false, {}},
    {"RoleNumberOnItsWayIsNoRoleYet", "ID: 5 AIR: 1 FILTER: 1 ROLE: ", false, {}},
    {"RoleWordAfterTheLabelArrives", "ID: 5 AIR: 1 FILTER: 1 ROLE: TAG", true, {5, 0, 1, 1}},
    {"SignAfterTheNumberIsNoDelimiter", "ID: 5-7 ROLE: 0 AIR: 1 FILTER: 1", false, {}},
    {"DelimitersThatCloseAField", "(ID: 5) [ROLE=0] {AIR=1};FILTER=1.", true, {5, 0, 1, 1}},
    {"EveryWhiteSpaceByteIsADelimiter", "ID: 5\vROLE: 0\fAIR: 1\tFILTER: 1\r", true, {5, 0, 1, 1}},
    // The number at the very end of the text is the answer so far; the
    // exchange decides when it is whole.
    {"NumberAtTheEndOfTheTextCounts", "ID: 5 ROLE: 0 AIR: 1 FILTER: 1", true, {5, 0, 1, 1}},
    // Two labelled replies in one text (a late one and the next, the first
    // with its head cut off) give no configuration made of a field of each;
    // the same values twice are one configuration.
    {"TwoLabelledRepliesWithOtherValues",
     ": 60\r\nROLE: TAG\r\nAIR RATE: 0\r\nFILTER: 0\r\nDEVICE ROLE=0\r\nAIR RATE: 6\r\nFILTER: "
     "0\r\nDEVICE ID: 57",
     false,
     {}},
    {"TwoLabelledRepliesWithOtherIds",
     "DEVICE ID: 5 ROLE: 0 AIR: 1 FILTER: 1\r\nDEVICE ID: 9 ROLE: 0 AIR: 1 FILTER: 1\r\n",
     false,
     {}},
    {"TwoLabelledRepliesWithTheSameValues",
     "DEVICE ID: 5 ROLE: 0 AIR: 1 FILTER: 1\r\nDEVICE ID: 5 ROLE: 0 AIR: 1 FILTER: 1\r\n",
     false,
     {}},
    {"NulBeforeCompact", "\0GETCFG: 5,0,1,1"s, true, {5, 0, 1, 1}},
    // Firmware that sends its C string terminator: NUL closes a number.
    {"CompactNulTerminator", "+GETCFG:5,0,1,1\0\r\n"s, true, {5, 0, 1, 1}},
    {"CompactNulTerminatorAtTheEnd", "GETCFG: 5,0,6800,0\0"s, true, {5, 0, 1, 0}},
    {"LabelsNulAfterEveryNumber",
     "DEVICE ID: 12\0\r\nROLE: 0\0\r\nAIR RATE: 6800\0\r\nFILTER: 1\0\r\n"s,
     true,
     {12, 0, 1, 1}},
    {"Empty", "", false, {}},
};

INSTANTIATE_TEST_SUITE_P(cases, parseConfigTable, testing::ValuesIn(configCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct networkCase {
  const char* name;
  std::string text;
  bool accepted;
  std::int64_t want;
};

std::ostream& operator<<(std::ostream& os, const networkCase& c) { return os << c.name; }

class parseNetworkTable : public testing::TestWithParam<networkCase> {};

TEST_P(parseNetworkTable, Parses) {
  const networkCase& c = GetParam();
  const auto got = parseNetwork(c.text);
  ASSERT_EQ(got.has_value(), c.accepted);
  if (got) {
    EXPECT_EQ(*got, c.want);
  }
}

const networkCase networkCases[] = {
    {"CompactColon", "GETPAN: 42", true, 42},
    {"CompactLeadingZeros", "GETPAN: 0042", true, 42},
    {"CompactEquals", "GETPAN=7", true, 7},
    {"CompactGluedLargest", "+GETPAN:9999", true, 9999},
    {"CompactLowerCaseZero", "getpan : 0", true, 0},
    {"CompactNeedsSeparator", "GETPAN 42", false, 0},
    {"EchoAlone", "AT+GETPAN?\r\n", false, 0},
    {"CompactTooLarge", "GETPAN: 10000", false, 0},
    {"CompactTooLargeLabelElsewhere", "GETPAN: 10000\r\nPAN ID: 77", true, 77},
    // Five digits are read; the T of GETPAN keeps the PAN label from matching.
    {"CompactSixDigits", "GETPAN: 123456", false, 0},
    // A sixth digit closes no number: the five read are not the value.
    {"CompactSixDigitsLeadingZeros", "GETPAN: 000042", false, 0},
    {"CompactTwentyDigits", "GETPAN: 99999999999999999999", false, 0},
    // The first text that satisfies the parser wins, even mid-number.
    {"CompactFirstPieceOfNumber", "AT+GETPAN?\r\nGETPAN: 12", true, 12},
    // A ranging line inside the number: no value, in either form.
    {"CompactGluedToRangingLine", "GETPAN: 12RANGE: T5 A0 1234mm\r\n34\r\nOK", false, 0},
    {"LabelGluedToRangingLine", "PAN ID: 12DIST 3\r\n34\r\n", false, 0},
    {"CompactGluedFallsBackToLabels", "GETPAN: 12x\r\nNETWORK: 77\r\n", true, 77},
    {"CompactClosedByComma", "GETPAN: 42,OK", true, 42},
    {"CompactBeatsLabels", "PAN ID: 7\r\nGETPAN: 42", true, 42},
    {"LabelPanSpaceId", "PAN ID = 7", true, 7},
    {"LabelGroup", "GROUP 15", true, 15},
    {"LabelNetworkNegative", "NETWORK: -3", false, 0},
    {"LabelPanidLeadingZeros", "PANID:0042", true, 42},
    {"LabelNetworkIdLowerCase", "network id: 1234", true, 1234},
    {"TwoLabelledRepliesWithOtherNetworks", "PAN ID: 42\r\nPAN ID: 300\r\n", false, 0},
    {"TwoLabelledRepliesWithTheSameNetwork", "PAN ID: 42\r\nPAN ID: 0042\r\n", true, 42},
    {"LabelGroupId", "GROUP ID=5", true, 5},
    {"LabelPan", "PAN: +12", true, 12},
    {"LabelTooLarge", "PAN: 10000", false, 0},
    // A label that stands with no value it can give leaves the network
    // unread: no weaker label of the list stands in for it.
    {"OverflowingLabelNoWeakerLabelStandsIn", "NETWORK: 99999999999999999999 PAN: 5", false, 0},
    {"GluedLabelNoWeakerLabelStandsIn", "PAN ID: 12DIST 3\r\n34\r\nGROUP: 5\r\n", false, 0},
    {"LabelInWordsNoWeakerLabelStandsIn", "PAN ID: none\r\nGROUP: 5\r\n", false, 0},
    {"LabelOnItsWayNoWeakerLabelStandsIn", "GROUP: 5\r\nPAN ID =", false, 0},
    // But the same label may give its number further on.
    {"LaterMatchWhenEarlierHasNoDigits", "PAN ID: none, PAN ID: 5", true, 5},
    {"CompactNulTerminator", "GETPAN: 0042\0\r\nOK\r\n"s, true, 42},
    {"LabelNulTerminator", "PAN ID: 7\0"s, true, 7},
    {"LabelListOrderNotTextOrder", "NETWORK: 5 PAN ID: 6", true, 6},
    // The first label that yields a number decides, in range or not.
    {"LabelFirstFoundDecides", "PAN ID: 10000 NETWORK: 3", false, 0},
    {"LabelNeedsBoundary", "XPAN: 12 NETWORK_ID: 3", false, 0},
    {"CompactAmongRangingAndBadBytes",
     "AT+GETPAN?\r\nRANGE: 1 2\r\n\xff\xfeMR 5\r\nGETPAN: 0042\r\nDIST 9\r\nMI 3\r\n", true, 42},
    {"RangingLinesOnly", "RANGE: 1234\r\nDIST 12.5\r\nMR 0 1 2 3\r\nMI 4 5 6\r\n", false, 0},
    {"ConfigReplyIsNoNetwork", "GETCFG: 5,0,1,1", false, 0},
};

INSTANTIATE_TEST_SUITE_P(cases, parseNetworkTable, testing::ValuesIn(networkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(parseConfig, AcceptsOnlyOnceTheLastPieceArrives) {
  const std::array<std::string_view, 4> pieces = {"AT+GETCFG?\r\n", "GETCFG: 5,0,", "1", ",1\r\n"};
  std::string gathered;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    gathered += pieces[i];
    const auto got = parseConfig(gathered);
    EXPECT_EQ(got.has_value(), i == pieces.size() - 1) << "after piece " << i;
    if (got) {
      EXPECT_EQ(*got, (TagConfig{5, 0, 1, 1, 0}));
    }
  }
}

// The exchange takes a text that does not end in a digit at once (one that
// does, it holds until more follows or the line goes quiet). So no such cut
// of a reply may give other values than the whole reply: not a unit still
// arriving, not an air rate whose number is on its way while a weaker label
// (FREQ) stands further on.
TEST(parseConfig, NoCutOfAReplyGivesOtherValues) {
  struct wholeReply {
    std::string text;
    TagConfig want;
  };
  const wholeReply replies[] = {
      {"DEVICE ID: 5\r\nROLE: TAG\r\nFILTER: 0\r\nAir Rate: 850K\r\nReport Freq: 1 Hz\r\n",
       {5, 0, 0, 0, 0}},
      {"DEVICE ID: 5\r\nROLE: TAG\r\nFILTER: 1\r\nAIR RATE: 850kbps\r\nReport Freq: 1 Hz\r\n",
       {5, 0, 0, 1, 0}},
      {"DEVICE ID: 7\r\nROLE: TAG\r\nFILTER: 1\r\nAIR RATE: 6.8M\r\nReport Freq: 0 Hz\r\n",
       {7, 0, 1, 1, 0}},
      {"DEVICE ID: 7\r\nROLE: TAG\r\nFILTER: 1\r\nAIR RATE: 6800 kb/s\r\nReport Freq: 0 Hz\r\n",
       {7, 0, 1, 1, 0}},
      {"DEVICE ID: 12\0\r\nROLE: TAG\0\r\nFILTER: 1\0\r\nAIR RATE: 6800kbps\0\r\nReport "
       "Freq: 0 Hz\0\r\n"s,
       {12, 0, 1, 1, 0}},
      {"AT+GETCFG?\r\n+GETCFG:5,0,1,1\0\r\nOK\r\n"s, {5, 0, 1, 1, 0}},
  };
  for (const wholeReply& r : replies) {
    EXPECT_EQ(parseConfig(r.text), r.want) << r.text;
    for (std::size_t k = 0; k < r.text.size(); ++k) {
      const std::string_view cut = std::string_view(r.text).substr(0, k);
      if (!cut.empty() && cut.back() >= '0' && cut.back() <= '9') continue;
      const auto got = parseConfig(cut);
      if (got) {
        EXPECT_EQ(*got, r.want) << "cut after " << k << " bytes of " << r.text;
      }
    }
  }
}

TEST(normalizeAirRate, MapsEveryScale) {
  const std::array<std::pair<std::int64_t, std::int64_t>, 8> valid = {
      {{0, 0}, {850, 0}, {850000, 0}, {1, 1}, {6, 1}, {68, 1}, {6800, 1}, {6800000, 1}}};
  for (auto [raw, code] : valid) {
    EXPECT_EQ(normalizeAirRate(raw), code) << raw;
  }
  const std::array<std::int64_t, 13> invalid = {2,
                                                5,
                                                7,
                                                85,
                                                849,
                                                851,
                                                8500,
                                                680,
                                                68000,
                                                -1,
                                                -850,
                                                std::numeric_limits<std::int64_t>::max(),
                                                std::numeric_limits<std::int64_t>::min()};
  for (std::int64_t raw : invalid) {
    EXPECT_EQ(normalizeAirRate(raw), std::nullopt) << raw;
  }
}

// numberAfterLabel on its own: list order, giving up a label, the 64-bit
// edges, and what counts as a boundary, white space and a digit.
struct labelCase {
  const char* name;
  std::string text;
  std::vector<std::string_view> labels;
  bool found;
  std::int64_t want;
};

std::ostream& operator<<(std::ostream& os, const labelCase& c) { return os << c.name; }

class numberAfterLabelTable : public testing::TestWithParam<labelCase> {};

TEST_P(numberAfterLabelTable, Finds) {
  const labelCase& c = GetParam();
  const auto got = numberAfterLabel(c.text, c.labels);
  EXPECT_EQ(got, c.found ? std::optional<std::int64_t>(c.want) : std::nullopt);
}

const labelCase labelCases[] = {
    {"NoLabels", "ID: 5", {}, false, 0},
    {"ListOrderNotTextOrder", "B: 2 A: 1", {"A", "B"}, true, 1},
    {"LabelWithoutDigitsFallsThrough", "A: x B: 2", {"A", "B"}, true, 2},
    {"LaterMatchWhenEarlierHasNoDigits", "ID: none, ID: 5", {"ID"}, true, 5},
    {"OverflowGivesUpOnlyThatLabel", "A: 9223372036854775808 A: 1 B: 2", {"A", "B"}, true, 2},
    {"OverflowNoOtherLabel", "A: 9223372036854775808 A: 1", {"A"}, false, 0},
    {"LargestValue",
     "A: 9223372036854775807",
     {"A"},
     true,
     std::numeric_limits<std::int64_t>::max()},
    {"SmallestValue",
     "A=-9223372036854775808",
     {"A"},
     true,
     std::numeric_limits<std::int64_t>::min()},
    {"BelowSmallest", "A=-9223372036854775809", {"A"}, false, 0},
    {"EveryWhiteSpaceByte", "ID \t\r\n\f= \t\r\n\f-0012", {"ID"}, true, -12},
    {"VerticalTabIsNoSpace",
     "ID:\x0B"
     "5",
     {"ID"},
     false,
     0},
    {"NoBreakSpaceIsNoSpace",
     "ID:\xA0"
     "5",
     {"ID"},
     false,
     0},
    {"NextLineIsNoSpace",
     "ID:\x85"
     "5",
     {"ID"},
     false,
     0},
    {"SuperscriptIsNoDigit", "ID: \xB2", {"ID"}, false, 0},
    {"DoubleSeparator", "ID::5", {"ID"}, false, 0},
    {"SignThenSpaceIsNoNumber", "ID: - 5", {"ID"}, false, 0},
    {"FragmentWhiteSpaceAnyAmount", "device \r\n id: 3", {R"(DEVICE\s*ID)"}, true, 3},
    {"FragmentWhiteSpaceNone", "DEVICEID: 3", {R"(DEVICE\s*ID)"}, true, 3},
    // The boundary stands in front of every alternative of a fragment.
    {"AlternativesShareTheBoundary", "xBAR: 1", {"FOO|BAR"}, false, 0},
    {"AlternativesMatch", "x BAR: 1", {"FOO|BAR"}, true, 1},
    {"CallerLabel", "serial=77", {"SERIAL"}, true, 77},
    {"InvalidFragmentYieldsNothing", "ID: 5", {"(", "ID"}, true, 5},
};

INSTANTIATE_TEST_SUITE_P(cases, numberAfterLabelTable, testing::ValuesIn(labelCases),
                         [](const auto& info) { return std::string(info.param.name); });

bool isWordByte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_';
}

// The engine runs case-insensitive patterns over Latin-1 text, where case
// folding could in principle pull letters such as 0xC9/0xE9 into the word
// class. Every byte but ASCII letters, digits and underscore must stay a
// boundary.
TEST(numberAfterLabel, EveryByteButAsciiWordBytesIsABoundary) {
  const std::array<std::string_view, 1> labels = {"ID"};
  for (int b = 0; b < 256; ++b) {
    const std::string text = std::string(1, static_cast<char>(b)) + "ID: 5";
    const auto n = numberAfterLabel(text, labels);
    EXPECT_EQ(n.has_value(), !isWordByte(static_cast<unsigned char>(b))) << "byte " << b;
    if (n) {
      EXPECT_EQ(*n, 5) << "byte " << b;
    }
  }
}

// Nor may folding let a byte above 0x7F stand in for a letter of a label or
// a role word.
TEST(numberAfterLabel, NoHighByteStandsInForALetter) {
  const std::array<std::string_view, 1> labels = {"ID"};
  for (int b = 0x80; b < 256; ++b) {
    const char h = static_cast<char>(b);
    EXPECT_FALSE(numberAfterLabel(" "s + h + "D: 5", labels)) << "byte " << b;
    EXPECT_FALSE(numberAfterLabel(" I"s + h + ": 5", labels)) << "byte " << b;
    EXPECT_FALSE(parseConfig("ID: 1 ROLE: T"s + h + "G AIR: 0 FILTER: 0")) << "byte " << b;
  }
}

}  // namespace
}  // namespace pv::tag
