// The record of this run's applies: one entry for every apply that got past
// the check of its values, successful or not, kept in memory only (the page
// offers it as a download) and bounded, the oldest dropped first.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace pv {

struct applyEntry {
  std::uint64_t Seq = 0;     // 1 for the first apply of the run, never reused
  std::string Time;          // local time of day, HH:MM:SS, as the log writes it
  std::string Port;          // the COM port the apply ran on ("" when none was open)
  std::int64_t FromID = -1;  // what the tag held before the first write,
  std::string FromNetwork;   // or -1 / "" when that read failed
  std::int64_t ToID = 0;     // what was asked
  std::string ToNetwork;     // four digits
  bool OK = false;
  std::string Error;  // the apply's message; empty on success
  std::string Date;   // local date, YYYY-MM-DD, of the same moment as Time
  // The port's device description and USB serial number ("" when unknown).
  std::string Description;
  std::string Serial;
};

// Safe from any thread; its lock is held for one append or one copy only.
struct applyHistory {
  static constexpr std::size_t maxEntries = 1000;

  // Numbers and stamps e (its Seq, Date and Time are set here) and appends
  // it.
  void add(applyEntry e);

  // Copies of the kept entries, oldest first.
  std::vector<applyEntry> entries() const;

 private:
  mutable std::mutex historyMu;
  std::deque<applyEntry> kept;
  std::uint64_t lastSeq = 0;
};

}  // namespace pv
