#include "tag/restart_watch.hpp"

#include <algorithm>

#include "core/stop.hpp"
#include "serial/port_info.hpp"
#include "serial/serial_port.hpp"
#include "tag/commands.hpp"
#include "tag/port_link.hpp"
#include "tag/procedures.hpp"

namespace pv::tag {

namespace {

using steady = std::chrono::steady_clock;

// The port is opened for the next look that long before its read may
// begin: opening waits for the tag to settle, and that wait need not add
// to the second between two looks.
steady::time_point earliestOpen(const restartLooks& looks) {
  const auto pair = looks.nextLook();
  return pair == steady::time_point::min() ? pair : pair - settleAfterOpen;
}

std::string values(const TagConfig& c) {
  return "TAG " + std::to_string(c.ID) + " / NETWORK " + fourDigits(c.Network);
}

// The values, with the air rate and filter when those are what differs.
std::string valuesBeside(const TagConfig& c, const TagConfig& other) {
  if (c.Air == other.Air && c.Filter == other.Filter) return values(c);
  return values(c) + " / AIR RATE " + std::to_string(c.Air) + " / FILTER " +
         std::to_string(c.Filter);
}

// "20 S", or "300 MS" for a time that is no whole number of seconds.
std::string spoken(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " S";
  return std::to_string(d.count()) + " MS";
}

}  // namespace

std::optional<restartVerdict> judgeRestart(const result<TagConfig>& read, const TagConfig& expected,
                                           std::string_view port) {
  if (!read) {
    if (read.error().kind != errorKind::notATag) return std::nullopt;
    return restartVerdict{
        restart_outcome::lost,
        "SETTINGS LOST AFTER RESTART ON " + std::string(port) + ": " + std::string(notATag)};
  }
  if (*read == expected)
    return restartVerdict{restart_outcome::confirmed,
                          "RESTART CONFIRMED: " + values(*read) + " ON " + std::string(port)};
  return restartVerdict{restart_outcome::lost,
                        "SETTINGS LOST AFTER RESTART: " + valuesBeside(*read, expected) + " ON " +
                            std::string(port) + ", NOT " + valuesBeside(expected, *read)};
}

restartLooks::restartLooks(TagConfig expected, std::chrono::milliseconds apart)
    : expected(expected), apart(apart) {}

std::optional<restartVerdict> restartLooks::add(const result<TagConfig>& got,
                                                clock::time_point began, clock::time_point ended,
                                                std::string_view port) {
  const bool whole = got || got.error().kind == errorKind::notATag;
  if (!whole) {  // not back yet: the row starts again
    last.reset();
    return std::nullopt;
  }
  anyRead = true;
  auto alike = [](const result<TagConfig>& x, const result<TagConfig>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x ? *x == *y : true;  // two reads of a device that is no tag agree
  };
  if (last && alike(last->got, got)) {
    // Too soon after the look it agrees with: that one stays the first of
    // the row, and a later look may still pair with it.
    if (began < last->ended + apart) return std::nullopt;
    return judgeRestart(got, expected, port);
  }
  last = look{got, ended};
  return std::nullopt;
}

restartLooks::clock::time_point restartLooks::nextLook() const {
  return last ? last->ended + apart : clock::time_point::min();
}

std::string_view heldAfterDoubt(std::string_view outcome) {
  return outcome == restart_outcome::lost ? held::unsaved : held::maybeSaved;
}

std::string unseenNote(std::string_view port, std::chrono::milliseconds watchTime, bool read) {
  if (read)
    return "NOT CONFIRMED AFTER RESTART: NO TWO READS OF " + std::string(port) + " AGREED WITHIN " +
           spoken(watchTime);
  return "NOT SEEN AFTER RESTART: " + std::string(port) + " WAS NOT READ WITHIN " +
         spoken(watchTime);
}

void keepRestartOutcome(app& a, std::uint64_t seq, std::string_view outcome, std::string_view note,
                        std::string_view logPort) {
  if (a.recordRestart) a.recordRestart(seq, outcome);
  a.addLog("--", note, logPort);
  a.history.setRestart(seq, outcome);
}

bool sameTag(const returningTag& a, const returningTag& b) {
  return !a.port.empty() && a.port == b.port && (a.serial.empty() || a.serial == b.serial);
}

restartWatch::reach restartWatch::onPorts(app& a, connection& page) {
  reach r;
  r.open = [&a](const returningTag& who) -> result<std::shared_ptr<link>> {
    auto port = openSerial(who.port);
    if (!port) return std::unexpected(port.error());
    return std::make_shared<portLink>(std::move(*port), a);
  };
  r.pagePort = [&page] {
    auto now = page.currentPort();
    return now ? now->name : std::string();
  };
  r.serialOf = [](const std::string& port) { return describeCOMPorts({port}).front().serial; };
  r.guards = &page.guards;
  return r;
}

restartWatch::restartWatch(app& a, reach how)
    : a(a), how(std::move(how)), worker([this] { run(); }) {}

restartWatch::~restartWatch() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  cv.notify_all();
  worker.join();
}

