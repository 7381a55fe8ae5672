// The destination of kind "RUK": writes the object into a bucket of the object storage service.
// Objects up to the single-upload limit go in one PUT; larger ones go as a multipart upload whose
// parts are read from the source and uploaded by W parallel part threads, with whole retry rounds
// for the parts that failed, then completed with the part list in ascending order, or aborted.
//
// The commit (the single put, the completion) is conditional on the target as the road last saw
// it (PutOptions::Target), so the store refuses a commit that another has overtaken. A commit
// refused so, or answered "no such upload" (a completion whose earlier try may have landed), is
// judged by what the target now holds: this copy (copied), or another's (the copy stops, 24 / 28).
// An upload whose abort the store refused through the whole task is left to the process-wide
// list of pending aborts, which the next task writing to the same bucket tries again, or the
// list's own thread while no destination writes there.
//
// One instance serves one task, on the task's thread; the part threads share only the client and
// the source. The list of pending aborts is safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "common/task_records.h"
#include "mig_worker/contracts.h"
#include "services/ruk/client.h"

namespace tarnwell::mig_worker {

// The single-upload and part limits of the service.
UploadConstraints rukConstraints();

// (is a service error, text): "Code: %s, Message: %s" for a service error, "message: %s" for a
// client error, the error's own text otherwise.
std::pair<bool, std::string> getRukErrorInfo(const Error& err);

class RUKDataDestination : public DataDestination {
 public:
  RUKDataDestination(std::shared_ptr<ruk::Client> client, std::string bucketName, uint32_t logID);
  ~RUKDataDestination() override;
  RUKDataDestination(const RUKDataDestination&) = delete;
  RUKDataDestination& operator=(const RUKDataDestination&) = delete;

  Error ApplyStorageClass(ruk::api::PutObjectArgs& args, const common::TaskInfo& task) override;
  Result<ObjectExistence> CheckObjectExist(const std::string& name) override;
  void Cleanup(const std::string& name) override;
  std::string GetDestType() override { return "RUK"; }
  Result<ruk::api::GetObjectMetaResult> GetObjectMeta(const std::string& name) override;
  Error PutObject(DataSource& source, const std::string& name, ruk::api::PutObjectArgs& args,
                  const PutOptions& options) override;
  // The store refuses a body that does not match the Content-MD5 it came with: a put whose every
  // request carried the MD5 of the bytes handed over stored exactly those bytes.
  PutVouch LastPutVouch() const override { return vouch_; }
  CommitCondition LastCommit() const override { return committed_; }

  // The upload this destination started and has neither completed nor aborted (tests).
  const std::string& lastUploadID() const { return lastUploadID_; }
  // How many uploads wait for an abort that failed to be tried again (tests).
  size_t unabortedUploads() const { return unaborted_.size(); }

 private:
  struct rukPartInfo {
    std::string uploadID;
    int partNumber = 0;
    PartInfo partInfo;
  };
  using FailedParts = std::map<int, rukPartInfo>;
  using PartResults = std::vector<ruk::api::UploadInfoType>;
  // A part thread's outcome: its number and ETag (empty: failed) and the CRC-64 of its bytes.
  struct partOutcome {
    ruk::api::UploadInfoType info;
    std::optional<uint64_t> crc64;
  };
  // What this attempt sent to be committed, to tell its object from another's afterwards.
  struct sentObject {
    int64_t Size = 0;
    std::optional<uint64_t> CRC64;
    std::string MD5;  // of a single put's body, where it is known (any MD5 text form)
  };
  // A commit answered so that it may or may not have landed (refused by its condition, or the
  // upload gone): looks at the target. ours: it holds this copy (etag: its ETag); an error when
  // the target could not be read or holds nothing to tell them apart by.
  struct judgement {
    bool ours = false;
    std::string etag;
    Error err;
  };
  judgement judgeCommit(const std::string& name, const sentObject& sent);
  // The failure of a commit whose outcome was judged (or could not be): the copy is overtaken
  // (overtakenCode) or its outcome unknown (failedCode, with the commit's error text).
  Error commitNotLanded(const judgement& j, WorkerErrorCodeType overtakenCode,
                        WorkerErrorCodeType failedCode, const std::string& text);
  void noteCommitted(std::string etag);
  // The CRC-64 of the object the sorted parts make, when every part's is known.
  std::optional<uint64_t> wholeCRC64(const PartResults& sorted) const;

