// The FDS source (source type 5, "FDS"): one object of a Xiaomi FDS bucket, read through our FDS
// client. The constructor heads the object and fills a fresh PutObjectArgs from the reply's
// entries (looked up without regard to case); the class is always "STANDARD" and there is no ACL
// step. Archived objects are read without a thaw check: a refusal by FDS fails the read. A body
// read copies exactly the part's bytes of a reply checked to be that part.
//
// FDS documents no condition on its reads, so none is sent: every body read's reply must carry
// the head's validators (its ETag and its Last-Modified, where both sides have them, and the
// object's length), else the read fails as the object's change.
//
// getBodyStream may be called from several part threads at once; it reads only the source's
// fields, and the client is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/task_records.h"
#include "mig_worker/contracts.h"
#include "mig_worker/kind_types.h"
#include "mig_worker/sources/source_version.h"
#include "vendor_clients/fds/fds.h"

namespace tarnwell::mig_worker {

class FdsDataSource : public DataSource {
 public:
  FdsDataSource(uint32_t logID, std::string bucketName, std::string objectName,
                std::shared_ptr<vendor_clients::fds::Client> client,
                std::shared_ptr<ruk::api::PutObjectArgs> args, std::string lastModified,
                ObjectVersion version)
      : logID_(logID),
        bucketName_(std::move(bucketName)),
        objectName_(std::move(objectName)),
        fdsClient_(std::move(client)),
        args_(std::move(args)),
        objectSize_(args_->ContentLength),
        lastModified_(std::move(lastModified)),
        version_(std::move(version)) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return lastModified_; }
  SourceMeta getMeta() override { return {"STANDARD", args_}; }

 private:
  const uint32_t logID_;
  const std::string bucketName_, objectName_;
  const std::shared_ptr<vendor_clients::fds::Client> fdsClient_;
  const std::shared_ptr<ruk::api::PutObjectArgs> args_;
  const int64_t objectSize_;
  const std::string lastModified_;
  const ObjectVersion version_;  // what the head request saw
};

SourceBuild NewFdsDataSource(common::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tarnwell::mig_worker
