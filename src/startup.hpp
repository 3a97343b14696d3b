#pragma once

#include <cstdint>
#include <string>

namespace pv {

// 48 lower-case hex digits from 24 secure random bytes; when the secure
// source fails, the current Unix time in nanoseconds in plain decimal.
std::string randomToken();

// http://127.0.0.1:<port>/?token=<token>
std::string startURL(std::uint16_t port, const std::string& token);

// The whole program: listen, make the token and the app, publish the start
// URL, open the browser a little later, watch for idleness, serve until
// shutdown; then the process ends at once with status 0. Returns only when
// the listener could not be opened.
void runProgram();

}  // namespace pv
