// Port details on Windows, from SetupAPI: the present devices of the Ports
// class, each joined to its COM name by the PortName value of its device
// key. The description is the name the device reports on its bus (else the
// friendly name without " (COMn)"), the manufacturer the device's property,
// and VID, PID and serial come from the device instance ID (for one
// interface of a composite device, the serial from its parent's).
#include <windows.h>
// The GUIDs and property keys below are defined in this file.
#include <initguid.h>
//
#include <cfgmgr32.h>  // MAX_DEVICE_ID_LEN
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>

#include <algorithm>
#include <map>

#include "serial/com_names.hpp"
#include "serial/port_info.hpp"
#include "serial/serial_internal.hpp"

namespace pv {

namespace {

// A wide text buffer's content up to its first NUL, as UTF-8.
std::string fromWide(const std::vector<wchar_t>& buffer, std::size_t units) {
  std::size_t n = 0;
  while (n < units && n < buffer.size() && buffer[n] != L'\0') ++n;
  return utf8FromWide(buffer.data(), n);
}

std::string portNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key == INVALID_HANDLE_VALUE) return {};
  std::vector<wchar_t> buffer(64, L'\0');
  DWORD type = 0;
  DWORD bytes = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
  const LONG rc = ::RegQueryValueExW(key, L"PortName", nullptr, &type,
                                     reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
  return fromWide(buffer, bytes / sizeof(wchar_t));
}

std::string registryProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  std::vector<wchar_t> buffer(256, L'\0');
  DWORD type = 0;
  const DWORD bytes = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
  if (!::SetupDiGetDeviceRegistryPropertyW(
          set, &device, property, &type, reinterpret_cast<BYTE*>(buffer.data()), bytes, nullptr) ||
      type != REG_SZ) {
    return {};
  }
  return fromWide(buffer, buffer.size());
}

std::string busReportedName(HDEVINFO set, SP_DEVINFO_DATA& device) {
  std::vector<wchar_t> buffer(256, L'\0');
  DEVPROPTYPE type = 0;
  const DWORD bytes = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
  if (!::SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                   reinterpret_cast<BYTE*>(buffer.data()), bytes, nullptr, 0) ||
      type != DEVPROP_TYPE_STRING) {
    return {};
  }
  return fromWide(buffer, buffer.size());
}

std::string instanceID(HDEVINFO set, SP_DEVINFO_DATA& device) {
  std::vector<wchar_t> buffer(MAX_DEVICE_ID_LEN + 1, L'\0');
  if (!::SetupDiGetDeviceInstanceIdW(set, &device, buffer.data(),
                                     static_cast<DWORD>(buffer.size() - 1), nullptr)) {
    return {};
  }
  return fromWide(buffer, buffer.size());
}

// The instance ID of the device above this one: the system's own property
// (the PnP manager sets it), else asked of the configuration manager
// through SetupAPI's exports (cfgmgr32.dll itself is no KnownDLL). Empty
// when neither knows.
std::string parentInstanceID(HDEVINFO set, SP_DEVINFO_DATA& device) {
  std::vector<wchar_t> buffer(MAX_DEVICE_ID_LEN + 1, L'\0');
  DEVPROPTYPE type = 0;
  const DWORD bytes = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
  if (::SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_Parent, &type,
                                  reinterpret_cast<BYTE*>(buffer.data()), bytes, nullptr, 0) &&
      type == DEVPROP_TYPE_STRING) {
    return fromWide(buffer, buffer.size());
  }
  DEVINST parent = 0;
  if (::CM_Get_Parent(&parent, device.DevInst, 0) != CR_SUCCESS) return {};
  std::fill(buffer.begin(), buffer.end(), L'\0');
  if (::CM_Get_Device_IDW(parent, buffer.data(), static_cast<ULONG>(buffer.size() - 1), 0) !=
      CR_SUCCESS) {
    return {};
  }
  return fromWide(buffer, buffer.size());
}

// Details of every present port device that has a COM name, by that name
// in upper case.
std::map<std::string, portInfo> presentPorts() {
  std::map<std::string, portInfo> found;
  HDEVINFO set = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return found;
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!::SetupDiEnumDeviceInfo(set, i, &device)) break;  // ERROR_NO_MORE_ITEMS, or worse
    const std::string name = upperASCII(portNameOf(set, device));
    if (!isCOMDeviceName(name) || found.contains(name)) continue;
    portInfo info;
    info.name = name;
    info.description = cleanDeviceText(busReportedName(set, device));
    if (info.description.empty()) {
      info.description = withoutCOMSuffix(registryProperty(set, device, SPDRP_FRIENDLYNAME));
    }
    if (info.description.empty()) {
      info.description = cleanDeviceText(registryProperty(set, device, SPDRP_DEVICEDESC));
    }
    info.manufacturer = cleanDeviceText(registryProperty(set, device, SPDRP_MFG));
    // A port that is one interface of a composite device has its serial
    // number on the device above it.
    const std::string id = instanceID(set, device);
    const auto ids =
        portUSBFacts(id, isInterfaceID(id) ? parentInstanceID(set, device) : std::string());
    info.vid = ids.vid;
    info.pid = ids.pid;
    info.serial = ids.serial;
    found.emplace(name, std::move(info));
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return found;
}

}  // namespace

std::vector<portInfo> describeCOMPorts(const std::vector<std::string>& names) {
  const auto found = presentPorts();
  std::vector<portInfo> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    if (auto it = found.find(upperASCII(n)); it != found.end()) {
      out.push_back(it->second);
      out.back().name = n;
    } else {
      portInfo unknown;
      unknown.name = n;
      out.push_back(std::move(unknown));
    }
  }
  return out;
}

}  // namespace pv
