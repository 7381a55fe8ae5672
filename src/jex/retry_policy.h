// Retry policies of the core client: the RetryPolicy interface, the exponential back-off policy
// and DEFAULT_RETRY_POLICY (3 retries, 300 ms doubled per attempt, at most 20 s). Policies hold
// no mutable state and may be shared by any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error_value.h"

namespace tarnwell::jex {

class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;
  // How long to sleep before the next attempt; attempts counts the retries already made.
  virtual std::chrono::milliseconds GetDelayBeforeNextRetryInMillis(const Error& err,
                                                                    int attempts) const = 0;
  // Whether to make another attempt. err is empty when the sender asks whether retries are
  // possible at all (it then asks with attempts 0).
  virtual bool ShouldRetry(const Error& err, int attempts) const = 0;
};

class BackOffRetryPolicy : public RetryPolicy {
 public:
  BackOffRetryPolicy(int maxErrorRetry, int64_t maxDelayInMillis, int64_t baseIntervalInMillis)
      : maxErrorRetry_(maxErrorRetry),
        maxDelayInMillis_(maxDelayInMillis),
        baseIntervalInMillis_(baseIntervalInMillis) {}

  std::chrono::milliseconds GetDelayBeforeNextRetryInMillis(const Error& err,
                                                            int attempts) const override;
  bool ShouldRetry(const Error& err, int attempts) const override;

  int MaxErrorRetry() const { return maxErrorRetry_; }
  int64_t MaxDelayInMillis() const { return maxDelayInMillis_; }
  int64_t BaseIntervalInMillis() const { return baseIntervalInMillis_; }

 private:
  const int maxErrorRetry_;
  const int64_t maxDelayInMillis_;
  const int64_t baseIntervalInMillis_;
};

// baseIntervalInMillis × 2^attempts, capped at maxDelayInMillis; 0 for negative attempts.
std::chrono::milliseconds BackOffDelay(int64_t baseIntervalInMillis, int64_t maxDelayInMillis,
                                       int attempts);

// 3 retries, 300 ms doubled per attempt, at most 20 s. Inline, so that any global defined after
// this header is included (in any file) may use it during static initialisation.
inline const std::shared_ptr<const RetryPolicy> DEFAULT_RETRY_POLICY =
    std::make_shared<const BackOffRetryPolicy>(3, 20000, 300);

// The most one send call under a policy may come to: its attempts (the first and every retry the
// policy may grant) and the back-off slept between them (the delay the policy gives before each
// of those retries). No policy: one attempt.
struct SendBound {
  int Attempts = 1;
  std::chrono::milliseconds BackOff{0};
};
SendBound SendBoundOf(const RetryPolicy* policy);

// The policy's type name without namespaces ("BackOffRetryPolicy"); empty for none.
std::string RetryPolicyTypeName(const RetryPolicy* policy);

}  // namespace tarnwell::jex
