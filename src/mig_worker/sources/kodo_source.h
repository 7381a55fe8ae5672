// The KODO source (source type 4, "KODO"): one object of a Qiniu Kodo bucket, read with plain GET
// requests of a signed private download address on the bucket's download domain (the task's
// SrcEndpoint) through the worker's SafeHTTPClient. The constructor probes one byte of the object
// (for its MD5 and last-modified time), asks the management API's stat call (at the Worker setting
// KodoResourceHost) for the size and storage type, and maps the type 0-3 onto the destination's
// classes without a thaw check. Each request gets an address of its own, valid for 1,800 s from
// the moment it is signed, so long copies and retries never meet an expired one; texts name an
// address only without its query (the token).
//
// The download domain documents no condition on its reads, so none is sent: every body read's
// reply must carry what the lookup saw (an ETag equal to the stat's hash, the probe's
// Last-Modified, a Content-Range total or whole length equal to the stat's size, each where the
// reply has it), else the read fails as the object's change.
//
// getBodyStream may be called from several part threads at once; it reads only the source's
// fields, and the clients are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "common/task_records.h"
#include "mig_worker/contracts.h"
#include "mig_worker/kind_types.h"
#include "mig_worker/sources/source_version.h"
#include "vendor_clients/kodo/kodo.h"

namespace tarnwell::mig_worker {

// How long a signed download address lives.
inline constexpr int64_t kKodoAddressLifetime = 1800;

// The destination class of a Kodo storage type: 0 "STANDARD", 1 "STANDARD_IA", 2 "COLD",
// 3 "ARCHIVE"; "source storage class: %d not support" otherwise.
Result<std::string> kodoSourceStorageClass(int type);

// The signed download address of key on domain, valid until now + kKodoAddressLifetime:
// MakePublicURL's error, or "get privateAccessURL error" when no signature could be made.
Result<std::string> getPrivateAccessURL(const vendor_clients::kodo::Mac& mac,
                                        const std::string& domain, const std::string& key,
                                        int64_t nowUnix);

class KodoDataSource : public DataSource {
 public:
  KodoDataSource(uint32_t logID, std::string objectName,
                 std::shared_ptr<vendor_clients::kodo::Client> kodo, std::string domain,
                 std::shared_ptr<ruk::api::PutObjectArgs> args, std::string lastModified,
                 std::string srcStorageClass, std::string hash, Clock& clock)
      : logID_(logID),
        objectName_(std::move(objectName)),
        kodo_(std::move(kodo)),
        domain_(std::move(domain)),
        args_(std::move(args)),
        objectSize_(args_->ContentLength),
        lastModified_(std::move(lastModified)),
        srcStorageClass_(std::move(srcStorageClass)),
        hash_(std::move(hash)),
        version_{"", lastModified_, "", objectSize_},
        clock_(clock) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return lastModified_; }
  SourceMeta getMeta() override { return {srcStorageClass_, args_}; }

 private:
  const uint32_t logID_;
  const std::string objectName_;
  const std::shared_ptr<vendor_clients::kodo::Client> kodo_;
  const std::string domain_;
  const std::shared_ptr<ruk::api::PutObjectArgs> args_;
  const int64_t objectSize_;
  const std::string lastModified_;
  const std::string srcStorageClass_;
  // What the lookup saw: the stat's hash (the downloads' ETag), and the probe's Last-Modified with
  // the stat's size.
  const std::string hash_;
  const ObjectVersion version_;
  Clock& clock_;
};

SourceBuild NewKodoDataSource(common::TaskInfo& taskInfo, uint32_t logID);
// The same on a given clock (the deadlines of the addresses), for tests.
SourceBuild NewKodoDataSourceAt(common::TaskInfo& taskInfo, uint32_t logID, Clock& clock);

}  // namespace tarnwell::mig_worker
