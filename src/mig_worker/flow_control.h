// The worker's bandwidth and memory quotas (`FlowControl`, one process-wide instance
// `DefaultFlowControl`), the wait for free machine memory before each part (CheckSystemMemory)
// and the reader of the machine's memory statistics.
//
// A task takes a share of each quota before it runs and gives it back when it ends. The share is
// fixed when it is taken and handed back in a QuotaShare, so a reload that changes a total while
// tasks run can neither leak nor inflate the quota: once every share is back, the available
// amount equals the total again.
//
// Thread-safety: every method may be called from any thread. The bandwidth lock guards the
// bandwidth amounts and the memory lock the memory amounts; no operation holds both, and a
// waiting taker holds neither while it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agent/conf/configure.h"
#include "base/clock.h"
#include "base/error_value.h"
#include "base/mutex.h"
#include "mig_worker/contracts.h"

namespace tarnwell::mig_worker {

// What a task holds of the two quotas, in bytes; Reset gives back exactly this.
struct QuotaShare {
  int64_t BandWidth = 0;
  int64_t Mem = 0;

  QuotaShare& operator+=(const QuotaShare& o) {
    BandWidth += o.BandWidth;
    Mem += o.Mem;
    return *this;
  }
  bool operator==(const QuotaShare&) const = default;
};

// How long a taker waits before it looks at a quota again when nobody gave anything back (the
// passes also write the wait line). Returns of shares and total changes wake takers at once.
struct FlowControlTiming {
  std::chrono::nanoseconds bandWidthPoll = std::chrono::milliseconds(200);
  std::chrono::nanoseconds memPoll = std::chrono::seconds(2);
};

class FlowControl : public agent::WorkerQuota {
 public:
  // Totals in bytes (per second for the bandwidth); maxMultiSize caps one task's share.
  FlowControl(int64_t totalBandWidth, int64_t maxMultiSize, int64_t totalMemUsed,
              FlowControlTiming timing = {});
  FlowControl(const FlowControl&) = delete;
  FlowControl& operator=(const FlowControl&) = delete;

  // Takes the bandwidth share of a task of `size` bytes, min(size, maxMultiSize, total), waiting
  // until it fits. A negative size (unknown) takes nothing.
  QuotaShare Check(int64_t size);
  // The same for the memory quota; the wait line carries the task's log id.
  QuotaShare CheckMem(int64_t size, uint32_t logid);
  // Takes n bytes of the memory quota only when they are there now (no share cap, no wait): for
  // memory that must not wait for the quota because something else waits for it.
  bool TryTakeMem(int64_t n);
  // Gives back both parts of a share.
  void Reset(const QuotaShare& share);

  // Replace a total (the reload); the available amount moves by the difference and may become
  // negative after a decrease, then takers wait until enough has come back.
  void setTotalQuota(int64_t newTotal) override;
  void setMaxMemUsed(int64_t newTotal) override;

  // Snapshots for the shutdown wait, diagnostics and tests.
  int64_t TotalBandWidth() const;
  int64_t AvailableBandWidth() const;
  int64_t TotalMemUsed() const;
  int64_t AvailableMemUsed() const;
  int64_t MaxMultiSize() const { return maxMultiSize_; }

 private:
  struct quota {
    mutable Mutex mu;
    CondVar cv;
    int64_t total GUARDED_BY(mu) = 0;
    int64_t available GUARDED_BY(mu) = 0;
  };
  // Takes min(size, maxMultiSize, total) from q, waiting; `waitLine` writes the line of a pass.
  int64_t take(quota& q, int64_t size, std::chrono::nanoseconds poll,
               const std::function<void(int64_t share, int64_t available)>& waitLine);
  static void give(quota& q, int64_t amount);
  // Replaces q's total, moving the available amount by the difference; returns the old total.
  static int64_t setTotal(quota& q, int64_t newTotal);

  const int64_t maxMultiSize_;
  const FlowControlTiming timing_;
  quota bandWidth_;
  quota mem_;
};

// Built by StaticVarInit; never destroyed.
extern FlowControl* DefaultFlowControl;

// The machine's available memory in bytes as the memory watchdog last read it.
extern std::atomic<int64_t> TotalAvailableMem;

// The machine's memory in bytes, from /proc/meminfo.
struct MemInfo {
  int64_t Total = 0;
  int64_t Available = 0;
};
// Reads MemTotal and MemAvailable (kernels without MemAvailable: MemFree + Buffers + Cached).
Result<MemInfo> ReadMemInfo(const std::string& path = "/proc/meminfo");

// Where CheckSystemMemory looks and how it waits (tests replace all of it).
struct MemoryProbe {
  std::function<Result<int64_t>()> available;  // null: ReadMemInfo().Available
  Clock* clock = &RealClock();
  std::chrono::nanoseconds lowPause = std::chrono::seconds(2);
  std::chrono::nanoseconds failPause = std::chrono::seconds(3);
};

// The probe of the form without one: /proc/meminfo and the real clock.
// Tests may replace it while no part runs.
extern MemoryProbe SystemMemoryProbe;

// What the waiting task itself holds that nothing under way will free (bytes kept for its MD5
// behind a range that does not come in this round): called while memory is low, gives it back
// (to the part buffer pool, or out of memory) and says whether it gave anything. The wait looks
// again at once after a give-back, so a part never waits on memory its own task holds.
using MemoryGiveBack = std::function<bool()>;

// Returns, for a part of partBytes bytes, once it can be read without taking new memory below
// `floor` bytes of available machine memory (Cfg.Worker.MemUsedThreshHold and SystemMemoryProbe
// in the first form), with what it was granted; the part's thread holds that while it reads the
// part. A part buffer the pool keeps counts as free only for a part it serves, and only for one:
// it is set aside for the part (which then takes it instead of new memory) and passes it when
// the available memory with that buffer exceeds the floor. A part no kept buffer serves passes
// when the available memory, less what the floor promised other parts that have not taken it
// yet, exceeds the floor, and is promised its bytes. Waits without limit while memory that others
// hold keeps it low, or while it cannot be read.
[[nodiscard]] PartRoom CheckSystemMemory(uint32_t logid, int64_t partBytes,
                                         const MemoryGiveBack& giveBack = {});
[[nodiscard]] PartRoom CheckSystemMemory(uint32_t logid, int64_t partBytes, int64_t floor,
                                         const MemoryProbe& probe,
                                         const MemoryGiveBack& giveBack = {});

}  // namespace tarnwell::mig_worker
