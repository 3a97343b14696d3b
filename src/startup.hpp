#pragma once

#include <cstdint>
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

// The whole program: listen, make the token and the app, publish the start
// URL, open the browser a little later, watch for idleness, serve until
// shutdown; then the process ends at once with status 0. Returns only when
// the listener could not be opened.
void runProgram();

}  // namespace pv
