// The COS source (source type 1, "COS"): one object of a Tencent Cloud COS bucket, read through
// our COS client bound to the bucket's address. The constructor heads the object, fills a fresh
// PutObjectArgs from the reply's headers (the CRC-64 too), writes the size back only over the
// placeholder 1 and the CRC-64 always, lets an archived object pass only while a restored copy is
// valid, and reads the object's ACL when the task keeps ACLs. A body read takes the whole range
// into memory after checking that the reply is the range asked for.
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
#include "vendor/cos/cos.h"

namespace tarnwell::mig_worker {

// The destination class of a COS class ("X-Cos-Storage-Class"); archived classes only while the
// restore text ("X-Cos-Restore") names an expiry later than nowUnix.
Result<std::string> cosSourceStorageClass(const std::string& sourceClass,
                                          const std::string& restore, int64_t nowUnix);

class CosDataSource : public DataSource {
 public:
  CosDataSource(uint32_t logID, std::shared_ptr<vendor::cos::Client> client,
                std::shared_ptr<ruk::api::PutObjectArgs> args, std::string lastModified,
                common::TaskInfo& taskInfo)
      : logID_(logID),
        cosClient_(std::move(client)),
        args_(std::move(args)),
        objectSize_(args_->ContentLength),
        lastModified_(std::move(lastModified)),
        taskInfo_(taskInfo),
        srcObject_(taskInfo.SrcObjectName) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return lastModified_; }
  SourceMeta getMeta() override { return {taskInfo_.SrcStorageClass, args_}; }
  // Sets args.CannedAcl from the object's grants when the task's DstACL is "SAME_AS_SOURCE".
  Error SetObjectACL();

 private:
  const uint32_t logID_;
  const std::shared_ptr<vendor::cos::Client> cosClient_;
  const std::shared_ptr<ruk::api::PutObjectArgs> args_;
  const int64_t objectSize_;  // from the head reply, for the part threads
  const std::string lastModified_;
  common::TaskInfo& taskInfo_;
  const std::string srcObject_;  // for the part threads
};

SourceBuild NewCosDataSource(common::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tarnwell::mig_worker
