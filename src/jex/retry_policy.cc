/*
 * Decides whether a failed send is tried again and how long to wait first. BackOffRetryPolicy
 * sorts errors into those worth repeating and leaves the wait to BackOffDelay, while SendBoundOf
 * plays a policy through with an empty error to add up its retries and sleeps. Nothing is
 * remembered between calls, so the caller must pass the number of retries already made.
 */
#include "jex/retry_policy.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "base/strings.h"
#include "jex/errors.h"
#include "util/log/log.h"

namespace tarnwell::jex {

std::chrono::milliseconds BackOffDelay(int64_t baseIntervalInMillis, int64_t maxDelayInMillis,
                                       int attempts) {
  if (attempts < 0) return std::chrono::milliseconds(0);
  if (baseIntervalInMillis <= 0) return std::chrono::milliseconds(0);
  int64_t delay = baseIntervalInMillis;
  for (int i = 0; i < attempts; ++i) {
    // Testing against half the cap before doubling keeps the product from overflowing. With 300
    // and 20000, six attempts give 19200; a seventh finds 19200 above 10000 and returns 20000.
    if (delay > maxDelayInMillis / 2) return std::chrono::milliseconds(maxDelayInMillis);
    delay *= 2;
  }
  // The minimum matters when no doubling ran: with attempts 0, a base above the cap is still cut
  // to it.
  return std::chrono::milliseconds(std::min(delay, maxDelayInMillis));
}

std::chrono::milliseconds BackOffRetryPolicy::GetDelayBeforeNextRetryInMillis(const Error& /*err*/,
                                                                              int attempts) const {
  return BackOffDelay(baseIntervalInMillis_, maxDelayInMillis_, attempts);
}

bool BackOffRetryPolicy::ShouldRetry(const Error& err, int attempts) const {
  // This test comes before the one for an empty error, which is what ends the counting loop in
  // SendBoundOf.
  if (attempts >= maxErrorRetry_) return false;
  if (!err) return true;
  if (IsNetworkError(err)) {
    std::string text = err.Text();
    // A passed deadline or a cancelled call would end the next attempt too; both are recognised by
    // their text alone.
    return !strings::Contains(text, "context deadline exceeded") &&
           !strings::Contains(text, "context canceled");
  }
  if (auto se = errors::As<JexServiceError>(err)) {
    switch (se->StatusCode) {
      case 400:
        if (se->Code != "Http400") return false;
        util::log::Warnf("retry for bad request(400)");
        return true;
      case 500:
        util::log::Warnf("retry for internal server error(500)");
        return true;
      case 502:
        util::log::Warnf("retry for bad gateway(502)");
        return true;
      case 503:
        util::log::Warnf("retry for service unavailable(503)");
        return true;
      default:
        // Other statuses are judged by the service's code alone, so a 404 is repeated only when it
        // carries "RequestExpired".
        if (se->Code != "RequestExpired") return false;
        util::log::Warnf("retry for request expired");
        return true;
    }
  }
  return false;
}

SendBound SendBoundOf(const RetryPolicy* policy) {
  SendBound b;
  if (!policy) return b;
  // A policy that would retry without end is counted to a bound that no call reaches in practice.
  constexpr int kMostCounted = 1000;
  for (int retries = 0; retries < kMostCounted && policy->ShouldRetry(Error(), retries);
       ++retries) {
    ++b.Attempts;
    // A negative delay counts as zero. The default policy comes to 4 attempts and 300 + 600 + 1200
    // = 2100 ms.
    b.BackOff += std::max(std::chrono::milliseconds(0),
                          policy->GetDelayBeforeNextRetryInMillis(Error(), retries));
  }
  return b;
}

std::string RetryPolicyTypeName(const RetryPolicy* policy) {
  if (!policy) return "";
  const char* mangled = typeid(*policy).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // The name is copied before the free below, because __cxa_demangle returns a malloc'd buffer
  // that the caller owns; on failure the mangled name is used.
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace tarnwell::jex
