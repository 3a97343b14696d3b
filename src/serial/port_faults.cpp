#include "serial/port_faults.hpp"

#include <cerrno>

namespace pv {

namespace {

// The Windows error codes this file knows, by their Win32 names.
constexpr std::uint32_t errorFileNotFound = 2;
constexpr std::uint32_t errorAccessDenied = 5;
constexpr std::uint32_t errorSemTimeout = 121;
constexpr std::uint32_t errorTimeout = 1460;

bool isTimeoutCode(std::uint32_t code) { return code == errorSemTimeout || code == errorTimeout; }

std::string_view advice(openFault fault) {
  switch (fault) {
    case openFault::inUse:
      return "the port is in use by another program (a serial terminal, or a second copy of "
             "this one); close it and try again";
    case openFault::gone:
      return "the port is gone or not answering; check that the tag is plugged in, then pick "
             "its port again";
    case openFault::noAccess:
#ifdef __linux__
      return "this user may not use serial ports; add it to the dialout group (sudo usermod "
             "-aG dialout $USER), then log out and in again";
#else
      return "this user may not use the port";
#endif
    case openFault::other:
      break;
  }
  return {};
}

}  // namespace

errorKind kindOfOpenFault(openFault fault) {
  switch (fault) {
    case openFault::inUse:
      return errorKind::portInUse;
    case openFault::noAccess:
      return errorKind::portNoAccess;
    case openFault::gone:
    case openFault::other:
      break;
  }
  return errorKind::portMissing;
}

openFault openFaultOfWindowsError(std::uint32_t code) {
  switch (code) {
    case errorAccessDenied:
      return openFault::inUse;
    case errorFileNotFound:
    case errorSemTimeout:
      return openFault::gone;
    default:
      return openFault::other;
  }
}

openFault openFaultOfErrno(int code) {
  switch (code) {
    case EBUSY:
      return openFault::inUse;
    case EACCES:
      return openFault::noAccess;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return openFault::gone;
    default:
      return openFault::other;
  }
}

std::string cannotOpenText(std::string_view name, openFault fault, std::string_view systemText) {
  std::string m = "cannot open ";
  m += name;
  m += ": ";
  if (const auto words = advice(fault); !words.empty()) {
    m += words;
    m += ": ";
  }
  m += systemText;
  return m;
}

bool emptyTooSoon(const readFileCall& call) {
  return call.ok && call.bytes == 0 && call.elapsed < emptyReadTooSoon;
}

readVerdict judgeReadFile(const readFileCall& call, bool lineStateFailed, unsigned& quickEmpties) {
  if (!call.ok) {
    quickEmpties = 0;
    return isTimeoutCode(call.code) ? readVerdict::quiet : readVerdict::gone;
  }
  if (call.bytes > 0) {
    quickEmpties = 0;
    return readVerdict::data;
  }
  // An empty read that took its time is a quiet line, whatever the state
  // says; one that came back at once is only suspicious while the port
  // cannot even tell its state.
  if (!emptyTooSoon(call) || !lineStateFailed) {
    quickEmpties = 0;
    return readVerdict::quiet;
  }
  // Once judged gone the count stays where it is, so every further read of
  // the dead port fails too.
  if (quickEmpties < deadAfterQuickEmptyReads) ++quickEmpties;
  return quickEmpties < deadAfterQuickEmptyReads ? readVerdict::quiet : readVerdict::gone;
}

writeVerdict judgeWriteFile(bool ok, std::uint32_t code, std::size_t written, std::size_t wanted) {
  if (!ok) return isTimeoutCode(code) ? writeVerdict::shortWrite : writeVerdict::gone;
  return written < wanted ? writeVerdict::shortWrite : writeVerdict::done;
}

}  // namespace pv
