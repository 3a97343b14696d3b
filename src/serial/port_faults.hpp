// How the port's system calls fail, judged the same way on every platform.
// The platform files make the calls; the decisions live here, free of OS
// headers, so that their tables are tested natively and under Wine alike.
//
// The promise the tag layer builds on: a quiet line is never an error (Read
// gives 0 bytes), and every Read error, and every Write error other than
// "short write", means the line is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pv {

// ---- Opening -------------------------------------------------------------

// What a failed open means for the technician in front of it.
enum class openFault {
  other,     // nothing to add to the system's own text
  inUse,     // another program holds the port
  gone,      // the device has vanished or does not answer
  noAccess,  // this user may not open serial ports
};

// Windows: 5 (access denied) is a port held by another program, since a COM
// port opens for one user at a time; 2 (file not found) and 121 (semaphore
// time-out) are a port that is gone or not answering.
openFault openFaultOfWindowsError(std::uint32_t code);

// POSIX: EBUSY is in use, EACCES is no access, ENOENT, ENODEV and ENXIO are
// gone.
openFault openFaultOfErrno(int code);

// What the system says of a device node that this user could not open
// (POSIX: its stat, the names of its owner and group, and this process's
// groups), for advice that names the group that may use it, or says that
// none does.
struct deviceAccess {
  std::string path;            // the device node
  std::uint32_t ownerId = 0;   // its owner's user ID
  std::string owner;           // and name ("" when the system has none)
  std::uint32_t groupId = 0;   // its group's ID
  std::string group;           // and name ("" when the system has none)
  std::uint32_t mode = 0;      // its permission bits (0660)
  std::uint32_t userId = 0;    // the effective user of this process
  bool inGroup = false;        // this process holds the node's group
  bool listedInGroup = false;  // the group list names this user in it (a new login gives it)
};

// The advice for a device node this user may not open, by the rules the
// system checks an open for reading and writing by: the owner's bits for
// its owner, the group's for a member of its group, the others' for the
// rest. Names the group to join when the group may use it; says that only
// root (or only its owner) may when the group may not; asks for a new login
// when the user was added to the group after this one; and says that the
// mode allows it when it does (an access list or a security policy refused).
std::string noAccessAdvice(const deviceAccess& device);

// "cannot open <name>: <advice>: <system text>", the name exactly as given;
// without the advice for openFault::other. For openFault::noAccess the
// advice comes from the device's access when it is known, else it is
// general.
std::string cannotOpenText(std::string_view name, openFault fault, std::string_view systemText,
                           const deviceAccess* device = nullptr);

// The kind of a failed open: in use, no access, else missing.
errorKind kindOfOpenFault(openFault fault);

// ---- Reading and writing on Windows ---------------------------------------

// The read time-out the port is opened with (COMMTIMEOUTS'
// ReadTotalTimeoutConstant): a read on a quiet line takes this long.
inline constexpr std::chrono::milliseconds readTimeout{50};

// An empty read that came back in less than this came back "at once": half
// the time-out, far from both a healthy quiet read (the whole time-out) and
// a dead driver's answer (no time at all).
inline constexpr std::chrono::milliseconds emptyReadTooSoon = readTimeout / 2;

// A port whose reads come back empty at once this many times in a row while
// its state cannot be read (ClearCommError fails) is dead.
inline constexpr unsigned deadAfterQuickEmptyReads = 3;

// One ReadFile, as the platform saw it.
struct readFileCall {
  bool ok;                                      // ReadFile's result
  std::uint32_t code;                           // the last error right after it
  std::size_t bytes;                            // the count it read
  std::chrono::steady_clock::duration elapsed;  // how long it took
};

enum class readVerdict {
  data,   // bytes arrived
  quiet,  // nothing arrived: a quiet line, 0 bytes
  gone,   // the line is gone: the read fails
};

// True for an empty read that came back at once; only then is the line's
// state asked for (ClearCommError), to tell a quirky driver from a dead one.
bool emptyTooSoon(const readFileCall& call);

// Judges one ReadFile. A failure is a time-out (0 bytes) when the driver
// reports one as 121 or 1460; every other failure is a gone line. An empty
// read that came back at once counts towards `quickEmpties` when the line
// state could not be read (lineStateFailed), and the line is gone once the
// count reaches deadAfterQuickEmptyReads; any other read resets it.
readVerdict judgeReadFile(const readFileCall& call, bool lineStateFailed, unsigned& quickEmpties);

enum class writeVerdict {
  done,        // every byte went out
  shortWrite,  // the write time-out passed first: "short write"
  gone,        // the line is gone: the write fails
};

// Judges one WriteFile: a time-out (fewer bytes, or a failure reported as
// 121 or 1460) is a short write; any other failure is a gone line.
writeVerdict judgeWriteFile(bool ok, std::uint32_t code, std::size_t written, std::size_t wanted);

}  // namespace pv
