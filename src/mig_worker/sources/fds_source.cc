/*
 * Builds a source from one head request and then serves body reads against what that request saw.
 * The build gets a client for the task's keys and endpoint, and stores the object's length and
 * validators in the source. Each later read asks for one part and passes the reply to
 * readCheckedBody with that stored state, so reads share no changing data.
 */
#include "mig_worker/sources/fds_source.h"

#include "base/errors.h"
#include "base/strings.h"
#include "mig_worker/sources/archive_sources.h"
#include "mig_worker/sources/client_maps_vendor.h"
#include "mig_worker/sources/vendor_source.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

// A failure returns a null source before task.ObjectMD5 is written, so this function changes the
// task only once the length is accepted.
SourceBuild NewFdsDataSource(common::TaskInfo& task, uint32_t logID) {
  auto [client, cerr] = getFdsClient(task.SrcAk, task.SrcSk, task.SrcEndpoint);
  if (cerr) {
    wlog::Logger.Warn("[logid:%d] get fds client error: %s", logID, cerr.Text());
    return {nullptr, false, cerr};
  }
  auto [reply, herr] = client->HeadObject(task.SrcBucketName, task.SrcObjectName);
  if (herr) {
    wlog::Logger.Warn("[logid:%d] get object meta error: %s", logID, herr.Text());
    return {nullptr, false, herr};
  }
  wlog::Logger.Debug("[logid:%d] head object success", logID);
  const http::Header& h = reply.Header;
  const std::string lengthText(strings::TrimSpace(h.Get("Content-Length")));
  auto [length, perr] = strings::ParseInt(lengthText);
  if (perr || length < 0) {
    Error err = perr ? perr : errors::Errorf("negative length %s", lengthText);
    wlog::Logger.Warn("[logid:%d] parse Content-Length error: %s", logID, err.Text());
    return {nullptr, false, err};
  }
  auto args = std::make_shared<ruk::api::PutObjectArgs>();
  // Must be set before the source is made: its constructor copies this value into objectSize_,
  // which the reads are checked against.
  args->ContentLength = length;
  args->CacheControl = h.Get("Cache-Control");
  args->ContentType = h.Get("Content-Type");
  // The text goes to the control server as FDS reports it; the upload needs its Base64 form.
  task.ObjectMD5 = h.Get("Content-Md5");
  args->ContentMD5 = md5Base64(task.ObjectMD5);
  args->StorageClass = "STANDARD";
  const ObjectVersion version{h.Get("ETag"), h.Get("last-modified"), "", length};
  return {std::make_unique<FdsDataSource>(logID, task.SrcBucketName, task.SrcObjectName, client,
                                          args, h.Get("last-modified"), version),
          false,
          {}};
}

Result<StreamBody> FdsDataSource::getBodyStream(const PartInfo& part) {
  // No GET is sent for a negative length; readCheckedBody gets an empty reply instead.
  if (part.ContentLength < 0) return readCheckedBody({{}, {}}, part, objectSize_, "", version_);
  return readCheckedBody(
      fdsClient_->GetObject(bucketName_, objectName_, pinnedRead(part, version_, false)), part,
      objectSize_, "get source object error: %s", version_);
}

}  // namespace tarnwell::mig_worker
