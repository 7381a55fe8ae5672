// WaitGroup: waits for a counted set of activities to finish. Snapshot: a shared immutable value
// that readers take and a writer replaces. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/mutex.h"

namespace tarnwell {

class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    MutexLock lk(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    MutexLock lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return count_ <= 0; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int64_t count_ GUARDED_BY(mu_) = 0;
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
    MutexLock lk(mu_);
    return value_;
  }
  // next(current) returns the value to publish.
  template <class F>
  void Update(F&& next) {
    MutexLock lk(mu_);
    value_ = next(std::as_const(value_));
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<T> value_ GUARDED_BY(mu_);
};

}  // namespace tarnwell
