// A batch that follows a site plan: the plan's row of each tag's USB serial
// number gives its Tag ID and network; everything after that (the claim,
// the apply, its record and the restart check) is the batch's as for any
// plan.
#include <algorithm>
#include <set>

#include "batch/engine.hpp"
#include "tag/restart_watch.hpp"

namespace pv::batch {

void engine::assignFromSite(item& it, const plan& p) {
  it.toId = -1;
  it.toNetwork.clear();
  if (it.serial.empty()) {
    it.state = states::unplanned;
    it.kind = errorKind::refused;
    it.reason = "the tag on " + it.port +
                " has no USB serial number: it cannot be matched to the plan " + p.site->name;
    return;
  }
  const auto& rows = p.site->rows;
  auto row = std::find_if(rows.begin(), rows.end(),
                          [&](const record::planRow& r) { return r.serial == it.serial; });
  if (row == rows.end()) {
    it.state = states::unplanned;
    it.kind = errorKind::refused;
    it.reason = it.serial + " is not in the plan " + p.site->name;
    return;
  }
  it.toNetwork = row->network;
  // The record knows the tag holding its planned values: nothing to do.
  auto known = store.latestForSerial(it.serial);
  if (known && known->OK && known->Restart != tag::restart_outcome::lost &&
      known->ToNetwork == row->network && known->ToID == row->tagId &&
      it.fromNetwork == row->network && it.fromId == row->tagId) {
    it.state = states::skipped;
    it.reason = "already configured: Tag " + std::to_string(known->ToID) + " / Network " +
                known->ToNetwork + " (" + known->Station + ", " + known->At.substr(0, 10) + ")";
    return;
  }
  it.toId = row->tagId;
  it.state = states::planned;
}

void engine::claimSitePlan(const plan& p) {
  std::set<std::string> networks;
  std::vector<std::int64_t> ids;
  for (const auto& it : p.items)
    if (it.state == states::planned) {
      networks.insert(it.toNetwork);
      ids.push_back(it.toId);
    }
  if (networks.size() == 1) {
    (void)claims.hold(record::claim_slots::plan, *networks.begin(), ids);
    return;
  }
  // Nothing of an earlier plan stays claimed under the slot (emptied
  // whatever the network named).
  (void)claims.hold(record::claim_slots::plan, "0000", std::span<const std::int64_t>{});
}

}  // namespace pv::batch
