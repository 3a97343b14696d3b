// The answers: the merged list of every station's entries, its pages and
// filters, the IDs given and the next free one.
#include "record/store_impl.hpp"

#include <algorithm>
#include <queue>

#include "core/text.hpp"

namespace pv::record {

namespace {

// The entry of a slot of the stream `file`, at `index` in it, into `e`;
// `t` is the pool or a view of it. The slot's restart is passed apart:
// a reader without the lock has its own copy (the store may set it
// meanwhile), and reads the slot's other fields one by one.
template <typename Texts>
void fillEntry(const Texts& t, const slot& x, std::uint32_t restart, std::string_view file,
               std::size_t index, recordEntry& e) {
  // A time not kept as text is rebuilt from UTC and an offset in minutes, while the stamp wants
  // seconds: 120 minutes goes in as 7200.
  if (x.atAsWritten)
    e.At.assign(t.text(x.at));
  else
    e.At = formatStamp({x.utc, static_cast<std::int32_t>(x.offsetMinutes) * 60});
  e.Station.assign(t.text(x.station));
  e.Run.assign(t.text(x.run));
  e.Seq = x.seq;
  e.Port.assign(t.text(x.port));
  e.Description.assign(t.text(x.description));
  e.Serial.assign(t.text(x.serial));
  e.FromID = x.fromId;
  e.FromNetwork.assign(t.text(x.fromNetwork));
  e.ToID = x.toId;
  e.ToNetwork.assign(t.text(x.toNetwork));
  e.OK = x.ok;
  e.Error.assign(t.text(x.error));
  e.Tag.assign(t.text(x.tag));
  e.Version.assign(t.text(x.version));
  e.Restart.assign(t.text(restart));
  // An entry with a run and a sequence number gets an ID from its key, any other one from its
  // place in its stream. hasId and idOf make the same choice, so all three must change together.
  e.Id = x.seq > 0 && x.run != 0 ? keyId(e.Station, e.Run, e.Seq) : placeId(file, index);
  e.Saved = true;
}

}  // namespace

entryList::entryList() = default;
entryList::~entryList() = default;
entryList::entryList(const entryList&) = default;
entryList& entryList::operator=(const entryList&) = default;

std::size_t entryList::size() const { return d ? d->items.size() : 0; }
bool entryList::more() const { return d && d->more; }
std::size_t entryList::unreadable() const { return d ? d->unreadable : 0; }

// Needs i below size(). An own entry was copied whole into the list, so its index counts in the
// list's own vector, not in the store's; any other entry gets its texts made here, from the views
// list() took.
void entryList::get(std::size_t i, recordEntry& e) const {
  const impl::item& it = d->items[i];
  if (it.stream == ownStream) {
    e = d->own[it.index];
    return;
  }
  const impl::streamView& st = d->streams[it.stream];
  fillEntry(d->texts, st.slots[it.index], it.restart, st.name, it.index, e);
}

// Merges the chains, one per family, by time into one list, oldest first. Only the heads of the
// chains compete, so a chain keeps its inner order even where its times run backwards. The caller
// holds stateMu.
void store::impl::rebuildOrder() {
  if (!orderDirty) return;
  orderDirty = false;
  std::map<std::string_view, std::vector<std::uint32_t>> families;
  for (std::uint32_t i = 0; i < snap.streams.size(); ++i)
    families[snap.streams[i].family].push_back(i);
  // Indexing creates the family when no stream has it yet; without it, own entries would be
  // missing from the list until a file of that family was read.
  families[ownFamily];  // this run's chain, for its unread entries
  struct chain {
    std::vector<std::uint32_t> streams;
    bool own = false;
    std::size_t s = 0, k = 0;  // the next entry: streams[s] (or own when past them), index k
    // Starts at the lowest value, so entries without a time at the head of a chain sort before
    // dated ones.
    std::int64_t last = INT64_MIN;
  };
  std::vector<chain> chains;
  for (auto& [name, list] : families) {
    std::sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
      const stream& x = snap.streams[a];
      const stream& y = snap.streams[b];
      return x.rank != y.rank ? x.rank < y.rank : x.name < y.name;
    });
    chains.push_back({list, name == ownFamily});
  }
  // Gives the chain's next entry without taking it: it steps past used-up or empty streams but
  // leaves k alone otherwise, so asking twice gives the same answer. k is 0 again once the streams
  // are done, which lets own start at its first entry.
  auto next = [&](chain& c) -> std::optional<ref> {
    while (c.s < c.streams.size()) {
      const stream& st = snap.streams[c.streams[c.s]];
      if (c.k < st.slots.size()) return ref{c.streams[c.s], static_cast<std::uint32_t>(c.k)};
      ++c.s;
      c.k = 0;
    }
    if (c.own && c.k < own.size()) return ref{ownStream, static_cast<std::uint32_t>(c.k)};
    return std::nullopt;
  };
  // An entry without a readable time goes with the one before it.
  auto timeOf = [&](chain& c, ref r) {
    std::int64_t t = r.stream == ownStream ? own[r.index].when.utc : snap.at(r).utc;
    return t == noTime ? c.last : t;
  };
  using head = std::pair<std::int64_t, std::size_t>;
  // With std::greater the earliest time comes out first; equal times go by chain number, which is
  // family name order. A chain has at most one head here.
  std::priority_queue<head, std::vector<head>, std::greater<head>> heads;
  for (std::size_t i = 0; i < chains.size(); ++i)
    if (auto r = next(chains[i])) heads.push({timeOf(chains[i], *r), i});
  order.clear();
  orderLatest = INT64_MIN;
  while (!heads.empty()) {
    auto [t, i] = heads.top();
    heads.pop();
    chain& c = chains[i];
    // A chain is in the queue only while it has a next entry, so the optional holds a value.
    ref r = *next(c);
    order.push_back(r);
    // The maximum, not simply the last time, because times inside a chain may go back: 50 then 10
    // leaves 50. appendApply compares a new entry with it.
    orderLatest = std::max(orderLatest, t);
    // Must be set before the next timeOf. With one chain at 10, undated, 30 and another at 20, the
    // undated entry counts as 10, and the order is 10, undated, 20, 30.
    c.last = t;
    ++c.k;
    if (auto n = next(c)) heads.push({timeOf(c, *n), i});
  }
  // The set gives each station once and sorted; appendApply relies on that order when it inserts
  // with lower_bound.
  std::set<std::string_view> seen;
  for (const stream& st : snap.streams)
    for (std::uint32_t id : st.stations) seen.insert(snap.texts.text(id));
  if (!own.empty()) seen.insert(opt.station);
  stations.assign(seen.begin(), seen.end());
}

