// WakeSignal: a wake-up for loops that pause on a Clock. A pause waits on one or more signals
// with its interval as the time-out and ends as soon as one of them is notified, so work that
// is ready does not wait for the next tick while the ticks themselves stay as they are.
//
// Each signal counts its notifications. A waiter takes Seq() before it looks at the state it
// waits for and hands that count to WaitForWake: a Notify between the look and the pause ends
// the pause at once instead of being lost. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"

namespace tarnwell {

class WakeSignal {
 public:
  uint64_t Seq() const;
  // Counts one notification and ends every pause now waiting on this signal. Cheap when no one
  // waits (one lock, one increment).
  void Notify();

 private:
  friend class WakeWait;
  mutable Mutex mu_;
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, CancelFunc> waiters_ GUARDED_BY(mu_);
};

// A signal and its count as the waiter last looked (a null signal is left out).
struct WakeOn {
  WakeSignal* signal = nullptr;
  uint64_t seen = 0;
};

// Sleeps on clock for d, until one of the signals has counted past what was seen, or until ctx
// ends. True when a signal ended it (also when one had moved before the pause began).
bool WaitForWake(Clock& clock, std::chrono::nanoseconds d, const Context& ctx,
                 const std::vector<WakeOn>& on);

}  // namespace tarnwell
