// The system's one error type: a cheap, copyable, nullable value that is empty on success.
// An Error shares an immutable ErrorBase, so copies are safe to pass between threads.
// Typed errors derive from ErrorBase; see errors.h for New, Errorf, Is and As.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnwell {

class Error;

// What every error is. Text() is the whole message; Unwrap() lists the causes it wraps (from "%w").
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Text() const = 0;
  virtual std::vector<Error> Unwrap() const;
};

// [[nodiscard]]: an error dropped without a look is a fault; a deliberate drop says so with (void).
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  // True on failure, so `if (err)` reads as "if there is an error".
  explicit operator bool() const { return impl_ != nullptr; }
  // The message; "<nil>" for the empty error, as it prints.
  std::string Text() const { return impl_ ? impl_->Text() : "<nil>"; }
  std::string String() const { return Text(); }
  const ErrorBase* get() const { return impl_.get(); }
  const std::shared_ptr<const ErrorBase>& ptr() const { return impl_; }

  // Identity: two errors are equal when they are the same value (sentinels compare this way).
  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

inline std::vector<Error> ErrorBase::Unwrap() const { return {}; }

// What a logging call's Warn or Error returns: the message as an error value, which the caller may
// pass on or, having logged it, leave unused. The only error-valued type that may be dropped.
class LoggedError : public Error {
 public:
  LoggedError() = default;
  LoggedError(Error err) : Error(std::move(err)) {}  // NOLINT: implicit on purpose
};

// Builds a typed error: MakeError<JexClientError>("bad key").
template <class T, class... A>
Error MakeError(A&&... args) {
  return Error(std::make_shared<const T>(std::forward<A>(args)...));
}

// A result together with its error value, so that `auto [v, err] = f();` reads naturally.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace tarnwell
