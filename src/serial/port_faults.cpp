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
      return "this user may not use the port";
    case openFault::other:
      break;
  }
  return {};
}

constexpr std::uint32_t ownerRead = 0400, ownerWrite = 0200;
constexpr std::uint32_t groupRead = 0040, groupWrite = 0020;
constexpr std::uint32_t otherRead = 0004, otherWrite = 0002;

bool grants(std::uint32_t mode, std::uint32_t read, std::uint32_t write) {
  return (mode & read) != 0 && (mode & write) != 0;
}

std::string nameOrNumber(const std::string& name, std::uint32_t id) {
  return name.empty() ? std::to_string(id) : name;
}

// "0660"
std::string octalMode(std::uint32_t mode) {
  std::string digits;
  for (int shift = 9; shift >= 0; shift -= 3)
    digits += static_cast<char>('0' + ((mode >> shift) & 7));
  return digits;
}

}  // namespace

std::string noAccessAdvice(const deviceAccess& d) {
  const std::string owner = nameOrNumber(d.owner, d.ownerId);
  const std::string group = nameOrNumber(d.group, d.groupId);
  const std::string seen =
      d.path + " (owner " + owner + ", group " + group + ", mode " + octalMode(d.mode) + ")";
  const bool ownerMay = grants(d.mode, ownerRead, ownerWrite);
  const bool groupMay = grants(d.mode, groupRead, groupWrite);
  const bool isOwner = d.userId == d.ownerId;
  // The bits that the system checks for this user allow it: something else
  // refused (an access list, a security module).
  const bool modeAllows = isOwner     ? ownerMay
                          : d.inGroup ? groupMay
                                      : grants(d.mode, otherRead, otherWrite);
  if (modeAllows)
    return "this user may not use " + seen +
           ", although its mode allows it: an access list or a security policy refuses it";
  if (isOwner)
    return "this user owns " + seen +
           ", but its mode does not let its owner read and write it (chmod u+rw " + d.path + ")";
  if (!d.inGroup && groupMay) {
    if (d.listedInGroup)
      return "this user may not use " + seen + " yet: it was added to the " + group +
             " group after it logged in; log out and in again";
    return "this user may not use " + seen + "; add it to the " + group +
           " group (sudo usermod -aG " + group + " $USER), then log out and in again";
  }
  // No group of this user's may use it.
  if (ownerMay && d.ownerId != 0)
    return "only its owner " + owner + " and root may use " + seen +
           "; adding this user to a group does not help";
  return "only root may use " + seen + "; adding this user to a group does not help";
}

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

std::string cannotOpenText(std::string_view name, openFault fault, std::string_view systemText,
                           const deviceAccess* device) {
  std::string m = "cannot open ";
  m += name;
  m += ": ";
  if (fault == openFault::noAccess && device != nullptr) {
    m += noAccessAdvice(*device);
    m += ": ";
  } else if (const auto words = advice(fault); !words.empty()) {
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
