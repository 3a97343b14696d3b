#include "tag/restart_watch.hpp"

#include <algorithm>

#include "core/stop.hpp"
#include "serial/serial_port.hpp"
#include "tag/commands.hpp"
#include "tag/port_link.hpp"
#include "tag/procedures.hpp"

namespace pv::tag {

namespace {

using steady = std::chrono::steady_clock;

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

std::string unseenNote(std::string_view port, std::chrono::milliseconds watchTime) {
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
  return !a.port.empty() && a.port == b.port;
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

void restartWatch::watch(std::uint64_t seq, returningTag who, TagConfig expected) {
  const auto now = steady::now();
  {
    std::lock_guard lock(mu);
    watches.push_back(
        {seq, std::move(who), expected, now + a.waits.restartWatch, now + a.waits.restartSettle});
  }
  cv.notify_all();
}

std::size_t restartWatch::waiting() {
  std::lock_guard lock(mu);
  return watches.size();
}

bool restartWatch::take(std::uint64_t seq) {
  std::lock_guard lock(mu);
  auto it =
      std::find_if(watches.begin(), watches.end(), [&](const pending& w) { return w.seq == seq; });
  if (it == watches.end()) return false;
  watches.erase(it);
  return true;
}

void restartWatch::decide(const pending& w, std::string_view outcome, std::string_view detail) {
  keepRestartOutcome(a, w.seq, outcome, detail);
}

void restartWatch::decideRead(const pending& w, const TagConfig& read) {
  auto verdict = judgeRestart(read, w.expected, w.who.port);
  decide(w, verdict->outcome, verdict->note);
}

void restartWatch::seen(const returningTag& who, const TagConfig& read) {
  std::vector<pending> decided;
  {
    std::lock_guard lock(mu);
    for (auto it = watches.begin(); it != watches.end();) {
      if (!sameTag(it->who, who)) {
        ++it;
        continue;
      }
      decided.push_back(*it);
      it = watches.erase(it);
    }
  }
  for (const auto& w : decided) decideRead(w, read);
}

void restartWatch::check(pending w) {
  std::unique_lock operation(a.opMu);
  auto later = [&] {
    std::lock_guard lock(mu);
    for (auto& p : watches)
      if (p.seq == w.seq) p.nextTry = steady::now() + a.waits.restartRetry;
  };
  {
    std::lock_guard lock(mu);
    if (std::none_of(watches.begin(), watches.end(),
                     [&](const pending& p) { return p.seq == w.seq; }))
      return;  // the page read the tag meanwhile
  }
  // The page holds the port: its own read decides, and the port is not
  // opened a second time.
  if (sameTag(returningTag{how.pagePort()}, w.who)) {
    later();
    return;
  }
  auto line = how.open(w.who);
  if (!line) {  // not back yet
    later();
    return;
  }
  a.addLog("--", "RESTART CHECK: COM OPEN " + w.who.port + " 115200 8N1");
  auto got = readValues(**line, steps::confirming);
  (*line)->close();
  a.addLog("--", "RESTART CHECK: COM CLOSED");
  operation.unlock();
  auto verdict = judgeRestart(got, w.expected, w.who.port);
  if (!verdict) {  // not answering yet, or not as a tag does
    later();
    return;
  }
  if (!take(w.seq)) return;
  decide(w, verdict->outcome, verdict->note);
}

void restartWatch::run() {
  std::unique_lock lock(mu);
  while (!stopping) {
    const auto now = steady::now();
    // A watch past its time was not seen; one due for a try gets it.
    auto late = std::find_if(watches.begin(), watches.end(),
                             [&](const pending& w) { return w.deadline <= now; });
    if (late != watches.end()) {
      pending w = *late;
      watches.erase(late);
      lock.unlock();
      decide(w, restart_outcome::unseen, unseenNote(w.who.port, a.waits.restartWatch));
      lock.lock();
      continue;
    }
    auto due =
        std::min_element(watches.begin(), watches.end(),
                         [](const pending& x, const pending& y) { return x.nextTry < y.nextTry; });
    if (due != watches.end() && due->nextTry <= now) {
      pending w = *due;
      lock.unlock();
      check(w);
      lock.lock();
      continue;
    }
    auto wake = steady::time_point::max();
    for (const auto& w : watches) wake = std::min({wake, w.nextTry, w.deadline});
    waitUntil(cv, lock, wake);
  }
}

}  // namespace pv::tag
