/*
 * Builds a source from one HEAD reply of an OSS object and serves the part reads that follow.
 * Control runs from region to client to HEAD, then through the class gate to the ACL step, and the
 * first error ends the build with a null source. The digests go into the task record before the
 * class gate, so a refused object still leaves them there. The upload arguments are one shared
 * object, filled here step by step and completed by the ACL step.
 */
#include "mig_worker/sources/oss_source.h"

#include "base/errors.h"
#include "mig_worker/sources/archive_sources.h"
#include "mig_worker/sources/client_maps_vendor.h"
#include "mig_worker/sources/vendor_source.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

SourceBuild NewOssDataSource(common::TaskInfo& task, uint32_t logID) {
  auto [region, rerr] = ossRegionOf(task.SrcRegion, task.SrcEndpoint);
  if (rerr) return {nullptr, false, rerr};
  auto [bucket, berr] =
      getOssBucket(task.SrcAk, task.SrcSk, region, task.SrcEndpoint, task.SrcBucketName);
  if (berr) return {nullptr, false, berr};
  wlog::Logger.Debug("[logid:%d] client v2 params: region=%s, endpoint=%s", logID, region,
                     task.SrcEndpoint);
  auto [reply, herr] = bucket->HeadObject(task.SrcBucketName, task.SrcObjectName);
  if (herr) {
    wlog::Logger.Warn("[logid:%d] oss get object error: %s", logID, herr.Text());
    return {nullptr, false, herr};
  }
  const vendor_clients::common::ObjectHead head =
      vendor_clients::common::ParseObjectHead(reply.Header, "x-oss-");
  auto args = argsOfHead(head, logID);
  // A negative length leaves what argsOfHead set; 0 is a real length and is taken over. The
  // version built further down uses the result, so this has to come first.
  if (reply.ContentLength >= 0) args->ContentLength = reply.ContentLength;
  // The text goes to the control server as OSS reports it; the upload needs its Base64 form.
  if (reply.Header.Has("Content-MD5")) {
    task.ObjectMD5 = reply.Header.Get("Content-MD5");
    args->ContentMD5 = md5Base64(task.ObjectMD5);
  }
  if (reply.Header.Has("x-oss-hash-crc64ecma")) {
    task.ObjectCRC64 = reply.Header.Get("x-oss-hash-crc64ecma");
  }

  // A reply without a class falls to the "not support" text (its class text is empty).
  const std::string cls = head.StorageClass.value_or("");
  // The match is exact: "ColdArchive", for example, meets none of the three names and ends in
  // classNotSupported.
  if (cls == "Standard") {
    args->StorageClass = "STANDARD";
  } else if (cls == "IA") {
    args->StorageClass = "STANDARD_IA";
  } else if (cls == "Archive") {
    switch (restoreStateOf(head.Restore.value_or(""), nowUnixSeconds())) {
      case RestoreState::kNone:
        if (Error err = bucket->RestoreObject(task.SrcBucketName, task.SrcObjectName, 1)) {
          wlog::Logger.Warn("[logid:%d] oss restore object error: %s", logID, err.Text());
          return {nullptr, false, err};
        }
        // A restore just requested and one already running end alike: the bytes cannot be read
        // yet, so both return the resend error.
        [[fallthrough]];
      case RestoreState::kRunning:
        return {nullptr, false,
                errors::Errorf("[logid:%d] oss restore task, resend to task service", logID)};
      case RestoreState::kFinished:
        wlog::Logger.Trace("[logid:%d] change storage class to cold", logID);
        args->StorageClass = "COLD";
        break;
      case RestoreState::kOther:
        return {nullptr, false, thawError("ARCHIVE")};
    }
  } else {
    return {nullptr, false, classNotSupported(cls)};
  }

  auto src = std::make_unique<OssDataSource>(logID, bucket, args, lastModifiedOfHead(head), task,
                                             versionOfHead(head, args->ContentLength));
  // Comes last because it needs the built source's client and arguments; on an error the source is
  // destroyed with this return.
  if (Error aerr = src->SetObjectACL()) {
    return {nullptr, false, errors::Errorf("set object acl error: %s", aerr.Text())};
  }
  return {std::move(src), false, {}};
}

Error OssDataSource::SetObjectACL() {
  // For any other setting no request is made and CannedAcl stays as it was.
  if (taskInfo_.DstACL != "SAME_AS_SOURCE") return {};
  wlog::Logger.Info("[logid:%d] start to get object %s acl", logID_, objectName_);
  auto [canned, err] = client_->GetObjectAcl(bucketName_, objectName_);
  if (err) return err;
  const std::string result =
      canned == "public-read" || canned == "public-read-write" ? "public-read" : "private";
  wlog::Logger.Trace("[logid:%d] object %s acl is %s", logID_, objectName_, result);
  args_->CannedAcl = result;
  return {};
}

Result<StreamBody> OssDataSource::getBodyStream(const PartInfo& part) {
  // With a negative length no GET is sent; readCheckedBody is handed an empty reply instead.
  if (part.ContentLength < 0) return readCheckedBody({{}, {}}, part, objectSize_, "", version_);
  return readCheckedBody(
      client_->GetObject(bucketName_, objectName_, pinnedRead(part, version_, true)), part,
      objectSize_, "get source object body error: %s", version_);
}

}  // namespace tarnwell::mig_worker
