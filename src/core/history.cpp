#include "core/history.hpp"

#include "core/local_time.hpp"

namespace pv {

std::uint64_t applyHistory::add(applyEntry e) {
  std::lock_guard lock(historyMu);
  e.Seq = ++lastSeq;
  // Stamped inside the lock, so times follow the numbers.
  localStamp now = localDateAndTime();
  e.Date = std::move(now.date);
  e.Time = std::move(now.time);
  kept.push_back(std::move(e));
  if (kept.size() > maxEntries) kept.pop_front();
  return lastSeq;
}

bool applyHistory::setRestart(std::uint64_t seq, std::string_view outcome) {
  std::lock_guard lock(historyMu);
  // Kept entries are numbered without gaps, oldest first.
  if (kept.empty() || seq < kept.front().Seq || seq > kept.back().Seq) return false;
  kept[seq - kept.front().Seq].Restart = outcome;
  return true;
}

std::vector<applyEntry> applyHistory::entries() const {
  std::lock_guard lock(historyMu);
  return {kept.begin(), kept.end()};
}

}  // namespace pv
