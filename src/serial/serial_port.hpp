// The COM port: the only code that touches the operating system's serial API.
// One header, one implementation per platform (serial_port_win32.cpp,
// serial_port_posix.cpp), chosen at build time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace pv {

// An open COM port with the tag's line settings. Only openSerial makes one.
// It has no lock of its own: exchanges use it one at a time under the
// operation lock, but shutdown may Close it from another thread while a Read
// or Write is in flight, so the handle is guarded by an in-flight count and
// released by the last user (a freed descriptor number is reused at once).
struct serialPort {
  // The port name in upper case, for example COM3.
  std::string name;

  // Set by openSerial: a remark for the communication log about a setting
  // the driver refused while the line works without it (some virtual and
  // Bluetooth ports refuse the queue sizes); empty when there is none.
  std::string note;

  serialPort(std::intptr_t handle, std::string upperName);
  ~serialPort();
  serialPort(const serialPort&) = delete;
  serialPort& operator=(const serialPort&) = delete;

  // Writes all bytes in one call. "tag is not connected" once closed,
  // "short write" when not every byte went out within the write time limit.
  // Any other error means the line is gone (the device unplugged, or a
  // driver that died over sleep and resume).
  status Write(std::string_view bytes);

  // Reads what arrives within about 50 ms (20 ms after the last byte, or
  // when the buffer is full). 0 bytes is a silent line, never an error; an
  // error always means the line is gone, and so do the reads after it.
  result<std::size_t> Read(std::span<char> buffer);

  // Discards whatever either queue holds; never fails.
  void Purge();

  // Whether the line is still there although nobody reads or writes: the
  // failure the next Read would give once it has gone (the device
  // unplugged, the far end hung up), else success, also once closed. A look
  // that neither waits nor takes a byte, for a port left open while idle.
  // Only POSIX sees a hang-up this way; on Windows a removed device shows
  // when a call on it fails.
  status checkLine();

  // Ends the port for good; a second Close does nothing.
  void Close();

  // True until Close.
  bool isOpen() const;

 private:
  // Close sets closedBit in uses_; every call that touches the handle counts
  // itself in the low bits while it does. Whoever brings a closed port's
  // count to zero (Close itself when the port is idle) releases the handle,
  // exactly once, so no call can run on a freed descriptor that the OS has
  // already handed to someone else.
  static constexpr std::uint32_t closedBit = 0x80000000u;
  std::atomic<std::uint32_t> uses_{0};
  // The platform handle (a HANDLE or a file descriptor); fixed for the
  // port's life and released by releaseHandle.
  const std::intptr_t handle_;
  // POSIX: a pipe whose write end Close pokes so that a Read or Write
  // waiting in poll() stops at once; -1 when unused.
  int wake_[2] = {-1, -1};
  // Windows: empty reads in a row that came back at once while the port
  // could not tell its state (judgeReadFile). Reads run one at a time.
  unsigned quickEmptyReads_ = 0;

  struct use;
  bool acquire();
  void release();
  void wakeWaiters();    // platform
  void releaseHandle();  // platform
};

// The line the tag talks on: 115200 baud, 8N1, no flow control. Both
// platform files open the port with these; each spells them in its own API
// and checks at compile time that it still says the same.
inline constexpr std::uint32_t lineBaudRate = 115200;
inline constexpr int lineDataBits = 8;
inline constexpr bool lineParity = false;  // no parity bit (Win32 NOPARITY, no PARENB)
inline constexpr int lineStopBits = 1;     // one stop bit (Win32 ONESTOPBIT, which is 0; no CSTOPB)
inline constexpr bool lineFlowControl = false;
// Opening waits this long after the line is set up, so the tag has settled
// before the first purge and command.
inline constexpr std::chrono::milliseconds settleAfterOpen{850};

// Opens a port by name ("COM7", any letter case) with the line settings
// above, DTR raised and RTS lowered, waits for the tag to settle and purges
// it.
result<std::shared_ptr<serialPort>> openSerial(std::string_view name);

// The COM port names the system knows, upper-cased, in ascending numeric
// order; an empty list when there are none.
result<std::vector<std::string>> listCOMPorts();

}  // namespace pv
