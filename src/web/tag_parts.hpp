// The parts the tag endpoints work on, made and wired to the app as the
// program has them: the page's port, the record on disk with its keeper and
// claims, the watch over restarted tags, the batch engine and the ports'
// presence. Start-up makes one for the program; the server's tests make
// one of their own on a record folder of theirs, so that both serve the
// same wiring.
#pragma once

#include <memory>
#include <string_view>

#include "batch/engine.hpp"
#include "core/app.hpp"
#include "record/claims.hpp"
#include "record/keeper.hpp"
#include "record/store.hpp"
#include "serial/port_presence.hpp"
#include "tag/connection.hpp"
#include "tag/restart_watch.hpp"
#include "web/endpoints.hpp"

namespace pv::web {

class tagParts {
 public:
  // Made in this order: the port, the record (opened when `where` names a
  // folder; one that cannot be used is said in the log, and applies then
  // keep their entries in memory until it works), its keeper and claims,
  // the app's recordRestart, the restart watch (whose thread writes through
  // recordRestart), the batch engine (on ports other than the page's). The
  // app's closePort then closes the page's port and every port of a batch;
  // it does nothing once the parts are gone.
  static std::shared_ptr<tagParts> make(app& a, record::options where);

  tagSide side();

  tagParts(const tagParts&) = delete;
  tagParts& operator=(const tagParts&) = delete;

  // Steps between the parts: the record opened before its keeper looks at
  // it, and the app's recordRestart set before the watch exists.
  struct recordOpener {
    recordOpener(app& a, record::store& rec, bool named);
  };
  struct restartRecorder {
    restartRecorder(app& a, record::store& rec, record::keeper& keeper);
  };

  app& a;
  tag::connection port;
  record::store store;
  recordOpener opened;
  record::keeper keeper;
  record::claims claims;
  restartRecorder recorder;
  tag::restartWatch restarts;
  batch::engine batch;
  portPresence presence;

 private:
  struct made {};

 public:
  tagParts(made, app& a, record::options where, bool named);
};

}  // namespace pv::web
