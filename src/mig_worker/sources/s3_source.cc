/*
 * Builds the source for one S3 object and reads its bytes. NewS3DataSource turns the head reply
 * into upload arguments, a mapped storage class and an ObjectVersion, and gives them to an
 * S3DataSource whose reads are held to that version. setObjectACL runs before the source is handed
 * out, because it writes into the same shared args that getMeta returns. getBodyStream repeats
 * getBodyStreamOnce until one attempt succeeds, fails for a lasting reason, or is the last
 * allowed.
 */
#include "mig_worker/sources/s3_source.h"

#include "base/cleanup.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/strings.h"
#include "http/header_url.h"
#include "mig_worker/configure.h"
#include "mig_worker/sources/client_maps_vendor.h"
#include "mig_worker/sources/ruk_source.h"
#include "mig_worker/sources/vendor_source.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

// The comparison is case-sensitive, so the caller upper-cases the class first. A restore text that
// thawRuleHolds accepts at nowUnix turns "GLACIER" into "COLD" and "DEEP_ARCHIVE" into "ARCHIVE";
// otherwise both give an empty class and thawError.
Result<std::string> s3SourceStorageClass(const std::string& sourceClass, const std::string& restore,
                                         int64_t nowUnix) {
  if (sourceClass == "GLACIER" || sourceClass == "DEEP_ARCHIVE") {
    if (!thawRuleHolds(restore, nowUnix)) return {"", thawError(sourceClass)};
    return {sourceClass == "GLACIER" ? "COLD" : "ARCHIVE", {}};
  }
  if (sourceClass == "STANDARD_IA" || sourceClass == "ONEZONE_IA") return {"STANDARD_IA", {}};
  return {"STANDARD", {}};
}

bool isRetryableS3BodyStreamError(const Error& err) {
  if (!err) return false;
  // Typed causes are tested before the text, so a wrapped deadline counts as transient whatever
  // its message says.
  if (errors::Is(err, context::DeadlineExceeded) || errors::Is(err, context::Canceled)) return true;
  const http::ErrorKind kind = http::KindOf(err);
  if (kind == http::ErrorKind::kDeadline || kind == http::ErrorKind::kCanceled) return true;
  const std::string text = strings::ToLower(err.Text());
  for (const char* t : {"goaway", "unexpected eof", "connection reset by peer", "broken pipe",
                        "use of closed network connection", "timeout"}) {
    if (strings::Contains(text, t)) return true;
  }
  return false;
}

SourceBuild NewS3DataSource(common::TaskInfo& task, uint32_t logID) {
  auto [svc, cerr] = getS3Client(task.SrcAk, task.SrcSk, task.SrcRegion, task.SrcEndpoint);
  if (cerr) {
    wlog::Logger.Warn("[logid:%d] get s3 client error: %s", logID, cerr.Text());
    return {nullptr, false, cerr};
  }
  auto [head, herr] = svc->HeadObject(task.SrcBucketName, task.SrcObjectName);
  if (herr) {
    wlog::Logger.Warn("[logid:%d] head object error: %s", logID, herr.Text());
    return {nullptr, false, herr};
  }
  wlog::Logger.Debug("[logid:%d] head object success", logID);
  auto args = argsOfHead(head, logID);
  const std::string cls = strings::ToUpper(head.StorageClass.value_or(""));
  auto [mapped, serr] = s3SourceStorageClass(cls, head.Restore.value_or(""), nowUnixSeconds());
  // An archived object with no valid restored copy ends the build here, before the ACL is asked
  // for.
  if (serr) return {nullptr, false, serr};
  args->StorageClass = mapped;
  const std::string lastModified = lastModifiedOfHead(head);

  auto src = std::make_unique<S3DataSource>(logID, task.SrcBucketName, task.SrcObjectName,
                                            task.DstACL, svc, args, lastModified, cls,
                                            std::chrono::seconds(Cfg.HTTP.GetBodyStreamTimeout),
                                            versionOfHead(head, args->ContentLength));
  if (Error aerr = src->setObjectACL()) {
    return {nullptr, false, errors::Errorf("set object acl error: %s", aerr.Text())};
  }
  return {std::move(src), false, {}};
}

Error S3DataSource::setObjectACL() {
  if (dstACL_ != "SAME_AS_SOURCE") return {};
  auto [acl, err] = svc_->GetObjectAcl(bucketName_, objectName_);
  if (err) return err;
  args_->CannedAcl = s3CannedAclOf(acl);
  return {};
}

Result<StreamBody> S3DataSource::getBodyStreamOnce(const PartInfo& part) {
  // The deadline covers the request and the whole read of the body.
  Context ctx;
  // Starts as a no-op, so the cleanup below can call it even when no deadline was set.
  CancelFunc cancel = [] {};
  if (bodyTimeout_.count() > 0) std::tie(ctx, cancel) = WithTimeout(Context(), bodyTimeout_);
  auto onExit = MakeCleanup([&cancel] { cancel(); });
  return readVendorBody(
      svc_->GetObject(bucketName_, objectName_, pinnedRead(part, version_, true), ctx), part,
      objectSize_, ReplyLength::kPartWhenAbsent, true, version_);
}

Result<StreamBody> S3DataSource::getBodyStream(const PartInfo& part) {
  constexpr int kAttempts = 3;
  Result<StreamBody> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Each attempt asks for the whole part again, so nothing from a broken read is joined to the
    // next one. After the third transient failure, last holds that attempt's error and is what the
    // caller gets.
    last = getBodyStreamOnce(part);
    if (!last.err) return last;
    if (!isRetryableS3BodyStreamError(last.err)) return last;
    wlog::Logger.Warn("[logid:%d] retry getBodyStream %d times, rangeStart=%d rangeEnd=%d, err: %s",
                      logID_, attempt, part.RangeStart, part.RangeEnd, last.err.Text());
  }
  return last;
}

}  // namespace tarnwell::mig_worker
