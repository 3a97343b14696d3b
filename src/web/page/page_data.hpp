#pragma once

#include <string_view>

namespace pv::web {

// app.html, embedded at build time.
std::string_view appPage();

}  // namespace pv::web
