#include "base/clock.h"

#include <thread>

#include "base/mutex.h"

namespace tarnwell {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
  bool Sleep(std::chrono::nanoseconds d, const Context& ctx) override {
    if (d <= std::chrono::nanoseconds::zero()) return !ctx.Done();
    if (!ctx.state()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    return !ctx.WaitFor(d);
  }
};

}  // namespace

Clock& RealClock() {
  static auto* c = new SystemClock();
  return *c;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : now_(start), steady_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}

std::chrono::system_clock::time_point FakeClock::Now() const {
  MutexLock lk(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::Steady() const {
  MutexLock lk(mu_);
  return steady_;
}

bool FakeClock::Sleep(std::chrono::nanoseconds d, const Context& ctx) {
  // The context is never asked while mu_ is held: asking may end it on this thread (a passed
  // deadline), which runs the hook below, which takes mu_. The hook sets a flag instead.
  bool ended = false;  // guarded by mu_ (a local, which GUARDED_BY cannot mark)
  uint64_t hook = ctx.OnCancel([this, &ended] {
    MutexLock lk(mu_);
    ended = true;
    cv_.notify_all();
  });
  bool completed;
  {
    MutexLock lk(mu_);
    auto left = std::chrono::steady_clock::time_point::max() - steady_;
    auto end = d >= left ? std::chrono::steady_clock::time_point::max()
                         : steady_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lk, [&]() REQUIRES(mu_) { return steady_ >= end || ended; });
    --sleepers_;
    completed = steady_ >= end && !ended;
  }
  // Waits for a hook still running, so that `ended` outlives it.
  ctx.RemoveOnCancel(hook);
  return completed;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  MutexLock lk(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  cv_.notify_all();
}

void FakeClock::Set(std::chrono::system_clock::time_point t) {
  MutexLock lk(mu_);
  if (t > now_) steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(t - now_);
  now_ = t;
  cv_.notify_all();
}

void FakeClock::StepWall(std::chrono::nanoseconds d) {
  MutexLock lk(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

size_t FakeClock::Sleepers() const {
  MutexLock lk(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds bound) const {
  MutexLock lk(mu_);
  return cv_.wait_for(lk, bound, [&]() REQUIRES(mu_) { return sleepers_ >= n; });
}

}  // namespace tarnwell
