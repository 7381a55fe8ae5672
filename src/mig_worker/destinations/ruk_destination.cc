#include "mig_worker/destinations/ruk_destination.h"

#include <algorithm>
#include <chrono>

#include "base/errors.h"
#include "base/io.h"
#include "jex/body.h"
#include "jex/errors.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/copy_stop.h"
#include "mig_worker/flow_control.h"
#include "mig_worker/part_size.h"
#include "mig_worker/part_threads.h"
#include "mig_worker/static_var.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

namespace {

constexpr int64_t kFiveGiB = 5'368'709'120;

bool isNotFound(const Error& err) {
  auto se = errors::As<jex::JexServiceError>(err);
  return se && se->StatusCode == 404;
}

// The body the client sends, over a source's stream. The CRC-64 the read digests took of the
// stream's bytes goes with it (the body holds those bytes, all of them), so the client's check
// of what it sends takes that digest instead of digesting every byte once more.
jex::BodyResult bodyOf(const StreamBody& stream) {
  jex::BodyResult got = jex::NewBodyFromSizedReader(*stream.Reader, stream.Size);
  if (!got.err && stream.CRC64 && stream.Bytes &&
      static_cast<int64_t>(stream.Bytes->size()) == stream.Size &&
      got.value->Size() == stream.Size) {
    got.value->SetKnownCrc64(*stream.CRC64);
  }
  return got;
}

}  // namespace

UploadConstraints rukConstraints() {
  return UploadConstraints{10'000, 102'400, kFiveGiB, kFiveGiB};
}

std::pair<bool, std::string> getRukErrorInfo(const Error& err) {
  if (auto se = errors::As<jex::JexServiceError>(err)) {
    return {true, strfmt::Sprintf("Code: %s, Message: %s", se->Code, se->Message)};
  }
  if (auto ce = errors::As<jex::JexClientError>(err)) {
    return {false, strfmt::Sprintf("message: %s", ce->Message)};
  }
  return {false, err ? err.Text() : std::string()};
}

Result<std::unique_ptr<DataDestination>> NewRUKDataDestination(common::TaskInfo& task,
                                                               uint32_t logID) {
  Result<std::shared_ptr<ruk::Client>> got =
      task.DstSessionToken.empty()
          ? getRukClient(task.DstAk, task.DstSk, task.DstEndpoint, task.DstBucketName)
          : getRukSTSClient(task.DstAk, task.DstSk, task.DstSessionToken, task.DstEndpoint,
                            task.DstBucketName);
  auto [client, err] = std::move(got);
  if (err) return {nullptr, err};
  return {std::make_unique<RUKDataDestination>(client, task.DstBucketName, logID), {}};
}

Result<ObjectExistence> RUKDataDestination::CheckObjectExist(const std::string& name) {
  auto [meta, err] = client_->GetObjectMeta(bucketName_, name);
  if (!err) return {ObjectExistence{meta->LastModified, true}, {}};
  if (isNotFound(err)) return {ObjectExistence{}, {}};
  wlog::Logger.Warn("[logid:%d] check ruk object exist failed, err: %s", logID_, err.Text());
  // A lookup that failed says nothing about the target: the road must not take it for absent.
  return {ObjectExistence{}, err};
}

Result<ruk::api::GetObjectMetaResult> RUKDataDestination::GetObjectMeta(const std::string& name) {
  auto [meta, err] = client_->GetObjectMeta(bucketName_, name);
  if (!err) return {*meta, {}};
  if (isNotFound(err)) return {{}, objectNotExistError(name)};
  return {{}, err};
}

Error RUKDataDestination::ApplyStorageClass(ruk::api::PutObjectArgs& args,
                                            const common::TaskInfo& task) {
  const std::string& dst = task.DstStorageClass;
  static const char* const kDirect[] = {"STANDARD", "STANDARD_IA",  "COLD",
                                        "ARCHIVE",  "MAZ_STANDARD", "MAZ_STANDARD_IA"};
  bool direct =
      std::any_of(std::begin(kDirect), std::end(kDirect), [&](const char* c) { return dst == c; });
  if (direct) {
    args.StorageClass = dst;
  } else if (dst == "SAME_AS_SOURCE") {
    const std::string& bucketClass = task.DstBucketStorageClass;
    if (bucketClass == "MAZ_STANDARD" || bucketClass == "MAZ_STANDARD_IA") {
      if (args.StorageClass == "STANDARD") {
        args.StorageClass = "MAZ_STANDARD";
      } else if (args.StorageClass == "STANDARD_IA") {
        args.StorageClass = "MAZ_STANDARD_IA";
      } else {
        return errors::Errorf("the destination storageClass: %s not support migrate to ruk MAZ",
                              args.StorageClass);
      }
    }
  } else {
    return errors::Errorf("the destination storageClass: %s not supported", dst);
  }
  wlog::Logger.Info("[logid:%d] destination storage class applied: %s", logID_, args.StorageClass);
  return {};
}

