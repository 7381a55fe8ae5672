// The destination of kind "RUK": writes the object into a bucket of the object storage service.
// Objects up to the single-upload limit go in one PUT; larger ones go as a multipart upload whose
// parts are read from the source and uploaded by W parallel part threads, with whole retry rounds
// for the parts that failed, then completed with the part list in ascending order, or aborted.
//
// One instance serves one task, on the task's thread; the part threads share only the client and
// the source.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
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
  RUKDataDestination(std::shared_ptr<ruk::Client> client, std::string bucketName, uint32_t logID)
      : client_(std::move(client)), bucketName_(std::move(bucketName)), logID_(logID) {}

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

  Error singleUpload(DataSource& source, const std::string& name, ruk::api::PutObjectArgs& args,
                     const PutOptions& options);
  Error multipartUpload(DataSource& source, const std::string& name, ruk::api::PutObjectArgs& args,
                        const PutOptions& options);
  // One pass over the given parts with at most w in flight: the successes and the parts that
  // failed again.
  std::pair<PartResults, FailedParts> runParts(DataSource& source, const std::string& name,
                                               const std::vector<rukPartInfo>& parts, int w);
  ruk::api::UploadInfoType uploadSinglePart(DataSource& source, const std::string& name,
                                            const rukPartInfo& part);
  // Aborts the upload of this attempt (under name) and every earlier one whose abort failed;
  // those that fail again stay remembered.
  void abortRemembered(const std::string& name, const char* what);
  // Keeps why a part failed for the upload's failure text: the latest cause, unless one that no
  // retry can mend (the copy stopped, the source changed) came first.
  void notePartFailure(Error err);
  Error partFailure() const;

  std::shared_ptr<ruk::Client> client_;
  std::string bucketName_;
  uint32_t logID_ = 0;
  std::string lastUploadID_;
  // Uploads (name, id) whose abort failed: aborted again by the next attempt and by Cleanup, so
  // that none stays open on the store.
  std::vector<std::pair<std::string, std::string>> unaborted_;
  PutVouch vouch_;  // of the last PutObject that succeeded; empty while one runs
  // A part went up without the MD5 of its bytes (set by the part threads).
  std::atomic<bool> partWithoutMD5_{false};
  mutable Mutex partErrMu_;
  Error partErr_ GUARDED_BY(partErrMu_);  // of the upload under way
};

// The destination for a task: the session-token client when DstSessionToken is set, else the
// plain client, both from the client cache; a getter's error is returned unchanged.
Result<std::unique_ptr<DataDestination>> NewRUKDataDestination(common::TaskInfo& task,
                                                               uint32_t logID);

}  // namespace tarnwell::mig_worker
