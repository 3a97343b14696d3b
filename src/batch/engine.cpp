#include "batch/engine.hpp"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <utility>

#include "record/applies.hpp"
#include "serial/com_names.hpp"
#include "tag/commands.hpp"
#include "tag/port_link.hpp"
#include "tag/procedures.hpp"
#include "tag/restart_watch.hpp"

namespace pv::batch {

namespace {

using steady = std::chrono::steady_clock;

bool isNetwork(std::string_view n) {
  return n.size() == 4 &&
         std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t networkNumber(std::string_view fourDigits) {
  std::int64_t n = 0;
  for (char c : fourDigits) n = n * 10 + (c - '0');
  return n;
}

bool atWork(const item& it) { return it.state == states::planned || it.state == states::running; }

bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The tag was read holding a Tag ID of the plan's range on its network.
bool holdsInRange(const item& it, const plan& p) {
  return it.fromNetwork == p.network && it.fromId >= p.from && it.fromId <= p.to;
}

// Why the tag on the item's port is not the planned one, by what the port's
// details say now: the plan read a USB serial number and the port has
// another, or none. Nothing when the plan read none.
std::optional<error> otherTag(const item& it, const portInfo& now) {
  if (it.serial.empty() || now.serial == it.serial) return std::nullopt;
  return error{"the tag on " + it.port + " is not the planned one (" + it.serial + " planned, " +
                   (now.serial.empty() ? std::string("no serial number") : now.serial) + " there)",
               errorKind::otherTag};
}

std::string spoken(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " S";
  return std::to_string(d.count()) + " MS";
}

// A plan's read of a port: the link that notes whether the tag has sent
// anything at all, and whose pauses between attempts end once the port has
// been closed (the plan cut the read: no attempt after it waits).
struct heardLink final : tag::portLink {
  heardLink(std::shared_ptr<serialPort> p, app& a, std::string port, std::atomic<bool>& heard)
      : portLink(std::move(p), a, std::move(port)), heard(heard) {}
  result<std::size_t> read(std::span<char> buffer) override {
    auto got = portLink::read(buffer);
    if (got && *got > 0) heard = true;
    return got;
  }
  void sleepFor(std::chrono::nanoseconds d) override {
    constexpr std::chrono::nanoseconds step = std::chrono::milliseconds(20);
    for (const auto until = now() + d; open() && now() < until;)
      portLink::sleepFor(std::min<std::chrono::nanoseconds>(until - now(), step));
  }
  std::atomic<bool>& heard;
};

}  // namespace

// The reads of one plan, which the plan's thread and the ports' readers
// share: the plan's thread waits for them until batchPlanAnswer has passed,
// then closes the port of each tag that has sent nothing (its read then
// fails at once) and joins every reader.
struct engine::planReads {
  struct port {
    std::shared_ptr<serialPort> line;  // open while its tag is read
    bool opened = false;               // the port was opened (its tag then read)
    bool cut = false;                  // sent nothing in time: its port closed
    bool done = false;                 // the read has ended
    std::atomic<bool> heard{false};    // the tag has sent something
  };
  explicit planReads(std::size_t n) : ports(n) {}
  std::mutex mu;  // guards each port's line, opened, cut and done
  std::condition_variable ended;
  std::vector<port> ports;
};

reach onPorts(std::function<std::string()> pagePort) {
  reach r;
  r.list = [] { return listCOMPorts(); };
  r.describe = [](const std::vector<std::string>& names) { return describeCOMPorts(names); };
  r.open = [](std::string_view name) { return openSerial(name); };
  r.pagePort = std::move(pagePort);
  return r;
}

engine::engine(app& a, record::store& s, record::keeper& k, record::claims& c, reach how)
    : a(a), store(s), keeper(k), claims(c), how(std::move(how)) {}

engine::~engine() {
  cutOff();
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu);
    all.swap(threads);
  }
  for (auto& t : all)
    if (t.joinable()) t.join();
}

