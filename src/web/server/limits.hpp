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
// The most worker threads there may be. When all are busy, a request whose
// body is at hand (or that has none) waits for one in a queue of at most
// workerQueue; past that it is refused (503). The last workerReserve workers
// are kept for such requests: one still waiting for its body never takes
// them, nor waits in the queue.
constexpr std::size_t workerLimit = 48;
constexpr std::size_t workerReserve = 16;
constexpr std::size_t workerQueue = 256;

// What the replies being written may hold in all, the bytes of their own
// (a shared piece such as the built-in page costs nothing here): past it,
// the connections that have been writing the longest are closed to make
// room, those that never carried the token first.
constexpr std::size_t replyBudget = 32 << 20;
// What the bodies read before their handler starts may hold in all; each
// may have up to bodyFirstFree of its own whatever the others hold. A body
// that finds no room is handed over as far as it came, and its handler
// reads the rest itself.
constexpr std::size_t bodyFirstBudget = 32 << 20;
constexpr std::size_t bodyFirstFree = 16 << 10;

// The memory that the heap holds free is given back after a burst: once at
// least this many connections were open at once and the open ones are down
// to a quarter of their most, or once large replies (each beyond
// keepCapacity) of this much in all have been written and let go; a moment
// after, so that one give-back serves a burst that ends over a few moments.
constexpr std::size_t burstConnections = 64;
constexpr std::size_t burstReplyBytes = 16 << 20;
constexpr auto giveBackPause = 250ms;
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
