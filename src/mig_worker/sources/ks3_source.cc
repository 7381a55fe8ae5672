/*
 * Turns a task into a readable source and reads its parts. The factory gets a client, heads the
 * object, maps the class, builds the source and runs its ACL step; the first failure ends it with
 * no source. The one head reply supplies the upload arguments, the last-modified text and the
 * version that later reads are held to.
 */
#include "mig_worker/sources/ks3_source.h"

#include "base/errors.h"
#include "mig_worker/sources/client_maps_vendor.h"
#include "mig_worker/sources/ruk_source.h"
#include "mig_worker/sources/vendor_source.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

// A class outside the names tested here, the empty one included, is an error and gets no default,
// so such an object is refused before a source exists.
Result<std::string> ks3SourceStorageClass(const std::string& taskClass, const std::string& restore,
                                          int64_t nowUnix) {
  if (taskClass == "STANDARD") return {"STANDARD", {}};
  if (taskClass == "STANDARD_IA") return {"STANDARD_IA", {}};
  if (taskClass == "ARCHIVE") {
    if (!thawRuleHolds(restore, nowUnix)) return {"", thawError(taskClass)};
    return {"COLD", {}};
  }
  return {"", classNotSupported(taskClass)};
}

SourceBuild NewKs3DataSource(common::TaskInfo& task, uint32_t logID) {
  auto [client, cerr] = getKs3Client(task.SrcAk, task.SrcSk, task.SrcEndpoint);
  if (cerr) {
    wlog::Logger.Warn("[logid:%d] get ks3 client error: %s", logID, cerr.Text());
    return {nullptr, false, cerr};
  }
  auto [head, herr] = client->HeadObject(task.SrcBucketName, task.SrcObjectName);
  if (herr) {
    wlog::Logger.Warn("[logid:%d] head object error: %s", logID, herr.Text());
    return {nullptr, false, herr};
  }
  wlog::Logger.Debug("[logid:%d] head object success", logID);
  auto args = argsOfHead(head, logID);
  const std::string lastModified = lastModifiedOfHead(head);
  // The class comes from the task but the restore text from the head reply just received, so an
  // archived object is judged by its present state; a reply without that text is judged as an
  // empty one.
  auto [cls, serr] =
      ks3SourceStorageClass(task.SrcStorageClass, head.Restore.value_or(""), nowUnixSeconds());
  if (serr) return {nullptr, false, serr};
  if (task.SrcStorageClass == "ARCHIVE") {
    wlog::Logger.Trace("[logid:%d] ks3 change archive file to cold file", logID);
  }
  args->StorageClass = cls;

  auto src = std::make_unique<Ks3DataSource>(logID, client, args, lastModified, task,
                                             versionOfHead(head, args->ContentLength));
  // The ACL must be in the arguments before the source is handed out. A failed ACL request drops
  // the source, so the object is not copied with a guessed ACL.
  if (Error aerr = src->setObjectACL()) {
    return {nullptr, false, errors::Errorf("set object acl error: %s", aerr.Text())};
  }
  return {std::move(src), false, {}};
}

Error Ks3DataSource::setObjectACL() {
  if (taskInfo_.DstACL != "SAME_AS_SOURCE") return {};
  auto [acl, err] = client_->GetObjectAcl(taskInfo_.SrcBucketName, taskInfo_.SrcObjectName);
  if (err) return err;
  // The narrower value is the start, so an empty grant list stays "private". If the second of
  // three grants gives public read, the loop ends there and the third is neither tested nor
  // logged.
  std::string result = "private";
  for (const auto& g : acl.Grants) {
    wlog::Logger.Debug("[logid:%d] object %s information,ID:%s,name:%s,permission:%s", logID_,
                       taskInfo_.SrcObjectName, g.Grantee.ID, g.Grantee.DisplayName, g.Permission);
    if (grantGivesPublicRead(g)) {
      result = "public-read";
      break;
    }
  }
  wlog::Logger.Info("[logid:%d] object %s acl: %s", logID_, taskInfo_.SrcObjectName, result);
  args_->CannedAcl = result;
  return {};
}

Result<StreamBody> Ks3DataSource::getBodyStream(const PartInfo& part) {
  // The version is used twice: to pin the request, and to check the reply in case the server did
  // not act on the condition.
  return readVendorBody(
      client_->GetObject(bucketName_, objectName_, pinnedRead(part, version_, true)), part,
      objectSize_, ReplyLength::kPartWhenAbsent, false, version_);
}

}  // namespace tarnwell::mig_worker
