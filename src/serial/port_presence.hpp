// Which device is behind each COM name since when. The page follows the
// port list every 1.5 s, and a tag swapped in the same socket within that
// time leaves the list of names as it was: only a look more often than the
// page's, and the device's details, tell that another tag is there. So the
// list is looked at every `every` while someone asked within `keep`, and
// each arrival of a port is numbered from one counter (its generation): a
// port that stayed keeps its number; one that went away and came back, or
// whose device shows other details than before (another USB serial number,
// another adapter behind the same name), gets a new one.
//
// Locks: one short lock of its own, never held across the list or a wait.
// One thread of its own, made on the first ask, does the looks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "serial/port_info.hpp"

namespace pv {

class portPresence {
 public:
  using lister = std::function<result<std::vector<std::string>>()>;
  // Looks at listCOMPorts unless given another list (tests).
  explicit portPresence(std::chrono::milliseconds every = std::chrono::milliseconds(200),
                        std::chrono::milliseconds keep = std::chrono::seconds(10),
                        lister list = {});
  ~portPresence();
  portPresence(const portPresence&) = delete;
  portPresence& operator=(const portPresence&) = delete;

  // The generation of each port of `described` (ports listed just now, with
  // their details), in its order; keeps the looks going for `keep`.
  std::vector<std::uint64_t> generations(const std::vector<portInfo>& described);

  // One look at the names listed now (what the thread does every `every`).
  void look(const std::vector<std::string>& names);

 private:
  struct seen {
    std::uint64_t generation = 0;
    bool present = false;
    bool described = false;  // details below are known
    portInfo details;
  };
  void lookLocked(const std::vector<std::string>& names);
  void run();

  const std::chrono::milliseconds every;
  const std::chrono::milliseconds keep;
  lister list;
  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  std::map<std::string, seen> ports;
  std::uint64_t arrivals = 0;
  std::chrono::steady_clock::time_point wantedUntil{};
  bool stopping = false;
  std::thread worker;  // started on the first ask
};

}  // namespace pv
