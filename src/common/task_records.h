// The records of the task service between agent and workers: TaskInfo (the worker's copy of one
// transfer task) and the request and reply of GetTask, NotifyTask and RenewTask, with their JSON
// coding on the call connection (keys are the field names; byte fields travel as standard Base64).
// Plain values: copy them freely, share none between threads without a lock. Both roles use this
// header; it depends on nothing of the task pool.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_value.h"
#include "common/code_tables.h"

namespace tarnwell::common {

// Byte fields hold raw bytes in a std::string.
using Bytes = std::string;

struct TaskInfo {
  TaskType Type = 0;
  int32_t SrcType = 0;
  int32_t DstType = 0;
  std::string SrcAk;  // plain keys: filled by the worker after decryption, never sent by the agent
  std::string SrcSk;
  std::string SrcStsToken;
  Bytes SrcAkEncrypt;
  Bytes SrcSkEncrypt;
  Bytes SrcStsTokenEncrypt;
  std::string SrcEndpoint;
  std::string SrcBucketName;
  std::string SrcObjectName;
  std::string SrcRegion;
  std::string SrcStorageClass;
  std::string SrcPrefix;
  std::string DstAk;
  std::string DstSk;
  Bytes DstAkEncrypt;
  Bytes DstSkEncrypt;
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
  std::string UserID;
  int32_t Strategy = 0;
  std::string RequestID;
  int64_t ObjectSize = 0;
  int64_t RUKObjectSize = 0;
  std::string ObjectCRC64;
  std::string ListObjectCRC64;
  std::string RUKObjectCRC64;
  std::string ObjectMD5;
  std::string ListObjectMD5;
  std::string RUKObjectMD5;
  std::string MTime;
  std::string SrcObjectURL;
  bool ErrTask = false;
  bool EnableCRC64ECMAValidation = false;
  bool EnableMD5Validation = false;
  // The lease this copy of the task belongs to: sent back with every renewal and report.
  std::string LeaseToken;
  // Seconds the agent keeps the lease without a renewal (its TaskExpireTime); 0: not told.
  int64_t TaskExpiretime = 0;
  // Seconds the agent waits after taking a lease back before it leases the task again (its
  // TaskExpireGraceTime); 0: not told.
  int64_t TaskExpireGraceTime = 0;

  bool operator==(const TaskInfo&) const = default;
  // The fields with their names for log lines; keys (plain or encrypted) and tokens left out.
  std::string Fields() const;
  std::string String() const { return Fields(); }
};

struct GetTaskRequest {
  int64_t TaskNum = 0;
  std::string SecurityToken;
  std::string ClientIP;

  std::string Fields() const;  // without the token
  std::string String() const { return Fields(); }
};

struct GetTaskResponse {
  std::vector<TaskInfo> Tasks;
  int64_t Code = 0;
};

struct CompleteTaskRequest {
  common::TaskType TaskType = 0;
  std::string TaskID;
  int32_t RetCode = 0;
  std::string ErrInfo;
  std::string ClientIP;
  int64_t ObjectSize = 0;
  int32_t IsSkipped = 0;
  std::string ObjectCRC64;
  std::string RUKObjectCRC64;
  std::string ObjectMD5;
  std::string RUKObjectMD5;
  // 1: with RetCode 22 or 23, no attempt's put went through (the check before the commit refused
  // the copy): nothing was written, the target is as it was. 0, or absent from an older worker:
  // the object written was left in place with the digest that differs.
  int32_t NotWritten = 0;
  // The lease reported on (TaskInfo.LeaseToken); empty from a worker that knows no tokens.
  std::string LeaseToken{};

  bool operator==(const CompleteTaskRequest&) const = default;
  std::string Fields() const;
  std::string String() const { return Fields(); }
};

struct CompleteTaskResponse {
  int32_t Code = 0;
  std::string ErrMsg;
};

struct RenewTaskRequest {
  common::TaskType TaskType = 0;
  std::string TaskID;
  std::string LeaseToken{};  // as in CompleteTaskRequest
};

struct RenewTaskResponse {
  int32_t Code = 0;
  std::string ErrMsg;
};

// JSON coding. AppendJson appends the record's object to out and fails only for a text that is
// not valid UTF-8 (written with U+FFFD all the same). DecodeJson takes text that is one JSON
// object; a missing key or null leaves the field at its default, a key of the wrong kind, an
// integer out of range or bad Base64 is an error naming the key. ToJson and FromJson are the
// same coding for a caller that holds a tree.
#define TW_RECORD_CODING(Type)                            \
  Error AppendJson(std::string& out, const Type& v);      \
  Error DecodeJson(std::string_view text, Type& v);
TW_RECORD_CODING(TaskInfo)
TW_RECORD_CODING(GetTaskRequest)
TW_RECORD_CODING(GetTaskResponse)
TW_RECORD_CODING(CompleteTaskRequest)
TW_RECORD_CODING(CompleteTaskResponse)
TW_RECORD_CODING(RenewTaskRequest)
TW_RECORD_CODING(RenewTaskResponse)
#undef TW_RECORD_CODING
void ToJson(const TaskInfo& v, nlohmann::json& j);
void ToJson(const GetTaskRequest& v, nlohmann::json& j);
void ToJson(const GetTaskResponse& v, nlohmann::json& j);
void ToJson(const CompleteTaskRequest& v, nlohmann::json& j);
void ToJson(const CompleteTaskResponse& v, nlohmann::json& j);
void ToJson(const RenewTaskRequest& v, nlohmann::json& j);
void ToJson(const RenewTaskResponse& v, nlohmann::json& j);
Error FromJson(const nlohmann::json& j, TaskInfo& v);
Error FromJson(const nlohmann::json& j, GetTaskRequest& v);
Error FromJson(const nlohmann::json& j, GetTaskResponse& v);
Error FromJson(const nlohmann::json& j, CompleteTaskRequest& v);
Error FromJson(const nlohmann::json& j, CompleteTaskResponse& v);
Error FromJson(const nlohmann::json& j, RenewTaskRequest& v);
Error FromJson(const nlohmann::json& j, RenewTaskResponse& v);

// The name of the first text field of t that is not valid UTF-8, or "" when all are: JSON cannot
// carry such a text, so such a task cannot travel to a worker.
std::string InvalidTextField(const TaskInfo& t);

}  // namespace tarnwell::common
