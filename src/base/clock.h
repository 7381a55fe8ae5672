// Clock: the one seam for time. Components that wait for seconds to hours take a Clock* (default
// RealClock()), so tests replace it with a FakeClock and move time by hand. Both are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/context.h"
#include "base/mutex.h"

namespace tarnwell {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
  // Sleeps for d; false when ctx ended first (then it returns at once).
  virtual bool Sleep(std::chrono::nanoseconds d, const Context& ctx = Context()) = 0;
};

// The operating system's clocks.
Clock& RealClock();

// Time that moves only when a test says so. Sleepers wake when Advance passes their end.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now());
  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
  bool Sleep(std::chrono::nanoseconds d, const Context& ctx = Context()) override;

  // Both clocks move by d: time passes.
  void Advance(std::chrono::nanoseconds d);
  // The wall clock is set to t; the steady clock moves with it only forward.
  void Set(std::chrono::system_clock::time_point t);
  // The wall clock alone is stepped by d (either way), as a time adjustment does; no sleeper
  // wakes and the steady clock stays.
  void StepWall(std::chrono::nanoseconds d);
  // Threads now inside Sleep.
  size_t Sleepers() const;
  // Waits (in real time, at most bound) until at least n threads are inside Sleep.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds bound) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::chrono::system_clock::time_point now_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point steady_ GUARDED_BY(mu_);
  size_t sleepers_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarnwell
