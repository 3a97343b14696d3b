// Several tags at once: the ports of a USB hub configured in parallel, each
// under exactly the rules of the page's single apply.
//
// A batch is planned before anything is written: every chosen port is read
// (in parallel) and each tag gets the next free Tag ID of the batch's range
// on the batch's network, skipping every ID that any station's record shows
// there, every ID another station claims (record/claims.hpp), every ID
// given earlier in the plan and every ID that a tag of the plan holds there:
// such an ID is the holder's (the first holder's, when two tags hold it),
// which keeps it (planned to its own ID) unless the record gives it to
// another tag; the plan's IDs are claimed. A tag that the record already
// knows by its USB serial number, holding these values on this network, is
// skipped; when the range runs out, the remaining ports are not planned. A
// port whose tag has sent nothing batchPlanAnswer after the plan began is
// not waited for: its port is closed, which ends its read, and it is not
// planned ("no answer").
//
// The plan is started once; what is written is exactly the plan: a port
// whose USB serial number is not the one the plan read, at the start or
// when its thread has opened it, fails on its own ("the tag on COM8 is not
// the planned one ...", nothing written), and the apply refuses a tag whose
// ID or network changed since its read, and an ID that another station
// claimed earlier, right before its first write.
//
// Each planned port then runs on a thread of its own: it is opened, applied
// (read twice, written, verified, saved, restarted: tag::applyValues), its
// entry written to the record on disk and the run's record, and after the
// restart the tag is looked for on its port (by its USB serial number too)
// and read until two reads agree ("confirmed", "lost", "unseen", by the
// page's restart watch's rule, tag::restartLooks). A restart that gave an
// error line leaves the apply's outcome to those reads: its entry is
// written once they decide (confirmed: a success; else a failure with that
// line). One port's
// failure, silence or flood never touches another: each has its own line,
// its own thread and its own lines in the log (each naming its port).
//
// With keep going, a tag plugged in while the batch runs (a port that was
// not listed when the batch began, or that went away and came back after its
// work ended) is read, given the next free ID and configured without another
// confirmation, until keep going is stopped; a port of the plan that gave no
// answer is read again in the same way, on its own line. The IDs such a tag
// may not take are the ones the batch gave and the ones its tags still hold.
//
// The page's connected port never takes part: a plan naming it is refused,
// and keep going passes it by. Nothing here takes app::opMu: the batch's
// ports are not the page's. Lock order: the engine's lock is held only for
// short moments and never while a port is read, written or the log written.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/error.hpp"
#include "core/stop.hpp"
#include "record/claims.hpp"
#include "record/keeper.hpp"
#include "record/site_plan.hpp"
#include "record/store.hpp"
#include "serial/port_info.hpp"
#include "serial/serial_port.hpp"
#include "tag/parser/parser.hpp"
#include "tag/restart_watch.hpp"

