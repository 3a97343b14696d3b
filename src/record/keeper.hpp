// Keeps a store up to date while the program runs, on one thread of its
// own: every look it reads what changed in the folder (the other stations'
// files; a file whose size and time are as before is not read again), writes
// the entries kept in memory while the folder could not be written, and
// tells the log what a person should know: a folder that cannot be read (or
// is not the one opened), a file with lines that cannot be read, kept
// entries saved at last, and another program on the station's file (this
// run then writes a file of its own).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "record/store.hpp"

namespace pv::record {

struct keeper {
  // `note` gets each text for the log; it is called from the keeper's
  // thread, never while the store's locks are held.
  keeper(store& s, std::chrono::milliseconds every, std::function<void(std::string_view)> note);
  // Stops the thread; a look under way ends first.
  ~keeper();
  keeper(const keeper&) = delete;
  keeper& operator=(const keeper&) = delete;

  // One look now, on the caller's thread (start-up's first one, and tests).
  void look();

  // Tells the log how an append went (the caller has it in hand): why the
  // entry is kept in memory, or, after entries were kept, that they are all
  // on the disk now; and another program on the station's file when the
  // append found it.
  void appendDone(const status& saved);

 private:
  void run();
  void told(const status& saved, bool retry);
  void toldStation(const std::string& problem);

  store& s;
  const std::chrono::milliseconds every;
  std::function<void(std::string_view)> note;
  std::mutex lookMu;        // one look at a time
  std::mutex noteMu;        // guards what follows
  std::string folderNoted;  // the folder problem last told, "" for none
  bool keptTold = false;    // the log was told that entries are kept
  std::string keptWhy;      // and why
  std::string stationTold;  // the station's problem last told, "" for none
  std::mutex mu;            // guards stopping
  std::condition_variable cv;
  bool stopping = false;
  std::thread worker;  // last: started once everything it reads exists
};

}  // namespace pv::record
