/*
 * Turns one task into a readable source. A HEAD fills the upload args and the task's digest
 * fields, then the storage class decides whether the object can be read now, and the ACL is looked
 * up last, once nothing else can refuse the object. An archived object with no restore yet has one
 * requested and still fails the build, since its bytes are not readable so soon. The finished
 * source answers each part with its own GET, pinned to what that HEAD saw.
 */
#include "mig_worker/sources/tos_source.h"

#include "base/errors.h"
#include "mig_worker/sources/archive_sources.h"
#include "mig_worker/sources/client_maps_vendor.h"
#include "mig_worker/sources/vendor_source.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

std::string tosCannedAclOf(const std::vector<vendor_clients::tos::Grant>& grants) {
  for (const auto& g : grants) {
    // Write access is dropped: "public-read-write" becomes "public-read", so the copy is not
    // writable by everyone. An empty grant list, or one naming only other grantees, falls through
    // to "private".
    if (g.Permission == "public-read" || g.Permission == "public-read-write") return "public-read";
    if (g.GranteeType == "Group" && g.Canned == "AllUsers" && g.Permission == "READ") {
      return "public-read";
    }
  }
  return "private";
}

SourceBuild NewTosDataSource(common::TaskInfo& task, uint32_t logID) {
  auto [client, cerr] = getTosClient(task.SrcAk, task.SrcSk, task.SrcRegion, task.SrcEndpoint);
  if (cerr) {
    wlog::Logger.Warn("[logid:%d] get tos client err: %s", logID, cerr.Text());
    return {nullptr, false, cerr};
  }
  auto [reply, herr] = client->HeadObject(task.SrcBucketName, task.SrcObjectName);
  if (herr) {
    wlog::Logger.Warn("[logid:%d] tos head object: %s occur err: %s", logID, task.SrcObjectName,
                      herr.Text());
    return {nullptr, false, herr};
  }
  wlog::Logger.Debug("[logid:%d] head object success", logID);
  const http::Header& h = reply.Header;
  const vendor_clients::common::ObjectHead head =
      vendor_clients::common::ParseObjectHead(h, "x-tos-");
  auto args = std::make_shared<ruk::api::PutObjectArgs>();
  args->ContentLength = reply.ContentLength;
  args->ContentType = h.Get("Content-Type");
  args->CacheControl = h.Get("Cache-Control");
  args->ContentDisposition = h.Get("Content-Disposition");
  // The text goes to the control server as TOS reports it; the upload needs its Base64 form.
  task.ObjectMD5 = h.Get("Content-MD5");
  args->ContentMD5 = md5Base64(task.ObjectMD5);
  for (const auto& [name, value] : head.Metadata) {
    wlog::Logger.Debug("[logid:%d] resource user meta %s: %s", logID, name, value);
  }
  // The task's CRC-64 is replaced only when the header is present, so a value it already had
  // survives a reply without one. ObjectMD5 above is assigned either way.
  if (h.Has("X-Tos-Hash-Crc64ecma")) {
    const std::string crc = h.Get("X-Tos-Hash-Crc64ecma");
    wlog::Logger.Debug("[logid:%d] v1 crc: %s", logID, crc);
    task.ObjectCRC64 = crc;
  }

  // A reply that reports no class gives an empty string here, which matches no branch and ends at
  // classNotSupported.
  const std::string cls = head.StorageClass.value_or("");
  if (cls == "STANDARD") {
    args->StorageClass = "STANDARD";
  } else if (cls == "IA") {
    args->StorageClass = "STANDARD_IA";
  } else if (cls == "ARCHIVE_FR") {
    args->StorageClass = "COLD";
  } else if (cls == "ARCHIVE") {
    const std::string restore = head.Restore.value_or("");
    switch (restoreStateOf(restore, nowUnixSeconds())) {
      case RestoreState::kNone:
        // TOS refuses a restore of 0 days: one day, as for OSS.
        if (Error err = client->RestoreObject(task.SrcBucketName, task.SrcObjectName, 1)) {
          wlog::Logger.Warn("[logid:%d] tos restore object error: %s", logID, err.Text());
          return {nullptr, false, err};
        }
        // A restore just requested and one already running end alike, with the resend text as the
        // error; only a failed restore request returns its own error.
        [[fallthrough]];
      case RestoreState::kRunning:
        return {nullptr, false,
                errors::Errorf("[logid:%d] tos restore task, resend to task service", logID)};
      case RestoreState::kFinished:
        wlog::Logger.Trace("[logid:%d] change storage class to cold", logID);
        args->StorageClass = "COLD";
        break;
      case RestoreState::kOther:
        // Copied with an empty class, as before; the read then fails at TOS if it is frozen.
        wlog::Logger.Warn("[logid:%d] tos archived object with restore text %s: copied with no "
                          "storage class",
                          logID, restore);
        break;
    }
  } else {
    return {nullptr, false, classNotSupported(cls)};
  }

  // The source keeps a reference to task, not a copy, so task must outlive it. The version's
  // length is the one put into args, so the size check and the version check of a read rest on the
  // same number.
  auto src = std::make_unique<TosDataSource>(logID, client, args, h.Get("Last-Modified"), task,
                                             versionOfHead(head, args->ContentLength));
  // Must come before src is handed out: it writes into the args object that getMeta shares, and no
  // part thread can be reading yet.
  if (Error aerr = src->setObjectACL()) {
    return {nullptr, false, errors::Errorf("set object acl err: %s", aerr.Text())};
  }
  return {std::move(src), false, {}};
}

Error TosDataSource::setObjectACL() {
  // For any other setting no ACL request is sent and CannedAcl stays as the fresh args had it.
  if (taskInfo_.DstACL != "SAME_AS_SOURCE") return {};
  wlog::Logger.Debug("[logid:%d] start to get object %s acl", logID_, objectName_);
  auto [grants, err] = client_->GetObjectAcl(bucketName_, objectName_);
  if (err) return err;
  const std::string result = tosCannedAclOf(grants);
  wlog::Logger.Trace("[logid:%d] object %s acl is %s", logID_, objectName_, result);
  args_->CannedAcl = result;
  return {};
}

Result<StreamBody> TosDataSource::getBodyStream(const PartInfo& part) {
  // A negative length sends no GET; readCheckedBody gets an empty reply without an error and
  // decides the result from the part.
  if (part.ContentLength < 0) return readCheckedBody({{}, {}}, part, objectSize_, "", version_);
  return readCheckedBody(
      client_->GetObject(bucketName_, objectName_, pinnedRead(part, version_, true)), part,
      objectSize_, "get source object body error: %s", version_);
}

}  // namespace tarnwell::mig_worker
