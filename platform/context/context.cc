/*
 * Builds a tree of contexts in which ending one ends everything derived from it, and the first
 * reason given stays. A parent points weakly at its children and a child holds its parent
 * strongly, so the end travels down and never up. No timer watches a deadline: the state is ended
 * by whoever next asks for the reason, derives from it or wakes from a wait. Each state has its
 * own mutex, and where two are held at once the parent's is taken first.
 */
#include "platform/context/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform::context {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  const ErrorKind* err = nullptr;
  std::optional<SteadyClock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::optional<std::stop_callback<std::function<void()>>> stop_link;
  // Keeps the parent alive while this state is linked to it.
  std::shared_ptr<State> parent;

  // Ends the state and every child with `kind`, unless it has ended already.
  void End(const ErrorKind& kind) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (err != nullptr) return;
      err = &kind;
      // Set together with `err` under one lock: a child being derived is either in this list
      // already, or Derive finds `err` set and ends the child itself.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto c = w.lock()) c->End(kind);
    }
  }

  // The reason, ending the state when its deadline has passed. Called with `mu` held.
  const ErrorKind* ErrLocked(std::vector<std::weak_ptr<State>>* expired_kids) {
    if (err == nullptr && deadline && SteadyClock::now() >= *deadline) {
      err = &kDeadlineExceeded;
      expired_kids->swap(children);
      cv.notify_all();
    }
    return err;
  }

  const ErrorKind* Reason() {
    std::vector<std::weak_ptr<State>> kids;
    const ErrorKind* e;
    {
      std::lock_guard lock(mu);
      e = ErrLocked(&kids);
    }
    // Children of an expired context have deadlines no later than it; end them all the same.
    for (auto& w : kids) {
      // `kids` is filled only when the deadline has just ended this state, so `e` is not null
      // here.
      if (auto c = w.lock()) c->End(*e);
    }
    return e;
  }

  bool WaitUntil(std::optional<SteadyClock::time_point> until) {
    std::unique_lock lock(mu);
    for (;;) {
      if (err != nullptr) return true;
      auto wake = deadline;
      // Sleeps to the earlier of the two times. With a deadline in 5 s and `until` in 2 s it wakes
      // after 2 s and returns false; if both have passed, the deadline is tested first and the
      // result is true.
      if (until && (!wake || *until < *wake)) wake = until;
      if (!wake) {
        cv.wait(lock);
        continue;
      }
      cv.wait_until(lock, *wake);
      if (err != nullptr) return true;
      auto now = SteadyClock::now();
      if (deadline && now >= *deadline) {
        // Reason locks `mu` again, and std::mutex must not be locked twice by one thread.
        lock.unlock();
        Reason();
        return true;
      }
      if (until && now >= *until) return false;
    }
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

std::pair<Context, CancelFunc> Context::Derive(
    std::optional<SteadyClock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  // If the caller drops a context in the middle of a chain, this link keeps its state alive, so an
  // end from above still reaches the child.
  child->parent = state_;
  const ErrorKind* parent_err = nullptr;
  {
    std::vector<std::weak_ptr<State>> kids;
    std::lock_guard lock(state_->mu);
    parent_err = state_->ErrLocked(&kids);
    // A child never outlasts its parent's deadline: asking for 10 s under a parent with 5 s left
    // gives 5 s, and asking for none inherits the 5 s.
    if (state_->deadline && (!deadline || *state_->deadline < *deadline)) {
      deadline = state_->deadline;
    }
    if (parent_err == nullptr) {
      // Drop links to children that are gone, so that a long-lived parent does not grow.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
    }
    // kids (of an expired parent) end below through parent_err.
    for (auto& w : kids) {
      if (auto c = w.lock()) c->End(*parent_err);
    }
  }
  // Written without the child's lock: the parent can already reach the child, but End does not
  // read `deadline`, and no handle to the child has been returned yet.
  child->deadline = deadline;
  if (parent_err != nullptr) child->End(*parent_err);
  std::weak_ptr<State> weak = child;
  // Holding the function does not keep the context alive; a call after it is gone, or a second
  // call, does nothing.
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->End(kCanceled);
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> Context::WithCancel() const { return Derive(std::nullopt); }

std::pair<Context, CancelFunc> Context::WithDeadline(SteadyClock::time_point deadline) const {
  return Derive(deadline);
}

std::pair<Context, CancelFunc> Context::WithTimeout(SteadyClock::duration timeout) const {
  return Derive(SteadyClock::now() + timeout);
}

Context Context::WithStopToken(std::stop_token stop) const {
  auto [ctx, cancel] = Derive(std::nullopt);
  std::weak_ptr<State> weak = ctx.state_;
  // The state owns this callback, so a strong pointer in it would be a cycle that is never freed.
  // If a stop was already requested, the callback runs during emplace and the context is returned
  // ended.
  ctx.state_->stop_link.emplace(std::move(stop), std::function<void()>([weak] {
                                  if (auto c = weak.lock()) c->End(kCanceled);
                                }));
  return ctx;
}

bool Context::Done() const { return state_->Reason() != nullptr; }

std::optional<Error> Context::Err() const {
  const ErrorKind* e = state_->Reason();
  if (e == nullptr) return std::nullopt;
  return Error(*e);
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const { state_->WaitUntil(std::nullopt); }

bool Context::WaitFor(SteadyClock::duration timeout) const {
  return state_->WaitUntil(SteadyClock::now() + timeout);
}

bool Context::WaitUntil(SteadyClock::time_point t) const { return state_->WaitUntil(t); }

}  // namespace platform::context
