// The HTTP server's fixed sizes and counts, and its two short waits, in one
// place: how much a request and a connection may make the server hold, and
// how often its threads look at each other. Included by the server's parts
// (the folder this file is in); the times a client is given are settings
// (web/server.hpp).
#pragma once

#include <chrono>
#include <cstddef>

namespace pv::web::server {

using namespace std::chrono_literals;

// The largest header block of a request, its request line and final empty
// line included (431 beyond it).
constexpr std::size_t headerLimit = 64 << 10;
// The most header fields a request may have (431 beyond them). A field costs
// a slot of its own besides its bytes: thousands of tiny ones would cost far
// more memory than their bytes say.
constexpr std::size_t fieldLimit = 100;
// What is kept of bytes sent after a request while its handler runs; past
// this, a connection whose request is complete closes, one whose body is
// still unread stops reading until the handler asks for the body.
constexpr std::size_t keepLimit = 64 << 10;
// One read from a socket.
constexpr std::size_t readSize = 16 << 10;
// A connection's buffers that grew beyond this for one request are given
// back after it, so that an idle connection holds little.
constexpr std::size_t keepCapacity = 2 * readSize;
// At most this much of an unread body is drained before a close.
constexpr std::size_t drainLimit = 1 << 20;
// Idle workers kept for ever; more than these end after the linger time.
constexpr std::size_t keepIdle = 4;
// Descriptors kept free of connections for everything else the program
// opens (the serial port, files, the browser's pipes), besides an eighth of
// the limit: past the rest, the oldest idle connections are closed.
constexpr std::size_t descriptorReserve = 32;

// How often a worker that waits for its connection's I/O thread (a write
// of a flushed reply, a piece of the body) looks whether the server has
// closed meanwhile: then it stops waiting.
constexpr auto workerPoll = 50ms;
// The listener's breath after an accept failed (out of descriptors and the
// like), once it has asked for room.
constexpr auto acceptPause = 20ms;

}  // namespace pv::web::server
