// The portable part of the port details: cleaning text that comes from a
// device, and reading the USB facts out of a Windows device instance ID.
#include "serial/port_info.hpp"

#include <cstddef>
#include <vector>

#include "core/text.hpp"
#include "serial/com_names.hpp"

namespace pv {

namespace {

constexpr std::size_t maxDeviceText = 128;

bool isBlank(char c) { return c == ' '; }

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto p = text.find(at);
    parts.push_back(text.substr(0, p));
    if (p == std::string_view::npos) return parts;
    text.remove_prefix(p + 1);
  }
}

// "VID_1A86" -> "1A86" for the given key ("VID_"), in any letter case.
std::string keyedHex(std::string_view part, std::string_view key) {
  if (part.size() != key.size() + 4 || upperASCII(part.substr(0, key.size())) != key) return {};
  return hexID(part.substr(key.size()));
}

}  // namespace

std::string cleanDeviceText(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t n = utf8Length(raw, i);
    std::string_view piece = n == 0 ? std::string_view("\xEF\xBF\xBD") : raw.substr(i, n);
    i += n == 0 ? 1 : n;
    const auto c = static_cast<unsigned char>(piece[0]);
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F.
    if (c == 0xc2 && static_cast<unsigned char>(piece[1]) < 0xa0) continue;
    if (out.empty() && piece == " ") continue;
    if (out.size() + piece.size() > maxDeviceText) break;
    out += piece;
  }
  while (!out.empty() && isBlank(out.back())) out.pop_back();
  return out;
}

std::string hexID(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  if (text.size() != 4) return {};
  for (char c : text) {
    if (!isHex(c)) return {};
  }
  return upperASCII(text);
}

instanceIDParts parseInstanceID(std::string_view id) {
  instanceIDParts out;
  const auto segments = split(id, '\\');
  if (segments.size() < 2) return out;
  const std::string bus = upperASCII(segments[0]);
  std::string serial;
  std::vector<std::string_view> ids;
  if (bus == "USB") {
    // USB\VID_xxxx&PID_xxxx[&MI_xx][&REV_xxxx]\<serial or made-up path>
    ids = split(segments[1], '&');
    if (segments.size() == 3) serial = std::string(segments[2]);
  } else if (bus == "FTDIBUS") {
    // FTDIBUS\VID_xxxx+PID_xxxx+<serial><port letter>\0000
    ids = split(segments[1], '+');
    if (ids.size() == 3) {
      serial = std::string(ids[2]);
      if (serial.size() > 1 && serial.back() >= 'A' && serial.back() <= 'D') serial.pop_back();
    }
  } else {
    return out;
  }
  if (ids.size() < 2) return out;
  out.vid = keyedHex(ids[0], "VID_");
  out.pid = keyedHex(ids[1], "PID_");
  if (out.vid.empty() || out.pid.empty()) return instanceIDParts{};
  // Where the device reports no serial number Windows makes up an ID from
  // its place on the bus, always with '&' in it.
  if (serial.find('&') == std::string::npos) out.serial = cleanDeviceText(serial);
  return out;
}

bool isInterfaceID(std::string_view id) {
  const auto segments = split(id, '\\');
  if (segments.size() < 2 || upperASCII(segments[0]) != "USB") return false;
  for (std::string_view part : split(segments[1], '&'))
    if (upperASCII(part).starts_with("MI_")) return true;
  return false;
}

instanceIDParts portUSBFacts(std::string_view id, std::string_view parentID) {
  instanceIDParts own = parseInstanceID(id);
  if (own.vid.empty() || !isInterfaceID(id)) return own;
  // An interface's last part is its place, never a serial number.
  own.serial.clear();
  if (isInterfaceID(parentID)) return own;
  const instanceIDParts above = parseInstanceID(parentID);
  if (above.vid == own.vid && above.pid == own.pid) own.serial = above.serial;
  return own;
}

std::string withoutCOMSuffix(std::string_view friendlyName) {
  std::string_view text = friendlyName;
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  const auto open = text.rfind(" (");
  if (open != std::string_view::npos && text.ends_with(')') &&
      isCOMDeviceName(text.substr(open + 2, text.size() - open - 3))) {
    text = text.substr(0, open);
  }
  return cleanDeviceText(text);
}

}  // namespace pv
