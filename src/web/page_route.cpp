#include "web/endpoints.hpp"
#include "web/page/page_data.hpp"

namespace pv::web {

namespace {

// The page and its scripts carry the same headers: never kept by the
// browser (a new version of the program serves its own), never sniffed,
// and scripts only from this program's own files.
void pageHeaders(responseWriter& w, std::string_view contentType) {
  w.setHeader("Content-Type", contentType);
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Content-Security-Policy",
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
              "connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
}

}  // namespace

void handleIndex(app& a, request& r, responseWriter& w) {
  a.touch();
  // The page and its scripts are built into the program, so reading them
  // cannot fail, and they are sent from where they are: a reply of the page
  // holds only its head. They hold no secret: the token comes in the
  // page's first address only.
  if (r.path == "/") {
    pageHeaders(w, "text/html; charset=utf-8");
    w.setStatus(200);
    w.writeShared(appPage());
    return;
  }
  if (const pageScript* script = findPageScript(r.path)) {
    pageHeaders(w, "text/javascript; charset=utf-8");
    w.setStatus(200);
    w.writeShared(script->bytes);
    return;
  }
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setStatus(404);
  w.write("404 page not found\n");
}

}  // namespace pv::web
