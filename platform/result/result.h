// Error values and the result type of fallible operations.
//
// Failures are values: an operation that can fail returns Result<T> (or Status when it has no
// value). An Error carries its own text, an optional kind that callers can test for anywhere in
// the chain (like a sentinel error), and the error it wraps. The full text joins the chain with
// ": ", outermost first.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace platform {

// Identity of a class of errors. Declare one per sentinel, with static storage:
//   inline constexpr platform::ErrorKind kEof{"EOF"};
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}
  Error(const ErrorKind& kind) : message_(kind.name), kind_(&kind) {}  // NOLINT: sentinel use

  // An error whose text is `context`, wrapping `cause`.
  static Error Wrap(std::string context, Error cause, const ErrorKind* kind = nullptr) {
    Error e(std::move(context), kind);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // This error's own text, without its causes.
  const std::string& Message() const { return message_; }
  // The full text: this error's text and each cause's, joined by ": ".
  std::string What() const {
    std::string out = message_;
    for (const Error* c = Cause(); c != nullptr; c = c->Cause()) {
      if (!out.empty() && !c->message_.empty()) out += ": ";
      out += c->message_;
    }
    return out;
  }
  const Error* Cause() const { return cause_.get(); }
  const ErrorKind* Kind() const { return kind_; }

  // True when this error or any error it wraps is of `kind`.
  bool Is(const ErrorKind& kind) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->kind_ == &kind) return true;
    }
    return false;
  }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string message, const ErrorKind* kind = nullptr) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> Fail(const ErrorKind& kind) {
  return tl::unexpected<Error>(Error(kind));
}
inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
// Fails with `context` wrapping `cause`.
inline tl::unexpected<Error> Wrap(std::string context, Error cause) {
  return tl::unexpected<Error>(Error::Wrap(std::move(context), std::move(cause)));
}

inline Status Ok() { return {}; }

}  // namespace platform