// Reads the refs in order, so it means something only while orderDirty is false; appendApply tests
// that first.
bool store::impl::lastIsOurs() const {
  if (order.empty()) return false;
  ref r = order.back();
  return r.stream == ownStream || snap.streams[r.stream].family == ownFamily;
}

recordEntry store::impl::entryOf(ref r) const {
  if (r.stream == ownStream) {
    recordEntry e = own[r.index].e;
    e.Id = keyId(e.Station, e.Run, e.Seq);
    return e;
  }
  recordEntry e;
  fillEntry(snap.texts, snap.at(r), snap.at(r).restart, snap.streams[r.stream].name, r.index, e);
  return e;
}

// Compares the low 32 bits first, so that paging through a long record builds the full ID only for
// likely entries. This needs keyId and placeId to keep the low bits of the sequence number or
// index in their own low half.
bool store::impl::hasId(ref r, std::uint64_t id) const {
  auto low = static_cast<std::uint32_t>(id);
  if (r.stream == ownStream) {
    if (static_cast<std::uint32_t>(own[r.index].e.Seq) != low) return false;
  } else {
    const slot& x = snap.at(r);
    bool keyed = x.seq > 0 && x.run != 0;
    if (static_cast<std::uint32_t>(keyed ? x.seq : r.index) != low) return false;
  }
  return idOf(r) == id;
}

