// WaitGroup: waits for a counted set of activities to finish. Snapshot: a shared immutable value
// that readers take and a writer replaces. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tarnwell {

class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

// The current value is an immutable object behind a shared pointer: Load hands out the pointer
// (a holder keeps using what it took while a newer value is published), Update builds the next
// value from the current one and publishes it, with no other update in between. A plain lock
// rather than std::atomic<std::shared_ptr>: the library's lock-bit form of the latter is not
// understood by the thread checker, and the lock is held only to copy a pointer.
template <class T>
class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  std::shared_ptr<T> Load() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  // next(current) returns the value to publish.
  template <class F>
  void Update(F&& next) {
    std::lock_guard lk(mu_);
    value_ = next(std::as_const(value_));
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;  // guarded by mu_
};

}  // namespace tarnwell
