// The records of the control-server calls: what the agent sends (sign-in, progress update,
// listing notification, sign-off, temporary upload credentials) and what the server answers, each
// field under its exact JSON key. Requests are written with Marshal; the client reads replies
// with DecodeReply, matching keys without regard to case, ignoring unknown keys and leaving a
// field untouched when its key is absent or null (a null list is an empty one). Byte fields
// travel as standard Base64 text. What a reply decodes into is bounded in proportion to its
// bytes (kReplyRecordBytesPerByte; "json: reply decodes into more than ..." otherwise).
// Plain values: one record belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tarnwell::agent {

// ---- requests

struct AgentInitializationConfig {
  std::vector<std::string> TaskIDList;  // "taskIdList"; empty goes out as []
};

// One reported object; the keys marked are left out of the JSON while their value is empty.
struct FailedTaskItem {
  std::string ObjectName;      // "objectName"
  int64_t Size = 0;            // "size"
  std::string StorageClass;    // "storageClass"
  std::string ErrInfo;         // "errInfo", omitted when empty
  std::string ObjectCRC64;     // "objectCRC64", omitted when empty
  std::string RUKObjectCRC64;  // "rukObjectCRC64", omitted when empty
  std::string ObjectMD5;       // "objectMD5", omitted when empty
  std::string RUKObjectMD5;    // "rukObjectMD5", omitted when empty
  std::string DstBucket;       // "dstBucket", omitted when empty
  std::string DstObject;       // "dstObject", omitted when empty
  std::string MTime;           // "mTime", omitted when empty
  int32_t Result = 0;          // "result"
  int32_t RetCode = 0;         // "retCode"
};

// One migration task's progress in an update.
struct UpdateTaskReqItem {
  std::string Name;                          // "name"
  std::string TaskID;                        // "taskId"
  int64_t FinishedCount = 0;                 // "finishedCount"
  int64_t FailedCount = 0;                   // "failedCount"
  int64_t TotalBytes = 0;                    // "totalBytes"
  int64_t TotalFinishedBytes = 0;            // "totalFinishedBytes"
  int64_t RealFinishedBytes = 0;             // "realFinishedBytes"
  int64_t TotalValidationFinishedCount = 0;  // "totalValidationFinishedCount"
  int64_t TotalValidationFinishedBytes = 0;  // "totalValidationFinishedBytes"
  int64_t TotalValidationFailedCount = 0;    // "totalValidationFailedCount"
  int64_t Offset = 0;                        // "offset"
  bool SliceDispatchDone = false;            // "sliceDispatchDone"
  bool DispatchDone = false;                 // "dispatchDone"
  bool NeedUpdateListURL = false;            // "needUpdateListUrl"
  std::vector<FailedTaskItem> FailedTasks;   // "failedTasks"; empty goes out as []
};

struct AgentUpdateReqConfig {
  std::vector<UpdateTaskReqItem> TaskUpdateInfo;  // "taskUpdateInfo"
  std::string AgentToken;                         // "agentToken"

  // The JSON text with the agent token shown as "***", for log lines.
  std::string String() const;
};

struct AgentFileSystemNotify {
  int64_t SliceIndexNum = 0;  // "sliceIndexNum"
  int64_t TotalCount = 0;     // "totalCount"
  int64_t TotalBytes = 0;     // "totalBytes"
  int64_t FsListDone = 0;     // "fsListDone"
  std::string TaskID;         // "taskId"
  std::string DstBucket;      // "dstBucket"

  // The record with its type name and each field's name and value.
  std::string String() const;
};

struct AgentQuitReqConfig {
  std::string AgentToken;  // "agentToken"
};

struct AgentGetUploadSTSReq {
  int64_t ExpirationTime = 0;  // "expirationTime", seconds
  std::string TaskID;          // "taskId"
  std::string Region;          // "region"
};

