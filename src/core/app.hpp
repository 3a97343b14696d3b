// The one piece of shared state: the token, the open port and its busy flag,
// the communication log, the activity clock, the page sessions and the way to
// close the server. Made once at start and shared by every task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/durations.hpp"
#include "core/history.hpp"
#include "core/log.hpp"
#include "core/stop.hpp"

namespace pv {

struct serialPort;

// Background tasks that sleep and then act. Each runs on its own thread; the
// group stops and joins them when it goes (in-process tests end cleanly; the
// executable never waits for them).
struct taskGroup {
  ~taskGroup();
  void start(std::function<void(stopToken)> task);
  void stopAll();

 private:
  struct task {
    stopSource stop;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex m;
  std::vector<task> tasks;
};

// Wall-clock time in nanoseconds since the Unix epoch.
std::int64_t wallNanos();

struct app {
  explicit app(std::string token, durations waits = {});
  ~app();
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  const std::string token;
  const durations waits;

  // At most one tag operation (connect, disconnect, read, apply) at a time.
  std::mutex opMu;
  // Guards port and busy; never held across a call into the port or the log.
  std::mutex mu;
  std::shared_ptr<serialPort> port;
  bool busy = false;

  commLog log;
  void addLog(std::string_view kind, std::string_view text) { log.addLog(kind, text); }

  // This run's applies, for the page's record and its downloads.
  applyHistory history;

  std::atomic<std::int64_t> lastRequest;
  std::atomic<std::int32_t> activeSessions{0};
  std::atomic<std::uint64_t> sessionEpoch{0};

  // Closes the HTTP server at once; set during start-up before serving.
  std::function<void()> closeServer;

  // Refreshes the time of the latest request.
  void touch();
  void setBusy(bool value);
  // The attached port when it is still open, with its name.
  std::tuple<std::shared_ptr<serialPort>, std::string, bool> currentPort();
  // Detaches and closes the port, logging "COM CLOSED" when one was attached.
  void closePort();
  // Closes p, whose line has gone, at once; when it is the attached port it
  // is detached and "COM CLOSED (<why>)" logged.
  void closeLostPort(const std::shared_ptr<serialPort>& p, std::string_view why);

  // Orderly shutdown, at most once; a concurrent caller waits for the first.
  void terminate();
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
  std::atomic<bool> terminated_{false};
  taskGroup tasks;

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
