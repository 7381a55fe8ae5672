// The OSS source (source type 2, "OSS"): one object of an Alibaba Cloud OSS bucket, read through
// our OSS client (Signature V4, region from the task or its endpoint). The constructor heads the
// object, fills a fresh PutObjectArgs with what the reply reports, maps the class (an "Archive"
// object is restored for a day and the task resent, copied as "COLD" while a finished restore is
// valid, refused otherwise) and takes the canned ACL when the task keeps ACLs. A body read copies
// exactly the part's bytes of a reply checked to be that part.
//
// Every body read is pinned to what the head request saw: "If-Match" with its ETag and, where the
// object has one, "versionId" with its "x-oss-version-id"; a 412, or a reply whose own ETag,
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
#include "vendor_clients/oss/oss.h"

namespace tarnwell::mig_worker {

class OssDataSource : public TaskVendorSource<vendor_clients::oss::Client> {
 public:
  using TaskVendorSource::TaskVendorSource;

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  // With DstACL "SAME_AS_SOURCE": "public-read" for the canned ACLs "public-read" and
  // "public-read-write", "private" for any other.
  Error SetObjectACL();
};

SourceBuild NewOssDataSource(common::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tarnwell::mig_worker
