// One turn of a c-ares channel's I/O, waiting with poll(2) on the sockets the channel asks for.
// poll has no ceiling on descriptor numbers, unlike select(2) and its fd_set, which a process
// with a raised descriptor limit can pass (a socket numbered 1,024 or more overflows it).
#pragma once

#include <ares.h>

#include <chrono>

namespace zyagent_capability {

// Waits up to `slice` (or the channel's next time-out, if sooner) for its sockets, then lets the
// channel read, write and expire what it may.
void AresStep(ares_channel ch, std::chrono::milliseconds slice);

}  // namespace zyagent_capability
