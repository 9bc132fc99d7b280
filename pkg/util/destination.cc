/*
 * Latches one event under `mu_`, then wakes waiters and runs each registered callback once.
 */
#include "pkg/util/destination.h"

namespace util {

void ExitNotice::MakeReady() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (ready_) return;
    ready_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  // Run with `mu_` released, since a callback that calls Ready or OnReady would otherwise deadlock
  // on it.
  for (auto& f : callbacks) f();
}

bool ExitNotice::Ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

bool ExitNotice::WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, stop, deadline, [this] { return ready_; });
  return ready_;
}

void ExitNotice::OnReady(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!ready_) {
      callbacks_.push_back(std::move(f));
      return;
    }
  }
  f();
}

}  // namespace util
