// How an accept loop lives through the faults of accept(2): a connection that went away before
// it was taken is skipped; running out of descriptors or memory pauses the loop (the connection
// waits in the backlog while others close) and is said in one line an interval, never once a try.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/zlog/throttle.h"

namespace platform::serve {

// EMFILE, ENFILE, ENOBUFS, ENOMEM: the listener is sound, and a later accept may succeed.
bool IsOutOfResources(int err);
// The connection was lost or the call interrupted before it was taken: accept again at once.
bool IsAcceptRetry(int err);

class AcceptPause {
 public:
  // Writes the one line: the fault's text and how many were held back since the last line.
  using Report = std::function<void(const std::string& error, uint64_t suppressed)>;

  // A tenth of a second: ten tries a second cost nothing, and a descriptor freed is used soon.
  static constexpr std::chrono::milliseconds kPause{100};

  explicit AcceptPause(Report report, std::chrono::milliseconds pause = kPause,
                       zlog::Throttle::Now now = {})
      : report_(std::move(report)),
        pause_(pause),
        throttle_(zlog::Throttle::kDefaultInterval, std::move(now)) {}

  // Reports an out-of-resources fault (at most one line an interval) and gives the pause to
  // wait before the next accept.
  std::chrono::milliseconds OnFault(int err);

  uint64_t Faults() const { return faults_; }

 private:
  Report report_;
  const std::chrono::milliseconds pause_;
  zlog::Throttle throttle_;
  uint64_t faults_ = 0;
};

}  // namespace platform::serve
