// The program's own waits, in one place. In-process tests may build the app
// with shorter ones; the executable always uses these defaults.
#pragma once

#include <chrono>

namespace pv {

using namespace std::chrono_literals;

struct durations {
  // Start-up waits this long before opening the browser.
  std::chrono::milliseconds browserDelay = 300ms;
  // After the browser was started, a page session is awaited this long;
  // without one the user is given the page's address.
  std::chrono::milliseconds pageArrival = 15s;
  // The idle watchdog looks every tick and ends the program after more than
  // idleLimit without a request while no page session is open.
  std::chrono::milliseconds watchdogTick = 30s;
  std::chrono::milliseconds idleLimit = 60s;
  // Grace after the last page session ends.
  std::chrono::milliseconds sessionGrace = 2s;
  // Delay between the reply to an exit request and the shutdown.
  std::chrono::milliseconds exitDelay = 150ms;
  // Pauses of the read and apply procedures.
  std::chrono::milliseconds afterFailedRead = 100ms;
  std::chrono::milliseconds beforeRetry = 300ms;
  // After an apply's restart the tag is looked for on its port: first
  // restartSettle after the apply (a restarting tag's port may stay listed,
  // or go and come back under its name), then every restartRetry, until
  // restartWatch after the apply; a tag not decided by then was not seen.
  std::chrono::milliseconds restartSettle = 1s;
  std::chrono::milliseconds restartRetry = 500ms;
  std::chrono::milliseconds restartWatch = 20s;
  // Two reads of the returning tag decide only when they agree and the
  // later one began at least this long after the earlier one ended: a tag
  // may answer with stale values for a moment after its restart.
  std::chrono::milliseconds restartApart = 1s;
  // The record on disk is looked at this often: other stations' files that
  // changed are read, and entries kept while the folder could not be
  // written are tried again.
  std::chrono::milliseconds recordLook = 2s;
  // A batch that keeps going looks at the port list this often for tags
  // plugged in meanwhile.
  std::chrono::milliseconds batchLook = 1s;
  // A batch's plan waits this long, from its beginning, for a port's tag to
  // send anything; one that has sent nothing by then is not planned ("no
  // answer") and its read is cut, so that a silent port does not hold up
  // the plan of the others with its retries.
  std::chrono::milliseconds batchPlanAnswer = 3s;
};

// The wait for the page's first session looks this often.
inline constexpr std::chrono::milliseconds pageLook = 100ms;
// The command line redraws its progress line this often (and at each step).
inline constexpr std::chrono::milliseconds progressRedraw = 250ms;
// The page's connected port, while no operation runs on it, is looked at
// this often for a line that has gone (a tag unplugged while idle).
inline constexpr std::chrono::milliseconds idleLineLook = 100ms;
// pv-tag batch looks at the batch's items this often, to tell each step.
inline constexpr std::chrono::milliseconds batchPoll = 100ms;
// After an interrupt has cut off a batch's ports, their items are awaited
// this long (the exchange on a closed port fails at once; the failed apply
// still goes on record) before the last words.
inline constexpr std::chrono::milliseconds batchCutOffWait = 3s;
// The interrupt's own limit on a batch being cut short: past it, the
// interrupt ends the process itself.
inline constexpr std::chrono::milliseconds batchInterruptLimit = 10s;
// Before the program ends (the windowless program after its shutdown,
// pv-tag on an interrupt), an apply cut short is given this long at most to
// write its failed line to the record: a stuck disk never holds the end.
inline constexpr std::chrono::milliseconds recordOnEndWait = 2s;
// A console closed (or a logoff, a shutdown) just after pv-tag's apply has
// ended waits this long at most for the apply's record line: Windows ends
// the process 5 s after such an event.
inline constexpr std::chrono::milliseconds consoleClosingWait = 4s;
// A command thread that has lost the race to an interrupt sleeps in steps
// of this while the interrupt ends the process.
inline constexpr std::chrono::milliseconds interruptedSleep = 1s;

}  // namespace pv
