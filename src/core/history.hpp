// The record of this run's applies: one entry for every apply that got past
// the check of its values, successful or not, kept in memory only (the page
// offers it as a download) and bounded, the oldest dropped first. An apply
// that ended in a restart learns later whether the tag kept its values.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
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
  // A failed apply's word for what the tag may hold ("unchanged",
  // "unsaved", "maybe-saved", "saved"); empty on success.
  std::string Tag;
  // After the restart: "confirmed" (the tag read back with the new values),
  // "lost" (it read anything else), "unseen" (it did not come back in
  // time); empty while that is not known yet, or when no restart happened.
  std::string Restart;
  std::string Date;  // local date, YYYY-MM-DD, of the same moment as Time
  // The port's device description and USB serial number ("" when unknown).
  std::string Description;
  std::string Serial;
  // The kind of a failed apply's error, by its name ("port-gone", ...), for
  // the page's own words; empty on success. The run's record only.
  std::string Code;
};

// Safe from any thread; its lock is held for one append or one copy only.
struct applyHistory {
  static constexpr std::size_t maxEntries = 1000;

  // Numbers and stamps e (its Seq, Date and Time are set here) and appends
  // it; gives its Seq.
  std::uint64_t add(applyEntry e);

  // Sets the restart outcome of entry seq; false when it is no longer kept.
  bool setRestart(std::uint64_t seq, std::string_view outcome);

  // Copies of the kept entries, oldest first.
  std::vector<applyEntry> entries() const;

 private:
  mutable std::mutex historyMu;
  std::deque<applyEntry> kept;
  std::uint64_t lastSeq = 0;
};

}  // namespace pv
