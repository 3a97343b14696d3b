#include "serial/port_faults.hpp"

namespace pv {

namespace {

// The Windows error codes this file knows, by their Win32 names.
constexpr std::uint32_t errorSemTimeout = 121;
constexpr std::uint32_t errorTimeout = 1460;

bool isTimeoutCode(std::uint32_t code) { return code == errorSemTimeout || code == errorTimeout; }

}  // namespace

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
