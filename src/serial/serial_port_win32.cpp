// The COM port on Windows: kernel32's serial functions with the tag's line
// settings. Every failing call becomes "<function>: <system message>".
#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>

#include "serial/com_names.hpp"
#include "serial/port_faults.hpp"
#include "serial/serial_internal.hpp"

namespace pv {

namespace {

constexpr DWORD queueSize = 65536;
// Binary mode, DTR on while open (DTR_CONTROL_ENABLE in bits 4-5), every
// other bit 0: no flow control of any kind (lineFlowControl) and RTS off.
constexpr std::uint32_t dcbFlags = 0x11;
static_assert(!lineFlowControl);
// The rest of the line settings (serial_port.hpp) as the DCB spells them
// in openSerial.
static_assert(!lineParity && lineStopBits == 1, "NOPARITY and ONESTOPBIT below");
constexpr DWORD purgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

static_assert(sizeof(DCB) == 28, "the DCB is the 28-byte Win32 record");
static_assert(offsetof(DCB, BaudRate) == 4 && offsetof(DCB, wReserved) == 12,
              "the DCB's flag word sits between BaudRate and wReserved");
static_assert(purgeAll == 15);

std::optional<std::string> systemMessage(DWORD code, DWORD language) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) {
    if (text != nullptr) ::LocalFree(text);
    return std::nullopt;
  }
  std::size_t length = n;
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) --length;
  std::string out = utf8FromWide(text, length);
  ::LocalFree(text);
  return out;
}

// boolCall: a zero result is "%s: %w" with the system's text for the code,
// or "%s failed" when the call left no code.
// A read or write that fails has lost the line; a failure while opening
// leaves a port that cannot be used.
status boolCall(BOOL ok, DWORD code, const char* name, errorKind kind = errorKind::portGone) {
  if (ok) return {};
  if (code == 0) return fail(kind, std::string(name) + " failed");
  return fail(kind, std::string(name) + ": " + windowsErrorText(code));
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::string utf8FromWide(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  const int units = static_cast<int>(length);
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::string windowsErrorText(unsigned long code) {
  if (auto text = systemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US))) return *text;
  if (auto text = systemMessage(code, 0)) return *text;
  return "winapi error #" + std::to_string(code);
}

serialPort::serialPort(std::intptr_t handle, std::string upperName)
    : name(std::move(upperName)), handle_(handle) {}

// A ReadFile returns by itself within 50 ms and a WriteFile within 1000 ms
// (the port's timeouts), and the handle stays valid until it has; nothing
// needs waking.
void serialPort::wakeWaiters() {}

