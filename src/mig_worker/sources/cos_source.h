// The COS source (source type 1, "COS"): one object of a Tencent Cloud COS bucket, read through
// our COS client bound to the bucket's address. The constructor heads the object, fills a fresh
// PutObjectArgs from the reply's headers (the CRC-64 too), writes the size back only over the
// placeholder 1 and the CRC-64 always, lets an archived object pass only while a restored copy is
// valid, and reads the object's ACL when the task keeps ACLs. A body read takes the whole range
// into memory after checking that the reply is the range asked for.
//
// Every body read is pinned to what the head request saw: "If-Match" with its ETag and, where the
// object has one, "versionId" with its "x-cos-version-id"; a 412, or a reply whose own ETag,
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
#include "mig_worker/sources/vendor_source.h"
#include "vendor_clients/cos/cos.h"

namespace tarnwell::mig_worker {

// The destination class of a COS class ("X-Cos-Storage-Class"); archived classes only while the
// restore text ("X-Cos-Restore") names an expiry later than nowUnix.
Result<std::string> cosSourceStorageClass(const std::string& sourceClass,
                                          const std::string& restore, int64_t nowUnix);

class CosDataSource : public TaskVendorSource<vendor_clients::cos::Client> {
 public:
  using TaskVendorSource::TaskVendorSource;

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  // Sets args.CannedAcl from the object's grants when the task's DstACL is "SAME_AS_SOURCE".
  Error SetObjectACL();
};

SourceBuild NewCosDataSource(common::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tarnwell::mig_worker
