// Whether a tag kept its new settings over the restart that ends an apply.
// A tag can say OK to AT+SAVE and store nothing; verification ran before the
// restart, so only reads after it can tell, and one read is not enough: a
// tag that stored nothing may answer with the values asked for a moment
// after its restart (a stale cache), an acknowledgement of SETRPT or SAVE
// that comes seconds late carrying the values asked can stand in for an
// answer, and a tag that did store them may answer with its old ones at
// first. So the returning tag is looked at until two looks in a row agree,
// the later one begun at least restartApart (1 s) after the earlier one
// ended. A look is one whole read of both values on a line purged first
// (every exchange purges before it writes its command). Two looks with the
// values the apply wrote confirm it ("confirmed"); two with the same other
// values, or that both find a device that is no tag, say it lost them
// ("lost"); looks that disagree go on, and a tag not decided within the
// watch time (20 s from the apply) is "unseen".
//
// The tag is known by its COM port, and by its USB serial number where the
// apply's device had one: a device with another serial number (or none) on
// that port is not this tag, another one plugged into the same socket. It
// is not read, and the look goes on.
//
// After every apply that ended in a restart the watch looks for the same
// port coming back: settle time after the apply it opens the port, reads
// the tag once and closes the port again; then it looks again restartApart
// after a whole read (opening the port that much earlier as the open's own
// settle time takes, so that wait adds nothing), or every retry time while
// none succeeds. A port that
// never went away is looked at the same way (a USB serial bridge stays
// listed while the tag behind it restarts). The watch runs on a link of its
// own and never becomes the page's connected port. While the page holds the
// port (provisioning connects every port that appears), no second line is
// opened: the page's own successful reads of that port are looks too (seen).
//
// Locks. The watch takes no opMu: a look holds only the port guard of its
// port (reach::guards), which the page's connect, read and apply on that
// port hold too, so a look never overlaps the page's work on its port and
// never holds up work on another port. The watch never waits for a guard:
// a port the page is at work on is looked at a retry time later. One
// thread of its own, made with the watch, does the looks and the waiting;
// seen and watch only take the watch's short lock. Lock order: opMu, then
// a port guard, then the watch's lock, never the other way round; the
// watch's lock is never held across a look, and no lock of the watch is
// held while the log or the record is written.
#pragma once

#include <chrono>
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

// How the returning tag is known: by the COM port the apply ran on, and by
// the USB serial number of the device behind it then ("" when it had none).
struct returningTag {
  std::string port;
  std::string serial;
};
// True when b may be the tag a: on a's port, and showing a's serial number
// when a had one.
bool sameTag(const returningTag& a, const returningTag& b);

// What reads of a restarted tag say about it: the outcome and the log note
// that says it.
struct restartVerdict {
  std::string_view outcome;
  std::string note;
};
// What one read would say: nothing when the read failed in a way that means
// "not back yet", else confirmed for the values written and lost for
// anything else (a device that answers as something other than a tag lost
// its settings). Looks use it for their notes; it decides nothing alone.
std::optional<restartVerdict> judgeRestart(const result<TagConfig>& read, const TagConfig& expected,
                                           std::string_view port);

// The looks at one returning tag and the rule that decides them (above).
class restartLooks {
 public:
  using clock = std::chrono::steady_clock;
  restartLooks(TagConfig expected, std::chrono::milliseconds apart);

  // A look that began at began, ended at ended and read got. A read that
  // failed as "not back yet" breaks the row. The verdict once two agree.
  std::optional<restartVerdict> add(const result<TagConfig>& got, clock::time_point began,
                                    clock::time_point ended, std::string_view port);
  // When the next look may begin to pair with the last whole one
  // (clock::time_point::min() when there is none).
  clock::time_point nextLook() const;
  // Whether any whole read was made (a tag that was read but never twice
  // alike is not the same as one never read).
  bool read() const { return anyRead; }

