// Errors that remember where they were made: an inner error, an optional prefix and the return
// addresses (at most 50) of the calls active at that point, starting with the caller.
//
//   auto err = kit::v1::errors::Errorf("bad status {}", code);
//   err = kit::v1::errors::Wrapf(err, "post {}", url);   // "post u: bad status 500"
//   log.Error().Str("stack", err.ErrorStack()).Msg(err.What());
//
// Formats use fmt syntax ("{}" for %s, %d and %v; "{:?}" for %q).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"

namespace kit::v1::errors {

class Error {
 public:
  // The prefix, ": " and the inner text when a prefix is set, else the inner text.
  std::string What() const;
  // The inner error's type name, a blank, What(), a newline, and one line per frame.
  std::string ErrorStack() const;
  // One text per frame (symbol and offset where known, else the address).
  std::vector<std::string> StackFrames() const;
  const std::vector<uintptr_t>& Callers() const { return state_->callers; }
  const platform::Error& Inner() const { return state_->inner; }
  const std::string& Prefix() const { return state_->prefix; }
  // The platform form: the prefix wrapping the inner error.
  platform::Error ToPlatform() const;

 private:
  struct State {
    platform::Error inner{""};
    std::string prefix;
    std::vector<uintptr_t> callers;
  };
  friend Error Make(platform::Error inner, std::string prefix);
  friend Error Wrapf(const Error& err, std::string prefix);
  std::shared_ptr<const State> state_;
};

// Makes an error capturing the stack at the caller of the kit function that calls it.
Error Make(platform::Error inner, std::string prefix);

// An error that already is a kit error is returned as it is.
inline Error New(const Error& err) { return err; }
[[gnu::always_inline]] inline Error New(const platform::Error& err) { return Make(err, {}); }
[[gnu::always_inline]] inline Error New(std::string_view text) {
  return Make(platform::Error(std::string(text)), {});
}
// Any other value: its default print form.
template <class T>
[[gnu::always_inline]] inline Error New(const T& value) {
  return Make(platform::Error(fmt::format("{}", value)), {});
}

template <class... Args>
[[gnu::always_inline]] inline Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Make(platform::Error(fmt::format(format, std::forward<Args>(args)...)), {});
}

// Keeps the stack of a kit error and puts the new prefix in front of its prefix.
Error Wrapf(const Error& err, std::string prefix);
template <class... Args>
[[gnu::always_inline]] inline Error Wrapf(const Error& err, fmt::format_string<Args...> format,
                                          Args&&... args) {
  return Wrapf(err, fmt::format(format, std::forward<Args>(args)...));
}
// Any other error gets the stack captured here.
template <class... Args>
[[gnu::always_inline]] inline Error Wrapf(const platform::Error& err,
                                          fmt::format_string<Args...> format, Args&&... args) {
  return Make(err, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kit::v1::errors
