// What the vendor object-store sources (COS, KS3, S3, OBS, OSS, TOS, FDS) share beyond the shape
// of a source: the canned ACL an object's grants amount to, the range text of a part, the pin of
// a body read to the version the head request saw (its If-Match and version id, a 412 taken as
// the object's change), the body read of a vendor reply (the reply's validators compared with the
// lookup's, the reply checked against the part, the bytes read exactly, the lengths compared),
// and the fields of the sources built from a task. The functions are pure, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/task_records.h"
#include "mig_worker/contracts.h"
#include "mig_worker/sources/source_version.h"
#include "vendor_clients/common/client.h"

namespace tarnwell::mig_worker {

// "public-read" when a grant gives "READ" to all users, else "private". A grantee with a URI
// counts only when it is the vendor's all-users group (a READ to the authenticated-users group
// must not make the copy public); a grantee with no URI counts when it has neither ID nor display
// name (how those vendors print an anonymous grantee). The grants are scanned in order.
std::string publicReadOfGrants(const vendor_clients::common::AccessControlPolicy& policy);
// Whether one grant counts under that rule.
bool grantGivesPublicRead(const vendor_clients::common::GrantCfg& grant);
// S3: "public-read" only for a grant of "READ" to the group (type "Group") with the S3 all-users
// URI exactly; a grantee without type or URI never counts.
std::string s3CannedAclOf(const vendor_clients::common::AccessControlPolicy& policy);

// A fresh PutObjectArgs from the head reply of the vendors that report fields only when present
// (KS3, S3): cache control, disposition, type and length (-1 when not reported); each user
// metadata entry is written to the debug log ("[logid:%d] resource user meta %s: %s").
std::shared_ptr<ruk::api::PutObjectArgs> argsOfHead(const vendor_clients::common::ObjectHead& head,
                                                    uint32_t logID);
// The head reply's last-modified time as an HTTP date in GMT; empty when not reported.
std::string lastModifiedOfHead(const vendor_clients::common::ObjectHead& head);

// "bytes=<RangeStart>-<RangeEnd>" for a part, empty for a whole-object read.
std::string rangeTextOf(const PartInfo& part);

// What a head reply saw of its object: its ETag, its Last-Modified text, its version id (each as
// sent, empty when absent) and the object's length.
ObjectVersion versionOfHead(const vendor_clients::common::ObjectHead& head, int64_t length);
// The GET of part pinned to v: the part's range, "If-Match" with v's ETag when the kind's service
// honours it on GET (ifMatch), and v's version id when the lookup reported one, so that a store
// keeping versions still serves the one looked up.
vendor_clients::common::GetOptions pinnedRead(const PartInfo& part, const ObjectVersion& v,
                                              bool ifMatch);
// A GET the pin refused (status 412): conditionRefused(v, the refusal's text); none for any other
// failure.
Error pinRefusal(const Error& requestErr, const ObjectVersion& v);

// How a reply's own length is taken when the reply declares none.
enum class ReplyLength {
  kAsDeclared,      // -1 (COS): a reply without Content-Length fails the comparison
  kPartWhenAbsent,  // the part's length (KS3, S3)
};

// The body of a pinned GET of part: a failed request is the pin's refusal (pinRefusal) or
// requestFail followed by its text; a reply has its validators compared with v
// (checkReplyVersion: another version fails with its own text), is checked with checkObjectReply
// against the part and the object's known size (a failure: "get source object error: <text>"),
// then exactly part.ContentLength bytes are read ("init bodyStream error: <text>"; a shorter body,
// a longer one and a read error all fail), and the count is compared with the part and the
// reply's length ("get body stream size: %d not match the actual content length: %d, or
// content_length: %d"). With wrapCauses the texts of causes keep them recognisable (%w). The
// reply's body is closed on every way out.
Result<StreamBody> readVendorBody(Result<vendor_clients::common::ObjectReply> got,
                                  const PartInfo& part, int64_t knownSize, ReplyLength length,
                                  bool wrapCauses, const ObjectVersion& v,
                                  const char* requestFail = "get source object error: ");

// The class gate's thaw failure: "source storage class: %s not allow download, it must be
// retrieved after thawing"; and the unknown class: "source storage class: %s not support".
Error thawError(const std::string& sourceClass);
Error classNotSupported(const std::string& sourceClass);

// Seconds since the epoch now.
int64_t nowUnixSeconds();

// What the sources built from the task itself (COS, KS3, OSS, TOS) hold: the client, the args
// from the head reply, the size and last-modified time, what the head reply saw of the object
// (every body read is pinned to it), and the task with its bucket and object names copied for the
// part threads. The meta's class is the task's source class.
template <class Client>
class TaskVendorSource : public DataSource {
 public:
  TaskVendorSource(uint32_t logID, std::shared_ptr<Client> client,
                   std::shared_ptr<ruk::api::PutObjectArgs> args, std::string lastModified,
                   common::TaskInfo& taskInfo, ObjectVersion version)
      : logID_(logID),
        client_(std::move(client)),
        args_(std::move(args)),
        objectSize_(args_->ContentLength),
        lastModified_(std::move(lastModified)),
        version_(std::move(version)),
        taskInfo_(taskInfo),
        bucketName_(taskInfo.SrcBucketName),
        objectName_(taskInfo.SrcObjectName) {}

  std::string getLastModified() override { return lastModified_; }
  SourceMeta getMeta() override { return {taskInfo_.SrcStorageClass, args_}; }

 protected:
  const uint32_t logID_;
  const std::shared_ptr<Client> client_;
  const std::shared_ptr<ruk::api::PutObjectArgs> args_;
  const int64_t objectSize_;  // from the head reply, for the part threads
  const std::string lastModified_;
  const ObjectVersion version_;  // what the head request saw
  common::TaskInfo& taskInfo_;
  const std::string bucketName_, objectName_;  // for the part threads
};

}  // namespace tarnwell::mig_worker
