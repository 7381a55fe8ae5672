// The agent's admission quota for its task pool: how many transfer tasks and how many bytes of
// objects it admits per second, counted over a window of FlowcontrolInterval seconds, in total and
// optionally per destination bucket. A task is charged its full object size once, when admitted;
// transfers themselves are not measured. (The worker's bandwidth and memory quota is another type.)
// One lock guards all state; every method may be called from any thread. The task pool calls
// Check while holding its own lock, so the order is pool lock, then this one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"
#include "base/mutex.h"
#include "common/code_tables.h"

namespace tarnwell::common {

// A quota (tasks and bytes per second, window length in seconds), or, as a counter, the tasks
// and bytes admitted in the current window (FlowcontrolInterval unused).
struct QuotaCfg {
  int64_t QPS = 0;
  int64_t Bandwidth = 0;
  int64_t FlowcontrolInterval = 0;

  bool operator==(const QuotaCfg&) const = default;
  std::string String() const;  // {QPS Bandwidth FlowcontrolInterval}
  std::string Fields() const;  // {QPS:.. Bandwidth:.. FlowcontrolInterval:..}
};

// The quota state of one task kind.
struct TaskTypeQuota {
  QuotaCfg totalQuota;
  QuotaCfg totalAddUp;
  // Per destination bucket; a bucket's FlowcontrolInterval is kept but unused (buckets share the
  // total window).
  std::map<std::string, QuotaCfg, std::less<>> bucketQuota;
  std::map<std::string, QuotaCfg, std::less<>> bucketAddUp;
  int64_t baseTimesecond = 0;  // start of the current window, Unix seconds
};

// What admission looks at in a transfer task.
struct FlowTask {
  TaskType Type = 0;
  int64_t ObjectSize = 0;
  std::string_view DstBucketName;
};

class FlowControl {
 public:
  // Kind 0 with the given total quota, zero counters, no bucket quotas, the window opening now.
  explicit FlowControl(const QuotaCfg& total, Clock* clock = &RealClock());
  FlowControl(const FlowControl&) = delete;
  FlowControl& operator=(const FlowControl&) = delete;

  // 0, or CODE_TASK_QUOTA_REACHED with the reason. A kind without a quota is admitted.
  Result<MigrationErrorCodeType> Check(const FlowTask& task);
  template <class Task>
  requires requires(const Task& t) {
    t.Type;
    t.ObjectSize;
    t.DstBucketName;
  }
  Result<MigrationErrorCodeType> Check(const Task& task) {
    return Check(FlowTask{task.Type, task.ObjectSize, task.DstBucketName});
  }

  // The bucket step of Check: tests the task against one bucket's quota and, when it passes,
  // counts it in addUp. elapsed is the whole seconds since the window opened.
  static Result<MigrationErrorCodeType> CheckBucket(const QuotaCfg& quota, QuotaCfg& addUp,
                                                    int64_t elapsed, const FlowTask& task,
                                                    std::string_view bucket);

  // Replaces the kind's total quota; counters and window stay. "no such task type %d".
  Error setTotalQuota(const QuotaCfg& quota, TaskType kind);
  // Sets a bucket's quota with fresh zero counters. "no such task type %d".
  Error setBucketQuota(const std::string& bucket, const QuotaCfg& quota, TaskType kind);
  // Forgets every bucket quota and counter of the kind. Never fails.
  Error clearBucketQuota(TaskType kind);

  // Readers for the pool and the dispatch loop's log lines.
  std::optional<QuotaCfg> getTotalQuota(TaskType kind) const;
  std::optional<QuotaCfg> getBucketQuota(std::string_view bucket, TaskType kind) const;

 private:
  int64_t nowSeconds() const;
  // Starts a new window at now.
  void resetAddup(TaskTypeQuota& quota, int64_t now) REQUIRES(mu);

  Clock* clock_;
  mutable Mutex mu;
  std::map<TaskType, TaskTypeQuota> quotaMap GUARDED_BY(mu);
};

// A flow control for the task pool (kind 0 with that total quota).
std::unique_ptr<FlowControl> NewFlowControl(const QuotaCfg& total, Clock* clock = &RealClock());

}  // namespace tarnwell::common
