// Chan<T>: a bounded blocking queue shared between threads, and the system's counting semaphore
// (a Chan<Empty> of N slots: Send takes a slot, Recv frees one, Len tells how many are taken).
// All operations are thread-safe. Close wakes every waiter; receives drain what is queued first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/mutex.h"

namespace tarnwell {

struct Empty {};

template <class T>
class Chan {
 public:
  // A capacity of 0 is taken as 1: every queue here is buffered.
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full. False when the queue is (or becomes) closed; the value is dropped then.
  bool Send(T v) {
    MutexLock lk(mu_);
    not_full_.wait(lk, [&]() REQUIRES(mu_) { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Sends only if there is room now.
  bool TrySend(T v) {
    MutexLock lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Waits at most d for room.
  template <class Rep, class Period>
  bool SendFor(T v, std::chrono::duration<Rep, Period> d) {
    MutexLock lk(mu_);
    if (!not_full_.wait_until(lk, Until(d),
                              [&]() REQUIRES(mu_) { return closed_ || q_.size() < cap_; })) {
      return false;
    }
    if (closed_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Blocks while empty. Nullopt once closed and drained.
  std::optional<T> Recv() {
    MutexLock lk(mu_);
    not_empty_.wait(lk, [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
    return PopLocked();
  }

  std::optional<T> TryRecv() {
    MutexLock lk(mu_);
    return PopLocked();
  }

  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> d) {
    MutexLock lk(mu_);
    not_empty_.wait_until(lk, Until(d), [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
    return PopLocked();
  }

  void Close() {
    MutexLock lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    MutexLock lk(mu_);
    return closed_;
  }
  size_t Len() const {
    MutexLock lk(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  // The end of a wait of d, held at the far future rather than wrapping round to the past.
  template <class Rep, class Period>
  static std::chrono::steady_clock::time_point Until(std::chrono::duration<Rep, Period> d) {
    using std::chrono::steady_clock;
    auto now = steady_clock::now();
    // Ten years is "for ever" here and leaves room for the clock's own arithmetic.
    constexpr auto kFar = std::chrono::hours(24 * 365 * 10);
    if (d >= kFar) return now + kFar;
    return now + std::chrono::ceil<steady_clock::duration>(d);
  }

  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  std::deque<T> q_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tarnwell