void engine::launch(std::function<void()> work) {
  threads.emplace_back([this, work = std::move(work)] {
    work();
    std::lock_guard lock(mu);
    ended.push_back(std::this_thread::get_id());
  });
}

void engine::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    // A thread's id is its own until it is joined, so an ended one is
    // found by it; the caller's own thread is never among them (it has
    // not ended).
    for (auto id : ended) {
      auto t = std::find_if(threads.begin(), threads.end(),
                            [id](const std::thread& x) { return x.get_id() == id; });
      if (t == threads.end()) continue;
      done.push_back(std::move(*t));
      threads.erase(t);
    }
    ended.clear();
  }
  for (auto& t : done) t.join();
}

std::size_t engine::threadsHeld() {
  std::lock_guard lock(mu);
  return threads.size();
}

item engine::readForPlan(const std::string& port, const portInfo& info, planReads& reads,
                         std::size_t index) {
  item it;
  it.port = port;
  it.description = info.description;
  it.serial = info.serial;
  auto& mine = reads.ports[index];
  auto opened = how.open(port);
  if (!opened) {
    it.state = states::failed;
    it.reason = opened.error().message;
    it.kind = opened.error().kind;
    return it;
  }
  {
    std::lock_guard lock(reads.mu);
    mine.line = *opened;
    mine.opened = true;
    // Cut while it was being opened: the read below ends at once.
    if (mine.cut) (*opened)->Close();
  }
  a.addLog("--", "COM OPEN " + port + " 115200 8N1", port);
  heardLink line(*opened, a, port, mine.heard);
  auto got = tag::readValues(line);
  (*opened)->Close();
  {
    std::lock_guard lock(reads.mu);
    mine.line.reset();
  }
  a.addLog("--", "COM CLOSED", port);
  if (!got) {
    it.state = states::failed;
    it.reason = got.error().message;
    it.kind = got.error().kind;
    return it;
  }
  it.fromId = got->ID;
  it.fromNetwork = tag::fourDigits(got->Network);
  it.state = states::planned;
  return it;
}

bool engine::recordLetsKeep(const item& it, const plan& p) {
  if (!contains(store.takenIds(p.network), it.fromId)) return true;
  if (it.serial.empty()) return false;
  auto newest = store.earlierApply(p.network, it.fromId);
  return newest && newest->Serial == it.serial;
}

void engine::assign(item& it, const plan& p, std::vector<std::int64_t>& given,
                    const std::vector<std::int64_t>& held, bool keepsOwn,
                    const std::vector<std::int64_t>& claimed) {
  if (p.site) return assignFromSite(it, p);
  it.toNetwork = p.network;
  if (!it.serial.empty()) {
    auto known = store.latestForSerial(it.serial);
    if (known && known->OK && known->Restart != tag::restart_outcome::lost &&
        known->ToNetwork == p.network && known->ToID == it.fromId && it.fromNetwork == p.network) {
      it.state = states::skipped;
      it.reason = "already configured: Tag " + std::to_string(known->ToID) + " / Network " +
                  known->ToNetwork + " (" + known->Station + ", " + known->At.substr(0, 10) + ")";
      return;
    }
  }
  if (keepsOwn) {
    // The ID is this tag's: it keeps it (written again as it stands), and
    // no other tag of the batch gets it.
    it.toId = it.fromId;
    it.state = states::planned;
    return;
  }
  std::vector<std::int64_t> taken = given;
  taken.insert(taken.end(), held.begin(), held.end());
  taken.insert(taken.end(), claimed.begin(), claimed.end());
  auto next = store.nextFreeId(p.network, p.from, p.to, given.empty() ? -1 : given.back(), taken);
  if (!next || !*next) {
    it.state = states::unplanned;
    it.kind = errorKind::refused;
    it.reason = "no free Tag ID left in " + std::to_string(p.from) + "-" + std::to_string(p.to) +
                " on network " + p.network;
    return;
  }
  it.toId = **next;
  given.push_back(it.toId);
  it.state = states::planned;
}