void RUKDataDestination::abortRemembered(const std::string& name, const char* what) {
  std::vector<std::pair<std::string, std::string>> uploads;
  uploads.swap(unaborted_);
  if (!lastUploadID_.empty()) uploads.emplace_back(name, lastUploadID_);
  lastUploadID_.clear();
  for (auto& [object, id] : uploads) {
    Error err = client_->AbortMultipartUpload(bucketName_, object, id);
    if (err && !isNotFound(err)) {
      wlog::Logger.Warn("[logid:%d] %s: abort multipart upload error: %s, uploadId: %s", logID_,
                        what, getRukErrorInfo(err).second, id);
      // Still open on the store: the next attempt or Cleanup aborts it again.
      unaborted_.emplace_back(std::move(object), std::move(id));
    } else {
      // A 404: the store no longer has it (an earlier abort went through after all).
      wlog::Logger.Info("[logid:%d] %s: abort multipart upload success, uploadId: %s", logID_, what,
                        id);
    }
  }
}

void RUKDataDestination::Cleanup(const std::string& name) { abortRemembered(name, "cleanup"); }

Error RUKDataDestination::PutObject(DataSource& source, const std::string& name,
                                    ruk::api::PutObjectArgs& args, const PutOptions& options) {
  // An earlier attempt whose completion failed left its upload on the service: abort it before
  // this attempt starts one of its own, so no attempt leaves an upload behind.
  abortRemembered(name, "previous attempt");
  vouch_ = {};
  const int64_t length = args.ContentLength;
  if (length > MultipartUploadThreshold || length > rukConstraints().MaxSingleSize) {
    return multipartUpload(source, name, args, options);
  }
  return singleUpload(source, name, args, options);
}

Error RUKDataDestination::singleUpload(DataSource& source, const std::string& name,
                                       ruk::api::PutObjectArgs& args, const PutOptions& options) {
  wlog::Logger.Info("[logid:%d] start a single file upload", logID_);
  const auto start = std::chrono::steady_clock::now();
  PartInfo whole;
  whole.IsMultipart = false;
  whole.ContentLength = args.ContentLength;
  auto [stream, serr] = source.getBodyStream(whole);
  if (serr) {
    wlog::Logger.Warn("[logid:%d] get source object error: %s", logID_, serr.Text());
    return NewDestinationError(DEST_GET_SOURCE_ERROR, GetDestType(),
                               errors::Errorf("get source object failed: %w", serr));
  }
  auto closer = io::CloseOnExit(stream.Reader);
  wlog::Logger.Trace("[logid:%d] get source object cost time: %d, object size:%d", logID_,
                     msSince(start), args.ContentLength);
  if (!stream.Reader) {
    return NewDestinationError(DEST_GET_SOURCE_ERROR, GetDestType(),
                               errors::New("get source object failed: the source gave no stream"));
  }
  auto [body, berr] = bodyOf(stream);
  if (berr) {
    return NewDestinationError(DEST_GET_SOURCE_ERROR, GetDestType(),
                               errors::Errorf("init jex body failed: %w", berr));
  }
  // The body is in memory now, every byte of it read from the source: a copy the check refuses
  // is never sent, so the store has nothing of it.
  if (Error err = checkBeforeCommit(options, StagedObject{body->Size(), "", ""})) return err;
  wlog::Logger.Info("[logid:%d] start put object, dstBucket: %s, dstObject: %s", logID_,
                    bucketName_, name);
  auto [etag, perr] = client_->PutObject(bucketName_, name, body, &args);
  if (perr) {
    std::string text = getRukErrorInfo(perr).second;
    wlog::Logger.Warn("[logid:%d] put object error: %s", logID_, text);
    return NewDestinationError(DEST_SINGLE_UPLOAD_ERROR, GetDestType(),
                               errors::Errorf("destination error, Message: %s", text));
  }
  wlog::Logger.Info("[logid:%d] put object success, get etag: %s", logID_, etag);
  // The body's own MD5, or the source's in its place (which the road holds against the bytes).
  if (!body->ContentMD5().empty() || !args.ContentMD5.empty()) {
    vouch_ = {true, "the put carried the md5 of its bytes"};
  }
  return {};
}