namespace pv::batch {

// An item's state: in a plan, planned (it will be applied), skipped (the
// record knows the tag with these values), unplanned (the range ran out, or
// the tag said nothing in time: kind noAnswer) or failed (it could not be
// read); while running, running, then done or failed.
namespace states {
inline constexpr std::string_view planned = "planned";
inline constexpr std::string_view running = "running";
inline constexpr std::string_view done = "done";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view skipped = "skipped";
inline constexpr std::string_view unplanned = "unplanned";
}  // namespace states

struct item {
  std::string port;
  std::string description;  // the port's details ("" where unknown)
  std::string serial;
  std::int64_t fromId = -1;  // what the tag held when read; -1 / "" unread
  std::string fromNetwork;
  std::int64_t toId = -1;  // what it will be given; -1 when not planned
  std::string toNetwork;
  std::string state;
  std::string reason;                 // why skipped, unplanned or failed at the plan
  std::string step;                   // the step under way, as /api/status names them
  std::optional<bool> ok;             // the apply's outcome once it ended
  std::string error;                  // the apply's message, or why the item failed
  errorKind kind = errorKind::other;  // what went wrong, for the reason or the error
  std::string restart;                // "confirmed", "lost", "unseen" or "" (not known)
  std::uint64_t seq = 0;              // the apply's number in the run's record; 0 before it has one
  // A failed apply's word for what its tag may hold, as its line in the
  // record has it (tag::held); "" otherwise.
  std::string tag;
};

// A site plan that a batch follows in place of a network and a range: each
// tag whose USB serial number is in it is given its row's Tag ID and
// network; one not in it, or without a serial number, is not planned.
struct sitePlan {
  std::string name;
  std::vector<record::planRow> rows;
};

struct plan {
  std::string id;
  std::string network;  // "" for a site plan's batch
  std::int64_t from = 0;
  std::int64_t to = 63;
  std::vector<item> items;
  // The site plan the batch follows (none: the network and range).
  std::shared_ptr<const sitePlan> site;
};

struct snapshot {
  bool running = false;    // a port is still at work, or keep going is on
  bool keepGoing = false;  // tags plugged in are taken up
  plan p;                  // the plan started last, its items as they stand
};

// Why a request was refused, by its kind: busy (a batch runs, the page
// holds a port), interrupted (the program is ending) or badRequest (plain
// bad input).
using refusal = error;
template <class T>
using answer = std::expected<T, refusal>;

// What the engine needs of the world: the ports and their details, a way to
// open one, and the page's connected port ("" when none). onPorts gives the
// system's own.
struct reach {
  std::function<result<std::vector<std::string>>()> list;
  std::function<std::vector<portInfo>(const std::vector<std::string>&)> describe;
  std::function<result<std::shared_ptr<serialPort>>(std::string_view)> open;
  std::function<std::string()> pagePort;
};
reach onPorts(std::function<std::string()> pagePort);

class engine {
 public:
  engine(app& a, record::store& s, record::keeper& k, record::claims& c, reach how);
  // Cuts off every port still at work and waits for its thread.
  ~engine();
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // Reads the ports and makes the plan (it replaces an earlier plan that
  // was not started). Refused for an empty or repeated port list, a port
  // the system does not list, a bad network or range, the page's port, and
  // while a batch runs. With a site plan, network, from and to are not
  // looked at: each tag gets its row's values (site_batch.cpp).
  answer<plan> makePlan(std::vector<std::string> ports, std::string network, std::int64_t from,
                        std::int64_t to, std::shared_ptr<const sitePlan> site = nullptr);
  // Starts the plan made last, once.
  answer<void> start(std::string_view planId, bool keepGoing);
  // Ends keep going; ports at work finish.
  void stopKeepGoing();
  snapshot now();
  // Shutdown: closes every port at work at once (its exchange then fails)
  // and ends keep going; how many ports were at work. An item cut off
  // fails as interrupted ("interrupted while writing the new values
  // (<why>)"), its apply on record with what its tag may hold; the first
  // call's why stays.
  std::size_t cutOff(std::string_view why = "the program was ending");
  // The threads of items and of keep going that are not joined yet: those
  // at work, and those ended since the engine last joined the ended ones
  // (for tests).
  std::size_t threadsHeld();

