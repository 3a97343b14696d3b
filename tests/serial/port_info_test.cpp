// The portable part of the port details: Windows device instance IDs, and
// the cleaning of text that comes from a device. Built for Windows too.
#include "serial/port_info.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pv {
namespace {

struct instanceCase {
  const char* what;
  const char* id;
  const char* vid;
  const char* pid;
  const char* serial;
};

TEST(ParseInstanceID, Table) {
  const instanceCase cases[] = {
      {"USB adapter with a serial number", R"(USB\VID_1A86&PID_7523\A50285BI)", "1A86", "7523",
       "A50285BI"},
      {"lower-case hex is upper-cased", R"(usb\vid_10c4&pid_ea60\0001)", "10C4", "EA60", "0001"},
      {"no serial number: Windows made the last part up", R"(USB\VID_1A86&PID_7523\5&2A9B3C1&0&2)",
       "1A86", "7523", ""},
      {"interface of a composite device", R"(USB\VID_2341&PID_8036&MI_00\6&3A1C5F2&0&0000)", "2341",
       "8036", ""},
      {"FTDI's bus: the port letter after the serial is dropped",
       R"(FTDIBUS\VID_0403+PID_6001+A50285BIA\0000)", "0403", "6001", "A50285BI"},
      {"FTDI's second port", R"(FTDIBUS\VID_0403+PID_6010+FT4ABCDB\0000)", "0403", "6010",
       "FT4ABCD"},
      {"FTDI without a serial number", R"(FTDIBUS\VID_0403+PID_6001+6&2B2E0B2D&0&1\0000)", "0403",
       "6001", ""},
      {"built-in UART", R"(ACPI\PNP0501\1)", "", "", ""},
      {"Bluetooth serial link",
       R"(BTHENUM\{00001101-0000-1000-8000-00805F9B34FB}_VID&00010046_PID&0001\7&1E8F3A&0&0)", "",
       "", ""},
      {"no segments", "USB", "", "", ""},
      {"empty", "", "", "", ""},
      {"short VID", R"(USB\VID_1A8&PID_7523\A50285BI)", "", "", ""},
      {"VID not hex", R"(USB\VID_1A8G&PID_7523\A50285BI)", "", "", ""},
      {"PID missing", R"(USB\VID_1A86\A50285BI)", "", "", ""},
      {"IDs in the wrong order", R"(USB\PID_7523&VID_1A86\A50285BI)", "", "", ""},
      {"no serial segment", R"(USB\VID_1A86&PID_7523)", "1A86", "7523", ""},
      {"control characters in the serial are dropped",
       "USB\\VID_1A86&PID_7523\\AB\x01"
       "C",
       "1A86", "7523", "ABC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parts = parseInstanceID(c.id);
    EXPECT_EQ(parts.vid, c.vid);
    EXPECT_EQ(parts.pid, c.pid);
    EXPECT_EQ(parts.serial, c.serial);
  }
}

// A serial port of a composite USB device takes the serial number of the
// device above it, and only from that device.
TEST(PortUSBFacts, Table) {
  const struct {
    const char* what;
    const char* id;
    const char* parent;
    const char* vid;
    const char* pid;
    const char* serial;
  } cases[] = {
      {"interface: the composite device's serial", R"(USB\VID_1A86&PID_55D2&MI_00\6&1234&0&0000)",
       R"(USB\VID_1A86&PID_55D2\SN0042)", "1A86", "55D2", "SN0042"},
      {"second interface, letter case of the keys free",
       R"(usb\vid_1a86&pid_55d2&mi_02\6&1234&0&0002)", R"(usb\vid_1a86&pid_55d2\SN0042)", "1A86",
       "55D2", "SN0042"},
      {"interface with a revision after MI_",
       R"(USB\VID_2341&PID_8036&MI_00&REV_0100\6&3A1C&0&0000)", R"(USB\VID_2341&PID_8036\85734323)",
       "2341", "8036", "85734323"},
      {"composite device without a serial number", R"(USB\VID_1A86&PID_55D2&MI_00\6&1234&0&0000)",
       R"(USB\VID_1A86&PID_55D2\5&2A9B3C1&0&2)", "1A86", "55D2", ""},
      {"parent unknown", R"(USB\VID_1A86&PID_55D2&MI_00\6&1234&0&0000)", "", "1A86", "55D2", ""},
      {"parent is another device (a hub)", R"(USB\VID_1A86&PID_55D2&MI_00\6&1234&0&0000)",
       R"(USB\VID_05E3&PID_0610\HUB0001)", "1A86", "55D2", ""},
      {"parent is an interface too", R"(USB\VID_1A86&PID_55D2&MI_00\7&1&0&0000)",
       R"(USB\VID_1A86&PID_55D2&MI_01\SN0042)", "1A86", "55D2", ""},
      {"interface whose own last part has no '&' is still no serial",
       R"(USB\VID_1A86&PID_55D2&MI_00\0000)", "", "1A86", "55D2", ""},
      {"a whole device keeps its own serial, whatever the parent",
       R"(USB\VID_1A86&PID_7523\A50285BI)", R"(USB\ROOT_HUB30\4&1&0&0)", "1A86", "7523",
       "A50285BI"},
      {"FTDI's bus is no interface", R"(FTDIBUS\VID_0403+PID_6001+A50285BIA\0000)",
       R"(USB\VID_0403&PID_6001\A50285BI)", "0403", "6001", "A50285BI"},
      {"not USB", R"(ACPI\PNP0501\1)", R"(ACPI\PNP0A08\0)", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parts = portUSBFacts(c.id, c.parent);
    EXPECT_EQ(parts.vid, c.vid);
    EXPECT_EQ(parts.pid, c.pid);
    EXPECT_EQ(parts.serial, c.serial);
  }
}

TEST(CleanDeviceText, Table) {
  const struct {
    const char* what;
    std::string raw;
    std::string clean;
  } cases[] = {
      {"sysfs line end and padding", "FT232R USB UART  \n", "FT232R USB UART"},
      {"leading blanks", "   CP2102", "CP2102"},
      {"controls anywhere are dropped", "A\tB\rC\x1b[31mD\x7f", "ABC[31mD"},
      {"C1 controls are dropped",
       "A\xC2\x85"
       "B\xC2\x9F"
       "C",
       "ABC"},
      {"valid UTF-8 stays", "Ger\xC3\xA4t \xE2\x80\x94 \xF0\x9F\x94\x8C",
       "Ger\xC3\xA4t \xE2\x80\x94 \xF0\x9F\x94\x8C"},
      {"Latin-1 byte becomes U+FFFD", "Caf\xE9", "Caf\xEF\xBF\xBD"},
      {"overlong form: each byte U+FFFD",
       "a\xC0\xAF"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"surrogate: each byte U+FFFD", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated sequence at the end", "ab\xE2\x80", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"NUL inside", std::string("ab\0cd", 5), "abcd"},
      {"empty", "", ""},
      {"only controls", "\n\r\t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cleanDeviceText(c.raw), c.clean);
  }
}

TEST(CleanDeviceText, CutsTo128BytesOnACharacterBoundary) {
  EXPECT_EQ(cleanDeviceText(std::string(300, 'x')), std::string(128, 'x'));
  // 127 ASCII bytes and a two-byte letter: the letter does not fit whole.
  EXPECT_EQ(cleanDeviceText(std::string(127, 'x') + "\xC3\xA4" + "yy"), std::string(127, 'x'));
  // Replacement characters count by their three bytes: 42 fit in 128.
  const std::string fffd = "\xEF\xBF\xBD";
  std::string expected;
  for (int i = 0; i < 42; ++i) expected += fffd;
  EXPECT_EQ(cleanDeviceText(std::string(100, '\xFF')), expected);
  // Dropped controls take no room.
  EXPECT_EQ(cleanDeviceText(std::string(200, '\x01') + std::string(128, 'z')),
            std::string(128, 'z'));
}

TEST(HexID, Table) {
  const struct {
    const char* raw;
    const char* hex;
  } cases[] = {
      {"0403\n", "0403"}, {"1a86", "1A86"}, {" ea60 \n", "EA60"}, {"403", ""}, {"04030", ""},
      {"04g3", ""},       {"", ""},         {"0x03", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(hexID(c.raw), c.hex);
  }
}

TEST(WithoutCOMSuffix, Table) {
  const struct {
    const char* friendly;
    const char* description;
  } cases[] = {
      {"USB-SERIAL CH340 (COM7)", "USB-SERIAL CH340"},
      {"USB Serial Port (COM12) ", "USB Serial Port"},
      {"Communications Port (com1)", "Communications Port"},
      {"Silicon Labs CP210x USB to UART Bridge", "Silicon Labs CP210x USB to UART Bridge"},
      {"Port (LPT1)", "Port (LPT1)"},
      {"Odd (COM)", "Odd (COM)"},
      {"(COM3)", "(COM3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.friendly);
    EXPECT_EQ(withoutCOMSuffix(c.friendly), c.description);
  }
}

}  // namespace
}  // namespace pv
