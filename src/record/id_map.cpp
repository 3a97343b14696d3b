#include "record/id_map.hpp"

#include <algorithm>
#include <utility>

namespace pv::record {

namespace {

// The apply may have changed what its tag holds: a success, or a failure
// cut short while saving or after it.
bool mayHaveChanged(const recordEntry& e) {
  return e.OK || e.Tag == "maybe-saved" || e.Tag == "saved";
}

bool confirmed(const holdings::held& h) { return h.ok && h.restart == "confirmed"; }

bool holdsSomething(const holdings::held& h) { return h.restart != "lost"; }

}  // namespace

holdings holdings::of(const entryList& every) {
  holdings out;
  recordEntry e;
  // Newest first: the first apply seen of a serial is its newest.
  for (std::size_t i = 0; i < every.size(); ++i) {
    every.get(i, e);
    if (!mayHaveChanged(e)) continue;
    if (e.Serial.empty()) {
      if (e.Restart == "lost" || e.ToID < 0 || e.ToID > 63) continue;
      out.unknown.try_emplace(std::pair(e.ToNetwork, e.ToID),
                              held{e.ToNetwork, e.ToID, e.OK, e.Restart, e.Tag, e.Station, e.At});
      continue;
    }
    if (out.bySerial.count(e.Serial)) continue;
    out.bySerial.emplace(e.Serial,
                         held{e.ToNetwork, e.ToID, e.OK, e.Restart, e.Tag, e.Station, e.At});
  }
  return out;
}

result<holdings> holdings::of(store& s) {
  query q;
  q.limit = 0;
  auto every = s.list(q);
  if (!every) return std::unexpected(every.error());
  return of(*every);
}

idMap mapNetwork(const holdings& h, std::string_view network, const std::vector<planRow>& plan) {
  idMap out;
  out.network = std::string(network);
  out.ids.resize(64);
  // The newest holding apply of each ID, to name its station and time.
  std::vector<const holdings::held*> newest(64, nullptr);
  for (std::int64_t id = 0; id < 64; ++id) out.ids[id].id = id;
  std::vector<bool> anyUnconfirmed(64, false);
  for (const auto& [serial, held] : h.bySerial) {
    if (held.network != network || held.id < 0 || held.id > 63 || !holdsSomething(held)) continue;
    idCell& c = out.ids[held.id];
    c.serials.push_back(serial);
    if (!confirmed(held)) anyUnconfirmed[held.id] = true;
    if (!newest[held.id] || newest[held.id]->at < held.at) newest[held.id] = &held;
  }
  for (const auto& [key, held] : h.unknown) {
    if (key.first != network || !out.ids[key.second].serials.empty()) continue;
    newest[key.second] = &held;
    if (!confirmed(held)) anyUnconfirmed[key.second] = true;
  }
  for (const planRow& row : plan)
    if (row.network == network && row.tagId >= 0 && row.tagId < 64)
      out.ids[row.tagId].label = row.label;
  for (std::int64_t id = 0; id < 64; ++id) {
    idCell& c = out.ids[id];
    std::sort(c.serials.begin(), c.serials.end());
    if (newest[id]) {
      c.station = newest[id]->station;
      c.at = newest[id]->at;
    }
    const bool planned = std::any_of(plan.begin(), plan.end(), [&](const planRow& r) {
      return r.network == network && r.tagId == id;
    });
    if (c.serials.size() >= 2)
      c.state = id_states::conflict;
    else if (newest[id])
      c.state = anyUnconfirmed[id] ? id_states::unconfirmed : id_states::given;
    else
      c.state = planned ? id_states::planned : id_states::free;
  }
  return out;
}

planProgress progressOf(const holdings& h, const std::vector<planRow>& plan) {
  planProgress out;
  for (auto s : row_states::all) out.counts.emplace(std::string(s), 0);
  // Who holds each (network, id), by serial.
  std::map<std::pair<std::string, std::int64_t>, std::vector<std::string>> holders;
  for (const auto& [serial, held] : h.bySerial)
    if (holdsSomething(held)) holders[{held.network, held.id}].push_back(serial);
  for (const planRow& row : plan) {
    rowProgress p;
    p.row = row;
    auto mine = h.bySerial.find(row.serial);
    const holdings::held* held = mine == h.bySerial.end() ? nullptr : &mine->second;
    if (held) {
      p.station = held->station;
      p.at = held->at;
      if (holdsSomething(*held)) p.holds = held->network + "/" + std::to_string(held->id);
    }
    bool otherHolds = false;
    if (auto there = holders.find({row.network, row.tagId}); there != holders.end())
      otherHolds = std::any_of(there->second.begin(), there->second.end(),
                               [&](const std::string& s) { return s != row.serial; });
    const bool same = held && held->network == row.network && held->id == row.tagId;
    if (otherHolds)
      p.state = row_states::conflict;
    else if (!held)
      p.state = row_states::pending;
    else if (!same)
      p.state = row_states::wrong;
    else if (held->restart == "lost")
      p.state = row_states::lost;
    else if (confirmed(*held))
      p.state = row_states::done;
    else
      p.state = row_states::pending;
    ++out.counts[p.state];
    out.rows.push_back(std::move(p));
  }
  return out;
}

std::vector<planProblem> planWarnings(const holdings& h, const std::vector<planRow>& plan) {
  std::map<std::pair<std::string, std::int64_t>,
           std::vector<const std::pair<const std::string, holdings::held>*>>
      holders;
  for (const auto& one : h.bySerial)
    if (holdsSomething(one.second)) holders[{one.second.network, one.second.id}].push_back(&one);
  std::vector<planProblem> out;
  for (const planRow& row : plan) {
    const auto key = std::pair(row.network, row.tagId);
    std::string who;
    const holdings::held* by = nullptr;
    if (auto there = holders.find(key); there != holders.end())
      for (const auto* one : there->second)
        if (one->first != row.serial) {
          who += (who.empty() ? "" : ", ") + one->first;
          by = &one->second;
        }
    if (!by)
      if (auto u = h.unknown.find(key); u != h.unknown.end() && !holders.count(key)) {
        who = "a tag without a serial";
        by = &u->second;
      }
    if (!by) continue;
    out.push_back({row.line, "the record shows Tag ID " + std::to_string(row.tagId) +
                                 " on network " + row.network + " given to " + who + " (" +
                                 by->station + ", " + by->at.substr(0, 10) + ")"});
  }
  return out;
}

}  // namespace pv::record
