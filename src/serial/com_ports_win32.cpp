// COM port enumeration on Windows: every MS-DOS device name, keeping the
// COM ones.
#include <windows.h>

#include "serial/com_names.hpp"
#include "serial/serial_internal.hpp"

namespace pv {

result<std::vector<std::string>> listCOMPorts() {
  // The list of device names can be long on a machine with many drivers:
  // start large and double twice before giving up.
  std::vector<wchar_t> buffer;
  DWORD stored = 0;
  DWORD units = 32768;
  for (int attempt = 0; attempt < 3; ++attempt, units *= 2) {
    buffer = std::vector<wchar_t>(units, L'\0');
    stored = ::QueryDosDeviceW(nullptr, buffer.data(), units);
    const DWORD code = ::GetLastError();
    if (stored != 0) break;
    if (code == ERROR_INSUFFICIENT_BUFFER) continue;
    if (code == 0) return fail("QueryDosDeviceW failed");
    return fail("QueryDosDeviceW: " + windowsErrorText(code));
  }
  if (stored == 0) return fail("COM port enumeration failed");

  std::vector<std::string> names;
  const std::size_t end = stored < buffer.size() ? stored : buffer.size();
  std::size_t start = 0;
  while (start < end) {
    std::size_t stop = start;
    while (stop < end && buffer[stop] != L'\0') ++stop;
    if (stop == start) break;  // the empty name after the last one
    const std::string name = utf8FromWide(buffer.data() + start, stop - start);
    if (isCOMDeviceName(name)) names.push_back(upperASCII(name));
    start = stop + 1;
  }
  sortCOMNames(names);
  return names;
}

}  // namespace pv
