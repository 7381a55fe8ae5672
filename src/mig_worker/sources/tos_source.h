// The TOS source (source type 10, "TOS"): one object of a Volcengine TOS bucket, read through our
// TOS client. The constructor heads the object, fills a fresh PutObjectArgs (the MD5 and the
// CRC-64 too), maps the class (an "ARCHIVE" object is restored for a day and the task resent,
// copied as "COLD" while a finished restore is valid, copied with an empty class otherwise) and
// takes the ACL when the task keeps ACLs. A body read copies exactly the part's bytes of a reply
// checked to be that part.
//
// Every body read is pinned to what the head request saw: "If-Match" with its ETag and, where the
// object has one, "versionId" with its "x-tos-version-id"; a 412, or a reply whose own ETag,
// Last-Modified or object length differ from the head's, fails the read as the object's change.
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
#include "mig_worker/kind_types.h"
#include "mig_worker/sources/vendor_source.h"
#include "vendor_clients/tos/tos.h"

namespace tarnwell::mig_worker {

// "public-read" for the first grant of READ to the all-users group (type "Group", canned
// "AllUsers") or of the permission text "public-read"/"public-read-write"; else "private".
std::string tosCannedAclOf(const std::vector<vendor_clients::tos::Grant>& grants);

class TosDataSource : public TaskVendorSource<vendor_clients::tos::Client> {
 public:
  using TaskVendorSource::TaskVendorSource;

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  Error setObjectACL();
};

SourceBuild NewTosDataSource(common::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tarnwell::mig_worker
