// The OSS source (source type 2, "OSS"): one object of an Alibaba Cloud OSS bucket, read through
// our OSS client (Signature V4, region from the task or its endpoint). The constructor heads the
// object, fills a fresh PutObjectArgs with what the reply reports, maps the class (an "Archive"
// object is restored for a day and the task resent, copied as "COLD" while a finished restore is
// valid, refused otherwise) and takes the canned ACL when the task keeps ACLs. A body read copies
// exactly the part's bytes of a reply checked to be that part.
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
#include "vendor/oss/oss.h"

namespace tarnwell::mig_worker {

class OssDataSource : public DataSource {
 public:
  OssDataSource(uint32_t logID, std::shared_ptr<vendor::oss::Client> bucket,
                std::shared_ptr<ruk::api::PutObjectArgs> args, std::string lastModified,
                common::TaskInfo& taskInfo)
      : logID_(logID),
        ossBucket_(std::move(bucket)),
        args_(std::move(args)),
        objectSize_(args_->ContentLength),
        lastModified_(std::move(lastModified)),
        taskInfo_(taskInfo),
        bucketName_(taskInfo.SrcBucketName),
        objectName_(taskInfo.SrcObjectName) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return lastModified_; }
  SourceMeta getMeta() override { return {taskInfo_.SrcStorageClass, args_}; }
  // With DstACL "SAME_AS_SOURCE": "public-read" for the canned ACLs "public-read" and
  // "public-read-write", "private" for any other.
  Error SetObjectACL();

 private:
  const uint32_t logID_;
  const std::shared_ptr<vendor::oss::Client> ossBucket_;
  const std::shared_ptr<ruk::api::PutObjectArgs> args_;
  const int64_t objectSize_;
  const std::string lastModified_;
  common::TaskInfo& taskInfo_;
  const std::string bucketName_, objectName_;  // for the part threads
};

SourceBuild NewOssDataSource(common::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tarnwell::mig_worker
