// A scripted serial line and a fake clock, linked in place of the platform
// serial layer and the steady clock. What the line gives each Read is
// queued by the script when a command is written, at once or to arrive
// later (a tag that answers late); Purge drops what has arrived, as the real
// port discards both queues, and nothing that is still on its way. Time
// moves only when the code under test reads or sleeps: an empty read takes
// the port's 50 ms, a read with bytes the 20 ms quiet interval after them, a
// sleep its length.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace pvfuzz {

using clockTime = std::chrono::steady_clock::time_point;

// One Read: bytes, a quiet read (no bytes), or a line that has gone away.
// reply: which of the script's replies the bytes belong to (-1: none).
struct piece {
  enum kind { bytes, quiet, gone } what = bytes;
  std::string text;
  int reply = -1;
};

struct fakeLine {
  // Called with each command line written (without CR LF); queues the reply.
  std::function<void(const std::string& command)> onCommand;
  // Called when the code reads bytes of a reply.
  std::function<void(int reply)> onRead;
  std::deque<piece> queued;  // arrived, read in order
  struct lateGroup {
    clockTime at;
    std::vector<piece> pieces;
  };
  std::vector<lateGroup> later;  // on their way, in no order; arrive at their time
  std::vector<std::string> written;
  std::string readSinceWrite;  // the bytes read since the last command went out
  bool lost = false;           // a read has failed as a vanished line does
  bool writtenAfterLost = false;
  clockTime now{std::chrono::hours(1)};
};

// The one line and clock of this process (fuzz targets run one input at a
// time on one thread).
fakeLine& line();

}  // namespace pvfuzz
