#include "record/applies.hpp"

#include <mutex>
#include <utility>

namespace pv::record {

recorded recordApply(app& a, store& s, keeper& k, claims& c, applyFacts f) {
  recordEntry line;
  applyEntry e;
  line.Port = e.Port = f.port;
  line.Description = e.Description = std::move(f.description);
  line.Serial = e.Serial = std::move(f.serial);
  line.FromID = e.FromID = f.fromId;
  line.FromNetwork = e.FromNetwork = std::move(f.fromNetwork);
  line.ToID = e.ToID = f.toId;
  line.ToNetwork = e.ToNetwork = f.toNetwork;
  line.OK = e.OK = f.ok;
  line.Error = e.Error = std::move(f.error);
  line.Tag = e.Tag = std::move(f.tag);
  e.Code = std::move(f.code);
  recorded out;
  {
    std::lock_guard numbering(a.recordMu);
    appended written = s.appendApply(std::move(line));
    k.appendDone(written.saved);
    out.seq = a.history.add(std::move(e));
    if (!written.saved) out.notSaved = written.saved.error().message;
  }
  if (out.notSaved.empty()) c.release(f.toNetwork, f.toId);
  return out;
}

}  // namespace pv::record