 private:
  struct look {
    result<TagConfig> got;
    clock::time_point ended;
  };
  TagConfig expected;
  std::chrono::milliseconds apart;
  std::optional<look> last;
  bool anyRead = false;
};

// What the tag of an apply whose restart gave an error line may hold,
// once the read after the restart has decided against it: its old values
// after "lost" (it kept nothing), and, after "unseen", whether it saved
// them is not known.
std::string_view heldAfterDoubt(std::string_view outcome);

// The note for a tag not decided within the watch time: not read at all,
// or read without two looks that agree.
std::string unseenNote(std::string_view port, std::chrono::milliseconds watchTime,
                       bool read = false);
// The one way an outcome of apply seq is kept: the record on disk first (a
// restart line naming the apply's line, flushed), then the log (the note, on
// logPort's lines when given), then the run's record that the page polls:
// who sees the outcome there finds the line and the note already written.
void keepRestartOutcome(app& a, std::uint64_t seq, std::string_view outcome, std::string_view note,
                        std::string_view logPort = {});

struct restartWatch {
  // What the watch needs of the world: a line to the returning tag's port
  // for one read (or why there is none yet), the port the page holds now
  // ("" when none), the USB serial number of the device on a port now (""
  // when unknown), and the guards of the ports (none: looks take no guard).
  struct reach {
    std::function<result<std::shared_ptr<link>>(const returningTag&)> open;
    std::function<std::string()> pagePort;
    std::function<std::string(const std::string&)> serialOf;
    portGuards* guards = nullptr;
  };
  // On the COM ports themselves: openSerial, the page's connection and its
  // guards, and the port details.
  static reach onPorts(app& a, connection& page);

  restartWatch(app& a, reach how);
  // Stops the thread; a look under way ends first (it is bounded by the
  // read's own limits). Watches not decided by then stay undecided.
  ~restartWatch();
  restartWatch(const restartWatch&) = delete;
  restartWatch& operator=(const restartWatch&) = delete;

  // Watches for the tag that apply seq (of the run's record) restarted; it
  // should now hold expected. Starts the watch time now.
  void watch(std::uint64_t seq, returningTag who, TagConfig expected);
  // The same for an apply not on record yet (its restart gave an error line,
  // and whether it succeeded is for this watch to say): the verdict goes to
  // decided, on the watch's thread, and nothing is kept or logged; the
  // caller records the apply and then keeps the verdict for it.
  void watch(returningTag who, TagConfig expected,
             std::function<void(const restartVerdict&)> decided);

  // The page read the tag on who's port with the values read (on connect,
  // on request, or before an apply's first write), between began and ended:
  // a look at the tags watched there. last: the page is about to write to
  // the tag (an apply), so no later look can tell of the earlier apply; a
  // watch there that this read does not decide ends unseen.
  void seen(const returningTag& who, const TagConfig& read, restartLooks::clock::time_point began,
            restartLooks::clock::time_point ended, bool last = false);

  // The watches not decided yet (for tests and a later status).
  std::size_t waiting();

 private:
  struct pending {
    std::uint64_t key = 0;  // the watch's own number
    std::uint64_t seq = 0;  // the apply's, when it is on record
    std::function<void(const restartVerdict&)> decided;
    returningTag who;
    restartLooks looks;
    std::chrono::steady_clock::time_point deadline, nextTry;
    bool toldOther = false;  // the log said once that another device is there
  };

  void add(pending p);
  void run();
  // One look at the watch due first, under its port's guard.
  void check(std::uint64_t key);
  // The one place where an outcome is decided: the caller's, or the run's
  // record and the record on disk (app::recordRestart), and the log.
  void decide(const pending& w, const restartVerdict& v);

  app& a;
  reach how;
  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  std::vector<pending> watches;
  std::uint64_t keys = 0;
  bool stopping = false;
  std::thread worker;  // last: started once everything it reads exists
};

}  // namespace pv::tag
