// The route table: exact paths, the catch-all page route, the token guard.
#pragma once

#include <memory>

#include "core/app.hpp"
#include "web/http.hpp"

namespace pv::web {

// The routes of the whole API and the page, each with where it may run.
router routes(app& a);

// Runs the token guard (X-Pellavorn-Token, byte for byte) before h.
handler authorized(app& a, handler h);

// True when the given text equals the token, compared in constant time.
bool tokenMatches(const app& a, std::string_view given);

}  // namespace pv::web
