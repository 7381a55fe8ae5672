// The road of one transfer task: the plain keys from their encrypted fields, the completed
// destination name, the record check, the destination and the source from their kind tables, the
// overwrite strategy, and the attempts (write, then read back and verify) within the MaxRetry
// budget. The road returns one worker result code and an error; the task record, which the source
// and the verification update in place, carries sizes and digests into the completion report.
//
// A Task lives for one doTask call and runs on that task's thread. The record it works on belongs
// to doTask and outlives the Task; the task's renewal thread reads only its id and type, and the
// destination's part threads read the source fields through the source.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error_value.h"
#include "common/code_tables.h"
#include "common/task_records.h"
#include "mig_worker/codes.h"
#include "mig_worker/contracts.h"
#include "mig_worker/copy_stop.h"
#include "mig_worker/kind_types.h"
#include "mig_worker/lease.h"
#include "mig_worker/read_digests.h"

namespace tarnwell::mig_worker {

// The largest object a task copies (48.78125 TiB); a larger one ends with OBJECT_SIZE_OUT_OF_RANGE.
inline constexpr int64_t kMaxObjectSize = 53'635'551'592'448;

// Fills SrcAk, SrcSk, SrcStsToken, DstAk and DstSk from their encrypted fields (RSA with the
// deployment's key when EncryptionType is not 0; VORDA keys are taken as text). An empty
// destination key fails, except for a file-system destination, which needs none. A failure
// empties the key that failed.
Error TransferTaskRsaDecrypt(common::TaskInfo& task);

// Completes DstObjectName from the prefixes and, for COS sources, puts the bucket into a
// SrcEndpoint that lacks it. Never fails.
Error completeTaskInfo(common::TaskInfo& task);

// Refuses a record the road cannot work with (internal source endpoint when the address check is
// on, missing names or keys, a source the agent could not work out).
Error checkTaskInfo(const common::TaskInfo& task);

// ---- The kind tables (their types in kind_types.h) ----

// Enters (or replaces) the constructor of a kind and returns the one it replaced (null when
// none), so a test can put it back. A null constructor removes the kind. Thread-safe; the kinds
// are normally entered at start-up, before the first task.
DataSourceConstructor RegisterDataSource(common::SourceKind srcType, DataSourceConstructor ctor);
DataDestinationConstructor RegisterDataDestination(common::DestinationKind dstType,
                                                   DataDestinationConstructor ctor);

// The source of the task's SrcType; "taskType: %d not support" for a kind without a constructor.
SourceBuild newDataSource(common::TaskInfo& task, uint32_t logid);
// The destination of the task's DstType; "dstType: %d not support" for an unknown kind.
Result<std::unique_ptr<DataDestination>> newDataDestination(common::TaskInfo& task, uint32_t logid);

// ---- The task ----

// How the verification waits between its lookups of the written object.
struct VerifyTiming {
  int lookups = 3;
  std::chrono::nanoseconds pause = std::chrono::seconds(5);
  Clock* clock = &RealClock();
};

// What an attempt learned of the bytes it copied: their digests as read (ReadDigests) and what
// the destination vouches for the put.
struct AttemptDigests {
  ReadDigests::Sums Read;
  PutVouch Vouch;
};

// Reads the written object back and compares its size and, where the task asks, its CRC-64 and
// MD5: RUK_OK, or 20 (missing), 21 (size), 22 (CRC-64), 23 (MD5). Stores the destination's value
// that differed in the record.
//
// The digests of the bytes read (`read`, which the source's declaration was held against) are
// compared with the destination's digest of the object where it has one, and stand vouched where
// it has none but vouches for the bytes it stored; the record's destination fields get what was
// compared. A comparison that neither way can make returns 22 / 23 and sets *impossible (when
// given) to why: no further copy can change that.
WorkerErrorCodeType checkMigrationResult(DataDestination& dst, common::TaskInfo& task,
                                         uint32_t logid, const VerifyTiming& timing,
                                         const AttemptDigests& read,
                                         std::string* impossible = nullptr);

// The outcome of the road.
struct TaskResult {
  WorkerErrorCodeType Code = 0;
  Error Err;
  // Nothing was copied because the target exists ("KEEP_DESTINATION"); Code is RUK_OK.
  bool Skipped = false;
  // Code 22 or 23 and no attempt's put succeeded (the check before the commit refused the copy,
  // or the put failed): nothing of the task became visible, the target is as it was.
  bool NotWritten = false;
};

// What the task knows of its target before it writes.
struct TargetState {
  bool Known = false;  // false: not looked up yet, or the lookup failed
  bool Exists = false;
  std::string LastModified;
  std::string ETag{};  // where the destination gives one
};

class Task {
 public:
  Task(common::TaskInfo& task, uint32_t logid, std::unique_ptr<DataDestination> dst,
       std::unique_ptr<DataSource> src, TargetState target);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The attempts, one after the other, until one succeeds, a failure ends the task or the budget
  // (MaxRetry, at least one attempt) is spent; a written object that fails its verification, a
  // digest included, starts the next attempt. Then the destination's Cleanup when nothing
  // succeeded, unless the last attempt wrote an object whose digest differs (22, 23) as the
  // destination reported it after the put. What the check before the commit refuses never
  // becomes visible: a 22 or 23 of a task none of whose attempts made an object visible comes
  // back NotWritten.
  //
  // A copy that is stopped (a read found the source changed, or the worker's renewal was refused
  // and Stopper() was stopped) ends the attempts at once: every read after the stop is refused
  // without a request, and the task ends with DEST_GET_SOURCE_ERROR (a single copy) or
  // DEST_UPLOAD_PART_ERROR (parts) and the stop's cause.
  TaskResult Run(const VerifyTiming& timing = {});