std::optional<refusal> engine::refusePlan(std::vector<std::string>& ports,
                                          const std::string& network, std::int64_t from,
                                          std::int64_t to, bool site) {
  auto bad = [](std::string m) { return refusal{std::move(m), errorKind::badRequest}; };
  if (ports.empty()) return bad("ports must list at least one COM port");
  if (!site && !isNetwork(network)) return bad("network must be a Network ID of four digits");
  if (from < 0 || to > 63 || from > to)
    return bad("from and to must be Tag IDs 0-63, from not above to");
  for (auto& p : ports) p = upperASCII(p);
  reap();
  auto listed = how.list();
  if (!listed) return bad(listed.error().message);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (std::find(ports.begin(), ports.begin() + i, ports[i]) != ports.begin() + i)
      return bad(ports[i] + " is listed twice");
    if (std::find(listed->begin(), listed->end(), ports[i]) == listed->end())
      return bad(ports[i] + " is not a COM port of this computer");
  }
  const std::string page = how.pagePort();
  if (!page.empty() && std::find(ports.begin(), ports.end(), page) != ports.end())
    return refusal{page + " is connected; disconnect it first", errorKind::busy};
  {
    std::lock_guard lock(mu);
    if (started && (active > 0 || keepGoing))
      return refusal{"a batch is running; wait for it to end or stop it", errorKind::busy};
  }
  return std::nullopt;
}

std::vector<item> engine::readPlanPorts(const std::vector<std::string>& ports) {
  // Every port is read at once; nothing is written. A tag that has sent
  // nothing batchPlanAnswer after the plan began is not waited for.
  const auto deadline = steady::now() + a.waits.batchPlanAnswer;
  auto infos = how.describe(ports);
  std::vector<item> items(ports.size());
  planReads reads(ports.size());
  {
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < ports.size(); ++i)
      readers.emplace_back([&, i] {
        items[i] = readForPlan(ports[i], infos[i], reads, i);
        {
          std::lock_guard lock(reads.mu);
          reads.ports[i].done = true;
        }
        reads.ended.notify_all();
      });
    {
      std::unique_lock lock(reads.mu);
      auto allDone = [&] {
        return std::all_of(reads.ports.begin(), reads.ports.end(),
                           [](const planReads::port& r) { return r.done; });
      };
      if (!reads.ended.wait_until(lock, deadline, allDone))
        for (auto& r : reads.ports) {
          if (r.done || r.heard) continue;
          r.cut = true;
          if (r.line) r.line->Close();
        }
    }
    for (auto& t : readers) t.join();
  }
  // A port that could not be opened keeps its own failure; one whose read
  // was cut gave no answer.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!reads.ports[i].cut || !reads.ports[i].opened || items[i].state == states::planned)
      continue;
    item& it = items[i];
    it.fromId = -1;
    it.fromNetwork.clear();
    it.state = states::unplanned;
    it.reason = "no answer";
    it.kind = errorKind::noAnswer;
    a.addLog("--",
             "PLAN: NO ANSWER FROM " + it.port + " WITHIN " + spoken(a.waits.batchPlanAnswer) +
                 "; NOT PLANNED",
             it.port);
  }
  return items;
}

