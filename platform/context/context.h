// A context carries a cancellation and an optional deadline down a call tree. A derived context
// ends when its parent ends, when its own cancel runs or when its deadline passes, whichever
// comes first; once ended it stays ended and Err() names why ("context canceled" or "context
// deadline exceeded"). Copies share one state. Deadlines are on the steady clock.
//
//   auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
//   if (ctx.WaitFor(std::chrono::seconds(1))) return ctx.Err();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/result/result.h"

namespace platform::context {

inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

using SteadyClock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never ends.
  Context();

  static Context Background() { return Context(); }

  // A child that also ends by its cancel function (safe to call any number of times, from any
  // task).
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that also ends at `deadline` (or its parent's, when earlier).
  std::pair<Context, CancelFunc> WithDeadline(SteadyClock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(SteadyClock::duration timeout) const;
  // A child that also ends, cancelled, when `stop` is requested. The link lasts as long as the
  // child's state.
  Context WithStopToken(std::stop_token stop) const;

  // True once the context has ended.
  bool Done() const;
  // Why it ended: an error of kind kCanceled or kDeadlineExceeded; none while it runs.
  std::optional<Error> Err() const;
  // The deadline, when there is one.
  std::optional<SteadyClock::time_point> Deadline() const;

  // Waits until the context ends.
  void Wait() const;
  // Waits until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(SteadyClock::duration timeout) const;
  bool WaitUntil(SteadyClock::time_point t) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::pair<Context, CancelFunc> Derive(std::optional<SteadyClock::time_point> deadline) const;

  std::shared_ptr<State> state_;
};

}  // namespace platform::context
