// Pieces shared by the serial files of one platform; no OS header here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "serial/serial_port.hpp"

namespace pv {

// One call's hold on a port: while it lives the handle cannot be released.
// False when the port is already closed.
struct serialPort::use {
  serialPort& port;
  const bool held;
  explicit use(serialPort& p) : port(p), held(p.acquire()) {}
  ~use() {
    if (held) port.release();
  }
  use(const use&) = delete;
  use& operator=(const use&) = delete;
  explicit operator bool() const { return held; }
};

#ifdef _WIN32
// The system's message for a Windows error code: US English, else the
// default language, without the trailing line break; "winapi error #N" when
// the system has none.
std::string windowsErrorText(unsigned long code);

// UTF-16 from the system as UTF-8 text.
std::string utf8FromWide(const wchar_t* text, std::size_t length);
#else
// The directory that ZORIVANTEL_PV_COM_DIR names, the whole COM namespace
// when it is set; empty when it is not.
std::string comDirectory();

// The device that a COM name (upper case, already checked) stands for in
// this machine's COM namespace; empty when the name maps to no device.
std::string comDevicePath(std::string_view upperName);

// strerror's text for an errno value, safe from any thread.
std::string errnoText(int code);
#endif

}  // namespace pv