answer<plan> engine::enterPlan(std::vector<item> items, const std::string& network,
                               std::int64_t from, std::int64_t to,
                               std::shared_ptr<const sitePlan> site,
                               const std::vector<std::int64_t>& claimed,
                               std::vector<std::int64_t>& planned) {
  std::lock_guard lock(mu);
  if (started && (active > 0 || keepGoing))
    return std::unexpected(
        refusal{"a batch is running; wait for it to end or stop it", errorKind::busy});
  plan p;
  // Appended rather than "b" + ...: the cross compiler at -O3 takes the
  // inlined sum for an overlapping copy.
  p.id = "b";
  p.id += std::to_string(++plans);
  p.network = network;
  p.from = from;
  p.to = to;
  p.site = site;
  last = p;
  // An ID of the range that a tag of the plan holds on the network is its
  // holder's (the first one's, when two hold it), unless the record gives
  // it to another tag; no other tag of the plan gets it.
  std::vector<std::int64_t> held;
  std::vector<bool> keepsOwn(items.size(), false);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const item& it = items[i];
    if (it.state != states::planned || !holdsInRange(it, p) || contains(held, it.fromId) ||
        !recordLetsKeep(it, p))
      continue;
    held.push_back(it.fromId);
    keepsOwn[i] = true;
  }
  std::vector<std::int64_t> given;
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].toNetwork = network;
    if (items[i].state == states::planned) assign(items[i], p, given, held, keepsOwn[i], claimed);
    if (items[i].state == states::planned) planned.push_back(items[i].toId);
  }
  last.items = std::move(items);
  return last;
}

answer<plan> engine::makePlan(std::vector<std::string> ports, std::string network,
                              std::int64_t from, std::int64_t to,
                              std::shared_ptr<const sitePlan> site) {
  if (site) {
    network.clear();
    from = 0;
    to = 63;
  }
  if (auto refused = refusePlan(ports, network, from, to, site != nullptr))
    return std::unexpected(std::move(*refused));
  std::vector<item> items = readPlanPorts(ports);
  // What the other stations wrote since the keeper's last look counts too
  // (read through their files: a share's listing may be behind), and so do
  // the IDs they are giving right now.
  (void)store.refresh(record::refreshMode::throughFiles);
  const std::vector<std::int64_t> claimed =
      site ? std::vector<std::int64_t>() : claims.claimedByOthers(network);
  std::vector<std::int64_t> planned;
  auto made = enterPlan(std::move(items), network, from, to, site, claimed, planned);
  if (!made) return made;
  // The plan's IDs are this run's from now on (a new plan's replace them).
  if (site)
    claimSitePlan(*made);
  else
    (void)claims.hold(record::claim_slots::plan, network, planned);
  return made;
}

answer<void> engine::start(std::string_view planId, bool keep) {
  reap();
  std::vector<std::string> listed;
  if (auto l = how.list()) listed = std::move(*l);
  const std::string page = how.pagePort();
  // The planned ports that are still listed, and what their details say
  // now: each tag is held to the USB serial number that the plan read.
  std::vector<std::string> named;
  {
    std::lock_guard lock(mu);
    if (planId == last.id)
      for (const auto& it : last.items)
        if (it.state == states::planned && !it.serial.empty() &&
            std::find(listed.begin(), listed.end(), it.port) != listed.end())
          named.push_back(it.port);
  }
  std::map<std::string, portInfo> now;
  if (!named.empty()) {
    auto infos = how.describe(named);
    for (std::size_t i = 0; i < named.size() && i < infos.size(); ++i) now[named[i]] = infos[i];
  }
  std::lock_guard lock(mu);
  if (started && (active > 0 || keepGoing))
    return std::unexpected(
        refusal{"a batch is running; wait for it to end or stop it", errorKind::busy});
  if (last.id.empty() || planId != last.id)
    return std::unexpected(refusal{"no such plan; make the plan again", errorKind::badRequest});
  for (const auto& it : last.items)
    if (it.state == states::planned && it.port == page)
      return std::unexpected(refusal{page + " is connected; disconnect it first", errorKind::busy});
  if (cut.stopRequested())
    return std::unexpected(refusal{"the program is ending", errorKind::interrupted});
  current = std::move(last);
  last = plan{};
  started = true;
  keepGoing = keep;
  for (std::size_t i = 0; i < current.items.size(); ++i) {
    item& it = current.items[i];
    if (it.state != states::planned) continue;
    // Another tag than the one read: this port fails, nothing written; the
    // others go on.
    if (auto there = now.find(it.port); there != now.end())
      if (auto other = otherTag(it, there->second)) {
        it.state = states::failed;
        it.error = std::move(other->message);
        it.kind = other->kind;
        continue;
      }
    it.state = states::running;
    ++active;
    launch([this, i] { run(i, false); });
  }
  // The ports listed now are not new: keep going takes only those that
  // appear later, and those of the plan whose tag gave no answer (read
  // again).
  present = std::set<std::string>(listed.begin(), listed.end());
  for (const auto& it : current.items)
    if (it.state == states::unplanned && it.kind == errorKind::noAnswer) present.erase(it.port);
  if (keep) launch([this] { keepGoingLoop(); });
  return {};
}