void restartWatch::add(pending p) {
  const auto now = steady::now();
  p.deadline = now + a.waits.restartWatch;
  p.nextTry = now + a.waits.restartSettle;
  {
    std::lock_guard lock(mu);
    p.key = ++keys;
    watches.push_back(std::move(p));
  }
  cv.notify_all();
}

void restartWatch::watch(std::uint64_t seq, returningTag who, TagConfig expected) {
  add(pending{0, seq, {}, std::move(who), restartLooks(expected, a.waits.restartApart), {}, {}});
}

void restartWatch::watch(returningTag who, TagConfig expected,
                         std::function<void(const restartVerdict&)> decided) {
  add(pending{0,
              0,
              std::move(decided),
              std::move(who),
              restartLooks(expected, a.waits.restartApart),
              {},
              {}});
}

std::size_t restartWatch::waiting() {
  std::lock_guard lock(mu);
  return watches.size();
}

void restartWatch::decide(const pending& w, const restartVerdict& v) {
  if (w.decided) {
    w.decided(v);
    return;
  }
  keepRestartOutcome(a, w.seq, v.outcome, v.note);
}

void restartWatch::seen(const returningTag& who, const TagConfig& read,
                        restartLooks::clock::time_point began,
                        restartLooks::clock::time_point ended, bool last) {
  std::vector<std::pair<pending, restartVerdict>> decided;
  {
    std::lock_guard lock(mu);
    for (auto it = watches.begin(); it != watches.end();) {
      if (!sameTag(it->who, who)) {
        ++it;
        continue;
      }
      auto verdict = it->looks.add(read, began, ended, it->who.port);
      if (!verdict && last)
        verdict = restartVerdict{restart_outcome::unseen,
                                 "NOT CONFIRMED AFTER RESTART: " + it->who.port +
                                     " WAS APPLIED AGAIN BEFORE TWO READS AGREED"};
      if (!verdict) {
        // The next look of the watch's own pairs with this one.
        it->nextTry = std::max(it->nextTry, earliestOpen(it->looks));
        ++it;
        continue;
      }
      decided.emplace_back(std::move(*it), std::move(*verdict));
      it = watches.erase(it);
    }
  }
  cv.notify_all();
  for (const auto& [w, v] : decided) decide(w, v);
}