// Must agree with the Id that entryOf fills in, but gets there without copying the entry's texts.
std::uint64_t store::impl::idOf(ref r) const {
  if (r.stream == ownStream) {
    const recordEntry& e = own[r.index].e;
    return keyId(e.Station, e.Run, e.Seq);
  }
  const slot& x = snap.at(r);
  if (x.seq > 0 && x.run != 0)
    return keyId(snap.texts.text(x.station), snap.texts.text(x.run), x.seq);
  return placeId(snap.streams[r.stream].name, r.index);
}

// A filter on the fields that queries look at, for both kinds of entry.
struct store::impl::matcher {
  const impl& d;
  std::optional<std::string> network;  // four digits, or nothing for all
  // Empty while network is set means the pool lacks that text: no slot can match, yet an own entry
  // still may, as those are compared by text. station and serial work alike.
  std::optional<std::uint32_t> networkId;
  std::optional<std::int64_t> sinceDay;
  std::optional<std::string> station;
  std::optional<std::uint32_t> stationId;
  std::optional<std::int64_t> id;  // a Tag ID
  bool givenOnly = false;          // the ID given (entryGivesId) and not lost
  std::optional<std::uint32_t> lostId;
  std::optional<std::uint32_t> maybeSavedId, savedId;
  std::string serial;
  std::optional<std::uint32_t> serialId;

  explicit matcher(const impl& x) : d(x) {
    // Texts are looked up once, so slots compare by number. A text added to the pool later would
    // be missed: make and use a matcher under one hold of stateMu.
    lostId = d.snap.texts.find("lost");
    maybeSavedId = d.snap.texts.find(maybeSavedWord);
    savedId = d.snap.texts.find(savedWord);
  }

  void setNetwork(std::string n) {
    // The lookup comes before the move, which may leave n empty.
    networkId = d.snap.texts.find(n);
    network = std::move(n);
  }
  void setStation(std::string s) {
    stationId = d.snap.texts.find(s);
    station = std::move(s);
  }
  void setSerial(std::string s) {
    serialId = d.snap.texts.find(s);
    serial = std::move(s);
  }

  // The counterpart of entryGivesId for slots: an entry that is not OK still gives its ID when its
  // tag is one of the two saved words.
  bool givesId(const slot& x) const {
    return x.ok || (x.tag != 0 &&
                    ((maybeSavedId && x.tag == *maybeSavedId) || (savedId && x.tag == *savedId)));
  }

  // Conditions that are set must all hold. The two branches apply the same filters to the two
  // kinds of entry, so a new filter belongs in both.
  bool operator()(ref r) const {
    if (r.stream == ownStream) {
      const ownEntry& o = d.own[r.index];
      const recordEntry& e = o.e;
      if (network && e.ToNetwork != *network) return false;
      if (station && e.Station != *station) return false;
      if (!serial.empty() && e.Serial != serial) return false;
      if (id && e.ToID != *id) return false;
      if (givenOnly && (!entryGivesId(e) || e.Restart == "lost")) return false;
      // The day is the local one: UTC second 82800 with an offset of 7200 makes 90000, which is
      // day 1, not 0. Rounding down keeps times before 1970 on the right day.
      if (sinceDay && floorDiv(o.when.utc + o.when.offset, 86400) < *sinceDay) return false;
      return true;
    }
    const slot& x = d.snap.at(r);
    if (network && (!networkId || x.toNetwork != *networkId)) return false;
    if (station && (!stationId || x.station != *stationId)) return false;
    if (!serial.empty() && (!serialId || x.serial != *serialId)) return false;
    if (id && x.toId != *id) return false;
    if (givenOnly && (!givesId(x) || (lostId && x.restart == *lostId))) return false;
    // A slot without a time fails any date filter; this is tested before the sum, so the noTime
    // marker is not reckoned with as a time.
    if (sinceDay &&
        (x.utc == noTime ||
         floorDiv(x.utc + static_cast<std::int64_t>(x.offsetMinutes) * 60, 86400) < *sinceDay))
      return false;
    return true;
  }
};

