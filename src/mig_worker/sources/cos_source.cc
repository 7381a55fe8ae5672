/*
 * Builds the source for one COS object of a migration task and opens its parts. A single head
 * request supplies the put arguments, the task's checksum, the storage class and the version, and
 * the source is handed out only when its ACL step has passed too. Part reads then carry that
 * version, tying them to the object that was headed.
 */
#include "mig_worker/sources/cos_source.h"

#include "base/errors.h"
#include "base/strings.h"
#include "http/header_url.h"
#include "mig_worker/sources/client_maps_vendor.h"
#include "mig_worker/sources/ruk_source.h"
#include "mig_worker/sources/vendor_source.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

// Names shift by one step between the two sides: ARCHIVE becomes COLD and DEEP_ARCHIVE becomes
// ARCHIVE, so "ARCHIVE" means different classes in the argument and in the result. Those two pass
// only when the restore text satisfies thawRuleHolds at nowUnix. An empty class counts as
// STANDARD, and a class not listed here is an error.
Result<std::string> cosSourceStorageClass(const std::string& sourceClass,
                                          const std::string& restore, int64_t nowUnix) {
  if (sourceClass.empty() || sourceClass == "STANDARD" || sourceClass == "MAZ_STANDARD") {
    return {"STANDARD", {}};
  }
  if (sourceClass == "STANDARD_IA" || sourceClass == "MAZ_STANDARD_IA") return {"STANDARD_IA", {}};
  if (sourceClass == "ARCHIVE" || sourceClass == "DEEP_ARCHIVE") {
    if (!thawRuleHolds(restore, nowUnix)) return {"", thawError(sourceClass)};
    return {sourceClass == "ARCHIVE" ? "COLD" : "ARCHIVE", {}};
  }
  return {"", classNotSupported(sourceClass)};
}

SourceBuild NewCosDataSource(common::TaskInfo& task, uint32_t logID) {
  auto [client, cerr] = getCosClient(task.SrcAk, task.SrcSk, task.SrcEndpoint);
  if (cerr) {
    wlog::Logger.Warn("[logid:%d] get cos client error: %s", logID, cerr.Text());
    return {nullptr, false, cerr};
  }
  auto [head, herr] = client->HeadObject(task.SrcObjectName);
  if (herr) {
    wlog::Logger.Warn("[logid:%d] head object error: %s", logID, herr.Text());
    return {nullptr, false, herr};
  }
  const http::Header& h = head.Header;
  auto args = std::make_shared<ruk::api::PutObjectArgs>();
  args->CacheControl = h.Get("Cache-Control");
  args->ContentDisposition = h.Get("Content-Disposition");
  args->ContentType = h.Get("Content-Type");
  args->ContentCrc64ECMA = h.Get("x-cos-hash-crc64ecma");
  const std::string lengthText = h.Get("Content-Length");
  auto [length, perr] = strings::ParseInt(lengthText);
  if (perr) {
    wlog::Logger.Warn("[logid:%d] parse Content-Length: %s error: %s", logID, lengthText,
                      perr.Text());
    return {nullptr, false, perr};
  }
  args->ContentLength = length;

  // 1 is the object list's placeholder for "size not known": only then the real length is taken.
  if (task.ObjectSize == 1) task.ObjectSize = length;
  // Unlike the size, the checksum is overwritten on each build, whatever the task held before.
  task.ObjectCRC64 = h.Get("x-cos-hash-crc64ecma");

  for (const auto& [name, value] : h) {
    // Header names may come in any letter case; "x-cos-meta-owner" becomes "X-Cos-Meta-Owner" and
    // so meets the prefix. The loop only logs and changes neither args nor task.
    const std::string canonical = http::CanonicalHeaderKey(name);
    if (strings::HasPrefix(canonical, "X-Cos-Meta-")) {
      wlog::Logger.Debug("[logid:%d] resource user meta %s: X-Cos-Meta-%s", logID, canonical,
                         value);
    }
  }
  const std::string cls = h.Get("X-Cos-Storage-Class");
  wlog::Logger.Debug("[logid:%d] dest bucket storage class:%s", logID, task.DstBucketStorageClass);
  wlog::Logger.Debug("[logid:%d] src bucket storage class from header: %s", logID, cls);
  auto [mapped, serr] = cosSourceStorageClass(cls, h.Get("X-Cos-Restore"), nowUnixSeconds());
  if (serr) return {nullptr, false, serr};
  args->StorageClass = mapped;

  // Takes the length of the head reply, which can differ from task.ObjectSize when the list gave a
  // size other than 1.
  const ObjectVersion version{h.Get("ETag"), h.Get("Last-Modified"), h.Get("x-cos-version-id"),
                              length};
  // Comes after the task's size and checksum are filled in, since the source is constructed from
  // the task.
  auto src =
      std::make_unique<CosDataSource>(logID, client, args, h.Get("Last-Modified"), task, version);
  if (Error aerr = src->SetObjectACL()) {
    return {nullptr, false, errors::Errorf("set object acl error: %s", aerr.Text())};
  }
  return {std::move(src), false, {}};
}

// Costs an extra request only for "SAME_AS_SOURCE"; otherwise CannedAcl stays as it was. On
// success the grants are reduced to one canned value for the later put; on failure the arguments
// are untouched and NewCosDataSource gives up the source.
Error CosDataSource::SetObjectACL() {
  if (taskInfo_.DstACL != "SAME_AS_SOURCE") return {};
  wlog::Logger.Info("[logid:%d] start find object %s acl", logID_, taskInfo_.SrcObjectName);
  auto [acl, err] = client_->GetObjectAcl(taskInfo_.SrcObjectName);
  if (err) return err;
  const std::string result = publicReadOfGrants(acl);
  wlog::Logger.Info("object %s acl: %s", taskInfo_.SrcObjectName, result);
  args_->CannedAcl = result;
  return {};
}

Result<StreamBody> CosDataSource::getBodyStream(const PartInfo& part) {
  // The request's result goes in whole, error included, so readVendorBody deals with a failed
  // request as well as with the reply.
  return readVendorBody(client_->GetObject(objectName_, pinnedRead(part, version_, true)), part,
                        objectSize_, ReplyLength::kAsDeclared, false, version_);
}

}  // namespace tarnwell::mig_worker
