#include "base/wake.h"

#include <utility>

namespace tarnwell {

uint64_t WakeSignal::Seq() const {
  MutexLock lk(mu_);
  return seq_;
}

void WakeSignal::Notify() {
  std::vector<CancelFunc> wake;
  {
    MutexLock lk(mu_);
    ++seq_;
    wake.reserve(waiters_.size());
    for (const auto& [id, cancel] : waiters_) wake.push_back(cancel);
  }
  // Outside the lock: a cancel runs the clock's wake-up, which takes the clock's own lock.
  for (const CancelFunc& cancel : wake) cancel();
}

// The registration of one pause with its signals.
class WakeWait {
 public:
  explicit WakeWait(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~WakeWait() {
    for (auto [signal, id] : registered_) {
      MutexLock lk(signal->mu_);
      signal->waiters_.erase(id);
    }
  }
  // False when the signal has already moved past seen (no pause needed).
  bool Add(WakeSignal& signal, uint64_t seen) {
    MutexLock lk(signal.mu_);
    if (signal.seq_ != seen) return false;
    const uint64_t id = ++signal.nextId_;
    signal.waiters_.emplace(id, cancel_);
    registered_.emplace_back(&signal, id);
    return true;
  }

 private:
  CancelFunc cancel_;
  std::vector<std::pair<WakeSignal*, uint64_t>> registered_;
};

bool WaitForWake(Clock& clock, std::chrono::nanoseconds d, const Context& ctx,
                 const std::vector<WakeOn>& on) {
  auto [wctx, cancel] = WithCancel(ctx);
  bool moved = false;
  {
    WakeWait wait(cancel);
    for (const WakeOn& w : on) {
      if (w.signal != nullptr && !wait.Add(*w.signal, w.seen)) {
        moved = true;
        break;
      }
    }
    if (!moved) clock.Sleep(d, wctx);
  }
  cancel();
  if (moved) return true;
  for (const WakeOn& w : on) {
    if (w.signal != nullptr && w.signal->Seq() != w.seen) return true;
  }
  return false;
}

}  // namespace tarnwell
