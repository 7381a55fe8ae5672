// The S3 source (source type 6, "S3" and "S3COMPATIBLE"): one object of Amazon S3 or an
// S3-compatible store (the Google Cloud Storage XML interface included) through our S3 client.
// The constructor heads the object, fills a fresh PutObjectArgs, maps the reply's class (upper
// case; an unknown class is read as STANDARD), lets an archived object pass only while a restored
// copy is valid, and reads the ACL when the task keeps ACLs; nothing is written back into the
// task. A body read is up to three attempts, each under its own deadline of
// GetBodyStreamTimeout seconds (none of its own when 0 or less), retried only for transient
// network failures.
//
// Every body read is pinned to what the head request saw: "If-Match" with its ETag and, where the
// object has one, its version id ("versionId"); a 412, or a reply whose own ETag, Last-Modified
// or object length differ from the head's (a server that ignores the condition), fails the read
// as the object's change, never retried within the read.
//
// getBodyStream may be called from several part threads at once; it reads only the source's
// fields, and the client is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/task_records.h"
#include "mig_worker/contracts.h"
#include "mig_worker/kind_types.h"
#include "mig_worker/sources/source_version.h"
#include "vendor_clients/s3/s3.h"

namespace tarnwell::mig_worker {

// The destination class of an S3 class (already upper case).
Result<std::string> s3SourceStorageClass(const std::string& sourceClass, const std::string& restore,
                                         int64_t nowUnix);
// Whether a failed attempt of the body read is worth another: an expired deadline or a
// cancellation (through any wrapping), or an error text that, lower-cased, holds one of "goaway",
// "unexpected eof", "connection reset by peer", "broken pipe", "use of closed network connection"
// and "timeout".
bool isRetryableS3BodyStreamError(const Error& err);

class S3DataSource : public DataSource {
 public:
  S3DataSource(uint32_t logID, std::string bucketName, std::string objectName, std::string dstACL,
               std::shared_ptr<vendor_clients::s3::Client> svc,
               std::shared_ptr<ruk::api::PutObjectArgs> args, std::string lastModified,
               std::string srcStorageClass, std::chrono::seconds bodyTimeout, ObjectVersion version)
      : logID_(logID),
        bucketName_(std::move(bucketName)),
        objectName_(std::move(objectName)),
        dstACL_(std::move(dstACL)),
        svc_(std::move(svc)),
        args_(std::move(args)),
        objectSize_(args_->ContentLength),
        lastModified_(std::move(lastModified)),
        srcStorageClass_(std::move(srcStorageClass)),
        bodyTimeout_(bodyTimeout),
        version_(std::move(version)) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return lastModified_; }
  SourceMeta getMeta() override { return {srcStorageClass_, args_}; }
  Error setObjectACL();
  // One attempt of the body read.
  Result<StreamBody> getBodyStreamOnce(const PartInfo& part);

 private:
  const uint32_t logID_;
  const std::string bucketName_;
  const std::string objectName_;
  const std::string dstACL_;
  const std::shared_ptr<vendor_clients::s3::Client> svc_;
  const std::shared_ptr<ruk::api::PutObjectArgs> args_;
  const int64_t objectSize_;
  const std::string lastModified_;
  const std::string srcStorageClass_;
  const std::chrono::seconds bodyTimeout_;  // 0 or less: no deadline of its own
  const ObjectVersion version_;             // what the head request saw
};

SourceBuild NewS3DataSource(common::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tarnwell::mig_worker
