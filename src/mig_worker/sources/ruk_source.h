// The two source kinds that read from the object storage service: "RUK" (the task's permanent
// keys) and "RUKSHARE" (temporary credentials with a session token). The constructor makes one
// metadata request, fills a fresh PutObjectArgs, writes the size (RUK only) and the digests back
// into the task, lets an object pass only when its class can be read now (an archived object only
// while a restored copy is valid), and reads the object's ACL when the task keeps ACLs. A body read
// takes the whole range into memory and checks its length.
//
// Every body read is pinned to what the metadata request saw: "If-Match" with its ETag and, where
// the object has one, its version id. An object replaced during a multipart copy then fails the
// reads of the parts not yet read (412) instead of handing them the new version's bytes, so the
// parts of one upload always come from one version.
//
// getBodyStream may be called from several part threads at once; it only reads the source's
// fields, and the client is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/task_records.h"
#include "mig_worker/contracts.h"
#include "mig_worker/kind_types.h"
#include "mig_worker/sources/source_version.h"
#include "services/ruk/client.h"

namespace tarnwell::mig_worker {

// The destination's class for a source class as the service reports it; an archived class only
// when thawRuleHolds(restore, now); errors with the service's texts otherwise.
Result<std::string> rukSourceStorageClass(const std::string& sourceClass,
                                          const std::string& restore, int64_t nowUnix);
// Whether a restore text ('ongoing-request="false", expiry-date="<HTTP date>"') names an expiry
// strictly later than nowUnix (seconds): exactly five pieces when split at double quotes, the
// fourth an HTTP date in GMT.
bool thawRuleHolds(const std::string& restore, int64_t nowUnix);
// The canned ACL an object's grants amount to: "public-read" when a grant has exactly one grantee
// "*" and the permission "READ", else "private".
std::string cannedAclOf(const ruk::api::GetObjectAclResult& acl);

class RukDataSource : public DataSource {
 public:
  RukDataSource(uint32_t logID, std::shared_ptr<ruk::Client> client,
                std::shared_ptr<ruk::api::PutObjectArgs> args, std::string lastModified,
                common::TaskInfo& taskInfo, ObjectVersion version = {})
      : logID_(logID),
        rukClient_(std::move(client)),
        args_(std::move(args)),
        lastModified_(std::move(lastModified)),
        taskInfo_(taskInfo),
        srcBucket_(taskInfo.SrcBucketName),
        srcObject_(taskInfo.SrcObjectName),
        version_(std::move(version)) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return lastModified_; }
  SourceMeta getMeta() override { return {taskInfo_.SrcStorageClass, args_}; }
  // Sets args.CannedAcl from the object's ACL when the task's DstACL is "SAME_AS_SOURCE".
  Error SetObjectACL();

 private:
  const uint32_t logID_;
  const std::shared_ptr<ruk::Client> rukClient_;
  const std::shared_ptr<ruk::api::PutObjectArgs> args_;
  const std::string lastModified_;
  common::TaskInfo& taskInfo_;
  // Copies for the part threads, which must not read the record the task's thread updates.
  const std::string srcBucket_;
  const std::string srcObject_;
  const ObjectVersion version_;  // what the metadata request saw
};

// The same fields and reads; only the constructor differs.
class RukShareDataSource : public RukDataSource {
 public:
  using RukDataSource::RukDataSource;
};

// The constructors the road's source table holds (source types 8 and 11).
SourceBuild NewRukDataSource(common::TaskInfo& taskInfo, uint32_t logID);
SourceBuild NewRukShareDataSource(common::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tarnwell::mig_worker