void engine::stopKeepGoing() {
  std::lock_guard lock(mu);
  keepGoing = false;
}

snapshot engine::now() {
  // The page asks for the batch every tick while one is shown: the
  // threads of a batch that has ended go soon after it.
  reap();
  std::lock_guard lock(mu);
  snapshot s;
  s.running = started && (active > 0 || keepGoing);
  s.keepGoing = started && keepGoing;
  s.p = current;
  return s;
}

std::size_t engine::cutOff(std::string_view why) {
  {
    std::lock_guard lock(mu);
    if (cutWhy.empty()) cutWhy = std::string(why);
  }
  cut.requestStop();
  std::lock_guard lock(mu);
  keepGoing = false;
  for (auto& [index, port] : open) port->Close();
  return active;
}

void engine::setStep(std::size_t index, std::string_view step) {
  std::lock_guard lock(mu);
  current.items[index].step = std::string(step);
}

void engine::finish(std::size_t index, std::string_view state, std::optional<bool> ok, error why,
                    std::string restart) {
  std::lock_guard lock(mu);
  item& it = current.items[index];
  it.state = std::string(state);
  it.step.clear();
  it.ok = ok;
  it.error = std::move(why.message);
  it.kind = why.kind;
  it.restart = std::move(restart);
  open.erase(index);
  --active;
}

std::optional<tag::restartVerdict> engine::confirm(std::size_t index, const std::string& port,
                                                   const std::string& serial,
                                                   const tag::TagConfig& expected) {
  setStep(index, tag::steps::confirming);
  const auto deadline = steady::now() + a.waits.restartWatch;
  auto stopped = cut.token();
  if (stopped.waitFor(a.waits.restartSettle)) return std::nullopt;
  tag::restartLooks looks(expected, a.waits.restartApart);
  bool toldOther = false;
  // Another device on the port (another serial number) is not this tag.
  auto otherThere = [&] {
    return !serial.empty() && how.describe({port}).front().serial != serial;
  };
  for (;;) {
    auto next = steady::now() + a.waits.restartRetry;
    if (otherThere()) {
      if (!toldOther)
        a.addLog("--",
                 "RESTART CHECK: ANOTHER DEVICE ON " + port + ", NOT THE TAG WITH SERIAL " + serial,
                 port);
      toldOther = true;
    } else if (auto line = how.open(port)) {
      {
        std::lock_guard lock(mu);
        open[index] = *line;
      }
      a.addLog("--", "RESTART CHECK: COM OPEN " + port + " 115200 8N1", port);
      tag::portLink l(*line, a, port);
      // Opened while the last look's second went by: the read waits for it.
      const auto pairFrom = looks.nextLook();
      const bool cutOff = steady::now() < pairFrom && stopped.waitFor(pairFrom - steady::now());
      const auto began = steady::now();
      auto got = cutOff ? result<tag::TagConfig>(fail(errorKind::interrupted, "cut off"))
                        : tag::readValues(l, tag::steps::confirming);
      const auto ended = steady::now();
      (*line)->Close();
      a.addLog("--", "RESTART CHECK: COM CLOSED", port);
      {
        std::lock_guard lock(mu);
        open.erase(index);
      }
      if (cutOff) return std::nullopt;
      // Swapped for another device during the read: not this tag's read.
      if (!otherThere()) {
        if (auto verdict = looks.add(got, began, ended, port)) return verdict;
        // After a whole read the next look pairs with it, its port opened
        // early by its settle time, which need not add to the second
        // between two looks.
        if (got || got.error().kind == errorKind::notATag)
          next = std::max(steady::now(), looks.nextLook() - settleAfterOpen);
      }
    }
    if (steady::now() >= deadline)
      return tag::restartVerdict{tag::restart_outcome::unseen,
                                 tag::unseenNote(port, a.waits.restartWatch, looks.read())};
    if (stopped.waitFor(std::min(next, deadline) - steady::now())) return std::nullopt;
  }
}

