// Reads and writes on a connected socket that end by a deadline, whatever the peer does: a peer
// that sends nothing, sends slowly or does not read cannot hold the caller past it. A shutdown of
// the socket from another thread ends a wait at once (kEof).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::serve {

using Deadline = std::chrono::steady_clock::time_point;

enum class Io { kOk, kEof, kTimeout, kError };

// Reads what has arrived, up to `n` bytes, waiting for it until `deadline`. kEof when the peer
// closed or the socket was shut down; *err holds errno on kError.
Io ReadSome(int fd, void* p, size_t n, Deadline deadline, size_t* got, int* err);
// Reads exactly `n` bytes by `deadline`.
Io ReadFull(int fd, void* p, size_t n, Deadline deadline, int* err);
// Writes all of `data` by `deadline`; kTimeout when the peer did not take it in time.
Io WriteAll(int fd, std::string_view data, Deadline deadline, int* err);

// The peer's address without its port ("192.0.2.1", "2001:db8::1"; an IPv4 peer of a dual-stack
// socket as "192.0.2.1", not "::ffff:192.0.2.1"); empty when unknown.
std::string PeerHost(int fd);
// The peer's address as a Gate counts it: PeerHost, and for a link-local IPv6 peer its zone,
// the index of the interface it came in on ("fe80::1%2"); empty when unknown.
std::string PeerSource(int fd);
// The peer's address with its port ("192.0.2.1:4242", "[2001:db8::1]:4242"); "unknown" when it
// cannot be read.
std::string PeerText(int fd);

}  // namespace platform::serve
