/*
 * Paces traffic with a token bucket that is refilled from elapsed clock time whenever it is used,
 * so no timer thread is needed; a RateLimiter hands byte counts to its bucket and holds the caller
 * for as long as the bucket asks.
 */
#include "jex/rate_limit.h"

#include <algorithm>

#include "base/mutex.h"

namespace tarnwell::jex {

TokenBucket::TokenBucket(double rate, int64_t burst, Clock* clock)
    : rate_(rate), burst_(burst), clock_(clock), last_(clock->Steady()) {}

void TokenBucket::refillLocked(std::chrono::steady_clock::time_point now) {
  if (now > last_) {
    double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + secs * rate_);
    last_ = now;
  }
}

double TokenBucket::Tokens() {
  MutexLock lock(mu_);
  refillLocked(clock_->Steady());
  return tokens_;
}

bool TokenBucket::Wait(int64_t n, const Context& ctx) {
  if (n <= 0) return true;
  if (n > burst_ || rate_ <= 0) return false;
  std::chrono::nanoseconds wait{0};
  {
    MutexLock lock(mu_);
    refillLocked(clock_->Steady());
    tokens_ -= static_cast<double>(n);
    if (tokens_ < 0) {
      // At 4194304 tokens per second, a balance of -1048576 gives 250000000 ns plus 1; the extra
      // nanosecond makes up for the fraction the cast drops.
      wait = std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / rate_ * 1e9) + 1);
    }
  }
  if (wait.count() <= 0) return true;
  // The lock is released before sleeping, so other threads can take tokens meanwhile and add their
  // wait to the debt left here.
  return clock_->Sleep(wait, ctx);
}

std::shared_ptr<TokenBucket> newTokenBucket(int64_t bandwidth, Clock* clock) {
  // bandwidth × 4 MiB / 256 MiB, i.e. a 64th of a second's worth, never below 4 MiB, so that a
  // single connection read or write stays below the burst and every wait is honoured.
  int64_t burst = bandwidth / 64;
  if (burst < 4194304) burst = 4194304;
  return std::make_shared<TokenBucket>(static_cast<double>(bandwidth), burst, clock);
}

void RateLimiter::LimitBandwidth(int64_t n) const {
  if (Limiter) Limiter->Wait(n);
}

std::shared_ptr<RateLimiter> newRateLimiter(int64_t bandwidth, Clock* clock) {
  auto rl = std::make_shared<RateLimiter>();
  rl->Bandwidth = bandwidth;
  rl->Limiter = newTokenBucket(bandwidth, clock);
  return rl;
}

}  // namespace tarnwell::jex
