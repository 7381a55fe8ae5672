/*
 * Builds a source for either kind of credentials through one common path, and reads parts into
 * memory. The two public constructors differ in the client they ask for; fromClient stops on a
 * client error, and buildSource then goes from the metadata request through the class gate to the
 * ACL step. The ETag and version id of that one metadata reply are kept in the source and sent
 * with each part read. The thaw, class and grant rules are plain functions of their arguments,
 * with the current time passed in.
 */
#include "mig_worker/sources/ruk_source.h"

#include <chrono>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "base/strings.h"
#include "jex/errors.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/http_date.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

namespace {

int64_t nowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Starts with one piece and opens another at each quote, so n quotes give n+1 pieces, empty ones
// included: a"b" gives a, b and an empty piece.
std::vector<std::string> splitAtQuotes(const std::string& s) {
  std::vector<std::string> pieces(1);
  for (char c : s) {
    if (c == '"') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

// Decides two things in buildSource: whether the task's ObjectSize is written, and which class is
// built.
enum class ShareKind { kRuk, kShare };

// The common shape of both constructors once the client is there.
SourceBuild buildSource(ShareKind kind, std::shared_ptr<ruk::Client> client, common::TaskInfo& task,
                        uint32_t logID) {
  auto [meta, merr] = client->GetObjectMeta(task.SrcBucketName, task.SrcObjectName);
  if (merr) {
    wlog::Logger.Warn("[logid:%d] head object error: %s", logID, merr.Text());
    return {nullptr, false, merr};
  }
  auto args = std::make_shared<ruk::api::PutObjectArgs>();
  args->CacheControl = meta->CacheControl;
  args->ContentDisposition = meta->ContentDisposition;
  args->ContentType = meta->ContentType;
  args->ContentLength = meta->ContentLength;
  args->ContentMD5 = meta->ContentMD5;

  // Written before the class gate and the ACL step, so a refused object still reports them.
  if (kind == ShareKind::kRuk) task.ObjectSize = meta->ContentLength;
  task.ObjectCRC64 = meta->ContentCrc64ECMA;
  task.ObjectMD5 = meta->ContentMD5;

  // User metadata is not carried to the destination; it is only shown in the debug log.
  for (const auto& [k, v] : meta->UserMeta) {
    if (strings::HasPrefix(k, "X-Ruk-Meta-")) {
      wlog::Logger.Debug("[logid:%d] resource user meta %s: X-Ruk-Meta-%s", logID, k, v);
    }
  }

  // A refusal here comes before any source exists, but after the digests were written to the task.
  auto [cls, cerr] = rukSourceStorageClass(meta->StorageClass, meta->JexRestore, nowUnixSeconds());
  if (cerr) return {nullptr, false, cerr};
  args->StorageClass = cls;

  // Taken from the same reply as the arguments, so the reads are pinned to the object whose length
  // and digests the upload uses.
  ObjectVersion version{meta->ETag, meta->LastModified, meta->VersionId, meta->ContentLength};
  std::unique_ptr<RukDataSource> src;
  if (kind == ShareKind::kRuk) {
    src = std::make_unique<RukDataSource>(logID, client, args, meta->LastModified, task, version);
  } else {
    src = std::make_unique<RukShareDataSource>(logID, client, args, meta->LastModified, task,
                                               version);
  }
  // Works through the shared args, so the CannedAcl it sets is the one getMeta later hands out.
  if (Error aerr = src->SetObjectACL()) {
    return {nullptr, false, errors::Errorf("set object acl error: %s", aerr.Text())};
  }
  return {std::move(src), false, {}};
}

}  // namespace

bool thawRuleHolds(const std::string& restore, int64_t nowUnix) {
  if (restore.empty()) return false;
  std::vector<std::string> pieces = splitAtQuotes(restore);
  // A finished restore has four quotes, hence five pieces with the date at index 3. A text holding
  // only ongoing-request="true" gives three and is refused; the check also keeps pieces[3] in
  // bounds.
  if (pieces.size() != 5) return false;
  auto [expiry, err] = parseGMTToUnix(pieces[3]);
  // An unreadable date counts as not restored. With nowUnix 1000, an expiry of 1000 is already
  // over and 1001 still holds.
  return !err && expiry > nowUnix;
}

Result<std::string> rukSourceStorageClass(const std::string& sourceClass,
                                          const std::string& restore, int64_t nowUnix) {
  // An object reported without a class passes as "STANDARD".
  if (sourceClass.empty() || sourceClass == "STANDARD" || sourceClass == "MAZ_STANDARD") {
    return {"STANDARD", {}};
  }
  if (sourceClass == "STANDARD_IA" || sourceClass == "MAZ_STANDARD_IA") return {"STANDARD_IA", {}};
  if (sourceClass == "COLD") return {"COLD", {}};
  if (sourceClass == "ARCHIVE") {
    // The restored copy only decides whether the object can be read; the destination still gets
    // "ARCHIVE", where the OSS source gives "COLD".
    if (thawRuleHolds(restore, nowUnix)) return {"ARCHIVE", {}};
    return {"", errors::Errorf(
                    "source storage class: %s not allow download, it must be retrieved after "
                    "thawing",
                    sourceClass)};
  }
  return {"", errors::Errorf("source storage class: %s not support", sourceClass)};
}

std::string cannedAclOf(const ruk::api::GetObjectAclResult& acl) {
  for (const auto& grant : acl.AccessControlList) {
    // A grant that lists "*" beside a second grantee is skipped, as is one with no grantee, which
    // also keeps the index valid.
    if (grant.Grantee.size() != 1 || grant.Grantee[0].Id != "*") continue;
    for (const auto& perm : grant.Permission) {
      // Only the literal "READ" counts: a grant to "*" with just "WRITE" leaves the result
      // "private".
      if (perm == "READ") return "public-read";
    }
  }
  return "private";
}

Error RukDataSource::SetObjectACL() {
  if (taskInfo_.DstACL != "SAME_AS_SOURCE") return {};
  // Set before the request, so a failed one leaves the narrowest ACL in the arguments.
  args_->CannedAcl = "private";
  auto [acl, err] = rukClient_->GetObjectAcl(taskInfo_.SrcBucketName, taskInfo_.SrcObjectName);
  if (err) {
    // Recognised by its text within the error, so this depends on the client keeping the service's
    // code in its message.
    if (err.Text().find("ObjectAclNotExists") != std::string::npos) {
      // No ACL of its own: the destination bucket's default applies.
      args_->CannedAcl.clear();
      return {};
    }
    wlog::Logger.Error("[logid:%d] get object: %s err: %s", logID_, taskInfo_.SrcObjectName,
                       err.Text());
    return err;
  }
  args_->CannedAcl = cannedAclOf(*acl);
  return {};
}

Result<StreamBody> RukDataSource::getBodyStream(const PartInfo& part) {
  // Must precede the buffer request, where a negative length cast to size_t would become a huge
  // size.
  if (part.ContentLength < 0) {
    return {{}, errors::New("init bodyStream error: the object's size is unknown")};
  }
  std::vector<int64_t> ranges;
  // A part that is not multipart leaves the range list empty and reads the object whole.
  if (part.IsMultipart) ranges = {part.RangeStart, part.RangeEnd};
  // Pinned to the version the metadata request saw (see the header).
  const ruk::Client::Options pin{ruk::api::IfMatch(version_.ETag),
                                 ruk::api::VersionId(version_.VersionId)};
  auto [res, err] = rukClient_->GetObject(srcBucket_, srcObject_, nullptr, ranges, pin);
  if (err) {
    auto se = errors::As<jex::JexServiceError>(err);
    // A refused condition means the object changed since the metadata request, so it gets its own
    // error, apart from other failures.
    if (se && se->StatusCode == 412) {
      return {{}, conditionRefused(version_, err.Text())};
    }
    return {{}, errors::Errorf("get source object error: %s", err.Text())};
  }
  // Placed ahead of the checks so that every return below closes the body.
  auto closer = io::CloseOnExit(res->Body);
  if (!res->Body) return {{}, errors::New("init bodyStream error: the reply has no body")};
  std::shared_ptr<PartBuffer> buf = takePartBuffer(static_cast<size_t>(part.ContentLength));
  auto [n, rerr] = io::ReadFull(*res->Body, buf->data(), buf->size());
  if (rerr) return {{}, errors::Errorf("init bodyStream error: %s", rerr.Text())};
  const int64_t got = static_cast<int64_t>(n);
  // Both comparisons are needed because ReadFull stops once the buffer is full. For a part of 10
  // bytes answered with a reply of 100, n is 10 and matches; only the reply's ContentLength of 100
  // shows that it is not the part asked for.
  if (got != part.ContentLength || part.ContentLength != res->ContentLength) {
    return {{},
            errors::Errorf("get body stream size: %d not match the actual content length: %d, or "
                           "content_length: %d",
                           got, part.ContentLength, res->ContentLength)};
  }
  // The buffer passes to the returned body, so the bytes outlive the reply closed on return.
  return {partBufferBody(std::move(buf), static_cast<size_t>(got)), {}};
}

namespace {

// Takes the client lookup's result whole, so both constructors share one error path and
// buildSource runs only with a client obtained without error.
SourceBuild fromClient(ShareKind kind, Result<std::shared_ptr<ruk::Client>> got,
                       common::TaskInfo& task, uint32_t logID) {
  auto [client, err] = std::move(got);
  if (err) {
    wlog::Logger.Warn("[logid:%d] get ruk client error: %s", logID, err.Text());
    return {nullptr, false, err};
  }
  return buildSource(kind, client, task, logID);
}

}  // namespace

SourceBuild NewRukDataSource(common::TaskInfo& task, uint32_t logID) {
  return fromClient(ShareKind::kRuk,
                    getRukClient(task.SrcAk, task.SrcSk, task.SrcEndpoint, task.SrcBucketName),
                    task, logID);
}

SourceBuild NewRukShareDataSource(common::TaskInfo& task, uint32_t logID) {
  // This lookup takes the session token and no bucket name; the bucket is first used in the
  // metadata request.
  return fromClient(ShareKind::kShare,
                    getRukShareClient(task.SrcAk, task.SrcSk, task.SrcStsToken, task.SrcEndpoint),
                    task, logID);
}

}  // namespace tarnwell::mig_worker