// Newest means last in the merged order, so the walk from the back stops at the first match. The
// caller holds stateMu.
std::optional<recordEntry> store::impl::newest(const matcher& m) {
  rebuildOrder();
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    if (m(*it)) return entryOf(*it);
  return std::nullopt;
}

std::size_t store::impl::unreadableLines() const {
  std::size_t n = 0;
  for (const stream& s : snap.streams) n += s.unreadable + (s.tornTail ? 1 : 0);
  return n;
}

result<page> store::find(const query& q) {
  auto found = list(q);
  if (!found) return std::unexpected(found.error());
  page p;
  p.entries.resize(found->size());
  // Texts are made here, after list() has let go of the lock.
  for (std::size_t i = 0; i < p.entries.size(); ++i) found->get(i, p.entries[i]);
  p.more = found->more();
  p.unreadable = found->unreadable();
  return p;
}

result<entryList> store::list(const query& q) {
  std::optional<std::string> network;
  if (!q.network.empty()) {
    network = normalNetwork(q.network);
    if (!network) return fail("network must be a Network ID of up to four digits");
  }
  std::optional<std::int64_t> since;
  if (!q.since.empty()) {
    since = parseDate(q.since);
    if (!since) return fail("since must be a date written YYYY-MM-DD");
  }
  auto out = std::make_shared<entryList::impl>();
  std::lock_guard l(d->stateMu);
  d->rebuildOrder();
  impl::matcher m(*d);
  if (network) m.setNetwork(*network);
  if (!q.station.empty()) m.setStation(q.station);
  m.sinceDay = since;
  out->unreadable = d->unreadableLines();
  auto it = d->order.rbegin();
  if (q.before != 0) {
    while (it != d->order.rend() && !d->hasId(*it, q.before)) ++it;
    // With A, B, C, D in order and before naming C, the walk goes on with B, then A. An unknown ID
    // is an error, not an empty page.
    if (it == d->order.rend()) return fail("the entry to page on from is no longer in the record");
    ++it;
  }
  // Only the entries' places (and their restarts, which may change later)
  // are taken here; their texts are made when the list is read.
  for (; it != d->order.rend(); ++it) {
    if (!m(*it)) continue;
    // Tested only after a match, so more is set just when a further match exists: a limit of 2
    // with exactly two matches leaves it false. A limit of 0 means no limit.
    if (q.limit != 0 && out->items.size() == q.limit) {
      out->more = true;
      break;
    }
    if (it->stream == ownStream) {
      // The restart is 0 because the copy made by entryOf already carries its own.
      out->items.push_back({ownStream, static_cast<std::uint32_t>(out->own.size()), 0});
      out->own.push_back(d->entryOf(*it));
    } else {
      out->items.push_back({it->stream, it->index, d->snap.at(*it).restart});
    }
  }
  out->texts = d->snap.texts.snapshot();
  out->streams.reserve(d->snap.streams.size());
  // Streams without a listed entry go in too, since items refer to streams by position.
  for (const stream& st : d->snap.streams) out->streams.push_back({st.name, st.slots.snapshot()});
  entryList found;
  found.d = std::move(out);
  return found;
}

overview store::describe() {
  overview o;
  o.folder = d->opt.folder;
  o.station = d->opt.station;
  o.run = d->opt.run;
  std::lock_guard l(d->stateMu);
  // Has to come before stations and order are read, as both are made there.
  d->rebuildOrder();
  o.stations = d->stations;
  o.otherStations = std::any_of(o.stations.begin(), o.stations.end(),
                                [&](const std::string& s) { return s != d->opt.station; });
  o.entries = d->order.size();
  o.unreadable = d->unreadableLines();
  o.kept = d->keptCount;
  o.saveProblem = !d->writeProblem.empty() ? d->writeProblem : d->folderProblem;
  o.stationProblem = d->stationProblem;
  if (o.stationProblem.empty())
    o.problem = o.saveProblem;
  else if (o.saveProblem.empty())
    o.problem = o.stationProblem;
  else
    o.problem = o.stationProblem + "; " + o.saveProblem;
  return o;
}

