// The OBS source (source type 3, "OBS"): one object of a Huawei Cloud OBS bucket, read through our
// OBS client. The constructor heads the object, fills a fresh PutObjectArgs, takes the MD5 from
// the user metadata entry "md5", and maps the class ("COLD" only while a finished restore is
// valid; OBS never asks for a restore). A body read copies exactly the part's bytes of a reply
// checked to be that part, whose own length must agree.
//
// Every body read is pinned to what the head request saw: "If-Match" with its ETag and, where the
// object has one, "versionId" with its "x-obs-version-id"; a 412, or a reply whose own ETag,
// Last-Modified or object length differ from the head's, fails the read as the object's change.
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
#include "vendor_clients/obs/obs.h"

namespace tarnwell::mig_worker {

// The destination class of an OBS class: none or "STANDARD" "STANDARD", "WARM" "STANDARD_IA",
// "COLD" "COLD" while the restore text names a finished restore still valid.
Result<std::string> obsSourceStorageClass(const std::string& sourceClass,
                                          const std::string& restore, int64_t nowUnix);

class ObsDataSource : public DataSource {
 public:
  ObsDataSource(uint32_t logID, std::string bucketName, std::string objectName,
                std::shared_ptr<vendor_clients::obs::Client> client,
                std::shared_ptr<ruk::api::PutObjectArgs> args, std::string lastModified,
                std::string srcStorageClass, ObjectVersion version)
      : logID_(logID),
        bucketName_(std::move(bucketName)),
        objectName_(std::move(objectName)),
        obsClient_(std::move(client)),
        args_(std::move(args)),
        objectSize_(args_->ContentLength),
        lastModified_(std::move(lastModified)),
        srcStorageClass_(std::move(srcStorageClass)),
        version_(std::move(version)) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return lastModified_; }
  SourceMeta getMeta() override { return {srcStorageClass_, args_}; }

 private:
  const uint32_t logID_;
  const std::string bucketName_, objectName_;
  const std::shared_ptr<vendor_clients::obs::Client> obsClient_;
  const std::shared_ptr<ruk::api::PutObjectArgs> args_;
  const int64_t objectSize_;
  const std::string lastModified_;
  const std::string srcStorageClass_;
  const ObjectVersion version_;  // what the head request saw
};

SourceBuild NewObsDataSource(common::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tarnwell::mig_worker
