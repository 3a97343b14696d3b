#include "batch/engine.hpp"

#include <algorithm>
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

}  // namespace

reach onPorts(std::function<std::string()> pagePort) {
  reach r;
  r.list = [] { return listCOMPorts(); };
  r.describe = [](const std::vector<std::string>& names) { return describeCOMPorts(names); };
  r.open = [](std::string_view name) { return openSerial(name); };
  r.pagePort = std::move(pagePort);
  return r;
}

engine::engine(app& a, record::store& s, record::keeper& k, reach how)
    : a(a), store(s), keeper(k), how(std::move(how)) {}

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

item engine::readForPlan(const std::string& port, const portInfo& info) {
  item it;
  it.port = port;
  it.description = info.description;
  it.serial = info.serial;
  auto opened = how.open(port);
  if (!opened) {
    it.state = states::failed;
    it.reason = opened.error().message;
    it.kind = opened.error().kind;
    return it;
  }
  a.addLog("--", "COM OPEN " + port + " 115200 8N1", port);
  tag::portLink line(*opened, a, port);
  auto got = tag::readValues(line);
  (*opened)->Close();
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

void engine::assign(item& it, const plan& p, std::vector<std::int64_t>& given) {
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
  auto next = store.nextFreeId(p.network, p.from, p.to, given.empty() ? -1 : given.back(), given);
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

answer<plan> engine::makePlan(std::vector<std::string> ports, std::string network,
                              std::int64_t from, std::int64_t to) {
  auto bad = [](std::string m) { return std::unexpected(refusal{false, std::move(m)}); };
  if (ports.empty()) return bad("ports must list at least one COM port");
  if (!isNetwork(network)) return bad("network must be a Network ID of four digits");
  if (from < 0 || to > 63 || from > to)
    return bad("from and to must be Tag IDs 0-63, from not above to");
  for (auto& p : ports) p = upperASCII(p);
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
    return std::unexpected(refusal{true, page + " is connected; disconnect it first"});
  {
    std::lock_guard lock(mu);
    if (started && (active > 0 || keepGoing))
      return std::unexpected(refusal{true, "a batch is running; wait for it to end or stop it"});
  }

  // Every port is read at once; nothing is written.
  auto infos = how.describe(ports);
  std::vector<item> items(ports.size());
  {
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < ports.size(); ++i)
      readers.emplace_back([&, i] { items[i] = readForPlan(ports[i], infos[i]); });
    for (auto& t : readers) t.join();
  }
  // What the other stations wrote since the keeper's last look counts too.
  (void)store.refresh();

  std::lock_guard lock(mu);
  if (started && (active > 0 || keepGoing))
    return std::unexpected(refusal{true, "a batch is running; wait for it to end or stop it"});
  plan p;
  p.id = "b" + std::to_string(++plans);
  p.network = network;
  p.from = from;
  p.to = to;
  last = p;
  std::vector<std::int64_t> given;
  for (auto& it : items) {
    it.toNetwork = network;
    if (it.state == states::planned) assign(it, p, given);
  }
  last.items = std::move(items);
  return last;
}

answer<void> engine::start(std::string_view planId, bool keep) {
  std::vector<std::string> listed;
  if (auto l = how.list()) listed = std::move(*l);
  const std::string page = how.pagePort();
  std::lock_guard lock(mu);
  if (started && (active > 0 || keepGoing))
    return std::unexpected(refusal{true, "a batch is running; wait for it to end or stop it"});
  if (last.id.empty() || planId != last.id)
    return std::unexpected(refusal{false, "no such plan; make the plan again"});
  for (const auto& it : last.items)
    if (it.state == states::planned && it.port == page)
      return std::unexpected(refusal{true, page + " is connected; disconnect it first"});
  if (cut.stopRequested()) return std::unexpected(refusal{true, "the program is ending"});
  current = std::move(last);
  last = plan{};
  started = true;
  keepGoing = keep;
  for (std::size_t i = 0; i < current.items.size(); ++i) {
    if (current.items[i].state != states::planned) continue;
    current.items[i].state = states::running;
    ++active;
    threads.emplace_back([this, i] { run(i, false); });
  }
  // The ports listed now are not new: keep going takes only those that
  // appear later.
  present = std::set<std::string>(listed.begin(), listed.end());
  if (keep) threads.emplace_back([this] { keepGoingLoop(); });
  return {};
}

void engine::stopKeepGoing() {
  std::lock_guard lock(mu);
  keepGoing = false;
}

snapshot engine::now() {
  std::lock_guard lock(mu);
  snapshot s;
  s.running = started && (active > 0 || keepGoing);
  s.keepGoing = started && keepGoing;
  s.p = current;
  return s;
}

std::size_t engine::cutOff() {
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

void engine::run(std::size_t index, bool fresh) {
  item it;
  {
    std::lock_guard lock(mu);
    it = current.items[index];
  }
  const std::string port = it.port;
  auto opened = how.open(port);
  if (!opened) {
    finish(index, states::failed, std::nullopt, opened.error(), "");
    return;
  }
  std::shared_ptr<serialPort> line = *opened;
  {
    std::lock_guard lock(mu);
    open[index] = line;
    // A shutdown that came before the port was listed as open.
    if (cut.stopRequested()) line->Close();
  }
  a.addLog("--", "COM OPEN " + port + " 115200 8N1", port);
  tag::portLink l(line, a, port, [this, index](std::string_view s) { setStep(index, s); });
  auto closeLine = [&] {
    if (!line->isOpen()) return;
    line->Close();
    a.addLog("--", "COM CLOSED", port);
  };

  if (fresh) {
    // A tag plugged in while the batch keeps going: read, then given the
    // next free ID of the batch, like a port of the plan.
    auto got = tag::readValues(l);
    if (!got) {
      closeLine();
      finish(index, states::failed, std::nullopt, got.error(), "");
      return;
    }
    (void)store.refresh();
    std::lock_guard lock(mu);
    item& mine = current.items[index];
    mine.fromId = got->ID;
    mine.fromNetwork = tag::fourDigits(got->Network);
    std::vector<std::int64_t> given;
    for (const auto& other : current.items)
      if (other.toId >= 0) given.push_back(other.toId);
    assign(mine, current, given);
    if (mine.state == states::planned) mine.state = states::running;
    it = mine;
  }
  if (it.state != states::running) {
    closeLine();
    finish(index, it.state, std::nullopt, error{it.reason, it.kind}, "");
    return;
  }

  tag::applyTrace trace;
  auto config =
      tag::applyValues(l, it.toId, it.toNetwork, it.fromId, &trace, networkNumber(it.fromNetwork));
  // The apply's entries: on the disk first, then the run's record.
  auto keep = [&](const status& outcome) {
    record::applyFacts f;
    f.port = port;
    f.description = it.description;
    f.serial = it.serial;
    if (trace.before) {
      f.fromId = trace.before->ID;
      f.fromNetwork = tag::fourDigits(trace.before->Network);
    }
    f.toId = it.toId;
    f.toNetwork = it.toNetwork;
    f.ok = outcome.has_value();
    if (!outcome) f.error = outcome.error().message;
    const std::uint64_t seq = record::recordApply(a, store, keeper, std::move(f)).seq;
    std::lock_guard lock(mu);
    current.items[index].seq = seq;
    return seq;
  };
  // A restart that gave an error line leaves the apply's outcome to the
  // read after it: its entry waits for that.
  const bool doubt = config && !trace.restartDoubt.empty();
  std::uint64_t seq = 0;
  if (trace.checked && !doubt)
    seq = keep(config ? status{} : status(std::unexpected(config.error())));
  if (!config) {
    closeLine();
    finish(index, states::failed, false, config.error(), "");
    return;
  }
  {
    // The apply itself has ended well; the restart is still to be confirmed.
    std::lock_guard lock(mu);
    open.erase(index);
    if (!doubt) current.items[index].ok = true;
  }
  auto verdict = confirm(index, port, it.serial, *config);
  if (!verdict) {  // cut off
    if (doubt) {
      const error why{trace.restartDoubt, errorKind::refused};
      keep(std::unexpected(why));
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
    const error why{trace.restartDoubt, errorKind::refused};
    seq = keep(confirmed ? status{} : status(std::unexpected(why)));
    tag::keepRestartOutcome(a, seq, verdict->outcome, verdict->note, port);
    if (confirmed)
      finish(index, states::done, true, error{}, restart);
    else
      finish(index, states::failed, false, why, restart);
    return;
  }
  tag::keepRestartOutcome(a, seq, verdict->outcome, verdict->note, port);
  if (restart == tag::restart_outcome::lost)
    finish(index, states::failed, true,
           error{"the tag lost its new settings over the restart", errorKind::refused}, restart);
  else
    finish(index, states::done, true, error{}, restart);
}

void engine::keepGoingLoop() {
  auto stopped = cut.token();
  while (!stopped.waitFor(a.waits.batchLook)) {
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
      item it;
      it.port = fresh[i];
      it.description = infos[i].description;
      it.serial = infos[i].serial;
      it.toNetwork = current.network;
      it.state = states::running;
      current.items.push_back(std::move(it));
      present.insert(fresh[i]);
      ++active;
      const std::size_t index = current.items.size() - 1;
      threads.emplace_back([this, index] { run(index, true); });
    }
  }
}

}  // namespace pv::batch
