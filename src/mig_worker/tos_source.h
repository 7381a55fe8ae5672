// The TOS source (source type 10, "TOS"): one object of a Volcengine TOS bucket, read through our
// TOS client. The constructor heads the object, fills a fresh PutObjectArgs (the MD5 and the
// CRC-64 too), maps the class (an "ARCHIVE" object is restored for a day and the task resent,
// copied as "COLD" while a finished restore is valid, copied with an empty class otherwise) and
// takes the ACL when the task keeps ACLs. A body read copies exactly the part's bytes of a reply
// checked to be that part.
//
// getBodyStream may be called from several part threads at once; it reads only the source's
// fields, and the client is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/task_records.h"
#include "mig_worker/contracts.h"
#include "mig_worker/task.h"
#include "vendor/tos/tos.h"

namespace tarnwell::mig_worker {

// "public-read" for the first grant of READ to the all-users group (type "Group", canned
// "AllUsers") or of the permission text "public-read"/"public-read-write"; else "private".
std::string tosCannedAclOf(const std::vector<vendor::tos::Grant>& grants);

class TosDataSource : public DataSource {
 public:
  TosDataSource(uint32_t logID, std::shared_ptr<vendor::tos::Client> handle,
                std::shared_ptr<ruk::api::PutObjectArgs> args, std::string lastModified,
                common::TaskInfo& taskInfo)
      : logID_(logID),
        handle_(std::move(handle)),
        args_(std::move(args)),
        objectSize_(args_->ContentLength),
        lastModified_(std::move(lastModified)),
        taskInfo_(taskInfo),
        bucketName_(taskInfo.SrcBucketName),
        objectName_(taskInfo.SrcObjectName) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return lastModified_; }
  SourceMeta getMeta() override { return {taskInfo_.SrcStorageClass, args_}; }
  Error setObjectACL();

 private:
  const uint32_t logID_;
  const std::shared_ptr<vendor::tos::Client> handle_;
  const std::shared_ptr<ruk::api::PutObjectArgs> args_;
  const int64_t objectSize_;
  const std::string lastModified_;
  common::TaskInfo& taskInfo_;
  const std::string bucketName_, objectName_;
};

SourceBuild NewTosDataSource(common::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tarnwell::mig_worker
