// The route table: exact paths, the catch-all page route, the token guard.
#pragma once

#include <memory>
#include <string>

#include "core/app.hpp"
#include "web/endpoints.hpp"
#include "web/http.hpp"

namespace pv::web {

// The routes of the whole API and the page, each with where it may run; the
// tag endpoints work on tags, which start-up wires to the app.
router routes(app& a, tagSide tags);

// The same with a connected port, a restart watch and a record (in
// recordFolder, which is not created) of the table's own, for tests of the
// server and its guard; the app's closePort, when not set, closes that port.
router routes(app& a, std::string recordFolder);

// Runs the token guard (X-Pellavorn-Token, byte for byte) before h.
handler authorized(app& a, handler h);

// True when the given text equals the token, compared in constant time.
bool tokenMatches(const app& a, std::string_view given);

}  // namespace pv::web
