// ParallelUpload and ParallelCopy: a multipart upload from a local file, and a server-side copy
// by part copies, both on the part runner and both returning the completion result.
#include "base/strfmt.h"
#include "services/ruk/client.h"
#include "services/ruk/parallel.h"
#include "services/ruk/parallel_internal.h"
#include "util/log/log.h"

namespace tarnwell::ruk {

namespace {

using CompleteResult = Result<std::shared_ptr<api::CompleteMultipartUploadResult>>;

// Opens and sizes the file after the initiation, so a file that cannot be opened is aborted too.
Result<api::CompleteMultipartUploadArgs> parallelPartUpload(Client& client,
                                                            const std::string& bucket,
                                                            const std::string& object,
                                                            const std::string& filename,
                                                            const std::string& uploadId,
                                                            int64_t maxParallel,
                                                            int64_t multipartSize) {
  // No error in this function aborts the upload; each one goes back to ParallelUpload, which holds
  // the upload id and does the abort in one place.
  auto [file, openErr] = io::File::Open(filename);
  if (openErr) return {{}, openErr};
  auto [size, sizeErr] = file->Size();
  if (sizeErr) return {{}, sizeErr};
  // The parts are cut from the size read just above, so bytes appended to the file after this
  // point are not uploaded.
  PartPlan plan = PlanParallelUpload(size, multipartSize);
  auto [uploaded, err] = internal::UploadFileParts(client, file, plan, bucket, object, uploadId,
                                                   maxParallel, internal::UploadForm::kParallel);
  if (err) return {{}, err};
  api::CompleteMultipartUploadArgs args;
  // The whole-file checksum exists only if the entire file could be read for it. Without it
  // neither the sum nor the flag is set, and the completion is still attempted with the parts
  // alone.
  if (uploaded.crcValid) {
    args.ContentCrc32 = uploaded.crc32;
    args.ContentCrc32cFlag = true;
  }
  args.Parts = std::move(uploaded.parts);
  return {std::move(args), {}};
}

// Copies the source object range by range on the server and returns the part list for the
// completion. Each job asks for one byte range of the source; onSuccess files its ETag under the
// part's index, so the list comes out in part-number order whichever part finishes first.
Result<std::vector<api::UploadInfoType>> parallelPartCopy(Client& client,
                                                          const api::ObjectMeta& srcMeta,
                                                          const std::string& source,
                                                          const std::string& bucket,
                                                          const std::string& object,
                                                          const std::string& uploadId,
                                                          int64_t maxParallel) {
  PartPlan plan = PlanParallelCopy(srcMeta.ContentLength);
  // Sized in full before any part starts, because onSuccess stores by index and parts may finish
  // in any order.
  std::vector<api::UploadInfoType> parts(static_cast<size_t>(plan.partCount));
  // One slot passed between two hooks: beforeSlot fills it for part i and makeJob copies it into
  // the job. That holds only while makeJob(i) is called before beforeSlot moves on to the next
  // part.
  api::UploadPartCopyArgs pending;

  PartRunnerHooks hooks;
  hooks.guardName = "parallelPartUpload";
  hooks.beforeSlot = [&](int64_t i) {
    pending = api::UploadPartCopyArgs();
    // The end of the range is inclusive, hence the -1: a part at offset 100 with length 50 asks
    // for "bytes=100-149".
    pending.SourceRange = strfmt::Sprintf("bytes=%d-%d", plan.Offset(i),
                                          plan.Offset(i) + plan.Length(i) - 1);
    // Ties each part to the ETag seen in the metadata read. If the source is replaced during the
    // copy, its parts are refused instead of being mixed with those of the earlier content.
    pending.IfMatch = srcMeta.ETag;
  };
  hooks.makeJob = [&](int64_t i) -> PartJob {
    // Captures by value: after another part has failed, a job may still be running when this
    // function has returned, so references to its locals or arguments would dangle. Part numbers
    // start at 1, so index 0 becomes part 1.
    return [core = client.Core(), ctx = client.NewRukContext(), args = pending, bucket, object,
            source, uploadId, partNumber = static_cast<int>(i + 1)]() -> Result<std::string> {
      auto [copied, err] =
          api::UploadPartCopy(*core, bucket, object, source, uploadId, partNumber, &args, &ctx);
      if (err) {
        util::log::Error(strfmt::Sprintf("upload part fail,err:%v", err.Text()));
        return {"", err};
      }
      return {copied->ETag, {}};
    };
  };
  // Unlike the jobs, this hook writes to a local by reference, so it must not be called once
  // RunParts has returned.
  hooks.onSuccess = [&](int64_t i, const std::string& etag) {
    parts[static_cast<size_t>(i)] = {static_cast<int>(i + 1), etag};
  };
  // One failed part fails the copy: the ETags gathered so far are dropped, and the caller aborts
  // the upload.
  if (Error err = RunParts(plan.partCount, maxParallel, hooks)) return {{}, err};
  return {std::move(parts), {}};
}

}  // namespace

// Runs three steps in a fixed order: initiate, upload the parts, complete. The limits are checked
// first, so a bad setting costs no request. Once an upload id exists, each failure path aborts it
// before returning; an error of the abort itself is dropped.
CompleteResult Client::ParallelUpload(const std::string& bucket, const std::string& object,
                                      const std::string& filename, const std::string& contentType,
                                      const api::InitiateMultipartUploadArgs* args) {
  // Each setting is read once, so the value checked is the value used, even if another thread
  // changes it during the transfer.
  const int64_t maxParallel = MaxParallel.load();
  const int64_t multipartSize = MultipartSize.load();
  if (Error err = internal::CheckMaxParallel(maxParallel)) return {nullptr, err};
  if (Error err = internal::CheckMultipartSize(multipartSize)) return {nullptr, err};

  RukContext call = NewRukContext();
  auto [init, initErr] =
      api::InitiateMultipartUpload(*this, bucket, object, contentType, args, &call);
  if (initErr) return {nullptr, initErr};
  const std::string uploadId = init->UploadId;

  auto [completeArgs, partsErr] = parallelPartUpload(*this, bucket, object, filename, uploadId,
                                                     maxParallel, multipartSize);
  if (partsErr) {
    (void)AbortMultipartUpload(bucket, object, uploadId);  // the first failure is what the caller learns
    return {nullptr, partsErr};
  }
  // The initiation was given all of args; the completion gets just these three again, and only
  // where they are set. An expiry of 0 or less and an empty string count as not set.
  if (args) {
    if (args->ObjectExpires > 0) completeArgs.ObjectExpires = args->ObjectExpires;
    if (!args->IfMatch.empty()) completeArgs.IfMatch = args->IfMatch;
    if (!args->IfNoneMatch.empty()) completeArgs.IfNoneMatch = args->IfNoneMatch;
  }
  auto [done, completeErr] = CompleteMultipartUploadFromStruct(bucket, object, uploadId,
                                                               &completeArgs);
  if (completeErr) {
    (void)AbortMultipartUpload(bucket, object, uploadId);  // the first failure is what the caller learns
    return {nullptr, completeErr};
  }
  return {done, {}};
}

// Copies an object through part copies, without the data passing through this process. srcClient
// serves only to read the source's metadata; the initiation, the part copies, the completion and
// any abort are sent by this client. As in ParallelUpload, a failure after the initiation aborts
// the upload.
CompleteResult Client::ParallelCopy(const std::string& srcBucketName,
                                    const std::string& srcObjectName,
                                    const std::string& destBucketName,
                                    const std::string& destObjectName,
                                    const api::MultiCopyObjectArgs* args, Client* srcClient) {
  const int64_t maxParallel = MaxParallel.load();
  if (Error err = internal::CheckMaxParallel(maxParallel)) return {nullptr, err};

  Client& metaClient = srcClient ? *srcClient : *this;
  auto [meta, metaErr] = metaClient.GetObjectMeta(srcBucketName, srcObjectName);
  if (metaErr) return {nullptr, metaErr};
  // Bucket "b" and object "a/c.txt" give "/b/a/c.txt". The same text names the source in the
  // initiation and in each part copy.
  const std::string source = strfmt::Sprintf("/%s/%s", srcBucketName, srcObjectName);

  // The new object starts from the source's own headers and storage class; its content type is
  // passed separately in the initiation call.
  api::InitiateMultipartUploadArgs initArgs;
  initArgs.CacheControl = meta->CacheControl;
  initArgs.ContentDisposition = meta->ContentDisposition;
  initArgs.Expires = meta->Expires;
  initArgs.StorageClass = meta->StorageClass;
  initArgs.CopySource = source;
  // A value given in args wins over the one taken from the source; an empty one leaves it. With no
  // StorageClass in args, for instance, the copy keeps the source's class.
  if (args) {
    if (!args->StorageClass.empty()) initArgs.StorageClass = args->StorageClass;
    if (!args->ObjectTagging.empty()) initArgs.ObjectTagging = args->ObjectTagging;
    if (!args->TaggingDirective.empty()) initArgs.TaggingDirective = args->TaggingDirective;
    if (!args->CannedAcl.empty()) initArgs.CannedAcl = args->CannedAcl;
    if (!args->GrantRead.empty()) initArgs.GrantRead = args->GrantRead;
    if (!args->GrantFullControl.empty()) initArgs.GrantFullControl = args->GrantFullControl;
  }
  RukContext call = NewRukContext();
  auto [init, initErr] = api::InitiateMultipartUpload(*this, destBucketName, destObjectName,
                                                      meta->ContentType, &initArgs, &call);
  if (initErr) return {nullptr, initErr};
  const std::string uploadId = init->UploadId;

  // The metadata read above supplies both the length to split and the ETag each part must match,
  // so the plan and the condition describe the same state of the source.
  auto [parts, partsErr] = parallelPartCopy(*this, *meta, source, destBucketName, destObjectName,
                                            uploadId, maxParallel);
  if (partsErr) {
    (void)AbortMultipartUpload(destBucketName, destObjectName, uploadId);  // the first failure is what the caller learns
    return {nullptr, partsErr};
  }
  api::CompleteMultipartUploadArgs completeArgs;
  completeArgs.Parts = std::move(parts);
  // These values belong to the completion and not to the initiation. Checksums come from the
  // caller alone, as this process never sees the bytes it copies.
  if (args) {
    if (!args->UserMeta.empty()) completeArgs.UserMeta = args->UserMeta;
    if (!args->ContentCrc32.empty()) completeArgs.ContentCrc32 = args->ContentCrc32;
    if (!args->ContentCrc32c.empty()) completeArgs.ContentCrc32c = args->ContentCrc32c;
    // A bool has no empty value to test for, so the flag is taken as it is whenever args is given.
    completeArgs.ContentCrc32cFlag = args->ContentCrc32cFlag;
    if (args->ObjectExpires > 0) completeArgs.ObjectExpires = args->ObjectExpires;
    if (!args->ContentCrc64ECMA.empty()) completeArgs.ContentCrc64ECMA = args->ContentCrc64ECMA;
  }
  auto [done, completeErr] = CompleteMultipartUploadFromStruct(destBucketName, destObjectName,
                                                               uploadId, &completeArgs);
  if (completeErr) {
    (void)AbortMultipartUpload(destBucketName, destObjectName, uploadId);  // the first failure is what the caller learns
    return {nullptr, completeErr};
  }
  return {done, {}};
}

}  // namespace tarnwell::ruk
