/*
 * Turns a task's record and outcome into one line of key=value text and logs it. printAccessLog
 * works out the cost, accessFieldsOf copies the record into plain fields, accessLine formats them
 * and writeAccessLine passes the text on. Endpoints are masked in accessFieldsOf but control
 * characters are escaped in accessLine, so code that fills AccessLineFields itself gets the
 * escaping and must do the masking on its own.
 */
#include "mig_worker/access_log.h"

#include "base/strfmt.h"
#include "base/strings.h"
#include "http/secrets.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

// Types 6 and 2 give "MIGRATE_FROM_S3_TO_VORDA"; source type 14 has no entry and gives "UNKNOWN".
std::string TaskTypeString(int32_t srcType, int32_t dstType) {
  std::string src(SrcTypeMap.Find(srcType).value_or("UNKNOWN"));
  std::string dst(DstTypeMap.Find(dstType).value_or("UNKNOWN"));
  return "MIGRATE_FROM_" + src + "_TO_" + dst;
}

std::string escapeField(std::string_view text) {
  std::string out;
  // Text without escapes fits this size exactly; each escape makes the result longer than the
  // input and may grow the buffer.
  out.reserve(text.size());
  strings::AppendEscapedControls(out, text);
  return out;
}

std::string accessLine(const AccessLineFields& f) {
  auto e = [](const std::string& s) { return escapeField(s); };
  // The arguments must keep the order of the keys in the format, so a new field goes into both at
  // the same place. Numbers and names from the constant tables need no escaping. A code without a
  // name, such as 20, leaves "status=" empty.
  return strfmt::Sprintf(
      "request_id=%s logid=%d taskid=%s task_type=%s status=%s cost_time=%d object_size=%d "
      "src_bucket=%s src_object=%s src_endpoint=%s src_region=%s src_storage_class=%s "
      "dst_bucket=%s dst_object=%s dst_prefix=%s dst_endpoint=%s dst_storage_class=%s dst_acl=%s "
      "strategy=%s encryption_type=%d skipped=%t err_msg=%s",
      e(f.RequestID), f.LogID, e(f.MigTaskInfoID), TaskTypeString(f.SrcType, f.DstType),
      std::string(WorkerErrorsMap[f.Code]), f.CostTimeMs, f.ObjectSize, e(f.SrcBucketName),
      e(f.SrcObjectName), e(f.SrcEndpoint), e(f.SrcRegion), e(f.SrcStorageClass),
      e(f.DstBucketName), e(f.DstObjectName), e(f.DstPrefix), e(f.DstEndpoint),
      e(f.DstStorageClass), e(f.DstACL), std::string(StrategyTypeMap[f.Strategy]), f.EncryptionType,
      f.Skipped, e(f.ErrMsg));
}

void writeAccessLine(const AccessLineFields& f) {
  // The line is an argument, never a format: a "%" in an object name stays a "%".
  worker_log::AccessLogger.Info("%s", accessLine(f));
}

AccessLineFields accessFieldsOf(uint32_t logid, const common::TaskInfo& task,
                                WorkerErrorCodeType code, int64_t costTimeMs,
                                const std::string& errInfo, bool skipped) {
  AccessLineFields f;
  f.RequestID = task.RequestID;
  f.LogID = logid;
  f.MigTaskInfoID = task.MigTaskInfoID;
  f.SrcType = task.SrcType;
  f.DstType = task.DstType;
  // The worker's own code is kept, not the one from sentCode: RUK_OK is 1 and prints by name,
  // while 0 has no entry in the table.
  f.Code = code;
  f.CostTimeMs = costTimeMs;
  f.ObjectSize = task.ObjectSize;
  f.SrcBucketName = task.SrcBucketName;
  f.SrcObjectName = task.SrcObjectName;
  // An endpoint may carry a token in its query (a WebHDFS delegation token) or a password.
  f.SrcEndpoint = http::MaskUrl(task.SrcEndpoint);
  f.SrcRegion = task.SrcRegion;
  f.SrcStorageClass = task.SrcStorageClass;
  f.DstBucketName = task.DstBucketName;
  f.DstObjectName = task.DstObjectName;
  f.DstPrefix = task.DstPrefix;
  f.DstEndpoint = http::MaskUrl(task.DstEndpoint);
  f.DstStorageClass = task.DstStorageClass;
  f.DstACL = task.DstACL;
  f.Strategy = task.Strategy;
  f.EncryptionType = task.EncryptionType;
  f.Skipped = skipped;
  f.ErrMsg = errInfo;
  return f;
}

void printAccessLog(uint32_t logid, const common::TaskInfo& task, WorkerErrorCodeType code,
                    std::chrono::steady_clock::time_point start, const std::string& errInfo,
                    bool skipped, const Clock& clock) {
  // start must come from the same steady clock, which changes to the wall time do not move. The
  // cast cuts toward zero, so 1999.9 ms is logged as 1999.
  int64_t cost =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - start).count();
  writeAccessLine(accessFieldsOf(logid, task, code, cost, errInfo, skipped));
}

}  // namespace tarnwell::mig_worker
