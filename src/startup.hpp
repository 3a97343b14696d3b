#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.hpp"

namespace pv {

// 48 lower-case hex digits from 24 secure random bytes; when the secure
// source fails, the current Unix time in nanoseconds in plain decimal.
std::string randomToken();

// http://127.0.0.1:<port>/?token=<token>
std::string startURL(std::uint16_t port, const std::string& token);

// What the user is told when the browser could not be opened on the page:
// why, the address to open instead, and that the program will not wait for
// it long.
std::string pageAddressNotice(const std::string& url, const error& why);

// What the user is told when the browser was started but no page of the
// program's came within `waited` seconds: a desktop with no browser for
// http (one removed, a kiosk image, a broken default) shows a box of its own
// that has no address in it, or nothing at all.
std::string pageNotShownNotice(const std::string& url, long long waited);

struct app;

// What offerPage did about the page's address.
enum class addressOffer {
  pageCame,       // a page session began: nothing to tell
  browserFailed,  // the browser could not be started: told at once
  noPage,         // no page session within waits.pageArrival: told then
  ended,          // the program ended first: nothing told
};

// Opens the browser on the page `waits.browserDelay` after it is called
// and, when that fails or no page session of the program's has begun within
// `waits.pageArrival` of the browser's start, puts the address in front of
// the user. `open` and `tell` are openBrowser and tellUser in the program.
// Blocks for those waits at most: it runs on a thread of its own.
addressOffer offerPage(app& a, const std::string& url,
                       const std::function<status(const std::string&)>& open,
                       const std::function<void(const std::string&)>& tell);

// The whole program: listen, make the token and the app, publish the start
// URL, open the browser a little later, watch for idleness, serve until
// shutdown; then the process ends at once with status 0. Returns only when
// the listener could not be opened.
void runProgram();

}  // namespace pv