void serialPort::releaseHandle() {
  const HANDLE h = asHandle(handle_);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

status serialPort::Write(std::string_view bytes) {
  use hold(*this);
  if (!hold) return fail(errorKind::notConnected, "tag is not connected");
  if (bytes.empty()) return {};
  const HANDLE h = asHandle(handle_);
  // One call; a count beyond 32 bits could never all go out in it.
  const DWORD count = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  const BOOL ok = ::WriteFile(h, bytes.data(), count, &written, nullptr);
  const DWORD code = ::GetLastError();
  switch (judgeWriteFile(ok != 0, code, written, bytes.size())) {
    case writeVerdict::gone:
      return boolCall(ok, code, "WriteFile");
    case writeVerdict::shortWrite:
      return fail(errorKind::shortWrite, "short write");
    case writeVerdict::done:
      break;
  }
  ::FlushFileBuffers(h);
  return {};
}

result<std::size_t> serialPort::Read(std::span<char> buffer) {
  use hold(*this);
  if (!hold) return fail(errorKind::notConnected, "tag is not connected");
  if (buffer.empty()) return 0;
  const HANDLE h = asHandle(handle_);
  const DWORD count = buffer.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(buffer.size());
  DWORD got = 0;
  const auto start = std::chrono::steady_clock::now();
  const BOOL ok = ::ReadFile(h, buffer.data(), count, &got, nullptr);
  const DWORD code = ::GetLastError();
  const readFileCall call{ok != 0, code, ok ? got : 0, std::chrono::steady_clock::now() - start};
  // An empty read back at once is either a driver that ignores the
  // time-outs or a dead one; a dead one cannot even tell its state.
  bool stateFailed = false;
  DWORD stateCode = 0;
  if (emptyTooSoon(call)) {
    DWORD errors = 0;
    COMSTAT state{};
    stateFailed = !::ClearCommError(h, &errors, &state);
    stateCode = ::GetLastError();
  }
  switch (judgeReadFile(call, stateFailed, quickEmptyReads_)) {
    case readVerdict::data:
      return static_cast<std::size_t>(got);
    case readVerdict::quiet:
      // 0 bytes stands for a line quiet for the whole time-out: a driver
      // that answers at once (with nothing, or with its time-out error) is
      // made to keep that pace, so the caller neither spins nor takes a
      // moment's pause for the end of a reply.
      if (call.elapsed < emptyReadTooSoon) {
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(readTimeout - call.elapsed);
        ::Sleep(static_cast<DWORD>(rest.count()));
      }
      return 0;
    case readVerdict::gone:
      break;
  }
  if (!ok) return std::unexpected(boolCall(ok, code, "ReadFile").error());
  return fail(errorKind::portGone,
              "ReadFile: the port answers at once with nothing, again and again (" +
                  boolCall(FALSE, stateCode, "ClearCommError").error().message + ")");
}

void serialPort::Purge() {
  use hold(*this);
  if (!hold) return;
  ::PurgeComm(asHandle(handle_), purgeAll);
}

// A removed device shows only when a read or write on it fails.
status serialPort::checkLine() { return {}; }

result<std::shared_ptr<serialPort>> openSerial(std::string_view name) {
  if (!isOpenableCOMName(name)) return fail(errorKind::invalidInput, "invalid COM port");
  std::string upper = upperASCII(name);
  // The name is "COM" and digits, so widening byte by byte is exact.
  std::wstring path = L"\\\\.\\";
  for (char c : upper) path += static_cast<wchar_t>(c);

  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD openCode = ::GetLastError();
  if (h == INVALID_HANDLE_VALUE) {
    const openFault fault = openFaultOfWindowsError(openCode);
    return fail(kindOfOpenFault(fault),
                cannotOpenText(name, fault,
                               openCode == 0 ? std::string("unknown Windows error")
                                             : windowsErrorText(openCode)));
  }
  auto port = std::make_shared<serialPort>(reinterpret_cast<std::intptr_t>(h), std::move(upper));
  auto failed = [&](status s) -> result<std::shared_ptr<serialPort>> {
    port->Close();
    return std::unexpected(s.error());
  };

  // Only advice to the driver: some virtual and Bluetooth port drivers
  // refuse it and work with their own queues, so a refusal is a note.
  BOOL ok = ::SetupComm(h, queueSize, queueSize);
  DWORD code = ::GetLastError();
  if (auto s = boolCall(ok, code, "SetupComm", errorKind::portMissing); !s)
    port->note = port->name + ": the driver keeps its own queue sizes (" + s.error().message + ")";

  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  ok = ::GetCommState(h, &dcb);
  code = ::GetLastError();
  if (auto s = boolCall(ok, code, "GetCommState", errorKind::portMissing); !s) return failed(s);
  dcb.BaudRate = lineBaudRate;
  // The whole flag word is replaced, not bit by bit.
  std::memcpy(reinterpret_cast<unsigned char*>(&dcb) + offsetof(DCB, BaudRate) + sizeof(DWORD),
              &dcbFlags, sizeof dcbFlags);
  dcb.ByteSize = lineDataBits;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  ok = ::SetCommState(h, &dcb);
  code = ::GetLastError();
  if (auto s = boolCall(ok, code, "SetCommState", errorKind::portMissing); !s) return failed(s);

  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 20;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(readTimeout.count());
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 1000;
  ok = ::SetCommTimeouts(h, &timeouts);
  code = ::GetLastError();
  if (auto s = boolCall(ok, code, "SetCommTimeouts", errorKind::portMissing); !s) return failed(s);

  // These fail on some drivers (and under Wine on a pseudo-terminal); the
  // line works without them.
  ::EscapeCommFunction(h, SETDTR);
  ::EscapeCommFunction(h, CLRRTS);

  ::Sleep(static_cast<DWORD>(settleAfterOpen.count()));
  port->Purge();
  return port;
}

}  // namespace pv
