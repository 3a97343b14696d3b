// An apply's two entries: its line in the record on disk and its entry in
// the run's record (/api/history). The page's apply and every apply of a
// batch go through here, so both records number the run's applies in the
// same order and the run's seq names the line too (the restart outcome for
// it then goes to the right line).
#pragma once

#include <cstdint>
#include <string>

#include "core/app.hpp"
#include "record/claims.hpp"
#include "record/keeper.hpp"
#include "record/store.hpp"

namespace pv::record {

// What an apply whose values passed the check did.
struct applyFacts {
  std::string port;
  std::string description;  // the port's details ("" where unknown)
  std::string serial;
  std::int64_t fromId = -1;  // what the tag held before the first write,
  std::string fromNetwork;   // or -1 / "" when that read failed
  std::int64_t toId = 0;
  std::string toNetwork;
  bool ok = false;
  std::string error;  // "" on success
  std::string tag;    // a failure's word for what the tag may hold (tag::held); "" on success
  std::string code;   // the failure's kind by its name (kindName); "" on success
};

struct recorded {
  std::uint64_t seq = 0;  // the apply's number in the run
  std::string notSaved;   // "" when its line is on the disk, else why not
};

// The line in the record on disk, written and flushed first, then the run's
// record; under app::recordMu, so that concurrent applies (a batch's ports)
// keep the two numberings in step. The line on the disk supersedes the run's
// claim of the ID, which is then dropped; a line kept in memory leaves the
// claim to show the other stations the ID until it lapses.
recorded recordApply(app& a, store& s, keeper& k, claims& c, applyFacts f);

}  // namespace pv::record