  Error singleUpload(DataSource& source, const std::string& name, ruk::api::PutObjectArgs& args,
                     const PutOptions& options);
  Error multipartUpload(DataSource& source, const std::string& name, ruk::api::PutObjectArgs& args,
                        const PutOptions& options);
  // One pass over the given parts with at most w in flight: the successes and the parts that
  // failed again.
  std::pair<PartResults, FailedParts> runParts(DataSource& source, const std::string& name,
                                               const std::vector<rukPartInfo>& parts, int w);
  partOutcome uploadSinglePart(DataSource& source, const std::string& name,
                               const rukPartInfo& part);
  // Aborts the upload of this attempt (under name), every earlier one whose abort failed and
  // (with pending) those the process-wide list holds for this bucket; those that fail again stay
  // remembered.
  void abortRemembered(const std::string& name, const char* what, bool pending = false);
  // Leaves an upload whose abort failed to the process-wide list (or names it, where the list
  // does not keep it).
  void pendUpload(std::string object, std::string id);
  // Keeps why a part failed for the upload's failure text: the latest cause, unless one that no
  // retry can mend (the copy stopped, the source changed) came first.
  void notePartFailure(Error err);
  Error partFailure() const;

  std::shared_ptr<ruk::Client> client_;
  std::string bucketName_;
  uint32_t logID_ = 0;
  std::string place_;  // the endpoint and bucket, as the process-wide list knows them
  std::string lastUploadID_;
  // Uploads (name, id) whose abort failed: aborted again by the next attempt and by Cleanup, so
  // that none stays open on the store.
  std::vector<std::pair<std::string, std::string>> unaborted_;
  PutVouch vouch_;             // of the last PutObject that succeeded; empty while one runs
  CommitCondition committed_;  // likewise: the ETag it left at the target
  // The CRC-64 of each part that went up in the upload under way, and the size of each part
  // (coordinating thread only).
  std::map<int, std::optional<uint64_t>> partCRC64_;
  std::map<int64_t, int64_t> partSizes_;
  // A part went up without the MD5 of its bytes (set by the part threads).
  std::atomic<bool> partWithoutMD5_{false};
  mutable Mutex partErrMu_;
  Error partErr_ GUARDED_BY(partErrMu_);  // of the upload under way
};

// What the process-wide list of pending aborts holds at most: uploads, bytes (their names, ids
// and the list's own records) and the bytes of one upload id (a store gives tens: a longer one is
// not kept).
struct PendingAbortBounds {
  size_t Uploads = 10'000;
  size_t Bytes = size_t{4} << 20;
  size_t IDBytes = 1024;
};

// Uploads whose abort the store refused through a whole task, waiting in the process-wide list
// for a later task writing to their bucket, or the list's own thread while none does, to abort
// them (those its thread is trying included); and the bytes the list holds for them (tests).
size_t PendingUploadAborts();
size_t PendingUploadAbortBytes();
// How long a refused abort of that list waits before it is tried again (doubling with each
// refusal); the uploads on the list then wait no longer than that from now (tests set 0).
void SetPendingAbortPause(std::chrono::nanoseconds pause);
// The list's bounds from now on; the earlier ones (tests).
PendingAbortBounds SetPendingAbortBounds(PendingAbortBounds bounds);

// The destination for a task: the session-token client when DstSessionToken is set, else the
// plain client, both from the client cache; a getter's error is returned unchanged.
Result<std::unique_ptr<DataDestination>> NewRUKDataDestination(common::TaskInfo& task,
                                                               uint32_t logID);

}  // namespace tarnwell::mig_worker
