// Mutex, MutexLock and CondVar: std::mutex, its guards and std::condition_variable with the
// annotations of base/thread_annotations.h, which libstdc++'s own types do not carry. Each is a
// thin shell over the standard type with the standard's names, so the locking is the same.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace tarnwell {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from its construction to its end, like std::unique_lock: unlock() and lock()
// let it go and take it again in between (the analysis follows both).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lk_.lock(); }
  void unlock() RELEASE() { lk_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lk_;
};

// A std::condition_variable waited on through a MutexLock. A predicate reads what the lock
// guards, so a lambda passed here is marked REQUIRES(that lock): the analysis sees lambdas as
// functions of their own and cannot know the wait calls them with the lock held.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // The waits of std::condition_variable, with or without a predicate, on the lock's mutex.
  template <class... Args>
  void wait(MutexLock& lk, Args&&... args) {
    cv_.wait(lk.lk_, std::forward<Args>(args)...);
  }
  template <class... Args>
  auto wait_until(MutexLock& lk, Args&&... args) {
    return cv_.wait_until(lk.lk_, std::forward<Args>(args)...);
  }
  template <class... Args>
  auto wait_for(MutexLock& lk, Args&&... args) {
    return cv_.wait_for(lk.lk_, std::forward<Args>(args)...);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace tarnwell