Error RUKDataDestination::multipartUpload(DataSource& source, const std::string& name,
                                          ruk::api::PutObjectArgs& args,
                                          const PutOptions& options) {
  wlog::Logger.Info("[logid:%d] start a multipart file upload", logID_);
  const int64_t length = args.ContentLength;
  auto [plan, cerr] = calculatePartSize(length, options.PartSize, rukConstraints());
  if (cerr) {
    return NewDestinationError(DEST_INIT_UPLOAD_ERROR, GetDestType(),
                               errors::Errorf("calculate part size failed: %w", cerr));
  }
  wlog::Logger.Info("[logid:%d] calculated partSize: %d, totalPartNum: %d", logID_, plan.PartSize,
                    plan.PartCount);

  ruk::api::InitiateMultipartUploadArgs initArgs;
  initArgs.CacheControl = args.CacheControl;
  initArgs.ContentDisposition = args.ContentDisposition;
  initArgs.StorageClass = args.StorageClass;
  initArgs.CannedAcl = args.CannedAcl;
  auto [init, ierr] =
      client_->InitiateMultipartUpload(bucketName_, name, args.ContentType, &initArgs);
  if (ierr) {
    std::string text = getRukErrorInfo(ierr).second;
    wlog::Logger.Warn("[logid:%d] init multipart upload error: %s", logID_, text);
    return NewDestinationError(DEST_INIT_UPLOAD_ERROR, GetDestType(),
                               errors::Errorf("init multipart upload failed: %s", text));
  }
  lastUploadID_ = init->UploadId;
  wlog::Logger.Info("[logid:%d] init multipart upload success, uploadId: %s, totalPartNum: %d",
                    logID_, lastUploadID_, plan.PartCount);

  partWithoutMD5_ = false;
  {
    MutexLock lk(partErrMu_);
    partErr_ = {};
  }
  // A concurrency below 1 would leave no slot at all: one part thread still runs.
  int64_t w = options.Concurrency > 0 ? options.Concurrency : MultiMaxConcurrency;
  const int slots = static_cast<int>(std::clamp<int64_t>(w, 1, 1 << 16));

  std::vector<rukPartInfo> parts;
  for (const PartRange& r : partRanges(plan, length)) {
    rukPartInfo p;
    p.uploadID = lastUploadID_;
    p.partNumber = static_cast<int>(r.Number);
    p.partInfo.IsMultipart = true;
    p.partInfo.RangeStart = r.Start;
    p.partInfo.RangeEnd = r.End;
    p.partInfo.ContentLength = r.End - r.Start + 1;
    parts.push_back(p);
  }
  auto [done, failed] = runParts(source, name, parts, slots);

  int64_t round = 0;
  // A part refused because the copy stopped or the source changed fails again in every round.
  auto unmendable = [](const Error& err) { return IsCopyStopped(err) || sourceChangedOf(err); };
  while (!failed.empty() && round < MaxRetry && !unmendable(partFailure())) {
    ++round;
    wlog::Logger.Warn(
        "[logid:%d] multipart upload retry %d, totalPartNum: %d, %d part success, %d part failed",
        logID_, round, plan.PartCount, static_cast<int64_t>(done.size()),
        static_cast<int64_t>(failed.size()));
    std::vector<rukPartInfo> again;
    for (auto& [n, p] : failed) again.push_back(p);
    auto [more, stillFailed] = runParts(source, name, again, slots);
    done.insert(done.end(), more.begin(), more.end());
    failed = std::move(stillFailed);
  }

  if (failed.empty()) {
    // Every part thread has returned: the copy is checked before the completion makes it visible,
    // and a refused one is aborted, so the store keeps none of it.
    if (Error err = checkBeforeCommit(options, StagedObject{length, "", ""})) {
      abortRemembered(name, "check before completion");
      return err;
    }
    std::sort(done.begin(), done.end(),
              [](const ruk::api::UploadInfoType& a, const ruk::api::UploadInfoType& b) {
                return a.PartNumber < b.PartNumber;
              });
    ruk::api::CompleteMultipartUploadArgs completeArgs;
    completeArgs.Parts = done;
    completeArgs.UserMeta = args.UserMeta;
    auto [res, err] =
        client_->CompleteMultipartUploadFromStruct(bucketName_, name, lastUploadID_, &completeArgs);
    if (err) {
      std::string text = getRukErrorInfo(err).second;
      wlog::Logger.Warn("[logid:%d] complete multipart upload error: %s", logID_, text);
      // The upload stays remembered: Cleanup (or the next attempt) aborts it.
      return NewDestinationError(DEST_COMPLETE_UPLOAD_ERROR, GetDestType(),
                                 errors::Errorf("complete multipart upload failed: %s", text));
    }
    wlog::Logger.Info("[logid:%d] complete multipart upload success, uploadId: %s", logID_,
                      lastUploadID_);
    lastUploadID_.clear();
    if (!partWithoutMD5_) {
      vouch_ = {true, strfmt::Sprintf("each of the %d parts carried the md5 of its bytes",
                                      plan.PartCount)};
    }
    return {};
  }

  wlog::Logger.Warn(
      "[logid:%d] multipart upload failed after %d retries, totalPartNum: %d, %d part success, %d "
      "part failed",
      logID_, MaxRetry, plan.PartCount, static_cast<int64_t>(done.size()),
      static_cast<int64_t>(failed.size()));
  // A failed abort does not stop the new attempt; the upload stays remembered for the next one
  // and Cleanup.
  abortRemembered(name, "upload failed after retries");
  Error cause = partFailure();
  return NewDestinationError(
      DEST_UPLOAD_PART_ERROR, GetDestType(),
      cause ? errors::Errorf("multipart upload failed after retries: %w", cause)
            : errors::New("multipart upload failed after retries"));
}

