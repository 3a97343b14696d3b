// The route table: exact paths, the catch-all page route, the token guard.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "web/endpoints.hpp"
#include "web/http.hpp"

namespace pv::web {

// The routes of the whole API and the page, each with where it may run; the
// tag endpoints work on tags, which start-up wires to the app. Only
// requests to the listener on port by its own names (127.0.0.1:<port>,
// localhost:<port>) reach a route: any other Host, or an absolute target
// naming another, is refused first (421; 400 for an empty Host). Every
// reply says Referrer-Policy: no-referrer.
router routes(app& a, tagSide tags, std::uint16_t port);

// The same with a connected port, a restart watch and a record (in
// recordFolder, which is not created) of the table's own, for tests of the
// server and its guard; the app's closePort, when not set, closes that port.
router routes(app& a, std::string recordFolder, std::uint16_t port);

// Runs the token guard (X-Pellavorn-Token, byte for byte) before h.
handler authorized(app& a, handler h);

// True when the given text equals the token, compared in constant time.
bool tokenMatches(const app& a, std::string_view given);

}  // namespace pv::web
