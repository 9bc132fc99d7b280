#include "kit/v1/errors/errors.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>

namespace kit::v1::errors {
namespace {

constexpr int kMaxFrames = 50;

}  // namespace

[[gnu::noinline]] Error Make(platform::Error inner, std::string prefix) {
  // The stack starts at the return address of this call; the kit helpers that call this are
  // inlined into their caller, so that is the caller of the kit function. Frames above it
  // (this function, and an interceptor under a sanitizer) are skipped.
  void* frames[kMaxFrames + 4];
  int n = ::backtrace(frames, kMaxFrames + 4);
  void* const ret = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < n && i < 4; ++i) {
    if (frames[i] == ret) {
      first = i;
      break;
    }
  }
  n = std::min(n, first + kMaxFrames);
  auto state = std::make_shared<Error::State>();
  state->inner = std::move(inner);
  state->prefix = std::move(prefix);
  for (int i = first; i < n; ++i) state->callers.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  Error e;
  e.state_ = std::move(state);
  return e;
}

Error Wrapf(const Error& err, std::string prefix) {
  auto state = std::make_shared<Error::State>(*err.state_);
  state->prefix = state->prefix.empty() ? std::move(prefix) : prefix + ": " + state->prefix;
  Error e;
  e.state_ = std::move(state);
  return e;
}

std::string Error::What() const {
  const std::string inner = state_->inner.What();
  return state_->prefix.empty() ? inner : state_->prefix + ": " + inner;
}

std::vector<std::string> Error::StackFrames() const {
  std::vector<std::string> out;
  const auto& callers = state_->callers;
  if (callers.empty()) return out;
  std::vector<void*> addrs;
  for (uintptr_t a : callers) addrs.push_back(reinterpret_cast<void*>(a));
  char** symbols = ::backtrace_symbols(addrs.data(), static_cast<int>(addrs.size()));
  for (size_t i = 0; i < addrs.size(); ++i) {
    out.push_back(symbols != nullptr ? symbols[i] : fmt::format("{:#x}", callers[i]));
  }
  std::free(symbols);
  return out;
}

std::string Error::ErrorStack() const {
  std::string out = "platform::Error " + What() + "\n";
  for (const std::string& f : StackFrames()) out += f + "\n";
  return out;
}

platform::Error Error::ToPlatform() const {
  if (state_->prefix.empty()) return state_->inner;
  return platform::Error::Wrap(state_->prefix, state_->inner);
}

}  // namespace kit::v1::errors
