// Port details on POSIX, from sysfs. A COM name leads to its device node (a
// /dev/tty* of the fixed rule, or whatever a ZORIVANTEL_PV_COM_DIR entry
// links to); the node's device number leads to its tty in sysfs, and the
// first ancestor of that tty's device with idVendor is the USB device, whose
// attributes are the details. A COM directory may hold a folder `sys` laid
// out like /sys; it is searched before /sys, so that the simulated tag can
// publish made-up USB details for its pseudo-terminal the way the kernel
// does for a real adapter.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "serial/com_names.hpp"
#include "serial/port_info.hpp"
#include "serial/serial_internal.hpp"

namespace pv {

namespace fs = std::filesystem;

namespace {

// sysfs attributes are short; a longer file is cut, and cleaned later.
constexpr std::size_t maxAttribute = 4096;
// How far above a tty its USB device may stand (a usb-serial port sits
// three levels below it); more is a loop or a tree that is not sysfs.
constexpr int maxAncestors = 12;

// One attribute's text, or empty. Only a regular file is read, and without
// blocking, so a stray FIFO or device in the tree cannot hang the request.
std::string readAttribute(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.resize(maxAttribute);
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  return text;
}

bool isDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The sysfs roots to look in for a port's device, most specific first.
std::vector<std::string> sysRoots() {
  std::vector<std::string> roots;
  if (const std::string dir = comDirectory(); !dir.empty()) {
    const std::string published = dir + "/sys";
    if (isDirectory(published)) roots.push_back(published);
  }
  roots.emplace_back("/sys");
  return roots;
}

portInfo describe(const std::string& name) {
  portInfo info;
  info.name = name;
  if (!isOpenableCOMName(name)) return info;
  const std::string device = comDevicePath(upperASCII(name));
  if (device.empty()) return info;
  for (const auto& root : sysRoots()) {
    const std::string tty = sysfsTTYName(root, device);
    if (tty.empty()) continue;
    portInfo found = readSysfsTTY(root, tty);
    found.name = name;
    return found;
  }
  return info;
}

}  // namespace

std::string sysfsTTYName(const std::string& sysRoot, const std::string& devicePath) {
  std::error_code ec;
  struct stat st {};
  if (::stat(devicePath.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    // The kernel's own map from device numbers to devices; the link ends in
    // the tty's name (.../ttyUSB0/tty/ttyUSB0).
    const fs::path link =
        fs::path(sysRoot) / "dev" / "char" /
        (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
    const fs::path target = fs::read_symlink(link, ec);
    if (!ec && !target.filename().empty()) {
      const std::string tty = target.filename().string();
      if (isDirectory(fs::path(sysRoot) / "class" / "tty" / tty)) return tty;
    }
  }
  // A node that the kernel did not number as sysfs says (say, a container's
  // own /dev): the resolved link's name, when sysfs has a tty of that name.
  const fs::path resolved = fs::canonical(devicePath, ec);
  if (ec || resolved.filename().empty()) return {};
  const std::string tty = resolved.filename().string();
  if (tty == "." || tty == "..") return {};
  return isDirectory(fs::path(sysRoot) / "class" / "tty" / tty) ? tty : std::string{};
}

portInfo readSysfsTTY(const std::string& sysRoot, std::string_view ttyName) {
  portInfo info;
  if (ttyName.empty() || ttyName.find('/') != std::string_view::npos || ttyName == "." ||
      ttyName == "..") {
    return info;
  }
  std::error_code ec;
  const fs::path root = fs::canonical(sysRoot, ec);
  if (ec) return info;
  fs::path at = fs::canonical(fs::path(sysRoot) / "class" / "tty" / ttyName / "device", ec);
  if (ec) return info;
  // Only ancestors inside the tree: a link that leads out of it is no
  // device of this tree.
  const auto inside = [&](const fs::path& p) {
    const auto rel = p.lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
  };
  for (int up = 0; up < maxAncestors && inside(at); ++up, at = at.parent_path()) {
    if (!fs::exists(at / "idVendor", ec)) continue;
    info.vid = hexID(readAttribute(at / "idVendor"));
    info.pid = hexID(readAttribute(at / "idProduct"));
    info.manufacturer = cleanDeviceText(readAttribute(at / "manufacturer"));
    info.description = cleanDeviceText(readAttribute(at / "product"));
    info.serial = cleanDeviceText(readAttribute(at / "serial"));
    break;
  }
  return info;
}

std::vector<portInfo> describeCOMPorts(const std::vector<std::string>& names) {
  std::vector<portInfo> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(describe(n));
  return out;
}

}  // namespace pv
