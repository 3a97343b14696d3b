// The sysfs reader on a small tree laid out as the kernel lays out a USB
// serial adapter, a CDC-ACM device, a built-in UART and a device whose
// attribute files cannot be read.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "serial/port_info.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void link(const fs::path& at, const fs::path& target) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

std::string devNumber(const char* node) {
  struct stat st {};
  if (::stat(node, &st) != 0) return {};
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

class SysfsTree : public ::testing::Test {
 protected:
  fs::path root;
  fs::path outside;

  void SetUp() override {
    char tmpl[] = "/tmp/pv-sysfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = fs::path(tmpl) / "sys";
    outside = fs::path(tmpl) / "outside";
    const fs::path usb = root / "devices/pci0000:00/0000:00:14.0/usb1";
    // The root hub has idVendor too; a tty's own device must be found first.
    write(usb / "idVendor", "1d6b\n");
    write(usb / "idProduct", "0002\n");
    write(usb / "product", "xHCI Host Controller\n");

    // A USB serial adapter: the tty hangs off the usb-serial port, below the
    // interface, below the USB device.
    const fs::path ftdi = usb / "1-2";
    write(ftdi / "idVendor", "0403\n");
    write(ftdi / "idProduct", "6001\n");
    write(ftdi / "manufacturer", "FTDI\n");
    write(ftdi / "product", "FT232R USB UART\n");
    write(ftdi / "serial", "A50285BI\n");
    write(ftdi / "1-2:1.0/bInterfaceNumber", "00\n");
    const fs::path ttyUSB0 = ftdi / "1-2:1.0/ttyUSB0/tty/ttyUSB0";
    write(ttyUSB0 / "dev", "188:0\n");
    link(ttyUSB0 / "device", "../../../ttyUSB0");
    link(root / "class/tty/ttyUSB0", fs::relative(ttyUSB0, root / "class/tty"));

    // A CDC-ACM device: the tty hangs off the interface itself.
    const fs::path acm = usb / "1-3";
    write(acm / "idVendor", "2341\n");
    write(acm / "idProduct", "0043\n");
    write(acm / "manufacturer", "Arduino (www.arduino.cc)\n");
    write(acm / "serial", "85735313233351F0B1C1\n");  // no product string
    const fs::path ttyACM0 = acm / "1-3:1.0/tty/ttyACM0";
    link(ttyACM0 / "device", "../../../1-3:1.0");
    link(root / "class/tty/ttyACM0", fs::relative(ttyACM0, root / "class/tty"));

    // A built-in UART: no USB device anywhere above it.
    const fs::path uart = root / "devices/pnp0/00:04";
    write(uart / "id", "PNP0501\n");
    link(uart / "tty/ttyS0/device", "../../../00:04");
    link(root / "class/tty/ttyS0", "../../devices/pnp0/00:04/tty/ttyS0");

    // A device whose attributes cannot be read: idProduct is a directory,
    // manufacturer a dangling link, product a FIFO (which must not block),
    // idVendor is not hex and serial is long, binary and full of controls.
    const fs::path odd = usb / "1-4";
    write(odd / "idVendor", "zzzz\n");
    fs::create_directories(odd / "idProduct");
    link(odd / "manufacturer", "nowhere");
    ASSERT_EQ(::mkfifo((odd / "product").c_str(), 0600), 0);
    write(odd / "serial", std::string("S\x01N\xFF") + std::string(300, '7') + "\n");
    const fs::path ttyUSB1 = odd / "1-4:1.0/ttyUSB1/tty/ttyUSB1";
    link(ttyUSB1 / "device", "../../../ttyUSB1");
    link(root / "class/tty/ttyUSB1", fs::relative(ttyUSB1, root / "class/tty"));

    // A tty whose device link leads out of the tree, to something that
    // looks like a USB device: nothing outside the tree is read.
    write(outside / "idVendor", "dead\n");
    write(outside / "product", "Not in this tree\n");
    write(outside / "port/tty/ttyUSB9/x", "");
    link(root / "class/tty/ttyUSB9", outside / "port/tty/ttyUSB9");
    link(outside / "port/tty/ttyUSB9/device", outside / "port");
  }

  void TearDown() override { fs::remove_all(root.parent_path()); }
};

TEST_F(SysfsTree, ReadsEachKindOfDevice) {
  const struct {
    const char* tty;
    portInfo want;
  } cases[] = {
      {"ttyUSB0", {"", "FT232R USB UART", "FTDI", "0403", "6001", "A50285BI"}},
      {"ttyACM0", {"", "", "Arduino (www.arduino.cc)", "2341", "0043", "85735313233351F0B1C1"}},
      {"ttyS0", {}},
      {"ttyUSB1", {"", "", "", "", "", "SN\xEF\xBF\xBD" + std::string(123, '7')}},
      {"ttyUSB9", {}},
      {"ttyUSB7", {}},  // no such tty
      {"..", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tty);
    const portInfo got = readSysfsTTY(root.string(), c.tty);
    EXPECT_EQ(got.name, "");
    EXPECT_EQ(got.description, c.want.description);
    EXPECT_EQ(got.manufacturer, c.want.manufacturer);
    EXPECT_EQ(got.vid, c.want.vid);
    EXPECT_EQ(got.pid, c.want.pid);
    EXPECT_EQ(got.serial, c.want.serial);
  }
}

TEST_F(SysfsTree, FindsTheTTYOfADeviceNodeByItsNumberThroughLinks) {
  // /dev/null stands in for the adapter's node: the tree maps its number.
  const std::string number = devNumber("/dev/null");
  ASSERT_FALSE(number.empty());
  link(root / "dev/char" / number,
       "../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/"
       "ttyUSB0/tty/ttyUSB0");
  EXPECT_EQ(sysfsTTYName(root.string(), "/dev/null"), "ttyUSB0");
  // A COM directory entry is a link (maybe to a link) to the node.
  link(outside / "by-id", "/dev/null");
  link(outside / "COM7", outside / "by-id");
  EXPECT_EQ(sysfsTTYName(root.string(), (outside / "COM7").string()), "ttyUSB0");
  EXPECT_EQ(readSysfsTTY(root.string(), sysfsTTYName(root.string(), "/dev/null")).serial,
            "A50285BI");
  // A node the tree does not know, and no node at all.
  EXPECT_EQ(sysfsTTYName(root.string(), "/dev/zero"), "");
  EXPECT_EQ(sysfsTTYName(root.string(), (outside / "missing").string()), "");
}

TEST_F(SysfsTree, FallsBackToTheResolvedNameWhenTheNumberIsUnknown) {
  // A node that sysfs did not number (a container's own /dev): its name.
  write(outside / "dev/ttyACM0", "");
  link(outside / "COM201", outside / "dev/ttyACM0");
  EXPECT_EQ(sysfsTTYName(root.string(), (outside / "COM201").string()), "ttyACM0");
  write(outside / "dev/ttyXYZ3", "");
  EXPECT_EQ(sysfsTTYName(root.string(), (outside / "dev/ttyXYZ3").string()), "");
}

TEST(SysfsPseudoTerminal, IsUnknownToSysfs) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const char* slave = ::ptsname(master);
  ASSERT_NE(slave, nullptr);
  EXPECT_EQ(sysfsTTYName("/sys", slave), "");
  ::close(master);
}

}  // namespace
}  // namespace pv
