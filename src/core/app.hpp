// The one piece of shared state: the token, the lock of tag operations, the
// communication log, the run's record, the activity clock, the page
// sessions and the ways to close the connected port and the server. Made
// once at start and shared by every task. The port itself lives above core,
// with the tag layer (tag/connection.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/durations.hpp"
#include "core/history.hpp"
#include "core/log.hpp"
#include "core/stop.hpp"

namespace pv {

// Wall-clock time in nanoseconds since the Unix epoch.
std::int64_t wallNanos();

struct app {
  explicit app(std::string token, durations waits = {});
  ~app();
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  const std::string token;
  const durations waits;

  // At most one tag operation (connect, disconnect, read, apply, the read
  // after a restart) at a time. Shutdown never takes it.
  std::mutex opMu;

  commLog log;
  void addLog(std::string_view kind, std::string_view text, std::string_view port = {}) {
    log.addLog(kind, text, port);
  }

  // Held while an apply's entry is numbered and written: the record on disk
  // and the run's record number the run's applies in the same order, the
  // page's and a batch's alike. Taken after opMu, never before it.
  std::mutex recordMu;

  // This run's applies, for the page's record and its downloads.
  applyHistory history;

  // Writes the restart outcome ("confirmed", "lost", "unseen") of this
  // run's apply `seq` to the record on disk, where the tag's return is
  // decided. Set during start-up before serving; empty when there is no
  // record on disk (the tests of the server alone).
  std::function<void(std::uint64_t seq, std::string_view outcome)> recordRestart;

  std::atomic<std::int64_t> lastRequest;
  std::atomic<std::int32_t> activeSessions{0};
  std::atomic<std::uint64_t> sessionEpoch{0};

  // Closes the connected port, logging "COM CLOSED" when one was open, and
  // closes the HTTP server at once: both set during start-up before
  // serving, by whoever holds them. Neither may wait for a tag operation.
  std::function<void()> closePort;
  std::function<void()> closeServer;

  // Refreshes the time of the latest request.
  void touch();

  // Orderly shutdown, at most once; a concurrent caller waits for the first:
  // ending() turns true, the port is closed, then the server.
  void terminate();
  // True from the start of terminate on, before any port is closed: an
  // apply whose exchange then fails on its closed line was cut short by the
  // program's end.
  bool ending() const { return ending_.load(); }

  // An apply that may write a line of the record: held from before the
  // check of its values until its line is written (or it is known that
  // there is none). The program ends at once after terminate, but first
  // awaits these, for a moment at most: an apply cut short still goes on
  // record.
  class applyInFlight {
   public:
    explicit applyInFlight(app& a);
    ~applyInFlight();
    applyInFlight(const applyInFlight&) = delete;
    applyInFlight& operator=(const applyInFlight&) = delete;

   private:
    app& a;
  };
  // Told when the first apply in flight begins (true) and when the last one
  // ends (false), in that order, while the count is held: the windowless
  // program holds the session's end back meanwhile. Set before serving;
  // must return at once.
  std::function<void(bool applying)> applyingChanged;
  // Waits until no apply is in flight, or for `limit` at most (a stuck disk
  // or tag never holds the end); true when none is left.
  bool awaitApplies(std::chrono::nanoseconds limit);
  // The timed rules below run on the app's one clock thread, made with the
  // app, so that none of them needs a thread of its own when it is asked
  // for: a program that can start no more threads still ends, and a session
  // end (a destructor) never has to create one.
  void terminateAfter(std::chrono::nanoseconds d) noexcept;
  void exitWhenSessionEnds(std::uint64_t epoch) noexcept;
  // Every tick: no session open and more than idleLimit since the latest
  // request ends the program. Runs until the app goes.
  void startIdleWatchdog() noexcept;

  // Whether terminate has run (for tests and the server loop).
  bool terminated() const { return terminated_.load(); }

 private:
  std::once_flag shutdownOnce;
  std::atomic<bool> ending_{false};
  std::atomic<bool> terminated_{false};

  std::mutex applyMu;  // guards applying
  std::condition_variable applyCv;
  std::size_t applying = 0;

  // The clock thread and what it is to do. Only the latest session-end
  // check can ever succeed (a later one was started with a later epoch), so
  // one slot holds it.
  using steadyTime = std::chrono::steady_clock::time_point;
  void runClock();
  std::mutex clockMu;
  std::condition_variable clockCv;
  bool clockStop = false;
  steadyTime exitAt = steadyTime::max();
  steadyTime graceAt = steadyTime::max();
  std::uint64_t graceEpoch = 0;
  steadyTime nextTick = steadyTime::max();
  std::thread clock;  // last: started once everything it reads exists
};

}  // namespace pv
