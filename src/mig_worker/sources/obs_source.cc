/*
 * Builds a source from a task and one head reply, and reads its parts. The factory fills the
 * upload arguments from the headers, takes over a usable MD5, then maps the storage class, and
 * returns no source if the client, the head request or the class fails. Size and version from that
 * reply stay fixed in the source, and each body read is checked against them.
 */
#include "mig_worker/sources/obs_source.h"

#include "base/errors.h"
#include "mig_worker/sources/archive_sources.h"
#include "mig_worker/sources/client_maps_vendor.h"
#include "mig_worker/sources/vendor_source.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

// An empty class counts as "STANDARD", which is what the factory passes when the reply names none.
// For "COLD", any restore state other than finished, a running one included, gives the thaw error.
Result<std::string> obsSourceStorageClass(const std::string& sourceClass,
                                          const std::string& restore, int64_t nowUnix) {
  if (sourceClass.empty() || sourceClass == "STANDARD") return {"STANDARD", {}};
  if (sourceClass == "WARM") return {"STANDARD_IA", {}};
  if (sourceClass == "COLD") {
    if (restoreStateOf(restore, nowUnix, true) == RestoreState::kFinished) return {"COLD", {}};
    return {"", thawError("COLD")};
  }
  return {"", classNotSupported(sourceClass)};
}

SourceBuild NewObsDataSource(common::TaskInfo& task, uint32_t logID) {
  auto [client, cerr] = getObsClient(task.SrcAk, task.SrcSk, task.SrcEndpoint);
  if (cerr) {
    wlog::Logger.Warn("[logid:%d] get obs client error: %s", logID, cerr.Text());
    return {nullptr, false, cerr};
  }
  auto [reply, herr] = client->HeadObject(task.SrcBucketName, task.SrcObjectName);
  if (herr) {
    wlog::Logger.Warn("[logid:%d] get object meta data error: %s", logID, herr.Text());
    return {nullptr, false, herr};
  }
  wlog::Logger.Debug("[logid:%d] head object success", logID);
  const vendor_clients::common::ObjectHead head =
      vendor_clients::common::ParseObjectHead(reply.Header, "x-obs-");
  auto args = std::make_shared<ruk::api::PutObjectArgs>();
  args->ContentLength = reply.ContentLength;
  // These two are set only when the object has them, so an absent header is not turned into an
  // empty one; the content type does become an empty text.
  if (head.CacheControl) args->CacheControl = *head.CacheControl;
  if (head.ContentDisposition) args->ContentDisposition = *head.ContentDisposition;
  args->ContentType = head.ContentType.value_or("");
  // This loop only logs. Of the user metadata, just the "md5" entry below reaches the upload
  // arguments here.
  for (const auto& [name, value] : head.Metadata) {
    wlog::Logger.Debug("[logid:%d] resource user meta %s: %s", logID, name, value);
  }
  if (auto it = head.Metadata.find("md5"); it != head.Metadata.end()) {
    // The text goes to the control server as OBS keeps it; the upload needs its Base64 form.
    auto [b64, merr] = EtagToBase64MD5(it->second);
    if (merr) {
      wlog::Logger.Debug("[logid:%d] user meta md5 is no MD5: %s", logID, merr.Text());
    } else {
      task.ObjectMD5 = it->second;
      args->ContentMD5 = b64;
    }
  }
  // Both forms are kept: the source reports this original class through getMeta, while the mapped
  // one goes into the arguments for the destination.
  const std::string cls = head.StorageClass.value_or("");
  auto [mapped, serr] = obsSourceStorageClass(cls, head.Restore.value_or(""), nowUnixSeconds());
  if (serr) return {nullptr, false, serr};
  args->StorageClass = mapped;
  return {std::make_unique<ObsDataSource>(logID, task.SrcBucketName, task.SrcObjectName, client,
                                          args, lastModifiedOfHead(head), cls,
                                          versionOfHead(head, args->ContentLength)),
          false,
          {}};
}

Result<StreamBody> ObsDataSource::getBodyStream(const PartInfo& part) {
  // A negative length cannot bound a read, so it is refused before a request is sent.
  if (part.ContentLength < 0) {
    return {{},
            errors::Errorf("get body stream size: %d not match the actual content length: %d, or "
                           "content_length: %d",
                           0, part.ContentLength, -1)};
  }
  return readVendorBody(
      obsClient_->GetObject(bucketName_, objectName_, pinnedRead(part, version_, true)), part,
      objectSize_, ReplyLength::kAsDeclared, false, version_, "get object error: ");
}

}  // namespace tarnwell::mig_worker
