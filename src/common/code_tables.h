// The numeric kinds and code tables of the agent: transfer-task kinds and states, the source and
// destination kinds, the task pool's result codes, the control server's status codes, and the
// tables that turn provider names into source and destination kinds and codes into names. Every
// table is a compile-time constant, so it exists before any code runs and any thread may read it
// without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace tarnwell::common {

using TaskType = int32_t;                // kind of a transfer task; the system has kind 0 only
using TaskStatus = int32_t;              // 0 done, 1 waiting in the pool's queue, 2 leased
using MigrationErrorCodeType = int32_t;  // task-pool result code; 0 is success

inline constexpr MigrationErrorCodeType CODE_TASK_POOL_FULL = 450;
inline constexpr MigrationErrorCodeType CODE_INVALID_TASK_TYPE = 451;
inline constexpr MigrationErrorCodeType CODE_TASK_QUOTA_REACHED = 455;
inline constexpr MigrationErrorCodeType CODE_INVALID_TASK_ID = 459;
// Not a reply but a transfer task's result: the pool gave the task up because its last lease
// expired (no worker renewed it in time). Non-zero and apart from every worker code, so the
// progress counters and the control server count it as a failure and can tell why.
inline constexpr MigrationErrorCodeType CODE_TASK_LEASE_EXPIRED = 460;
// A renewal's reply: the pool renewed the lease, but the lease record (under DataPath) could not
// be written to cover it, so the worker must not count on it for a commit. Apart from 459, which
// tells a worker to stop its copy: a worker that knows neither code takes it for a failed
// renewal, which is what it is.
inline constexpr MigrationErrorCodeType CODE_LEASE_NOT_RECORDED = 461;

inline constexpr int32_t AGENT_STATUS_OK = 1;
inline constexpr int32_t AGENT_USER_NO_TASKS = 2;
inline constexpr int32_t AGENT_TASK_NOT_EXISTS = 3;
inline constexpr int32_t AGENT_TOKEN_EXPIRE = 4;

// The source kinds, by the SrcType number a transfer task carries, and the destination kinds, by
// its DstType. Records on the wire keep the numbers; code names a kind by its enumerator and
// converts at the record's edge. A number no kind has converts as it is, so the worker can still
// refuse it by its number.
enum class SourceKind : int32_t {
  kCOS = 1,
  kOSS = 2,
  kOBS = 3,
  kKODO = 4,
  kFDS = 5,
  kS3 = 6,  // also S3COMPATIBLE
  kKS3 = 7,
  kRUK = 8,
  kHTTP = 9,
  kTOS = 10,
  kRUKShare = 11,
  kVORDA = 12,
  kFileSystem = 13,
  kTAVORIX = 16,
  kTAVORIXHDFS = 17,
};
enum class DestinationKind : int32_t {
  kRUK = 0,
  kFileSystem = 1,
  kVORDA = 2,
};

constexpr int32_t KindCode(SourceKind kind) { return static_cast<int32_t>(kind); }
constexpr int32_t KindCode(DestinationKind kind) { return static_cast<int32_t>(kind); }
constexpr SourceKind SourceKindOf(int32_t srcType) { return static_cast<SourceKind>(srcType); }
constexpr DestinationKind DestinationKindOf(int32_t dstType) {
  return static_cast<DestinationKind>(dstType);
}

// A fixed lookup table. operator[] gives V{} (0, or the empty text) for a key it does not hold,
// as the tables' users expect; Find tells absence apart.
template <class K, class V>
class FixedMap {
 public:
  using Entry = std::pair<K, V>;
  constexpr explicit FixedMap(std::span<const Entry> entries) : entries_(entries) {}

  constexpr std::optional<V> Find(const K& key) const {
    for (const auto& e : entries_) {
      if (e.first == key) return e.second;
    }
    return std::nullopt;
  }
  constexpr V operator[](const K& key) const { return Find(key).value_or(V{}); }
  constexpr bool Contains(const K& key) const { return Find(key).has_value(); }
  constexpr std::span<const Entry> Entries() const { return entries_; }
  constexpr size_t size() const { return entries_.size(); }

 private:
  std::span<const Entry> entries_;
};

using NameToCode = FixedMap<std::string_view, int32_t>;
using CodeToName = FixedMap<int32_t, std::string_view>;