// The JSON text of a request record. Text that is not valid UTF-8 is written with each bad
// sequence replaced by U+FFFD, so one odd object name cannot hold back a whole report.
Result<std::string> Marshal(const AgentInitializationConfig& r);
Result<std::string> Marshal(const AgentUpdateReqConfig& r);
Result<std::string> Marshal(const AgentFileSystemNotify& r);
Result<std::string> Marshal(const AgentQuitReqConfig& r);
Result<std::string> Marshal(const AgentGetUploadSTSReq& r);

// ---- replies

// What a reply may decode into: kReplyRecordBytesPerByte bytes of records (list storage and
// texts) for each byte of its text, and at least kMinReplyRecordBytes. An account's sign-in and
// task list name every migration task it has, paused and waiting ones too, so their size follows
// the tasks and their credentials, not a page size: a TaskInfoItem takes under 950 bytes besides
// its texts, and each text at most its length in the reply, so a reply whose task records
// average some 320 bytes of text or more always decodes (a record the server writes with every
// key has more than 1 KB), while one of empty records ("[{},{},...]", three bytes an item) is
// refused before its list is made. The largest reply (16 MiB, jex::kMaxJsonReplyBytes) may so
// take 64 MiB.
inline constexpr size_t kReplyRecordBytesPerByte = 4;
inline constexpr size_t kMinReplyRecordBytes = size_t{4} << 20;

// One migration task in the sign-in and task-list replies.
struct TaskInfoItem {
  std::string Name;                          // "name"
  std::string TaskID;                        // "taskId"
  int64_t RunningStatus = 0;                 // "runningStatus"
  int64_t MigrationDone = 0;                 // "migrationDone"
  int32_t Strategy = 0;                      // "strategy"
  std::string SrcAkEncrypt;                  // "SrcAkEncrypt", bytes
  std::string SrcSkEncrypt;                  // "SrcSkEncrypt", bytes
  std::string SrcProvider;                   // "srcProvider"
  std::string SrcBucket;                     // "srcBucket"
  std::string SrcPrefix;                     // "srcPrefix"
  std::string SrcEndpoint;                   // "srcEndpoint"
  std::string SrcRegion;                     // "srcRegion"
  std::string SrcObjectURL;                  // "urlList"
  std::string DstAkEncrypt;                  // "DstAkEncrypt", bytes
  std::string DstSkEncrypt;                  // "DstSkEncrypt", bytes
  std::string DstSessionToken;               // "dstSessionToken"
  std::string DstBucket;                     // "dstBucket"
  std::string DstPrefix;                     // "dstPrefix"
  std::string DstEndpoint;                   // "dstEndpoint"
  std::string DstDataProvider;               // "dstDataProvider"
  std::string DstRegion;                     // "dstRegion"
  std::string DstACL;                        // "dstAcl"
  std::string DstStorageClass;               // "dstStorageClass"
  std::string DstBucketStorageClass;         // "dstBucketStorageClass"
  int64_t TotalCount = 0;                    // "totalCount"
  int64_t TotalBytes = 0;                    // "totalBytes"
  int64_t TotalFinishedBytes = 0;            // "totalFinishedBytes"
  int64_t RealFinishedBytes = 0;             // "realFinishedBytes"
  int64_t FinishedCount = 0;                 // "finishedCount"
  int64_t FailedCount = 0;                   // "failedCount"
  int64_t TotalValidationFinishedCount = 0;  // "totalValidationFinishedCount"
  int64_t TotalValidationFinishedBytes = 0;  // "totalValidationFinishedBytes"
  int64_t TotalValidationFailedCount = 0;    // "totalValidationFailedCount"
  std::string ListFileSliceURL;              // "listFileSliceUrl"
  std::string ListFileSliceName;             // "listFileSliceName"
  int64_t ListFileSliceIndex = 0;            // "listFileSliceIndex"
  int64_t Offset = 0;                        // "offset"
  bool DispatchDone = false;                 // "dispatchDone"
  int64_t DailyStartTime = 0;                // "dailyStartTime"
  int64_t DailyEndTime = 0;                  // "dailyEndTime"
  int64_t KeepPath = 0;                      // "keepPath"
  int64_t FileSystemListDone = 0;            // "fileSystemListDone"
  int64_t SrcObjectStartTime = 0;            // "srcObjectStartTime"
  int64_t SrcObjectEndTime = 0;              // "srcObjectEndTime"
  std::string NotIncludeConfig;              // "notIncludeConfig"
  bool EnableCRC64ECMAValidation = false;    // "enableCRC64ECMAValidation"
  bool EnableMD5Validation = false;          // "enableMD5Validation"

