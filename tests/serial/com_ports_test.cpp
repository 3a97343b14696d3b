// COM port enumeration over a COM directory, and the name rules behind it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "serial/com_names.hpp"
#include "serial/pty_line.hpp"
#include "serial/serial_port.hpp"

namespace {

using names = std::vector<std::string>;

TEST(ListCOMPorts, KeepsCOMNamesUpperCasedInNumericOrder) {
  pvtest::comDir dir;
  for (const char* entry : {"COM10", "COM2", "com3", "LPT1", "COMX", "COM4a", "xCOM5"}) {
    dir.touch(entry);
  }
  auto list = pv::listCOMPorts();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(*list, (names{"COM2", "COM3", "COM10"}));
}

// COM1000 cannot be opened, but it is a COM port and is listed.
TEST(ListCOMPorts, ListsNamesThatCannotBeOpened) {
  pvtest::comDir dir;
  dir.touch("COM1000");
  dir.touch("COM1");
  auto list = pv::listCOMPorts();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(*list, (names{"COM1", "COM1000"}));
}

TEST(ListCOMPorts, NoPortsIsAnEmptyListNotAnError) {
  {
    pvtest::comDir dir;
    auto list = pv::listCOMPorts();
    ASSERT_TRUE(list.has_value()) << list.error().message;
    EXPECT_TRUE(list->empty());
  }
  // A COM directory that does not exist holds no ports either; the machine's
  // own devices must not leak into a run that chose a directory.
  ::setenv("ZORIVANTEL_PV_COM_DIR", "/nonexistent/pv-com-dir", 1);
  auto list = pv::listCOMPorts();
  ::unsetenv("ZORIVANTEL_PV_COM_DIR");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_TRUE(list->empty());
}

// Whatever this machine has, discovery must not fail and must give
// well-formed, ordered names.
TEST(ListCOMPorts, DiscoveryGivesOrderedCOMNames) {
  ::unsetenv("ZORIVANTEL_PV_COM_DIR");
  auto list = pv::listCOMPorts();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  for (const auto& name : *list) EXPECT_TRUE(pv::isCOMDeviceName(name)) << name;
  auto sorted = *list;
  pv::sortCOMNames(sorted);
  EXPECT_EQ(sorted, *list);
}

TEST(COMNames, SortByTheNumberNotTheText) {
  names list = {"COM10", "COM007", "COM2", "COM99999999999999999999999", "COM1000", "COM0"};
  pv::sortCOMNames(list);
  EXPECT_EQ(list,
            (names{"COM0", "COM2", "COM007", "COM10", "COM1000", "COM99999999999999999999999"}));
}

TEST(COMNames, OpenableAndDeviceNames) {
  struct {
    std::string name;
    bool openable;
    bool device;
  } const cases[] = {
      {"COM7", true, true},      {"com7", true, true},
      {"cOm123", true, true},    {"COM007", true, true},
      {"COM1000", false, true},  {"COM", false, false},
      {"COMX", false, false},    {" COM7", false, false},
      {"COM7 ", false, false},   {"COM7\n", false, false},
      {"COM7\r", false, false},  {"COM+7", false, false},
      {"COM\xB2", false, false}, {"C0M7", false, false},
      {"", false, false},        {std::string("COM7\0", 5), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pv::isOpenableCOMName(c.name), c.openable) << '"' << c.name << '"';
    EXPECT_EQ(pv::isCOMDeviceName(c.name), c.device) << '"' << c.name << '"';
  }
}

}  // namespace
