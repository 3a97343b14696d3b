// The few socket details that differ between platforms: a listener and
// accepted connections that child processes (the browser and its opener)
// never inherit, and the number of cores this process may run on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace pv::web {

// Opens, binds and starts the listener, kept from child processes.
boost::system::error_code openListener(boost::asio::ip::tcp::acceptor& acceptor,
                                       const boost::asio::ip::tcp::endpoint& at);

// Waits for the next connection and accepts it onto `onto` (a socket of any
// I/O context), kept from child processes.
boost::asio::awaitable<boost::system::error_code> acceptConnection(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& onto);

// The cores this process may run on (its affinity where the system has one).
unsigned usableCores();

// Whether a connection may wait for its next request by waiting for the
// socket to become readable and then reading what is there at once (so that
// it holds no buffer while it waits). Where not, it waits in a read.
bool waitsWithoutBuffer();

// How many descriptors (sockets) this process may hold open at once, as far
// as the system limits it; a large number where it does not.
std::size_t descriptorLimit();

// Names the calling thread (for the system's tools and the tests that count
// the pool's threads); does nothing where threads have no such name.
void nameThisThread(const char* name);

}  // namespace pv::web