  // Every field by name, without the encrypted keys and the session token; the slice URL
  // without its query (a download link's signature).
  std::string String() const;
};

struct AgentInitResBody {
  std::string Message;               // "message"
  int32_t StatusCode = 0;            // "statusCode"
  std::vector<TaskInfoItem> Result;  // "result"
  int64_t TotalCount = 0;            // "totalCount"
  std::string AgentToken;            // "agentToken"
};

struct AgentListTaskResBody {
  std::string Message;               // "message"
  int32_t StatusCode = 0;            // "statusCode"
  std::vector<TaskInfoItem> Result;  // "result"
  int64_t TotalCount = 0;            // "totalCount"
};

struct UpdateResItem {
  std::string Name;               // "name"
  std::string TaskID;             // "taskId"
  bool DispatchDone = false;      // "dispatchDone"
  std::string NextSliceFileName;  // "nextSliceFileName"
  std::string NextSliceFileURL;   // "nextSliceFileUrl"
  bool NextURLValid = false;      // "nextUrlValid"
  int64_t StatusCode = 0;         // "statusCode"
};

struct AgentUpdateResBody {
  std::string Message;                // "message"
  int32_t StatusCode = 0;             // "statusCode"
  std::vector<UpdateResItem> Result;  // "result"
  int64_t TotalCount = 0;             // "totalCount"
};

struct FileSystemFetchStatus {
  std::string FileName;    // "fileName"
  std::string FileURL;     // "fileUrl"
  bool FetchDone = false;  // "fetchDone"
};

struct AgentFileSystemNotifyResBody {
  std::string Message;                             // "message"
  int32_t StatusCode = 0;                          // "statusCode"
  bool AllFetchDone = false;                       // "allFetchDone"
  std::vector<FileSystemFetchStatus> FetchStatus;  // "fetchStatus"
};

struct AgentGetUploadSTSRes {
  std::string Message;       // "message"
  int32_t StatusCode = 0;    // "statusCode"
  std::string EncryptedAk;   // "encryptedAk": Base64 text of the RSA-encrypted access key
  std::string EncryptedSk;   // "encryptedSk": the same for the secret key
  std::string SessionToken;  // "sessionToken"
  std::string BucketName;    // "bucketName"
  std::string Endpoint;      // "endpoint"

  // Status, message, bucket and endpoint; never the keys or the token.
  std::string String() const;
};

// Fill a reply record from the first JSON value of text. A value that is not an object, a value of
// the wrong type, or a number out of the field's range gives an error naming the key by its path.
// charged, when given, receives the most bytes of records the decoder counted at once.
Error DecodeReply(std::string_view text, AgentInitResBody* r, size_t* charged = nullptr);
Error DecodeReply(std::string_view text, AgentListTaskResBody* r, size_t* charged = nullptr);
Error DecodeReply(std::string_view text, AgentUpdateResBody* r, size_t* charged = nullptr);
Error DecodeReply(std::string_view text, AgentFileSystemNotifyResBody* r,
                  size_t* charged = nullptr);
Error DecodeReply(std::string_view text, AgentGetUploadSTSRes* r, size_t* charged = nullptr);

}  // namespace tarnwell::agent