 private:
  struct slot;
  struct planReads;
  // Applies item index (fresh: a tag keep going found, read and planned
  // here first), records it and confirms it after its restart.
  void run(std::size_t index, bool fresh);
  // The steps of run, on the item's thread. Each step that ends the item
  // (finish) returns false.
  struct itemRun;
  std::optional<error> cutShort(const itemRun& r, const error& e);
  void closeItemLine(itemRun& r);
  bool openItemPort(itemRun& r);
  bool sameTagThere(itemRun& r);
  bool planFreshItem(itemRun& r, tag::link& l);
  std::uint64_t keepApply(itemRun& r, const status& outcome, std::string_view held);
  void applyItem(itemRun& r, tag::link& l);
  void confirmItem(itemRun& r, const tag::TagConfig& config, bool doubt, std::uint64_t seq);
  // Looks for the tag after its restart, by its port and its USB serial
  // number (when it had one), as the page's restart watch does: until two
  // looks agree or the watch time ends. The verdict (kept by the caller),
  // or nothing when cut off.
  std::optional<tag::restartVerdict> confirm(std::size_t index, const std::string& port,
                                             const std::string& serial,
                                             const tag::TagConfig& expected);
  void keepGoingLoop();
  // Starts work on a thread of its own, under mu; the thread says when it
  // has ended, for reap.
  void launch(std::function<void()> work);
  // Joins the threads that have ended (each has finished its work and
  // only returns), so that the stacks of a day of batches are not all
  // kept; never under mu, never the calling thread's own.
  void reap();
  // The steps of makePlan. Why the request is refused (its ports made
  // upper case), or nothing.
  std::optional<refusal> refusePlan(std::vector<std::string>& ports, const std::string& network,
                                    std::int64_t from, std::int64_t to, bool site);
  // Reads every port of the plan at once: its items, with their from values.
  std::vector<item> readPlanPorts(const std::vector<std::string>& ports);
  // Under mu: the plan made last, its items given their IDs (planned: the
  // IDs given), unless a batch is running.
  answer<plan> enterPlan(std::vector<item> items, const std::string& network, std::int64_t from,
                         std::int64_t to, std::shared_ptr<const sitePlan> site,
                         const std::vector<std::int64_t>& claimed,
                         std::vector<std::int64_t>& planned);
  // Reads port index of a plan: the item with its from values, or failed.
  item readForPlan(const std::string& port, const portInfo& info, planReads& reads,
                   std::size_t index);
  // Gives the item its ID in plan p (or skips it, or leaves it unplanned),
  // under mu; given: the IDs the batch has given already; held: the IDs
  // its tags hold, which no other tag gets; keepsOwn: the item is the
  // holder of its own ID, and keeps it; claimed: the IDs other stations
  // claim.
  void assign(item& it, const plan& p, std::vector<std::int64_t>& given,
              const std::vector<std::int64_t>& held, bool keepsOwn,
              const std::vector<std::int64_t>& claimed);
  // assign for a batch that follows a site plan (site_batch.cpp): the row
  // of the tag's USB serial number, or unplanned.
  void assignFromSite(item& it, const plan& p);
  // The IDs of a site plan's batch claimed under the plan's slot: those of
  // its one network, none when it spans several (each port claims its own
  // as it starts).
  void claimSitePlan(const plan& p);
  // Whether the record lets the tag keep the ID it holds: no apply gave it
  // on the network, or the newest that did gave it to this tag (by its USB
  // serial number).
  bool recordLetsKeep(const item& it, const plan& p);
  void setStep(std::size_t index, std::string_view step);
  // The item's end; why, when it did not end well (the message and kind
  // of the apply, or of the plan's reason).
  void finish(std::size_t index, std::string_view state, std::optional<bool> ok, error why,
              std::string restart);

  app& a;
  record::store& store;
  record::keeper& keeper;
  record::claims& claims;
  reach how;

  std::mutex mu;  // guards what follows
  plan last;      // the plan made last, not started
  plan current;   // the plan running (or run last)
  bool started = false;
  bool keepGoing = false;
  std::size_t active = 0;                                   // items at work
  std::map<std::size_t, std::shared_ptr<serialPort>> open;  // the ports at work, by item
  std::set<std::string> present;  // ports listed and not new to keep going
  std::uint64_t plans = 0;
  stopSource cut;                      // shutdown, or the engine going away
  std::string cutWhy;                  // what cut the batch off, set before cut is requested
  std::vector<std::thread> threads;    // started, not joined yet
  std::vector<std::thread::id> ended;  // of these, the ones at their end
};

}  // namespace pv::batch
