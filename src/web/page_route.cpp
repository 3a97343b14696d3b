#include "web/endpoints.hpp"
#include "web/page/page_data.hpp"

namespace pv::web {

void handleIndex(app& a, request& r, responseWriter& w) {
  a.touch();
  if (r.path != "/") {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.setStatus(404);
    w.write("404 page not found\n");
    return;
  }
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Content-Security-Policy",
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
              "'unsafe-inline'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  // The page is built into the program, so reading it cannot fail.
  w.setStatus(200);
  // Sent from where it is: a reply of the page holds only its head.
  w.writeShared(appPage());
}

}  // namespace pv::web
