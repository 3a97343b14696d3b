#include "core/history.hpp"

#include "core/local_time.hpp"

namespace pv {

void applyHistory::add(applyEntry e) {
  std::lock_guard lock(historyMu);
  e.Seq = ++lastSeq;
  // Stamped inside the lock, so times follow the numbers.
  localStamp now = localDateAndTime();
  e.Date = std::move(now.date);
  e.Time = std::move(now.time);
  kept.push_back(std::move(e));
  if (kept.size() > maxEntries) kept.pop_front();
}

std::vector<applyEntry> applyHistory::entries() const {
  std::lock_guard lock(historyMu);
  return {kept.begin(), kept.end()};
}

}  // namespace pv
