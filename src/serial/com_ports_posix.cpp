// The COM namespace on POSIX. The program speaks of COM ports everywhere, so
// POSIX devices get COM names: from a directory of links when
// ZORIVANTEL_PV_COM_DIR is set (tests, the simulated tag, unusual devices),
// otherwise by a fixed rule over the hardware serial devices, which keeps a
// device's name when others are plugged in or out:
//   /dev/ttyS<n>   -> COM<n+1>
//   /dev/ttyUSB<n> -> COM<n+101>
//   /dev/ttyACM<n> -> COM<n+201>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "core/platform.hpp"
#include "serial/com_names.hpp"
#include "serial/serial_internal.hpp"

namespace pv {

namespace {

struct deviceFamily {
  std::string_view prefix;
  unsigned firstCOM;
  unsigned count;  // devices beyond this would take the next family's numbers
};

constexpr deviceFamily families[] = {
    {"ttyS", 1, 100},
    {"ttyUSB", 101, 100},
    {"ttyACM", 201, 1000000},
};

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using dirHandle = std::unique_ptr<DIR, dirCloser>;

bool parseNumber(std::string_view digits, unsigned& out) {
  if (digits.empty()) return false;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc{} && end == digits.data() + digits.size();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A ttyS node exists for every possible UART slot; only a slot whose UART
// type is known (not 0, "unknown") has a port behind it.
bool realUART(const std::string& sysDir) {
  // Not an ifstream: it opens without close-on-exec, and a browser started
  // meanwhile would inherit the descriptor.
  const int fd = ::open((sysDir + "/type").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[16];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text, text + n, value);
  return ec == std::errc{} && end != text && value != 0;
}

// The COM number of a /sys/class/tty entry backed by hardware, or 0.
unsigned comNumberOf(std::string_view entry) {
  for (const auto& family : families) {
    if (!entry.starts_with(family.prefix)) continue;
    unsigned n = 0;
    if (!parseNumber(entry.substr(family.prefix.size()), n) || n >= family.count) return 0;
    const std::string sysDir = "/sys/class/tty/" + std::string(entry);
    if (!exists(sysDir + "/device")) return 0;
    if (family.prefix == "ttyS" && !realUART(sysDir)) return 0;
    return family.firstCOM + n;
  }
  return 0;
}

}  // namespace

std::string comDirectory() { return environment("ZORIVANTEL_PV_COM_DIR"); }

std::string comDevicePath(std::string_view upperName) {
  if (const std::string dir = comDirectory(); !dir.empty()) {
    // The entry may be spelt com7 or COM7; either stands for COM7.
    if (dirHandle d{::opendir(dir.c_str())}) {
      while (const dirent* e = ::readdir(d.get())) {
        if (upperASCII(e->d_name) == upperName) return dir + "/" + e->d_name;
      }
    }
    return dir + "/" + std::string(upperName);
  }
  unsigned number = 0;
  if (!parseNumber(upperName.substr(3), number)) return {};
  for (const auto& family : families) {
    if (number >= family.firstCOM && number - family.firstCOM < family.count) {
      return "/dev/" + std::string(family.prefix) + std::to_string(number - family.firstCOM);
    }
  }
  return {};
}

result<std::vector<std::string>> listCOMPorts() {
  std::vector<std::string> names;
  const std::string dir = comDirectory();
  dirHandle d{::opendir(dir.empty() ? "/sys/class/tty" : dir.c_str())};
  if (!d) {
    // No directory means no ports, which is no failure.
    if (errno == ENOENT || errno == ENOTDIR) return names;
    return fail("QueryDosDeviceW: " + errnoText(errno));
  }
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view entry = e->d_name;
    if (!dir.empty()) {
      if (isCOMDeviceName(entry)) names.push_back(upperASCII(entry));
    } else if (const unsigned n = comNumberOf(entry); n != 0) {
      names.push_back("COM" + std::to_string(n));
    }
  }
  sortCOMNames(names);
  return names;
}

}  // namespace pv
