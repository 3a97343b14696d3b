#include "record/keeper.hpp"

namespace pv::record {

keeper::keeper(store& st, std::chrono::milliseconds e, std::function<void(std::string_view)> n)
    : s(st), every(e), note(std::move(n)), worker([this] { run(); }) {}

keeper::~keeper() {
  {
    std::lock_guard l(mu);
    stopping = true;
  }
  cv.notify_all();
  if (worker.joinable()) worker.join();
}

void keeper::look() {
  std::lock_guard l(lookMu);
  auto read = s.refresh();
  std::string problem = read ? std::string() : read.error().message;
  {
    std::lock_guard n(noteMu);
    if (problem != folderNoted) {
      if (!problem.empty())
        note("the record folder cannot be read: " + problem);
      else if (!folderNoted.empty())
        note("the record folder can be read again");
      folderNoted = problem;
    }
  }
  for (const fileReport& r : s.newReports()) note("record: " + r.message + " (skipped)");
  overview o = s.describe();
  toldStation(o.stationProblem);
  if (o.kept > 0) told(s.retryKept(), true);
}

void keeper::appendDone(const status& saved) {
  told(saved, false);
  toldStation(s.describe().stationProblem);
}

void keeper::toldStation(const std::string& problem) {
  std::lock_guard n(noteMu);
  if (problem == stationTold) return;
  if (!problem.empty()) note("record: " + problem);
  stationTold = problem;
}

void keeper::told(const status& saved, bool retry) {
  std::lock_guard n(noteMu);
  if (!saved) {
    // Every apply whose entry is kept says so; a retry only when the reason
    // is new, not every look that fails the same way.
    std::string why = saved.error().message;
    if (!retry)
      note("record not saved: " + why +
           "; the entry is kept in memory and written when the folder works again");
    else if (!keptTold || why != keptWhy)
      note("record still not saved: " + why);
    keptTold = true;
    keptWhy = why;
    return;
  }
  if (keptTold && s.describe().kept == 0) {
    note("record saved again: the entries kept in memory are written to " + s.settings().folder);
    keptTold = false;
    keptWhy.clear();
  }
}

void keeper::run() {
  std::unique_lock l(mu);
  while (!stopping) {
    if (cv.wait_for(l, every, [this] { return stopping; })) break;
    l.unlock();
    look();
    l.lock();
  }
}

}  // namespace pv::record
