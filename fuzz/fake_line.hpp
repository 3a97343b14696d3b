// The procedures target's line: the scripted tag of the unit tests
// (tests/tag/scripted_link.hpp), a tag::link with a fake clock, fed with
// the pieces the target's model of a tag makes up.
#pragma once

#include <string>
#include <vector>

#include "../tests/tag/scripted_link.hpp"

namespace pvfuzz {

using clockTime = pv::tag::link::clockTime;

// One piece of what the tag sends: bytes, a pause of one quiet read (the
// port's 50 ms) before the next piece, or the line going away.
// reply: which of the model's replies the bytes belong to (-1: none).
struct piece {
  enum kind { bytes, quiet, gone } what = bytes;
  std::string text;
  int reply = -1;
};

// Sends the pieces on the line from `from`, one after the other: bytes
// without a pause follow at once, each in a read of its own. The tag sends
// one stream: pieces start no earlier than `tail`, where what it sent
// before ends (a late answer waits for the rest of an earlier one, and never
// lands inside it), and `tail` moves to the end of these.
void schedule(pvtest::scriptedLink& line, const std::vector<piece>& pieces, clockTime from,
              clockTime& tail);

}  // namespace pvfuzz