void RUKDataDestination::notePartFailure(Error err) {
  MutexLock lk(partErrMu_);
  if (partErr_ && (IsCopyStopped(partErr_) || sourceChangedOf(partErr_))) return;
  partErr_ = std::move(err);
}

Error RUKDataDestination::partFailure() const {
  MutexLock lk(partErrMu_);
  return partErr_;
}

std::pair<RUKDataDestination::PartResults, RUKDataDestination::FailedParts>
RUKDataDestination::runParts(DataSource& source, const std::string& name,
                             const std::vector<rukPartInfo>& parts, int w) {
  FailedParts failed;
  for (const rukPartInfo& p : parts) failed[p.partNumber] = p;
  PartResults done;
  runPartThreads(
      parts, w,
      [&](const rukPartInfo& p, const PartTurn& turn) {
        // Taken in part order: a part behind the first one must not take the memory that one
        // waits for (with the MD5 wanted, what the parts behind read is kept for the first);
        // what the task keeps that this round will not free is given back before it waits.
        PartRoom room;
        turn.InOrder([&] {
          room = CheckSystemMemory(logID_, p.partInfo.ContentLength,
                                   [&] { return source.GiveBackMemory(); });
        });
        return uploadSinglePart(source, name, p);
      },
      [&](ruk::api::UploadInfoType r) {
        if (r.ETag.empty()) return;
        failed.erase(r.PartNumber);
        done.push_back(std::move(r));
      });
  return {std::move(done), std::move(failed)};
}

ruk::api::UploadInfoType RUKDataDestination::uploadSinglePart(DataSource& source,
                                                              const std::string& name,
                                                              const rukPartInfo& part) {
  ruk::api::UploadInfoType result;
  result.PartNumber = part.partNumber;
  const auto start = std::chrono::steady_clock::now();
  auto [stream, serr] = source.getBodyStream(part.partInfo);
  if (serr) {
    wlog::Logger.Warn("[logid:%d] getBodyStream occur an error: %s, cost time: %d, partNumber: %d",
                      logID_, serr.Text(), msSince(start), part.partNumber);
    notePartFailure(errors::Errorf("part %d: %w", part.partNumber, serr));
    return result;
  }
  auto closer = io::CloseOnExit(stream.Reader);
  wlog::Logger.Trace("[logid:%d] get partNumber %d cost time: %d, get part size:%d", logID_,
                     part.partNumber, msSince(start), stream.Size);
  if (!stream.Reader) return result;
  auto [body, berr] = bodyOf(stream);
  if (berr) {
    wlog::Logger.Warn("[logid:%d] init jex body error: %s, partNumber: %d", logID_, berr.Text(),
                      part.partNumber);
    notePartFailure(errors::Errorf("part %d: %w", part.partNumber, berr));
    return result;
  }
  if (body->ContentMD5().empty()) partWithoutMD5_ = true;
  auto [etag, uerr] =
      client_->UploadPart(bucketName_, name, part.uploadID, part.partNumber, body, nullptr);
  if (uerr) {
    wlog::Logger.Warn("[logid:%d] UploadPart occur an error: %s, partNumber: %d, cost time: %d",
                      logID_, uerr.Text(), part.partNumber, msSince(start));
    notePartFailure(errors::Errorf("part %d: %w", part.partNumber, uerr));
    return result;
  }
  result.ETag = etag;
  wlog::Logger.Trace("[logid:%d] partNumber %d upload success, cost time: %d", logID_,
                     part.partNumber, msSince(start));
  return result;
}

}  // namespace tarnwell::mig_worker
