/*
 * Keeps, for each device, how long its next client start has to wait: Ended records a client's end
 * and works out the pause, and Remaining reads what is left of it. A quick end takes the stored
 * pause and doubles it for the next time, so under the default policy 1 s, 2 s and 4 s follow each
 * other. The table is touched only under mu_; the clock is read before locking.
 */
#include "pkg/zyproxy/sender/restarts.h"

#include <algorithm>

namespace zyproxy::sender {

using std::chrono::nanoseconds;

RestartBackoff::RestartBackoff(RestartPolicy policy, NowFunc now)
    : policy_(policy), now_(now ? std::move(now) : NowFunc(Clock::now)) {
  // At least one, since with 0 MakeRoomLocked would erase from an empty table.
  policy_.maxDevices = std::max<size_t>(policy_.maxDevices, 1);
}

void RestartBackoff::MakeRoomLocked() {
  if (devices_.size() < policy_.maxDevices) return;
  auto victim = std::min_element(
      devices_.begin(), devices_.end(),
      [](const auto& a, const auto& b) { return a.second.notBefore < b.second.notBefore; });
  devices_.erase(victim);
}

RestartBackoff::Step RestartBackoff::Ended(int64_t device_id, Clock::time_point started) {
  const Clock::time_point now = now_();
  const nanoseconds first = policy_.first;
  Step step;
  step.served = std::max(nanoseconds(0), nanoseconds(now - started));
  step.quick = step.served < policy_.quickEnd;
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) {
    MakeRoomLocked();
    it = devices_.emplace(device_id, Entry{first, now}).first;
  }
  Entry& e = it->second;
  if (step.quick) {
    step.pause = e.next;
    e.next = std::min<nanoseconds>(e.next * 2, policy_.longest);
  } else {
    step.pause = first;
    if (step.served >= policy_.servedResets) e.next = first;
  }
  e.notBefore = now + step.pause;
  return step;
}

nanoseconds RestartBackoff::Remaining(int64_t device_id) const {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end() || it->second.notBefore <= now) return nanoseconds(0);
  return it->second.notBefore - now;
}

size_t RestartBackoff::Size() const {
  std::lock_guard lock(mu_);
  return devices_.size();
}

}  // namespace zyproxy::sender
