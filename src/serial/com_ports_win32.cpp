// COM port enumeration on Windows: every MS-DOS device name, keeping the
// COM ones (dos_names.cpp holds the logic).
#include <windows.h>

#include "serial/dos_names.hpp"
#include "serial/serial_internal.hpp"

namespace pv {

result<std::vector<std::string>> listCOMPorts() {
  return comPortsFromDosNames(
      [](std::span<wchar_t> buffer, std::uint32_t& code) -> std::uint32_t {
        const DWORD units = buffer.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(buffer.size());
        const DWORD stored = ::QueryDosDeviceW(nullptr, buffer.data(), units);
        code = ::GetLastError();
        return stored;
      },
      [](std::uint32_t code) { return windowsErrorText(code); });
}

}  // namespace pv
