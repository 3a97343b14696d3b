#include "serial/dos_names.hpp"

#include "serial/com_names.hpp"

namespace pv {

namespace {

constexpr std::uint32_t errorInsufficientBuffer = 122;
constexpr std::uint32_t errorMoreData = 234;

// A COM name is ASCII: a name with any other unit can never be one, so the
// narrowing below is exact for every name that is kept.
bool narrowASCII(std::span<const wchar_t> units, std::string& out) {
  out.clear();
  for (wchar_t u : units) {
    const auto v = static_cast<std::uint32_t>(u);
    if (v >= 0x80) return false;
    out += static_cast<char>(v);
  }
  return true;
}

}  // namespace

result<std::vector<std::string>> comPortsFromDosNames(
    const dosNameQuery& query, const std::function<std::string(std::uint32_t)>& errorText) {
  std::vector<wchar_t> buffer;
  std::uint32_t stored = 0;
  for (std::size_t units = firstNameBufferUnits; stored == 0; units *= 2) {
    if (units > lastNameBufferUnits) return fail("COM port enumeration failed");
    buffer.assign(units, L'\0');
    std::uint32_t code = 0;
    stored = query(buffer, code);
    if (stored != 0) break;
    if (code == errorInsufficientBuffer || code == errorMoreData) continue;
    if (code == 0) return fail("QueryDosDeviceW failed");
    return fail("QueryDosDeviceW: " + errorText(code));
  }

  // Names, each ended by a NUL, with an empty name after the last; never
  // past the units the call said it stored.
  std::vector<std::string> names;
  const std::size_t end = stored < buffer.size() ? stored : buffer.size();
  std::string name;
  for (std::size_t start = 0; start < end;) {
    std::size_t stop = start;
    while (stop < end && buffer[stop] != L'\0') ++stop;
    if (stop == start) break;
    if (narrowASCII(std::span<const wchar_t>(buffer).subspan(start, stop - start), name) &&
        isCOMDeviceName(name))
      names.push_back(upperASCII(name));
    start = stop + 1;
  }
  sortCOMNames(names);
  return names;
}

}  // namespace pv
