// The KS3 source (source type 7, "KS3"): one object of a Kingsoft Cloud KS3 bucket through our
// KS3 client. The constructor heads the object and fills a fresh PutObjectArgs; the class comes
// from the task (the object list's class, which the road requires), an archived one passing only
// while the head reply's restore text names a valid copy; the ACL step asks for the object's ACL
// with the KS3 ACL request. Nothing is written back into the task. A body read takes the whole
// range into memory after checking that the reply is the range asked for.
//
// Every body read is pinned to what the head request saw: "If-Match" with its ETag and, where the
// reply named one ("x-kss-version-id"), "versionId"; a 412, or a reply whose own ETag,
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
#include "vendor_clients/ks3/ks3.h"

namespace tarnwell::mig_worker {

// The destination class of the task's KS3 class; "ARCHIVE" becomes "COLD" only while restore
// names an expiry later than nowUnix.
Result<std::string> ks3SourceStorageClass(const std::string& taskClass, const std::string& restore,
                                          int64_t nowUnix);

class Ks3DataSource : public TaskVendorSource<vendor_clients::ks3::Client> {
 public:
  using TaskVendorSource::TaskVendorSource;

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  Error setObjectACL();
};

SourceBuild NewKs3DataSource(common::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tarnwell::mig_worker
