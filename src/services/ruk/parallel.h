// Parallel transfers of one large object in parts: the part plan with the sizing rule of each
// operation, and the part runner that the four operations (UploadSuperFile, DownloadSuperFile,
// ParallelUpload, ParallelCopy, methods of Client) share.
//
// The runner dispatches parts from the calling thread and runs each on a thread of its own, at
// most maxParallel at a time. Its state (slots, outcome queue, first failure) is shared with the
// part threads and lives until the last of them ends: after a failure the call returns at once
// and parts still in flight finish on their own, their outcomes dropped. A part job therefore
// holds everything it uses by value or shared pointer, never a reference into the call.
//
// Thread-safety: the planners are pure; one runner call belongs to one calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"

namespace tarnwell::ruk {

inline constexpr int64_t MIN_MULTIPART_SIZE = 102400;
inline constexpr int64_t MULTIPART_ALIGN = 1048576;
inline constexpr int64_t MAX_PART_NUMBER = 10000;
// The part size of a server-side copy and its step above MAX_PART_NUMBER parts.
inline constexpr int64_t COPY_PART_SIZE = 12582912;

// The parts of an object of `size` bytes cut into pieces of `partSize` (the last may be shorter).
struct PartPlan {
  int64_t size = 0;
  int64_t partSize = 0;
  int64_t partCount = 0;

  // Part i counted from 0: its first byte and its length.
  int64_t Offset(int64_t i) const { return partSize * i; }
  int64_t Length(int64_t i) const;
};

// The next multiple of MULTIPART_ALIGN (a multiple stays as it is).
int64_t RoundUpToMiB(int64_t v);

// Sizing of each operation. multipartSize is the client's MultipartSize; the caller has checked
// that it is at least 1 (UploadSuperFile: at least MIN_MULTIPART_SIZE).
PartPlan PlanSuperFileUpload(int64_t size, int64_t multipartSize);
PartPlan PlanParallelUpload(int64_t size, int64_t multipartSize);  // an empty file: one 0-byte part
PartPlan PlanSuperFileDownload(int64_t size, int64_t multipartSize);
PartPlan PlanParallelCopy(int64_t size);

// What a part job reports: the ETag of an uploaded or copied part (empty for a download part).
using PartJob = std::function<Result<std::string>()>;

struct PartRunnerHooks {
  // On the dispatcher, before it waits for a slot for part i (counted from 0).
  std::function<void(int64_t i)> beforeSlot;
  // On the dispatcher once the slot for part i is held: the job to run on the part's thread.
  std::function<PartJob(int64_t i)> makeJob;
  // On the dispatcher, for every part that succeeded, as its outcome is collected.
  std::function<void(int64_t i, const std::string& etag)> onSuccess;
  // When not empty, an exception escaping a job is logged at level FATAL as guardName +
  // " recovered in f:" and its description, and the part fails with guardName + " panic".
  std::string guardName = "parallelPartUpload";
};

// Runs parts 0 .. partCount-1; returns the first part failure, or no error when every part
// succeeded. afterDispatch runs on the dispatcher once every part has been started.
Error RunParts(int64_t partCount, int64_t maxParallel, const PartRunnerHooks& hooks,
               const std::function<void()>& afterDispatch = nullptr);

// Part threads of every runner in the process that have not ended yet (for tests that must see
// the parts left in flight after a failure finish).
int64_t PartThreadsRunning();

}  // namespace tarnwell::ruk

namespace tarnwell::ruk::api {

// The optional arguments of ParallelCopy; never serialised.
struct MultiCopyObjectArgs {
  std::string StorageClass;
  std::string ObjectTagging;
  std::string TaggingDirective;
  std::string ContentCrc32;
  std::string ContentCrc32c;
  bool ContentCrc32cFlag = false;
  std::string CannedAcl;
  std::vector<std::string> GrantRead;
  std::vector<std::string> GrantFullControl;
  int ObjectExpires = 0;
  std::map<std::string, std::string> UserMeta;
  std::string ContentCrc64ECMA;
};

}  // namespace tarnwell::ruk::api
