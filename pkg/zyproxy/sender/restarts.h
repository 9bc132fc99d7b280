// The restart pause of each device's client: a device whose clients keep ending soon after their
// start waits longer and longer before its next one, so that a client that fails on a setting is
// not started again and again at once. The table outlives the senders: a sender that gives up
// leaves its device here with its pause, and the device's next sender waits it out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace zyproxy::sender {

struct RestartPolicy {
  // The pause after a client that ended within `quickEnd` of its start: `first`, then twice the
  // one before, at most `longest`.
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{300000};
  std::chrono::milliseconds quickEnd{60000};
  // A client that served this long sets the pause back to `first`. One that served between
  // `quickEnd` and this is replaced after `first` and leaves the pause as it was.
  std::chrono::milliseconds servedResets{300000};
  // Devices remembered at most; beyond, the one whose pause ends first makes room.
  size_t maxDevices = 4096;
};

// Safe for use by several senders at once.
class RestartBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // `now` reads the time (the steady clock when empty).
  explicit RestartBackoff(RestartPolicy policy = {}, NowFunc now = {});
  RestartBackoff(const RestartBackoff&) = delete;
  RestartBackoff& operator=(const RestartBackoff&) = delete;

  Clock::time_point Now() const { return now_(); }

  struct Step {
    std::chrono::nanoseconds served{0};  // how long the client ran
    std::chrono::nanoseconds pause{0};   // before the device's next start
    bool quick = false;                  // it ended within the policy's quickEnd
  };
  // The client of `device_id` started at `started` has ended, or could not be had: the pause its
  // next start waits, counted from now.
  Step Ended(int64_t device_id, Clock::time_point started);
  // What is left of the device's pause; zero for a device not remembered or whose pause is over.
  std::chrono::nanoseconds Remaining(int64_t device_id) const;
  // Devices remembered.
  size_t Size() const;
  const RestartPolicy& policy() const { return policy_; }

 private:
  struct Entry {
    std::chrono::nanoseconds next;  // the pause after the next quick end
    Clock::time_point notBefore;    // the earliest next start
  };
  void MakeRoomLocked();

  RestartPolicy policy_;
  NowFunc now_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, Entry> devices_;
};

}  // namespace zyproxy::sender
