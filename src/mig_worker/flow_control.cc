/*
 * Hands out shares of a bandwidth and a memory quota, and separately holds a part back until the
 * machine has memory for it. Check and CheckMem block in take until their share fits; Reset
 * returns shares and setTotal moves totals, both under the quota's lock and waking the waiters. A
 * share that is not returned through Reset stays missing from its quota. CheckSystemMemory does
 * not touch these quotas: it polls the machine's available memory and returns a PartRoom holding
 * what the part was granted.
 */
#include "mig_worker/flow_control.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/errors.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "mig_worker/configure.h"
#include "mig_worker/contracts.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

FlowControl* DefaultFlowControl = nullptr;
std::atomic<int64_t> TotalAvailableMem{0};

namespace wlog = worker_log;

FlowControl::FlowControl(int64_t totalBandWidth, int64_t maxMultiSize, int64_t totalMemUsed,
                         FlowControlTiming timing)
    : maxMultiSize_(maxMultiSize), timing_(timing) {
  bandWidth_.total = bandWidth_.available = totalBandWidth;
  mem_.total = mem_.available = totalMemUsed;
}

// For a size of 500, a cap of 200 and a total of 100 the share is 100; with 30 available the taker
// waits until 70 more come back. Even a share of 0 waits while a lowered total keeps the available
// amount negative.
int64_t FlowControl::take(quota& q, int64_t size, std::chrono::nanoseconds poll,
                          const std::function<void(int64_t, int64_t)>& waitLine) {
  MutexLock lk(q.mu);
  // Until it is taken the share follows the total: one computed from a total that a reload has
  // since lowered could exceed everything that will ever come back, and the taker would wait for
  // ever. Once taken it is fixed and travels with the task.
  int64_t share = std::min({size, maxMultiSize_, q.total});
  while (q.available - share < 0) {
    int64_t available = q.available;
    lk.unlock();
    waitLine(share, available);  // no lock held while logging
    lk.lock();
    // Looks again before sleeping: a share given back while the lock was open for logging notified
    // nobody here, and the taker would otherwise sleep up to a full poll with enough room present.
    share = std::min({size, maxMultiSize_, q.total});
    if (q.available - share >= 0) break;
    q.cv.wait_for(lk, poll);
    share = std::min({size, maxMultiSize_, q.total});
  }
  q.available -= share;
  return share;
}

void FlowControl::give(quota& q, int64_t amount) {
  // Check and CheckMem each fill one half of a share, so Reset often passes a zero, which need not
  // wake anyone.
  if (amount == 0) return;
  {
    MutexLock lk(q.mu);
    q.available += amount;
  }
  // Wakes all takers because their shares differ: a single one woken might still not fit while
  // another would.
  q.cv.notify_all();
}

QuotaShare FlowControl::Check(int64_t size) {
  if (size < 0) return {};
  int64_t share = take(bandWidth_, size, timing_.bandWidthPoll, [](int64_t s, int64_t avail) {
    wlog::Logger.Trace(
        "bandwidth is insufficient, the task apply for %d B, but there are only %d B left", s,
        avail);
  });
  wlog::Logger.Trace("bandwidth remaining: %d, max bandwidth: %d", AvailableBandWidth(),
                     TotalBandWidth());
  return {share, 0};
}

QuotaShare FlowControl::CheckMem(int64_t size, uint32_t logid) {
  if (size < 0) return {};
  int64_t share = take(mem_, size, timing_.memPoll, [logid](int64_t s, int64_t avail) {
    wlog::Logger.Trace(
        "[logid:%d] system memory is insufficient, the task apply for %d B, but there are only "
        "%d B left",
        logid, s, avail);
  });
  return {0, share};
}

// No QuotaShare is returned, so the caller has to remember n and give it back as the Mem of a
// share passed to Reset.
bool FlowControl::TryTakeMem(int64_t n) {
  if (n <= 0) return true;
  MutexLock lk(mem_.mu);
  if (mem_.available < n) return false;
  mem_.available -= n;
  return true;
}

void FlowControl::Reset(const QuotaShare& share) {
  give(bandWidth_, share.BandWidth);
  give(mem_, share.Mem);
}

// With a total of 100 and 20 available, 80 are out; a new total of 50 makes the available amount
// -30, and once the 80 are back it is 50, the new total. Waiters are woken on a decrease too,
// because their own share may shrink with the total.
int64_t FlowControl::setTotal(quota& q, int64_t newTotal) {
  int64_t old;
  {
    MutexLock lk(q.mu);
    old = q.total;
    q.available += newTotal - old;
    q.total = newTotal;
  }
  if (old != newTotal) q.cv.notify_all();
  return old;
}

