/*
 * Carries one transfer task through its states and queues such tasks locally. send leases a task
 * and renew refreshes its lease time; a worker's report (finish) or a lapsed lease
 * (evaluateStatus) then ends it or sets it waiting again. Those two paths share one retry count.
 * The buffer's two lists point at the same records, so a state change shows through either.
 */
#include "common/transfer_task.h"

#include "base/errors.h"
#include "base/strfmt.h"
#include "http/secrets.h"
#include "util/util.h"

namespace tarnwell::common {

void TransferTask::GenTransferID() {
  // The source names and TaskCreatetime must be set before this call: bucket b, object x_1 and
  // time 5 give "_b_x_1_5_" and the UUID. Names may hold underscores, so the ID cannot be split
  // back reliably.
  TaskID = strfmt::Sprintf("_%s_%s_%d_%s", SrcBucketName, SrcObjectName, TaskCreatetime,
                           util::NewUUID());
}

void TransferTask::send(int64_t now) {
  // The test is on retries counted, not on leases: a task sent back with kRetRestoring keeps a
  // count of 0, so its next lease moves TaskSendtime again.
  if (CurRetryTime == 0) TaskSendtime = now;
  TaskLastestSendTime = now;
  Status = TASK_LEASED;
}

void TransferTask::renew(int64_t now) { TaskLastestSendTime = now; }

void TransferTask::finish(const CompleteTaskRequest& request, bool countRetry) {
  TaskStatus status;
  switch (request.RetCode) {
    case 0:
      status = TASK_DONE;
      if (request.IsSkipped == 1) IsSkipped = 1;
      break;
    case kRetRestoring:
      status = TASK_WAITING;
      break;
    case kRetCRC64Mismatch:
    case kRetMD5Mismatch:
      status = TASK_DONE;
      // Puts the count past the limit, as if the retries had run out: with MaxRetryTime 3 it
      // becomes 4.
      CurRetryTime = MaxRetryTime + 1;
      break;
    default:
      if (countRetry) ++CurRetryTime;
      // With MaxRetryTime 3, counted failures one to three leave the task waiting; the fourth
      // makes 4 > 3 and ends it.
      status = CurRetryTime > MaxRetryTime ? TASK_DONE : TASK_WAITING;
      break;
  }
  RetCode = request.RetCode;
  // Set on every report, so a 1 from an earlier attempt does not outlast it.
  NotWritten = IsDigestMismatch(RetCode) && request.NotWritten == 1 ? 1 : 0;
  ErrorInfo = request.ErrInfo;
  // The one source kind whose object size the worker reports back.
  if (SourceKindOf(SrcType) == SourceKind::kHTTP) ObjectSize = request.ObjectSize;
  // The digests of the first report that carries them stay.
  if (ObjectCRC64.empty()) ObjectCRC64 = request.ObjectCRC64;
  if (RUKObjectCRC64.empty()) RUKObjectCRC64 = request.RUKObjectCRC64;
  if (ObjectMD5.empty()) ObjectMD5 = request.ObjectMD5;
  if (RUKObjectMD5.empty()) RUKObjectMD5 = request.RUKObjectMD5;
  Status = status;
}

namespace {
// Whether d is longer than limit seconds; limit may be any 64-bit count (seconds(limit) in
// nanoseconds would overflow).
bool longerThan(std::chrono::nanoseconds d, int64_t limit) {
  using std::chrono::seconds;
  const int64_t whole = std::chrono::floor<seconds>(d).count();
  // A fraction matters only when the whole seconds equal the limit: for limit 30, 30 s is not
  // longer but 30.5 s is. seconds(whole) cannot overflow, since whole came from d.
  return whole > limit || (whole == limit && d > seconds(whole));
}
}  // namespace

TaskStatus TransferTask::evaluateStatus(std::chrono::nanoseconds sinceRenewal, bool countRetry) {
  TaskStatus status = Status.Load();
  // A task no longer leased leaves here untouched, so checking again after a lapse does not count
  // a second retry.
  if (status != TASK_LEASED || !longerThan(sinceRenewal, TaskExpiretime)) return status;
  if (countRetry) ++CurRetryTime;
  if (CurRetryTime > MaxRetryTime) {
    // Given up because of the lease, whatever an earlier attempt reported: the code says so
    // (the text keeps an earlier attempt's error when there was one).
    RetCode = CODE_TASK_LEASE_EXPIRED;
    if (ErrorInfo.empty()) ErrorInfo = "the migrate task has expired";
    status = TASK_DONE;
  } else {
    status = TASK_WAITING;
  }
  Status = status;
  return status;
}

std::string TransferTask::Fields() const {
  return strfmt::Sprintf(
      "{Type:%d SrcType:%d DstType:%d SrcEndpoint:%s SrcBucketName:%s SrcObjectName:%s "
      "SrcRegion:%s SrcStorageClass:%s SrcPrefix:%s SrcObjectURL:%s DstEndpoint:%s "
      "DstBucketName:%s DstObjectName:%s DstRegion:%s DstPrefix:%s DstStorageClass:%s "
      "DstBucketStorageClass:%s DstACL:%s EncryptionType:%d MigTaskInfoID:%s TaskID:%s "
      "Strategy:%d TaskCreatetime:%d TaskSendtime:%d TaskLastestSendTime:%d TaskExpiretime:%d "
      "MaxRetryTime:%d CurRetryTime:%d Offset:%d Status:%d ObjectSize:%d ObjectCRC64:%s "
      "RUKObjectCRC64:%s ListObjectCRC64:%s ListObjectMD5:%s ObjectMD5:%s RUKObjectMD5:%s "
      "MTime:%s ErrorInfo:%s ErrTask:%t IsSkipped:%d EnableCRC64ECMAValidation:%t "
      "EnableMD5Validation:%t RetCode:%d NotWritten:%d}",
      // The object URL may be a bearer link and an endpoint may carry a token: never whole.
      Type, SrcType, DstType, http::MaskUrl(SrcEndpoint), SrcBucketName, SrcObjectName, SrcRegion,
      SrcStorageClass, SrcPrefix, http::CutQuery(SrcObjectURL), http::MaskUrl(DstEndpoint),
      DstBucketName, DstObjectName, DstRegion, DstPrefix, DstStorageClass, DstBucketStorageClass,
      DstACL, EncryptionType, MigTaskInfoID, TaskID, Strategy, TaskCreatetime, TaskSendtime,
      TaskLastestSendTime, TaskExpiretime, MaxRetryTime, CurRetryTime, Offset, Status.Load(),
      ObjectSize, ObjectCRC64, RUKObjectCRC64, ListObjectCRC64, ListObjectMD5, ObjectMD5,
      RUKObjectMD5, MTime, ErrorInfo, ErrTask, IsSkipped, EnableCRC64ECMAValidation,
      EnableMD5Validation, RetCode, NotWritten);
}

TransferTaskResult ResultOf(const TransferTask& task) {
  // The values are matched to the fields by position; swapping two of the integers would still
  // compile.
  return {task.Status.Load(), task.CurRetryTime, task.MaxRetryTime, task.RetCode, task.ErrorInfo};
}

Error TransferTaskBuffer::Add(std::shared_ptr<TransferTask> task) {
  if (static_cast<int64_t>(LocalTaskBuffer.size()) > LocalBufferTaskSize) {
    return errors::New("the task buffer is full");
  }
  // Copied here and moved below: in the other order this list would receive a null pointer.
  LocalTaskBuffer.push_back(task);
  HasDoneTask.push_back(std::move(task));
  return {};
}

Result<std::shared_ptr<TransferTask>> TransferTaskBuffer::Next() {
  if (LocalTaskBuffer.empty()) return {nullptr, errors::New("the buffer is empty")};
  return {LocalTaskBuffer.front(), {}};
}

}  // namespace tarnwell::common
