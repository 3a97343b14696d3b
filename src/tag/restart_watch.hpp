// Whether a tag kept its new settings over the restart that ends an apply.
// A tag can say OK to AT+SAVE and store nothing; verification ran before the
// restart, so only a read after it can tell. After every apply that ended
// in a restart the watch looks for the same port coming back: settle time
// after the apply it opens the port, reads the tag once and closes the port
// again, and tries again every retry time until the watch time (20 s) has
// passed since the apply. A port that never went away is tried the same way
// (a USB serial bridge stays listed while the tag behind it restarts). The
// outcome goes into the run's record: "confirmed" when the read gives the
// values the apply wrote, "lost" when it gives anything else, "unseen" when
// no read succeeded in time.
//
// The check is a tag operation: it holds the app's opMu while it opens,
// reads and closes, so it never overlaps a connect, read or apply; it runs
// on a link of its own and never becomes the page's connected port. When
// the page connects to the port meanwhile (provisioning connects every port
// that appears), no second open is made: the page's own successful read of
// that port within the watch time decides instead (seen).
//
// One thread of its own, made with the watch, does the checks and the
// waiting; seen and watch only take the watch's short lock. Lock order:
// opMu before the watch's lock, never the other way round; neither is held
// while the log is written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/error.hpp"
#include "tag/connection.hpp"
#include "tag/link.hpp"
#include "tag/parser/parser.hpp"

namespace pv::tag {

// The outcomes, as the record and /api/history write them.
namespace restart_outcome {
inline constexpr std::string_view confirmed = "confirmed";
inline constexpr std::string_view lost = "lost";
inline constexpr std::string_view unseen = "unseen";
}  // namespace restart_outcome

// How the returning tag is known: by the COM port the apply ran on. A batch
// will know it by its USB serial number too (port-info gives it), and find
// it on whichever port it comes back; sameTag is where that goes.
struct returningTag {
  std::string port;
};
bool sameTag(const returningTag& a, const returningTag& b);

// What one read of a restarted tag says about it: nothing when the read
// failed in a way that means "not back yet" (try again), else the outcome and
// the log note that says it. A device that answers as something other than a
// tag lost its settings.
struct restartVerdict {
  std::string_view outcome;
  std::string note;
};
std::optional<restartVerdict> judgeRestart(const result<TagConfig>& read, const TagConfig& expected,
                                           std::string_view port);
// The note for a tag that was not read within the watch time.
std::string unseenNote(std::string_view port, std::chrono::milliseconds watchTime);
// The one way an outcome of apply seq is kept: the record on disk first (a
// restart line naming the apply's line, flushed), then the log (the note, on
// logPort's lines when given), then the run's record that the page polls:
// who sees the outcome there finds the line and the note already written.
void keepRestartOutcome(app& a, std::uint64_t seq, std::string_view outcome, std::string_view note,
                        std::string_view logPort = {});

struct restartWatch {
  // What the watch needs of the world: a line to the returning tag's port
  // for one read (or why there is none yet), and the port the page holds
  // now ("" when none).
  struct reach {
    std::function<result<std::shared_ptr<link>>(const returningTag&)> open;
    std::function<std::string()> pagePort;
  };
  // On the COM ports themselves: openSerial, and the page's connection.
  static reach onPorts(app& a, connection& page);

  restartWatch(app& a, reach how);
  // Stops the thread; a check under way ends first (it is bounded by the
  // read's own limits).
  ~restartWatch();
  restartWatch(const restartWatch&) = delete;
  restartWatch& operator=(const restartWatch&) = delete;

  // Watches for the tag that apply seq (of the run's record) restarted; it
  // should now hold expected. Starts the watch time now.
  void watch(std::uint64_t seq, returningTag who, TagConfig expected);

  // The page read the tag on who's port with the values read (on connect,
  // on request, or before an apply's first write), under opMu: a watch for
  // that tag is decided by it.
  void seen(const returningTag& who, const TagConfig& read);

  // The watches not decided yet (for tests and a later status).
  std::size_t waiting();

 private:
  struct pending {
    std::uint64_t seq = 0;
    returningTag who;
    TagConfig expected;
    std::chrono::steady_clock::time_point deadline, nextTry;
  };

  void run();
  // One try at the watch due first, under opMu.
  void check(pending w);
  // The one place where an outcome is decided: the run's record and the
  // record on disk (app::recordRestart) take it, and the log says it (detail).
  void decide(const pending& w, std::string_view outcome, std::string_view detail);
  // Decides w by a read of its tag: confirmed when it gives the values the
  // apply wrote, lost when anything else.
  void decideRead(const pending& w, const TagConfig& read);
  // Takes watch seq out of the list when it is still there (nobody decided
  // it meanwhile); false when it is gone.
  bool take(std::uint64_t seq);

  app& a;
  reach how;
  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  std::vector<pending> watches;
  bool stopping = false;
  std::thread worker;  // last: started once everything it reads exists
};

}  // namespace pv::tag