// One item's work on its port, on the item's own thread.
struct engine::itemRun {
  std::size_t index = 0;
  item it;
  std::int64_t from = 0, to = 63;
  std::string port;
  std::string slot;
  std::shared_ptr<serialPort> line;
  std::string reached;  // the last step, on this thread
  tag::applyTrace trace;
  // The program's end awaits the apply's line.
  std::optional<app::applyInFlight> inFlight;
};

// A port closed under the work by cutOff: the item was cut short at the
// step it had reached.
std::optional<error> engine::cutShort(const itemRun& r, const error& e) {
  if (e.kind != errorKind::notConnected || !cut.stopRequested()) return std::nullopt;
  std::lock_guard lock(mu);
  return tag::interruptedAt(r.reached, cutWhy);
}

void engine::closeItemLine(itemRun& r) {
  if (!r.line->isOpen()) return;
  r.line->Close();
  a.addLog("--", "COM CLOSED", r.port);
}

bool engine::openItemPort(itemRun& r) {
  const item& it = r.it;
  // The plan's claim, renewed as the port's own from its start.
  if (it.toId >= 0) (void)claims.hold(r.slot, it.toNetwork, it.toId);
  auto opened = how.open(r.port);
  if (!opened) {
    if (it.toId >= 0) claims.release(it.toNetwork, it.toId);
    finish(r.index, states::failed, std::nullopt, opened.error(), "");
    return false;
  }
  r.line = *opened;
  {
    std::lock_guard lock(mu);
    open[r.index] = r.line;
    // A shutdown that came before the port was listed as open.
    if (cut.stopRequested()) r.line->Close();
  }
  a.addLog("--", "COM OPEN " + r.port + " 115200 8N1", r.port);
  return true;
}

bool engine::sameTagThere(itemRun& r) {
  // The tag may have been swapped since the start looked: the port's serial
  // number is looked at once more, now that it is open, before any write.
  if (!r.it.serial.empty()) {
    const auto infos = how.describe({r.port});
    if (auto other = otherTag(r.it, infos.empty() ? portInfo{} : infos.front())) {
      closeItemLine(r);
      finish(r.index, states::failed, std::nullopt, *other, "");
      return false;
    }
  }
  return true;
}

bool engine::planFreshItem(itemRun& r, tag::link& l) {
  const std::size_t index = r.index;
  // A tag plugged in while the batch keeps going: read, then given the
  // next free ID of the batch, like a port of the plan.
  auto got = tag::readValues(l);
  if (!got) {
    closeItemLine(r);
    finish(index, states::failed, std::nullopt, cutShort(r, got.error()).value_or(got.error()), "");
    return false;
  }
  (void)store.refresh(record::refreshMode::throughFiles);
  const std::vector<std::int64_t> claimed = claims.claimedByOthers(r.it.toNetwork);
  {
    std::lock_guard lock(mu);
    item& mine = current.items[index];
    mine.fromId = got->ID;
    mine.fromNetwork = tag::fourDigits(got->Network);
    // Taken: what the batch gave, and what its tags hold (an ID a tag
    // keeps, and a tag's own ID until an apply has given it another).
    std::vector<std::int64_t> given, held;
    for (std::size_t j = 0; j < current.items.size(); ++j) {
      const item& other = current.items[j];
      if (j == index) continue;
      const bool holds = holdsInRange(other, current);
      if (other.toId >= 0)
        (holds && other.toId == other.fromId ? held : given).push_back(other.toId);
      if (holds && other.ok != true) held.push_back(other.fromId);
    }
    const bool keepsOwn = holdsInRange(mine, current) && !contains(given, mine.fromId) &&
                          !contains(held, mine.fromId) && recordLetsKeep(mine, current);
    assign(mine, current, given, held, keepsOwn, claimed);
    if (mine.state == states::planned) mine.state = states::running;
    r.it = mine;
  }
  if (r.it.state == states::running) (void)claims.hold(r.slot, r.it.toNetwork, r.it.toId);
  return true;
}

