#include "common/flow_control.h"

#include <limits>

#include "base/mutex.h"

namespace tarnwell::common {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Quotas come from a configuration file; a huge one must not wrap into a refusal.
int64_t satMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? kMin : kMax;
  return r;
}
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? kMin : kMax;
  return r;
}

struct Messages {
  const char* qps;
  const char* bandwidth;
  // The total quota turns a zero quota away before this test; a bucket's zero byte quota refuses
  // every task of the bucket here, zero-sized objects included.
  bool zero_bytes_refuses;
};
constexpr Messages kTotalMessages{"task qps reach quota", "task bandwith reach quota", false};
constexpr Messages kBucketMessages{"bucket level task qps reach quota",
                                   "bucket level task bandwith reach quota", true};

Result<MigrationErrorCodeType> refuse(const char* text) {
  return {CODE_TASK_QUOTA_REACHED, errors::New(text)};
}

// The task and byte tests of one quota over elapsed seconds of its window, then the count.
// A negative object size is charged and counted as 0, so it cannot give quota back.
Result<MigrationErrorCodeType> admit(const QuotaCfg& quota, QuotaCfg& addUp, int64_t elapsed,
                                     int64_t size, const Messages& msg) {
  const int64_t k = elapsed + 1;
  if (satMul(k, quota.QPS) < satAdd(addUp.QPS, 1)) return refuse(msg.qps);
  if (msg.zero_bytes_refuses && quota.Bandwidth == 0) return refuse(msg.bandwidth);
  if (size < 0) size = 0;
  const int64_t allowance = satMul(k, quota.Bandwidth);
  int64_t charge = size;
  // A large object may take the allowance of seconds still to come in the window.
  if (size >= allowance && addUp.Bandwidth < allowance) charge = allowance - addUp.Bandwidth;
  if (satAdd(addUp.Bandwidth, charge) > allowance) return refuse(msg.bandwidth);
  addUp.QPS = satAdd(addUp.QPS, 1);
  addUp.Bandwidth = satAdd(addUp.Bandwidth, size);
  return {0, {}};
}

}  // namespace

std::string QuotaCfg::String() const {
  return strfmt::Sprintf("{%d %d %d}", QPS, Bandwidth, FlowcontrolInterval);
}

std::string QuotaCfg::Fields() const {
  return strfmt::Sprintf("{QPS:%d Bandwidth:%d FlowcontrolInterval:%d}", QPS, Bandwidth,
                         FlowcontrolInterval);
}

FlowControl::FlowControl(const QuotaCfg& total, Clock* clock) : clock_(clock) {
  TaskTypeQuota q;
  q.totalQuota = total;
  q.baseTimesecond = nowSeconds();
  quotaMap.emplace(0, std::move(q));
}

std::unique_ptr<FlowControl> NewFlowControl(const QuotaCfg& total, Clock* clock) {
  return std::make_unique<FlowControl>(total, clock);
}

int64_t FlowControl::nowSeconds() const {
  using namespace std::chrono;
  return floor<seconds>(clock_->Now().time_since_epoch()).count();
}

void FlowControl::resetAddup(TaskTypeQuota& quota, int64_t now) {
  quota.baseTimesecond = now;
  quota.totalAddUp.QPS = 0;
  quota.totalAddUp.Bandwidth = 0;
  for (auto& [bucket, addUp] : quota.bucketAddUp) {
    addUp.QPS = 0;
    addUp.Bandwidth = 0;
  }
}

Result<MigrationErrorCodeType> FlowControl::Check(const FlowTask& task) {
  MutexLock l(mu);
  auto it = quotaMap.find(task.Type);
  if (it == quotaMap.end()) return {0, {}};
  TaskTypeQuota& q = it->second;
  if (q.totalQuota.QPS == 0 || q.totalQuota.Bandwidth == 0) return refuse("reach quota");

  const int64_t now = nowSeconds();
  int64_t elapsed = now - q.baseTimesecond;
  // A wall clock stepped back also opens a new window; otherwise every task would be refused
  // until the clock caught up again.
  if (elapsed >= q.totalQuota.FlowcontrolInterval || elapsed < 0) {
    resetAddup(q, now);
    elapsed = 0;
  }
  auto res = admit(q.totalQuota, q.totalAddUp, elapsed, task.ObjectSize, kTotalMessages);
  if (res.value != 0 || q.bucketQuota.empty()) return res;

  auto quota = q.bucketQuota.find(task.DstBucketName);
  auto addUp = q.bucketAddUp.find(task.DstBucketName);
  if (quota == q.bucketQuota.end() || addUp == q.bucketAddUp.end()) return {0, {}};
  return CheckBucket(quota->second, addUp->second, elapsed, task, task.DstBucketName);
}

Result<MigrationErrorCodeType> FlowControl::CheckBucket(const QuotaCfg& quota, QuotaCfg& addUp,
                                                        int64_t elapsed, const FlowTask& task,
                                                        std::string_view /*bucket*/) {
  return admit(quota, addUp, elapsed, task.ObjectSize, kBucketMessages);
}

Error FlowControl::setTotalQuota(const QuotaCfg& quota, TaskType kind) {
  MutexLock l(mu);
  auto it = quotaMap.find(kind);
  if (it == quotaMap.end()) return errors::Errorf("no such task type %d", kind);
  it->second.totalQuota = quota;
  return {};
}

Error FlowControl::setBucketQuota(const std::string& bucket, const QuotaCfg& quota, TaskType kind) {
  MutexLock l(mu);
  auto it = quotaMap.find(kind);
  if (it == quotaMap.end()) return errors::Errorf("no such task type %d", kind);
  it->second.bucketQuota[bucket] = quota;
  it->second.bucketAddUp[bucket] = QuotaCfg{};
  return {};
}

Error FlowControl::clearBucketQuota(TaskType kind) {
  MutexLock l(mu);
  auto it = quotaMap.find(kind);
  if (it != quotaMap.end()) {
    it->second.bucketQuota.clear();
    it->second.bucketAddUp.clear();
  }
  return {};
}

std::optional<QuotaCfg> FlowControl::getTotalQuota(TaskType kind) const {
  MutexLock l(mu);
  auto it = quotaMap.find(kind);
  if (it == quotaMap.end()) return std::nullopt;
  return it->second.totalQuota;
}

std::optional<QuotaCfg> FlowControl::getBucketQuota(std::string_view bucket, TaskType kind) const {
  MutexLock l(mu);
  auto it = quotaMap.find(kind);
  if (it == quotaMap.end()) return std::nullopt;
  auto b = it->second.bucketQuota.find(bucket);
  if (b == it->second.bucketQuota.end()) return std::nullopt;
  return b->second;
}

}  // namespace tarnwell::common