namespace internal {
inline constexpr NameToCode::Entry kSrcCloudType[] = {
    {"COS", KindCode(SourceKind::kCOS)},
    {"OSS", KindCode(SourceKind::kOSS)},
    {"OBS", KindCode(SourceKind::kOBS)},
    {"KODO", KindCode(SourceKind::kKODO)},
    {"FDS", KindCode(SourceKind::kFDS)},
    {"S3", KindCode(SourceKind::kS3)},
    {"S3COMPATIBLE", KindCode(SourceKind::kS3)},
    {"KS3", KindCode(SourceKind::kKS3)},
    {"RUK", KindCode(SourceKind::kRUK)},
    {"HTTP", KindCode(SourceKind::kHTTP)},
    {"TOS", KindCode(SourceKind::kTOS)},
    {"RUKSHARE", KindCode(SourceKind::kRUKShare)},
    {"VORDA", KindCode(SourceKind::kVORDA)},
    {"FILESYSTEM", KindCode(SourceKind::kFileSystem)},
    {"TAVORIX", KindCode(SourceKind::kTAVORIX)},
    {"TAVORIXHDFS", KindCode(SourceKind::kTAVORIXHDFS)},
};
inline constexpr NameToCode::Entry kDstCloudType[] = {
    {"RUK", KindCode(DestinationKind::kRUK)},
    {"FILESYSTEM", KindCode(DestinationKind::kFileSystem)},
    {"VORDA", KindCode(DestinationKind::kVORDA)},
};
inline constexpr CodeToName::Entry kStatusCodeMap[] = {
    {CODE_TASK_POOL_FULL, "CODE_TASK_POOL_FULL"},
    {CODE_INVALID_TASK_TYPE, "CODE_INVALID_TASK_TYPE"},
    {CODE_TASK_QUOTA_REACHED, "CODE_TASK_QUOTA_REACHED"},
    {CODE_INVALID_TASK_ID, "CODE_INVALID_TASK_ID"},
    {CODE_TASK_LEASE_EXPIRED, "CODE_TASK_LEASE_EXPIRED"},
    {CODE_LEASE_NOT_RECORDED, "CODE_LEASE_NOT_RECORDED"},
};
inline constexpr CodeToName::Entry kAgentStatusMap[] = {
    {AGENT_STATUS_OK, "AGENT_STATUS_OK"},
    {AGENT_USER_NO_TASKS, "AGENT_USER_NO_TASKS"},
    {AGENT_TASK_NOT_EXISTS, "AGENT_TASK_NOT_EXISTS"},
    {AGENT_TOKEN_EXPIRE, "AGENT_TOKEN_EXPIRE"},
};
inline constexpr CodeToName::Entry kMigType[] = {{0, "STOCK"}, {1, "INCREMENTAL"}};
inline constexpr CodeToName::Entry kMigMode[] = {{0, "FULLY_MANAGED"}, {1, "SEMI_MANAGED"}};
inline constexpr CodeToName::Entry kStrategy[] = {{0, "FORCE_OVERWRITE"}, {1, "KEEP_DESTINATION"}};
inline constexpr CodeToName::Entry kRunningStatus[] = {
    {0, "WAITING"},   {1, "READY_FOR_MIGRATION"},
    {2, "MIGRATING"}, {3, "PAUSED"},
    {4, "FINISHED"},  {6, "PARTIALLY_FAILED_FINISHED"},
    {7, "FAILED"},    {8, "INCREMENTAL_MIGRATING"},
    {9, "RETRYING"},
};
inline constexpr std::pair<std::string_view, CodeToName> kIntToStrMap[] = {
    {"migType", CodeToName(kMigType)},
    {"migMode", CodeToName(kMigMode)},
    {"strategy", CodeToName(kStrategy)},
    {"runningStatus", CodeToName(kRunningStatus)},
};
}  // namespace internal

// Source provider name, upper-cased, to the SrcType of a transfer task; unknown names give 0.
inline constexpr NameToCode SrcCloudType{internal::kSrcCloudType};
// Destination provider name, upper-cased, to the DstType; unknown names give 0 (the ruk one).
inline constexpr NameToCode DstCloudType{internal::kDstCloudType};
// Task-pool result code to its name, for log lines.
inline constexpr CodeToName StatusCodeMap{internal::kStatusCodeMap};
// Control-server reply status to its name; unknown codes name as "".
inline constexpr CodeToName AgentStatusMap{internal::kAgentStatusMap};

// Names of the control server's enumerations: table ("migType", "migMode", "strategy",
// "runningStatus") and number to name; "" for an unknown table or number.
constexpr std::string_view intToStrMap(std::string_view table, int32_t code) {
  for (const auto& [name, t] : internal::kIntToStrMap) {
    if (name == table) return t[code];
  }
  return {};
}

}  // namespace tarnwell::common
