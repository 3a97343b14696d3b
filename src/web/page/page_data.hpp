#pragma once

#include <string_view>

namespace pv::web {

// The document that "/" serves, put together from the sources beside this
// header (index.html, style.css and the scripts) at build time.
std::string_view appPage();

}  // namespace pv::web
