#pragma once

#include <string_view>

namespace pv::web {

// The document that "/" serves, put together from the sources beside this
// header (index.html with style.css inline) at build time.
std::string_view appPage();

// One of the page's scripts, served as it stands in the sources from
// /page/NAME.js: the document loads app.js as a module, which imports the
// others from beside itself.
struct pageScript {
  std::string_view path;  // "/page/app.js"
  std::string_view bytes;
};

// The script at path, or null when the page has none there.
const pageScript* findPageScript(std::string_view path);

}  // namespace pv::web
