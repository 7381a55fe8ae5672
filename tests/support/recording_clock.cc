/*
 * Records the durations that code under test asks to sleep, each class under its own mutex. One
 * clock then returns at once or after a fixed real pace; the other hands the sleep to FakeClock,
 * and its waiting side is woken by a condition variable.
 */
#include "support/recording_clock.h"

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace tarnwell::support {

std::chrono::system_clock::time_point RecordingClock::Now() const { return RealClock().Now(); }

std::chrono::steady_clock::time_point RecordingClock::Steady() const {
  return RealClock().Steady();
}

bool RecordingClock::Sleep(std::chrono::nanoseconds d, const Context& ctx) {
  {
    MutexLock lk(mu_);
    sleeps_.push_back(d);
  }
  // The lock is released by now, so other threads can record and read during the pause.
  if (pace_ > std::chrono::nanoseconds::zero()) return RealClock().Sleep(pace_, ctx);
  return true;
}

std::vector<std::chrono::nanoseconds> RecordingClock::Sleeps() const {
  MutexLock lk(mu_);
  return sleeps_;
}

void RecordingClock::Clear() {
  MutexLock lk(mu_);
  sleeps_.clear();
}

bool FakeRecordingClock::Sleep(std::chrono::nanoseconds d, const Context& ctx) {
  {
    MutexLock lk(mu_);
    sleeps_.push_back(d);
    cv_.notify_all();
  }
  return FakeClock::Sleep(d, ctx);
}

std::vector<std::chrono::nanoseconds> FakeRecordingClock::Sleeps() const {
  MutexLock lk(mu_);
  return sleeps_;
}

std::vector<std::chrono::nanoseconds> FakeRecordingClock::WaitForSleeps(size_t n,
                                                                        size_t inside) const {
  MutexLock lk(mu_);
  if (!cv_.wait_for(lk, kEventuallyBound, [&]() REQUIRES(mu_) { return sleeps_.size() >= n; })) {
    ADD_FAILURE() << "sleeps asked: " << sleeps_.size() << ", awaited: " << n;
    return sleeps_;
  }
  std::vector<std::chrono::nanoseconds> asked = sleeps_;
  // A sleep is recorded before its thread enters FakeClock::Sleep, so the count alone does not
  // show that the thread is waiting yet. The second wait covers that gap, and runs without mu_ so
  // that other threads can still record.
  lk.unlock();
  EXPECT_TRUE(WaitForSleepers(inside, kEventuallyBound)) << "sleepers awaited: " << inside;
  return asked;
}

}  // namespace tarnwell::support
