// TransferTask: the agent's record of one object to copy, and TransferTaskBuffer, a migration
// task's local buffer of them. The generator creates a task and holds it (shared) in its buffer;
// the task pool refers to the same record and changes its state fields in place under the pool's
// lock. Status is the one field other threads read without that lock: it is atomic, and every
// writer stores the result fields first and Status last, so a reader that sees 0 (done) also sees
// the final results. A TransferTaskBuffer is guarded by its Mu, which its callers take.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/error_value.h"
#include "base/mutex.h"
#include "common/code_tables.h"
#include "common/task_records.h"

namespace tarnwell::common {

inline constexpr TaskStatus TASK_DONE = 0;
inline constexpr TaskStatus TASK_WAITING = 1;
inline constexpr TaskStatus TASK_LEASED = 2;

// Worker result codes the pool treats apart (see finish, and TaskManager::CompleteTask).
// 11: the worker could not build the task (keys, source, destination), so its lease wrote nothing.
inline constexpr int32_t kRetInitTask = 11;
inline constexpr int32_t kRetRestoring = 19;
inline constexpr int32_t kRetCRC64Mismatch = 22;
inline constexpr int32_t kRetMD5Mismatch = 23;
// 22 or 23: the bytes differ from a digest.
inline bool IsDigestMismatch(int32_t ret) {
  return ret == kRetCRC64Mismatch || ret == kRetMD5Mismatch;
}

// A task status read by other threads: published with release, read with acquire. Copyable, so
// the record stays a plain value for its creator.
class AtomicStatus {
 public:
  AtomicStatus(TaskStatus v = TASK_WAITING) : v_(v) {}  // NOLINT: assigned like a number
  AtomicStatus(const AtomicStatus& o) : v_(o.Load()) {}
  AtomicStatus& operator=(const AtomicStatus& o) {
    Store(o.Load());
    return *this;
  }
  AtomicStatus& operator=(TaskStatus v) {
    Store(v);
    return *this;
  }
  TaskStatus Load() const { return v_.load(std::memory_order_acquire); }
  void Store(TaskStatus v) { v_.store(v, std::memory_order_release); }

 private:
  std::atomic<TaskStatus> v_;
};

struct TransferTask {
  TaskType Type = 0;
  int32_t SrcType = 0;
  int32_t DstType = 0;
  Bytes SrcAkEncrypt;
  Bytes SrcSkEncrypt;
  std::string SrcEndpoint;
  std::string SrcBucketName;
  std::string SrcObjectName;
  std::string SrcRegion;
  std::string SrcStorageClass;
  std::string SrcPrefix;
  std::string SrcObjectURL;
  Bytes DstAkEncrypt;
  Bytes DstSkEncrypt;
  Bytes SrcStsTokenEncrypt;
  std::string DstSessionToken;
  std::string DstEndpoint;
  std::string DstBucketName;
  std::string DstObjectName;
  std::string DstRegion;
  std::string DstPrefix;
  std::string DstStorageClass;
  std::string DstBucketStorageClass;
  std::string DstACL;
  int64_t EncryptionType = 0;
  std::string MigTaskInfoID;
  std::string TaskID;
  int32_t Strategy = 0;
  int64_t TaskCreatetime = 0;
  int64_t TaskSendtime = 0;
  int64_t TaskLastestSendTime = 0;
  int64_t TaskExpiretime = 0;
  int32_t MaxRetryTime = 0;
  int32_t CurRetryTime = 0;
  int64_t Offset = 0;
  AtomicStatus Status = TASK_WAITING;
  int64_t ObjectSize = 0;
  std::string ObjectCRC64;
  std::string RUKObjectCRC64;
  std::string ListObjectCRC64;
  std::string ListObjectMD5;
  std::string ObjectMD5;
  std::string RUKObjectMD5;
  std::string MTime;
  std::string ErrorInfo;
  bool ErrTask = false;
  int32_t IsSkipped = 0;
  bool EnableCRC64ECMAValidation = false;
  bool EnableMD5Validation = false;
  int32_t RetCode = 0;
  // 1: the worker wrote nothing for its RetCode 22 or 23, the target untouched (counted as failed,
  // not as finished); 0 for any other result.
  int32_t NotWritten = 0;

  // TaskID = "_" + SrcBucketName + "_" + SrcObjectName + "_" + TaskCreatetime + "_" + a new
  // version-4 UUID.
  void GenTransferID();
  // A lease at now (Unix seconds, for the record; the pool counts the lease itself on its steady
  // clock): leased; the first lease of a retry round sets TaskSendtime.
  void send(int64_t now);
  // A lease renewal at now (Unix seconds).
  void renew(int64_t now);
  // Takes a worker's result: done, to be leased again, or given up, by its RetCode. countRetry
  // false: a failure is leased again without counting a retry (the agent's own fault caused it).
  void finish(const CompleteTaskRequest& request, bool countRetry = true);
  // sinceRenewal: the time since the lease's last renewal (or since the lease), on a steady
  // clock. A leased task not renewed for longer than TaskExpiretime counts a retry (unless
  // countRetry is false) and is waiting again, or given up past its retries. Returns the status.
  TaskStatus evaluateStatus(std::chrono::nanoseconds sinceRenewal, bool countRetry = true);

  // The fields with their names for log lines; keys and tokens left out.
  std::string Fields() const;
};

// The fields of a transfer task that the pool writes while the task is not done (finish,
// evaluateStatus, GetTask), copied together. Status alone is safe to read anywhere; these are
// copied under the lock of the task's pool (TaskManager::ReadResult), since a report replaces
// ErrorInfo's text in place.
struct TransferTaskResult {
  TaskStatus Status = TASK_WAITING;
  int32_t CurRetryTime = 0;
  int32_t MaxRetryTime = 0;
  int32_t RetCode = 0;
  std::string ErrorInfo;
};

// The copy itself; the caller holds the lock of the task's pool, or knows that no pool has it.
TransferTaskResult ResultOf(const TransferTask& task);

// A migration task's transfer tasks not yet in the pool (LocalTaskBuffer) and every transfer
// task made from its current slice, in line order (HasDoneTask). Callers hold Mu.
struct TransferTaskBuffer {
  Mutex Mu;
  std::deque<std::shared_ptr<TransferTask>> LocalTaskBuffer GUARDED_BY(Mu);
  std::deque<std::shared_ptr<TransferTask>> HasDoneTask GUARDED_BY(Mu);
  int64_t LocalBufferTaskSize = 0;  // set when the task is built, before it is shared

  // Appends to both lists; "the task buffer is full" while more than LocalBufferTaskSize tasks
  // wait (so the buffer takes LocalBufferTaskSize + 1).
  Error Add(std::shared_ptr<TransferTask> task) REQUIRES(Mu);
  // The front of LocalTaskBuffer, which stays there; "the buffer is empty".
  Result<std::shared_ptr<TransferTask>> Next() REQUIRES(Mu);
};

}  // namespace tarnwell::common