void restartWatch::check(std::uint64_t key) {
  returningTag who;
  steady::time_point pairFrom;  // the read must begin then to pair with the last look
  {
    std::lock_guard lock(mu);
    auto it = std::find_if(watches.begin(), watches.end(),
                           [&](const pending& p) { return p.key == key; });
    if (it == watches.end()) return;  // decided meanwhile
    who = it->who;
    pairFrom = it->looks.nextLook();
  }
  // After this look: the next one's time, or the verdict.
  auto after = [&](std::optional<result<TagConfig>> got, steady::time_point began,
                   steady::time_point ended, bool otherDevice) {
    std::optional<pending> done;
    std::optional<restartVerdict> verdict;
    bool tell = false;
    {
      std::lock_guard lock(mu);
      auto it = std::find_if(watches.begin(), watches.end(),
                             [&](const pending& p) { return p.key == key; });
      if (it == watches.end()) return;
      if (got) verdict = it->looks.add(*got, began, ended, it->who.port);
      tell = otherDevice && !it->toldOther;
      if (tell) it->toldOther = true;
      if (verdict) {
        done = std::move(*it);
        watches.erase(it);
      } else {
        // After a whole read, the next look pairs with it; else the tag is
        // not back yet, and is tried again a retry time later.
        const bool whole = got && (got->has_value() || got->error().kind == errorKind::notATag);
        it->nextTry = whole ? std::max(steady::now(), earliestOpen(it->looks))
                            : steady::now() + a.waits.restartRetry;
      }
    }
    if (tell)
      a.addLog("--", "RESTART CHECK: ANOTHER DEVICE ON " + who.port + ", NOT THE TAG WITH SERIAL " +
                         who.serial);
    if (done) decide(*done, *verdict);
  };
  std::optional<portGuards::hold> guard;
  if (how.guards) {
    // The page is at work on the port: looked at later.
    guard.emplace(*how.guards, who.port, std::try_to_lock);
    if (!guard->owns()) return after(std::nullopt, {}, {}, false);
  }
  // The page holds the port: its own reads are the looks, and the port is
  // not opened a second time.
  if (how.pagePort && how.pagePort() == who.port) return after(std::nullopt, {}, {}, false);
  // Another device on the port is not this tag: not read.
  auto otherThere = [&] {
    return !who.serial.empty() && how.serialOf && how.serialOf(who.port) != who.serial;
  };
  if (otherThere()) return after(std::nullopt, {}, {}, true);
  auto line = how.open(who);
  if (!line) return after(std::nullopt, {}, {}, false);  // not back yet
  a.addLog("--", "RESTART CHECK: COM OPEN " + who.port + " 115200 8N1");
  // Opened while the last look's second went by: the read waits for it (a
  // sleep may end a little early: on Windows it counts whole milliseconds).
  while (steady::now() < pairFrom) std::this_thread::sleep_until(pairFrom);
  const auto began = steady::now();
  auto got = readValues(**line, steps::confirming);
  const auto ended = steady::now();
  (*line)->close();
  a.addLog("--", "RESTART CHECK: COM CLOSED");
  // Swapped for another device during the read: that read was not this tag's.
  if (otherThere()) return after(std::nullopt, {}, {}, true);
  guard.reset();
  after(std::move(got), began, ended, false);
}

void restartWatch::run() {
  std::unique_lock lock(mu);
  while (!stopping) {
    const auto now = steady::now();
    // A watch past its time was not decided; one due for a look gets it.
    auto late = std::find_if(watches.begin(), watches.end(),
                             [&](const pending& w) { return w.deadline <= now; });
    if (late != watches.end()) {
      pending w = std::move(*late);
      watches.erase(late);
      lock.unlock();
      decide(w, {restart_outcome::unseen,
                 unseenNote(w.who.port, a.waits.restartWatch, w.looks.read())});
      lock.lock();
      continue;
    }
    auto due =
        std::min_element(watches.begin(), watches.end(),
                         [](const pending& x, const pending& y) { return x.nextTry < y.nextTry; });
    if (due != watches.end() && due->nextTry <= now) {
      const std::uint64_t key = due->key;
      lock.unlock();
      check(key);
      lock.lock();
      continue;
    }
    auto wake = steady::time_point::max();
    for (const auto& w : watches) wake = std::min({wake, w.nextTry, w.deadline});
    waitUntil(cv, lock, wake);
  }
}

}  // namespace pv::tag
