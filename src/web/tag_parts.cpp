#include "web/tag_parts.hpp"

#include <string>
#include <utility>

namespace pv::web {

namespace {

// The log's note, for the record's parts.
std::function<void(std::string_view)> noteTo(app& a) {
  return [&a](std::string_view text) { a.addLog("--", text); };
}

record::claimOptions claimsNoting(app& a) {
  record::claimOptions o;
  o.note = noteTo(a);
  return o;
}

}  // namespace

tagParts::recordOpener::recordOpener(app& a, record::store& rec, bool named) {
  if (!named) return;
  if (auto opened = rec.open(); !opened)
    noteTo(a)("the record folder cannot be used: " + opened.error().message);
}

tagParts::restartRecorder::restartRecorder(app& a, record::store& rec, record::keeper& keeper) {
  a.recordRestart = [&rec, &keeper](std::uint64_t seq, std::string_view outcome) {
    keeper.appendDone(rec.appendRestart(seq, outcome).saved);
  };
}

tagParts::tagParts(made, app& owner, record::options where, bool named)
    : a(owner),
      port(owner),
      store(std::move(where)),
      opened(owner, store, named),
      keeper(store, owner.waits.recordLook, noteTo(owner)),
      claims(store, claimsNoting(owner)),
      recorder(owner, store, keeper),
      restarts(owner, tag::restartWatch::onPorts(owner, port)),
      batch(owner, store, keeper, claims, batch::onPorts([this] {
              auto now = port.currentPort();
              return now ? now->name : std::string();
            })) {}

std::shared_ptr<tagParts> tagParts::make(app& a, record::options where) {
  const bool named = !where.folder.empty();
  auto parts = std::make_shared<tagParts>(made{}, a, std::move(where), named);
  a.closePort = [held = std::weak_ptr<tagParts>(parts)] {
    if (auto p = held.lock()) {
      p->port.closePort();
      p->batch.cutOff();
    }
  };
  return parts;
}

tagSide tagParts::side() { return {a, port, restarts, {store, keeper, claims}, batch, presence}; }

}  // namespace pv::web
