// The KS3 source (source type 7, "KS3"): one object of a Kingsoft Cloud KS3 bucket through our
// KS3 client. The constructor heads the object and fills a fresh PutObjectArgs; the class comes
// from the task (the object list's class, which the road requires), an archived one passing only
// while the head reply's restore text names a valid copy; the ACL step asks for the object's ACL
// with the KS3 ACL request. Nothing is written back into the task. A body read takes the whole
// range into memory after checking that the reply is the range asked for.
//
// getBodyStream may be called from several part threads at once; it reads only the source's
// fields, and the client is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/task_records.h"
#include "mig_worker/contracts.h"
#include "mig_worker/task.h"
#include "vendor/ks3/ks3.h"

namespace tarnwell::mig_worker {

// The destination class of the task's KS3 class; "ARCHIVE" becomes "COLD" only while restore
// names an expiry later than nowUnix.
Result<std::string> ks3SourceStorageClass(const std::string& taskClass, const std::string& restore,
                                          int64_t nowUnix);

class Ks3DataSource : public DataSource {
 public:
  Ks3DataSource(uint32_t logID, std::shared_ptr<vendor::ks3::Client> client,
                std::shared_ptr<ruk::api::PutObjectArgs> args, std::string lastModified,
                common::TaskInfo& taskInfo)
      : logID_(logID),
        ks3Client_(std::move(client)),
        args_(std::move(args)),
        objectSize_(args_->ContentLength),
        lastModified_(std::move(lastModified)),
        taskInfo_(taskInfo),
        srcBucket_(taskInfo.SrcBucketName),
        srcObject_(taskInfo.SrcObjectName) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return lastModified_; }
  SourceMeta getMeta() override { return {taskInfo_.SrcStorageClass, args_}; }
  Error setObjectACL();

 private:
  const uint32_t logID_;
  const std::shared_ptr<vendor::ks3::Client> ks3Client_;
  const std::shared_ptr<ruk::api::PutObjectArgs> args_;
  const int64_t objectSize_;
  const std::string lastModified_;
  common::TaskInfo& taskInfo_;
  const std::string srcBucket_;
  const std::string srcObject_;
};

SourceBuild NewKs3DataSource(common::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tarnwell::mig_worker
