// Context: cancellation and deadlines that travel with a call. A Context is a cheap copyable handle
// to shared state; any thread may test, wait on or cancel it. Cancelling a parent cancels its
// children. Errors read "context canceled" and "context deadline exceeded". A child that ends or
// is dropped leaves its parent, so long-lived parents do not gather dead children.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error_value.h"

namespace tarnwell {

namespace context {
extern const Error Canceled;          // "context canceled"
extern const Error DeadlineExceeded;  // "context deadline exceeded"
}  // namespace context

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct State;

  // Never done. A default-constructed Context is the background one.
  Context() = default;
  static Context Background() { return Context(); }

  bool Done() const;
  // Empty while running; Canceled or DeadlineExceeded once done.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;
  // Time left before the deadline (nullopt without one; zero or less once passed).
  std::optional<std::chrono::nanoseconds> Remaining() const;
  // Whether a request of the call may be written now: Err() once the context is done, else the
  // first refusal of a send check of this context or of a parent (see WithSendCheck), which
  // cancels the context that carries it; empty when every check lets it go.
  Error CheckSend() const;

  void Wait() const;
  // True when done within d.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(TimePoint tp) const;

  // Runs fn once when the context ends (at once, on this thread, if it already has); fn must not
  // block. Returns an id for RemoveOnCancel (0 when fn already ran or never can).
  uint64_t OnCancel(std::function<void()> fn) const;
  // After it returns fn is not running and never will, so what fn uses may be released: when fn
  // is running on another thread it waits for it (so never call it holding a lock fn takes).
  void RemoveOnCancel(uint64_t id) const;

  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

// Idempotent; safe to call from any thread, also after the context ended by itself.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

// A check that a transport asks just before it writes each request made under the context (the
// first and every retry): an error refuses the request, which is not sent, and cancels the
// context, so that no retry of the call follows. The check runs on the thread that sends, may be
// asked any number of times and must not block.
using SendCheck = std::function<Error()>;
std::pair<Context, CancelFunc> WithSendCheck(const Context& parent, SendCheck check);

namespace context::internal {
// For tests: deadlines the timer thread still holds, callbacks a context still holds, and
// RemoveOnCancel calls inside a context (waiting for a callback that runs, once it unlocked).
size_t PendingDeadlines();
size_t PendingCallbacks(const Context& ctx);
size_t WaitingRemovals(const Context& ctx);
}  // namespace context::internal

}  // namespace tarnwell
