// Bandwidth limits of the core client: a token bucket (rate in tokens per second, a burst, a
// blocking wait that refuses at once a request above the burst) and the RateLimiter that the
// exclusive client's connection hooks wait on. A bucket serialises its own updates and may be
// waited on by any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"

namespace tarnwell::jex {

class TokenBucket {
 public:
  // Starts empty: tokens accrue at `rate` per second from construction, up to `burst`.
  TokenBucket(double rate, int64_t burst, Clock* clock = &RealClock());

  // Takes n tokens, sleeping until the bucket has them. Waits in the order callers arrive (a
  // taker may drive the balance below zero and later takers wait for the debt too). Returns false
  // at once, taking nothing, when n exceeds the burst or the rate is not positive; false also
  // when ctx ends while waiting (the tokens stay taken).
  bool Wait(int64_t n, const Context& ctx = Context());

  double Rate() const { return rate_; }
  int64_t Burst() const { return burst_; }
  // The balance now (negative while takers are waiting for tokens they took).
  double Tokens();

 private:
  void refillLocked(std::chrono::steady_clock::time_point now) REQUIRES(mu_);

  const double rate_;
  const int64_t burst_;
  Clock* clock_;
  Mutex mu_;
  double tokens_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point last_ GUARDED_BY(mu_);
};

// bandwidth bytes per second; the burst is bandwidth / 64, at least 4194304.
std::shared_ptr<TokenBucket> newTokenBucket(int64_t bandwidth, Clock* clock = &RealClock());

struct RateLimiter {
  int64_t Bandwidth = 0;  // bytes per second
  std::shared_ptr<TokenBucket> Limiter;

  // Waits until n tokens can be taken, without deadline; a refusal (n above the burst) is ignored.
  void LimitBandwidth(int64_t n) const;
};

std::shared_ptr<RateLimiter> newRateLimiter(int64_t bandwidth, Clock* clock = &RealClock());

}  // namespace tarnwell::jex