  // The task's stop, shared with whoever may stop the copy from another thread.
  const std::shared_ptr<CopyStop>& Stopper() const { return stop_; }
  // The lease the copy runs under; the check before the commit asks it to hold (without one only
  // the stop is looked at). Set before Run.
  void SetLease(std::shared_ptr<Lease> lease) { lease_ = std::move(lease); }

 private:
  // One attempt's reads and what its check before the commit found.
  struct Attempt {
    Attempt(DataSource& source, CopyStop& stop, int64_t size, bool md5, uint32_t logID,
            ReadDigests::Options options)
        : reads(source, size, md5, logID, options), guarded(reads, stop) {}
    ReadDigests reads;
    // What the destination reads through: outside the digests, so that it also sees a range they
    // found read again with other bytes.
    StoppableSource guarded;
    bool finished = false;  // the check ran Finish: `sums` holds its outcome
    ReadDigests::Finished sums;
    TaskResult refused;  // the check's or the fence's refusal; Code RUK_OK when none
    // The check passed: the commit may send, each request let go by the fence.
    bool fenced = false;
  };
  // Whether the bytes read are digested: a digest is validated, or a CRC-64 declared.
  bool digestsWanted() const;
  // Every part read has returned: the digests of the bytes read into a.sums, and what the source
  // declared held against them (or why they cannot be had).
  DeclaredCheck finishReads(Attempt& a);
  // One attempt: strategy, source metadata, storage class, write (reading through a.guarded).
  TaskResult migrator(Attempt& a);
  // The destination's check before its commit: the size it staged, then the digests of the bytes
  // read against what the source declared and against what the destination read back; last, as
  // near the commit as it can be, that the copy is not stopped and its lease holds for the
  // commit (a refusal then stops the copy: 24 or 28 with the stop's cause).
  Error beforeCommit(Attempt& a, const StagedObject& staged);
  // The fence of each request of the commit (and of a file's rename), just before it is written:
  // the copy not stopped and the lease known to hold for that request (no renewal). A refusal
  // stops the copy and is the attempt's result (24 or 28 with the stop's cause), whatever the
  // destination makes of its failed commit call.
  Error fenceRequest(Attempt& a);
  // After a successful put: the digests of the bytes read (as the check before the commit found
  // them, or now when the destination ran none) against what the source declared and against the
  // destination. RUK_OK, or the failed attempt's result (forceQuit_ set when no further attempt
  // can change it).
  TaskResult verify(Attempt& a, const VerifyTiming& timing);
  // Whether the failed attempt r (read through reads) ends the copy: a changed source stops it,
  // and a stopped copy ends with a read failure's code and the stop's cause (forceQuit_ set).
  bool stopCopy(TaskResult& r, const StoppableSource& reads);

  std::unique_ptr<DataDestination> dataDestination_;
  std::unique_ptr<DataSource> dataSource_;
  common::TaskInfo& taskInfo_;
  const uint32_t logID_;
  bool forceQuit_ = false;
  bool realUpload_ = false;
  const std::shared_ptr<CopyStop> stop_ = std::make_shared<CopyStop>();
  std::shared_ptr<Lease> lease_;
  // Learned once (when the task is built, or by the first attempt that could learn it after a
  // failed lookup) and not refreshed between attempts, unless a commit found it changed by
  // another (the next attempt looks again).
  TargetState target_;
  // What the next commit may replace: the target as looked up, then what this task's own last
  // commit left there. Unset under "FORCE_OVERWRITE".
  CommitCondition commitTarget_;
  // A commit found the target changed, or failed with its outcome unknown: the next attempt
  // looks the target up.
  bool lookAgain_ = false;
};

struct NewTaskResult {
  std::unique_ptr<Task> task;  // null with an error or a skip
  bool skip = false;
  Error err;
};

// Checks the record, builds the destination, looks up the target (unless "FORCE_OVERWRITE") and
// builds the source. skip: the task ends as done and skipped, nothing to copy.
NewTaskResult NewTask(common::TaskInfo& task, uint32_t logid);

}  // namespace tarnwell::mig_worker
