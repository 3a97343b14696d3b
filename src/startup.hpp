#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The exit statuses of the windowless program: 0 for its own end (and for
// the answer to --help or --version), and for what keeps it from starting.
namespace start_exit {
inline constexpr int done = 0;
inline constexpr int cannotStart = 1;  // the address file, or the answer, could not be written
inline constexpr int usage = 2;        // an argument it does not know
}  // namespace start_exit

// What the program's arguments ask for. It is started with none; --help
// and --version answer and end; any other argument is refused, since the
// program would ignore it.
enum class startAsk { run, help, version, unknown };
struct startArguments {
  startAsk ask = startAsk::run;
  std::string unknown;  // the first argument it does not know
};
startArguments readStartArguments(const std::vector<std::string_view>& args);

// The answers: "pv-tag-configurator <version>" and a line end; what the
// program does, its options, its environment and its exit statuses.
std::string versionText();
std::string helpText();

// Writes the answer to arguments that ask for something other than the
// start (help and version to standard output, a refusal to standard
// error) and gives the exit status.
int answerArguments(const startArguments& args);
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
// shutdown; then the process ends at once with status 0. When the address
// file that ZORIVANTEL_PV_TEST_URL_FILE names cannot be written, it says so
// on standard error and ends with start_exit::cannotStart: nothing else
// would tell where the page is. Returns only when the listener could not be
// opened.
void runProgram();

}  // namespace pv