// The apply's entries: on the disk first, then the run's record; held:
// what a failed apply's tag may hold.
std::uint64_t engine::keepApply(itemRun& r, const status& outcome, std::string_view held) {
  const item& it = r.it;
  record::applyFacts f;
  f.port = r.port;
  f.description = it.description;
  f.serial = it.serial;
  if (r.trace.before) {
    f.fromId = r.trace.before->ID;
    f.fromNetwork = tag::fourDigits(r.trace.before->Network);
  }
  f.toId = it.toId;
  f.toNetwork = it.toNetwork;
  f.ok = outcome.has_value();
  if (!outcome) {
    f.error = outcome.error().message;
    f.code = std::string(kindName(outcome.error().kind));
  }
  f.tag = std::string(held);
  const std::uint64_t seq = record::recordApply(a, store, keeper, claims, std::move(f)).seq;
  // The apply's line is written: the program's end need not wait for it.
  r.inFlight.reset();
  std::lock_guard lock(mu);
  current.items[r.index].seq = seq;
  current.items[r.index].tag = std::string(held);
  return seq;
}

void engine::applyItem(itemRun& r, tag::link& l) {
  const item& it = r.it;
  r.inFlight.emplace(a);
  auto config =
      tag::applyValues(l, it.toId, it.toNetwork, it.fromId, &r.trace, networkNumber(it.fromNetwork),
                       [&] { return claims.confirm(r.slot, it.toNetwork, it.toId, r.from, r.to); });
  std::string_view held;
  if (!config) {
    if (auto cutError = cutShort(r, config.error())) {
      held = tag::heldAtStep(r.reached);
      config = std::unexpected(std::move(*cutError));
    } else {
      held = tag::heldAfterFailure(r.reached, r.trace.saved);
    }
  }
  if (!r.trace.checked) claims.release(it.toNetwork, it.toId);
  // A restart that gave an error line leaves the apply's outcome to the
  // read after it: its entry waits for that.
  const bool doubt = config && !r.trace.restartDoubt.empty();
  std::uint64_t seq = 0;
  if (r.trace.checked && !doubt)
    seq = keepApply(r, config ? status{} : status(std::unexpected(config.error())), held);
  if (!doubt) r.inFlight.reset();
  if (!config) {
    closeItemLine(r);
    finish(r.index, states::failed, false, config.error(), "");
    return;
  }
  {
    // The apply itself has ended well; the restart is still to be confirmed.
    std::lock_guard lock(mu);
    open.erase(r.index);
    if (!doubt) current.items[r.index].ok = true;
  }
  confirmItem(r, *config, doubt, seq);
}

