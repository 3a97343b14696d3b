// What is behind each COM port: the device's description, manufacturer, USB
// vendor and product IDs and serial number, so that a technician can tell
// the tag from the other ports. One portable part (port_info.cpp: cleaning
// device text, reading a Windows device instance ID) and one file per
// platform (port_info_win32.cpp from SetupAPI, port_info_posix.cpp from
// sysfs), chosen at build time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pv {

// One port's details. Every field but `name` is the empty text where it is
// not known; `vid` and `pid` are four upper-case hex digits when known.
struct portInfo {
  std::string name;  // COM7
  std::string description;
  std::string manufacturer;
  std::string vid;
  std::string pid;
  std::string serial;
};

// The details of each named port (names as listCOMPorts gives them), one
// entry per name in the same order. Never fails: a port whose details
// cannot be learnt keeps empty fields.
std::vector<portInfo> describeCOMPorts(const std::vector<std::string>& names);

// Text from a device is outside input: invalid UTF-8 bytes become U+FFFD,
// control characters (C0, DEL, C1) are dropped, blanks at either end are
// trimmed, and the result is cut to at most 128 bytes on a character
// boundary.
std::string cleanDeviceText(std::string_view raw);

// Four hex digits in upper case, or the empty text when `text` (surrounding
// blanks and line ends aside) is anything else.
std::string hexID(std::string_view text);

// The USB facts a Windows device instance ID carries:
//   USB\VID_1A86&PID_7523\A50285BI              vid, pid and serial
//   USB\VID_1A86&PID_7523\5&2A9B3C1&0&2         no serial: Windows made it up
//   FTDIBUS\VID_0403+PID_6001+A50285BIA\0000    FTDI's driver: serial plus the
//                                               port letter (A to D), dropped
// Other buses (ACPI, Bluetooth, ...) and malformed IDs give empty fields;
// an interface of a composite device (&MI_nn) gets its serial from its
// parent (portUSBFacts below).
struct instanceIDParts {
  std::string vid;
  std::string pid;
  std::string serial;
};
instanceIDParts parseInstanceID(std::string_view id);

// True when the instance ID names one interface of a composite USB device:
// USB\VID_xxxx&PID_xxxx&MI_nn\... (any letter case).
bool isInterfaceID(std::string_view id);

// The USB facts of a port's device from its instance ID and its parent's
// (the device above it; "" when unknown). An interface of a composite
// device (two serial ports on one chip, a serial port beside other
// functions) has only an ID that Windows made up from its place on the bus:
// the serial number is the composite device's, its parent
// USB\VID_1A86&PID_55D2\SN0042, which counts only when it is that same
// device (the same VID and PID, and no interface itself). Any other ID
// gives what parseInstanceID gives, whatever the parent.
instanceIDParts portUSBFacts(std::string_view id, std::string_view parentID);

// A Windows friendly name without its trailing " (COMn)":
// "USB-SERIAL CH340 (COM7)" -> "USB-SERIAL CH340".
std::string withoutCOMSuffix(std::string_view friendlyName);

#ifndef _WIN32
// The sysfs reader, with the sysfs root as a parameter (/sys on a real
// machine) so that it can be tried on a fixture tree.

// The name sysfs gives the tty at `devicePath` (a device node, or a link to
// one): the entry <sysRoot>/dev/char/<major>:<minor> for a character device,
// else the resolved path's last part when <sysRoot>/class/tty has it. Empty
// when sysfs does not know it (a pseudo-terminal).
std::string sysfsTTYName(const std::string& sysRoot, const std::string& devicePath);

// What <sysRoot>/class/tty/<ttyName> says of its device: the first ancestor
// of its `device` that has idVendor is the USB device, which gives idVendor,
// idProduct, manufacturer, product (the description) and serial. A tty
// without a USB device above it (a built-in UART) and files that cannot be
// read give empty fields. `name` is left empty.
portInfo readSysfsTTY(const std::string& sysRoot, std::string_view ttyName);
#endif

}  // namespace pv
