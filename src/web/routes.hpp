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
// reply says Referrer-Policy: no-referrer. The tags' side comes from a
// tagParts (web/tag_parts.hpp), in the program and in its tests alike.
router routes(app& a, tagSide tags, std::uint16_t port);

// Runs the token guard (X-Pellavorn-Token, byte for byte) before h.
handler authorized(app& a, handler h);

// True when the given text equals the token, compared in constant time.
bool tokenMatches(const app& a, std::string_view given);

}  // namespace pv::web
