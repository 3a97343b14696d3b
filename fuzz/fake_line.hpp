// A scripted serial line and a fake clock, linked in place of the platform
// serial layer and the steady clock. What the line gives each Read is
// queued by the script when a command is written; Purge drops what is still
// queued, as the real port discards both queues. Time moves only when the
// code under test reads or sleeps: an empty read takes the port's 50 ms, a
// read with bytes the 20 ms quiet interval after them, a sleep its length.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace pvfuzz {

// One Read: bytes, a quiet read (no bytes), or a line that has gone away.
struct piece {
  enum kind { bytes, quiet, gone } what = bytes;
  std::string text;
};

struct fakeLine {
  // Called with each command line written (without CR LF); queues the reply.
  std::function<void(const std::string& command)> onCommand;
  std::deque<piece> queued;
  std::vector<std::string> written;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

// The one line and clock of this process (fuzz targets run one input at a
// time on one thread).
fakeLine& line();

}  // namespace pvfuzz
