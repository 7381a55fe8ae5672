// Clocks for tests of pauses and back-off, which record every sleep asked of them.
// RecordingClock keeps real time and does not wait out the sleeps, so a test sees the delays a
// policy chose at once; FakeRecordingClock is a FakeClock whose sleepers wait until the test moves
// time, so a test steps a loop pause by pause. Both may be used from any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace tarnwell::support {

class RecordingClock : public Clock {
 public:
  // pace: the real time each sleep takes (none: it returns at once), for loops that would
  // otherwise spin between their sleeps.
  explicit RecordingClock(std::chrono::nanoseconds pace = {}) : pace_(pace) {}

  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
  // Records d; true, or with a pace whether ctx was still going after it.
  bool Sleep(std::chrono::nanoseconds d, const Context& ctx = Context()) override;

  std::vector<std::chrono::nanoseconds> Sleeps() const;
  // The sleeps each cut to D (e.g. milliseconds), as a policy that works in D chose them.
  template <class D>
  std::vector<D> SleepsIn() const {
    std::vector<D> out;
    for (auto d : Sleeps()) out.push_back(std::chrono::duration_cast<D>(d));
    return out;
  }
  void Clear();

 private:
  const std::chrono::nanoseconds pace_;
  mutable Mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_ GUARDED_BY(mu_);
};

class FakeRecordingClock : public FakeClock {
 public:
  bool Sleep(std::chrono::nanoseconds d, const Context& ctx = Context()) override;

  std::vector<std::chrono::nanoseconds> Sleeps() const;
  // Waits (bounded) until n sleeps were asked and `inside` threads are in one; the sleeps asked
  // by then. A bound that passes fails the test (and gives fewer than n).
  std::vector<std::chrono::nanoseconds> WaitForSleeps(size_t n, size_t inside = 1) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::vector<std::chrono::nanoseconds> sleeps_ GUARDED_BY(mu_);
};

}  // namespace tarnwell::support