void engine::confirmItem(itemRun& r, const tag::TagConfig& config, bool doubt, std::uint64_t seq) {
  const std::size_t index = r.index;
  auto verdict = confirm(index, r.port, r.it.serial, config);
  if (!verdict) {  // cut off
    if (doubt) {
      // Cut off while the read after the restart was to decide.
      error why;
      {
        std::lock_guard lock(mu);
        why = tag::interruptedAt(tag::steps::restarting, cutWhy);
      }
      keepApply(r, std::unexpected(why), tag::held::maybeSaved);
      finish(index, states::failed, false, why, "");
      return;
    }
    finish(index, states::done, true, error{}, "");
    return;
  }
  const std::string restart(verdict->outcome);
  const bool confirmed = restart == tag::restart_outcome::confirmed;
  if (doubt) {
    // Confirmed: a success, the error line in the log; else the failure
    // that line tells of.
    const error why{r.trace.restartDoubt, errorKind::refused};
    const std::string_view held = confirmed ? "" : tag::heldAfterDoubt(restart);
    seq = keepApply(r, confirmed ? status{} : status(std::unexpected(why)), held);
    tag::keepRestartOutcome(a, seq, verdict->outcome, verdict->note, r.port);
    if (confirmed)
      finish(index, states::done, true, error{}, restart);
    else
      finish(index, states::failed, false, why, restart);
    return;
  }
  tag::keepRestartOutcome(a, seq, verdict->outcome, verdict->note, r.port);
  if (restart == tag::restart_outcome::lost)
    finish(index, states::failed, true,
           error{"the tag lost its new settings over the restart", errorKind::unverified}, restart);
  else
    finish(index, states::done, true, error{}, restart);
}

void engine::run(std::size_t index, bool fresh) {
  itemRun r;
  r.index = index;
  {
    std::lock_guard lock(mu);
    r.it = current.items[index];
    r.from = current.from;
    r.to = current.to;
  }
  r.port = r.it.port;
  r.slot = record::claim_slots::port(r.port);
  if (!openItemPort(r)) return;
  tag::portLink l(r.line, a, r.port, [this, index, &r](std::string_view s) {
    r.reached = s;
    setStep(index, s);
  });
  if (!sameTagThere(r)) return;
  if (fresh && !planFreshItem(r, l)) return;
  if (r.it.state != states::running) {
    closeItemLine(r);
    finish(index, r.it.state, std::nullopt, error{r.it.reason, r.it.kind}, "");
    return;
  }
  applyItem(r, l);
}

void engine::keepGoingLoop() {
  auto stopped = cut.token();
  while (!stopped.waitFor(a.waits.batchLook)) {
    // The ports that keep going finished (a long run of them) go here.
    reap();
    {
      std::lock_guard lock(mu);
      if (!keepGoing) return;
    }
    auto listed = how.list();
    if (!listed) continue;
    const std::string page = how.pagePort();
    std::set<std::string> now(listed->begin(), listed->end());
    std::vector<std::string> fresh;
    {
      std::lock_guard lock(mu);
      auto busy = [&](const std::string& p) {
        return std::any_of(current.items.begin(), current.items.end(),
                           [&](const item& it) { return it.port == p && atWork(it); });
      };
      // A port whose work has ended and that went away is new when it
      // comes back (another tag plugged in); one at work is not (its tag
      // restarting).
      for (auto it = present.begin(); it != present.end();)
        it = (!now.count(*it) && !busy(*it)) ? present.erase(it) : std::next(it);
      for (const auto& p : now)
        if (!present.count(p) && p != page && !busy(p)) fresh.push_back(p);
    }
    if (fresh.empty()) continue;
    auto infos = how.describe(fresh);
    std::lock_guard lock(mu);
    if (!keepGoing || stopped.stopRequested()) return;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      // A port of the plan whose tag gave no answer is read again on its
      // own line; any other is a new line.
      auto again = std::find_if(current.items.begin(), current.items.end(), [&](const item& it) {
        return it.port == fresh[i] && it.state == states::unplanned &&
               it.kind == errorKind::noAnswer;
      });
      std::size_t index = static_cast<std::size_t>(again - current.items.begin());
      if (again == current.items.end()) {
        current.items.emplace_back();
        current.items.back().port = fresh[i];
      }
      item& it = current.items[index];
      it.description = infos[i].description;
      it.serial = infos[i].serial;
      it.fromId = -1;
      it.fromNetwork.clear();
      it.toId = -1;
      it.toNetwork = current.network;
      it.reason.clear();
      it.kind = errorKind::other;
      it.state = states::running;
      present.insert(fresh[i]);
      ++active;
      launch([this, index] { run(index, true); });
    }
  }
}

}  // namespace pv::batch