void FlowControl::setTotalQuota(int64_t newTotal) {
  int64_t old = setTotal(bandWidth_, newTotal);
  if (old == newTotal) {
    wlog::Logger.Debug("bandwidth not changed, now is %d B", old);
  } else {
    wlog::Logger.Info("client bandwidth is changed %d to %d success!", old, newTotal);
  }
}

void FlowControl::setMaxMemUsed(int64_t newTotal) {
  int64_t old = setTotal(mem_, newTotal);
  if (old == newTotal) {
    wlog::Logger.Debug("newMaxMemUsed not changed, now is %d B", old);
  } else {
    wlog::Logger.Info("client max mem used is changed %d to %d success!", old, newTotal);
  }
}

int64_t FlowControl::TotalBandWidth() const {
  MutexLock lk(bandWidth_.mu);
  return bandWidth_.total;
}
int64_t FlowControl::AvailableBandWidth() const {
  MutexLock lk(bandWidth_.mu);
  return bandWidth_.available;
}
int64_t FlowControl::TotalMemUsed() const {
  MutexLock lk(mem_.mu);
  return mem_.total;
}
int64_t FlowControl::AvailableMemUsed() const {
  MutexLock lk(mem_.mu);
  return mem_.available;
}

Result<MemInfo> ReadMemInfo(const std::string& path) {
  std::ifstream in(path);
  // The -1 marks a field that was not seen, since 0 is a possible value.
  if (!in) return {{}, errors::Errorf("open %s: %s", path, std::strerror(errno))};
  // Values in kB; a field may be missing on old kernels.
  int64_t total = -1, available = -1, free = -1, buffers = -1, cached = -1;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, unit;
    int64_t kb = 0;
    // Lines that are not a name followed by a number are skipped. "MemAvailable: 2048 kB" gives
    // 2097152 bytes; a number without the kB unit is taken as it stands.
    if (!(fields >> name >> kb)) continue;
    fields >> unit;
    int64_t bytes = unit == "kB" ? kb * 1024 : kb;
    if (name == "MemTotal:") total = bytes;
    if (name == "MemAvailable:") available = bytes;
    if (name == "MemFree:") free = bytes;
    if (name == "Buffers:") buffers = bytes;
    if (name == "Cached:") cached = bytes;
  }
  if (total < 0) return {{}, errors::Errorf("%s: no MemTotal", path)};
  if (available < 0) {
    if (free < 0) return {{}, errors::Errorf("%s: no MemAvailable", path)};
    // Buffers or Cached count as 0 when absent: 1000 free and 500 cached without Buffers give
    // 1500.
    available = free + std::max<int64_t>(buffers, 0) + std::max<int64_t>(cached, 0);
  }
  return {{total, available}, Error()};
}

MemoryProbe SystemMemoryProbe{nullptr, &RealClock(), std::chrono::seconds(2),
                              std::chrono::seconds(3)};

// Reads the threshold once per call, so a part that is already waiting keeps the floor it started
// with.
PartRoom CheckSystemMemory(uint32_t logid, int64_t partBytes, const MemoryGiveBack& giveBack) {
  return CheckSystemMemory(logid, partBytes, Cfg.Worker.MemUsedThreshHold, SystemMemoryProbe,
                           giveBack);
}

PartRoom CheckSystemMemory(uint32_t logid, int64_t partBytes, int64_t floor,
                           const MemoryProbe& probe, const MemoryGiveBack& giveBack) {
  // Lives outside the loop, so a buffer set aside in one pass stays with the part through the
  // pauses.
  PartRoom room;
  while (true) {
    Result<int64_t> avail;
    if (probe.available) {
      avail = probe.available();
    } else {
      auto [mem, err] = ReadMemInfo();
      avail = {mem.Available, err};
    }
    if (avail.err) {
      wlog::Logger.Info("gain mem usage fail");
      // An unreadable figure never lets a part through; the loop pauses and reads again.
      probe.clock->Sleep(probe.failPause);
      continue;
    }
    // A kept buffer that serves the part is the part's alone from here on: no other part counts
    // it, and this one takes no new memory.
    if (partBytes > 0) room.reserveKept(static_cast<size_t>(partBytes));
    if (room.keptBytes() > 0) {
      // The sum has to exceed the floor, not just reach it: with a floor of 100 and 90 available,
      // a kept buffer of 16 passes and one of 10 waits.
      if (avail.value + room.keptBytes() > floor) return room;
    } else if (room.promise(partBytes, avail.value, floor)) {
      return room;
    }
    // What the task holds itself goes first: waiting would wait on it.
    if (giveBack && giveBack()) continue;
    wlog::Logger.Trace("[logid:%d] system memory is low, avaliable mem: %d", logid, avail.value);
    probe.clock->Sleep(probe.lowPause);
  }
}

}  // namespace tarnwell::mig_worker