std::vector<fileReport> store::newReports() {
  std::vector<fileReport> out;
  std::lock_guard l(d->stateMu);
  for (const stream& s : d->snap.streams) {
    std::size_t n = s.unreadable + (s.tornTail ? 1 : 0);
    std::size_t& was = d->reported[s.name];
    // Reports only a changed count, and gives the new total, not the difference. Going 0, 2, 2, 0,
    // 2 reports the first and last 2; the fall to 0 is remembered silently.
    if (n == was) continue;
    was = n;
    if (n == 0) continue;
    out.push_back({s.name, n,
                   std::to_string(n) + (n == 1 ? " line of " : " lines of ") + s.name +
                       " could not be read"});
  }
  return out;
}

std::vector<std::int64_t> store::takenIds(std::string_view network) {
  auto net = normalNetwork(network);
  if (!net) return {};
  std::lock_guard l(d->stateMu);
  impl::matcher m(*d);
  m.setNetwork(*net);
  m.givenOnly = true;
  bool given[64] = {};
  for (std::uint32_t si = 0; si < d->snap.streams.size(); ++si) {
    const auto& slots = d->snap.streams[si].slots;
    // The range test comes first, as it also guards the index into given. The merged order is not
    // needed here, so it is not rebuilt.
    for (std::uint32_t k = 0; k < slots.size(); ++k)
      if (slots[k].toId >= 0 && slots[k].toId < 64 && m(ref{si, k})) given[slots[k].toId] = true;
  }
  for (std::uint32_t k = 0; k < d->own.size(); ++k) {
    std::int64_t id = d->own[k].e.ToID;
    if (id >= 0 && id < 64 && m(ref{ownStream, k})) given[id] = true;
  }
  std::vector<std::int64_t> out;
  for (int i = 0; i < 64; ++i)
    if (given[i]) out.push_back(i);
  return out;
}

// Takes no lock itself, since takenIds locks stateMu. The ID found is not reserved.
result<std::optional<std::int64_t>> store::nextFreeId(std::string_view network, std::int64_t from,
                                                      std::int64_t to, std::int64_t after,
                                                      std::span<const std::int64_t> alsoTaken) {
  if (from < 0 || to > 63 || from > to) return fail("the Tag ID range must lie within 0 to 63");
  if (!normalNetwork(network)) return fail("network must be a Network ID of up to four digits");
  bool taken[64] = {};
  for (std::int64_t id : takenIds(network)) taken[id] = true;
  for (std::int64_t id : alsoTaken)
    if (id >= 0 && id < 64) taken[id] = true;
  std::int64_t n = to - from + 1;
  // The search starts just after the last ID used, or at from when that one is outside the range
  // or at its end.
  std::int64_t start = after >= from && after < to ? after + 1 : from;
  for (std::int64_t i = 0; i < n; ++i) {
    // Goes round the range once: for 10 to 15 after 12 it tries 13, 14, 15, 10, 11, 12.
    std::int64_t id = from + (start - from + i) % n;
    if (!taken[id]) return std::optional<std::int64_t>(id);
  }
  // A full range is a success without a value, which callers can tell from a bad argument.
  return std::optional<std::int64_t>();
}

std::optional<recordEntry> store::latestForSerial(std::string_view serial) {
  // An empty serial switches the matcher's filter off, so without this the newest entry of any
  // device would be returned.
  if (serial.empty()) return std::nullopt;
  std::lock_guard l(d->stateMu);
  impl::matcher m(*d);
  m.setSerial(std::string(serial));
  return d->newest(m);
}

// Uses the same conditions as takenIds, so an entry whose restart was lost does not count as an
// earlier apply.
std::optional<recordEntry> store::earlierApply(std::string_view network, std::int64_t id) {
  auto net = normalNetwork(network);
  if (!net) return std::nullopt;
  std::lock_guard l(d->stateMu);
  impl::matcher m(*d);
  m.setNetwork(*net);
  m.id = id;
  m.givenOnly = true;
  return d->newest(m);
}

}  // namespace pv::record
