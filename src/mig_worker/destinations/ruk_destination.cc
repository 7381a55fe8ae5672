#include "mig_worker/destinations/ruk_destination.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "base/io.h"
#include "jex/body.h"
#include "jex/errors.h"
#include "jex/retry_policy.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/copy_stop.h"
#include "mig_worker/flow_control.h"
#include "mig_worker/part_size.h"
#include "mig_worker/part_threads.h"
#include "mig_worker/static_var.h"
#include "util/crc.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

namespace {

constexpr int64_t kFiveGiB = 5'368'709'120;

bool isStatus(const Error& err, int status) {
  auto se = errors::As<jex::JexServiceError>(err);
  return se && se->StatusCode == status;
}
bool isNotFound(const Error& err) { return isStatus(err, 404); }

// The store's conditions for a commit that may replace only what the task saw at the target.
// Whether any was set.
bool conditionInto(const CommitCondition& c, std::string& ifMatch, std::string& ifNoneMatch) {
  if (!c.Set) return false;
  if (!c.Exists) {
    ifNoneMatch = "*";
    return true;
  }
  // An existing target without an ETag cannot be held to its version.
  if (c.ETag.empty()) return false;
  ifMatch = c.ETag;
  return true;
}

// An ETag as the Etag header carries it, in double quotes.
std::string quoted(const std::string& etag) {
  if (etag.empty() || etag.front() == '"') return etag;
  return "\"" + etag + "\"";
}

// Whether the object's ETag is the MD5 of its bytes, as far as the store says: 32 hexadecimal
// digits and no server-side encryption named (under a KMS or customer key the ETag is no MD5,
// and a store may encrypt by the bucket's default without being asked). A multipart ETag ends
// in "-<parts>" and never is one.
bool etagIsMD5(const ruk::api::ObjectMeta& meta) {
  const ruk::api::SSEHeaders& sse = meta.Encryption;
  if (!sse.ServerSideEncryption.empty() || !sse.SSEKmsKeyId.empty() || !sse.SSECKeyMD5.empty()) {
    return false;
  }
  std::string_view etag = meta.ETag;
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return etag.size() == 32 &&
         etag.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The CRC-64 of a stream's bytes: the one taken as they were read, or of the bytes in memory.
std::optional<uint64_t> crc64Of(const StreamBody& stream) {
  if (stream.CRC64) return stream.CRC64;
  if (stream.Bytes && static_cast<int64_t>(stream.Bytes->size()) == stream.Size) {
    return util::Crc64Checksum(*stream.Bytes);
  }
  return std::nullopt;
}

// An upload id as log lines give it: a store gives ids of tens of bytes, so a longer one is cut
// to its head and its length, and no line grows with what a store answers.
std::string idText(const std::string& id) {
  constexpr size_t kShown = 48;
  if (id.size() <= kShown + 16) return id;
  return strfmt::Sprintf("%s... (%d bytes)", id.substr(0, kShown), static_cast<int64_t>(id.size()));
}

// Uploads whose abort the store refused through a whole task, by the endpoint and bucket they
// belong to. A later task writing there aborts those that are due before it starts its own; while
// no destination writes to a place, a thread of the list aborts them itself, so none waits on a
// task that never comes. Each refusal doubles the upload's pause (up to an hour); after
// kMaxTries refusals it is given up and named. Bounded in entries and in bytes: ids and names
// count as held, and an id longer than any store gives is not kept at all.
class PendingAborts {
 public:
  struct Upload {
    std::string object, id;
    std::shared_ptr<ruk::Client> client;  // what aborts it when no task writes there
    uint32_t logID = 0;                   // of the task that left it
    int tries = 0;                        // refusals on the list
    std::chrono::steady_clock::time_point due;
  };
  enum class Kept { kYes, kFull, kLongID, kGivenUp };

  Kept Add(const std::string& where, const std::string& bucket, Upload u) {
    MutexLock lk(mu_);
    if (u.tries >= kMaxTries) return Kept::kGivenUp;
    if (u.id.size() > bounds_.IDBytes) return Kept::kLongID;
    auto it = places_.find(where);
    const size_t add =
        bytesOf(u) +
        (it == places_.end() || it->second.uploads.empty() ? placeBytes(where, bucket) : 0);
    if (count_ >= bounds_.Uploads || bytes_ + add > bounds_.Bytes) return Kept::kFull;
    Place& place = places_[where];
    place.bucket = bucket;
    u.due = std::chrono::steady_clock::now() + pauseAfter(u.tries);
    place.uploads.push_back(std::move(u));
    ++count_;
    bytes_ += add;
    startLocked();
    cv_.notify_all();
    return Kept::kYes;
  }
  // Up to max uploads of where whose pause has passed, taken out of the list: one task tries
  // each at a time.
  std::vector<Upload> TakeDue(const std::string& where, size_t max) {
    MutexLock lk(mu_);
    std::vector<Upload> out;
    auto it = places_.find(where);
    if (it != places_.end()) takeDueLocked(it, max, out);
    return out;
  }
  // A destination writing to where is alive (enter) or has ended: the list's own thread leaves
  // the place's uploads to the tasks while any is.
  void Writing(const std::string& where, bool enter) {
    MutexLock lk(mu_);
    Place& place = places_[where];
    place.writers += enter ? 1 : -1;
    if (place.writers <= 0 && place.uploads.empty()) places_.erase(where);
    if (!enter) cv_.notify_all();
  }
  // Counting those the list's own thread is trying.
  size_t Size() {
    MutexLock lk(mu_);
    return count_ + trying_;
  }
  size_t Bytes() {
    MutexLock lk(mu_);
    return bytes_;
  }
  void SetPause(std::chrono::nanoseconds pause) {
    MutexLock lk(mu_);
    pause_ = pause;
    const auto latest = std::chrono::steady_clock::now() + pause;
    for (auto& [where, place] : places_) {
      for (Upload& u : place.uploads) u.due = std::min(u.due, latest);
    }
    cv_.notify_all();
  }
  PendingAbortBounds SetBounds(PendingAbortBounds b) {
    MutexLock lk(mu_);
    std::swap(b, bounds_);
    return b;
  }

 private:
  struct Place {
    std::string bucket;
    std::list<Upload> uploads;
    int writers = 0;  // destinations alive for it
  };
  using Places = std::map<std::string, Place>;

  static size_t bytesOf(const Upload& u) {
    return sizeof(Upload) + 2 * sizeof(void*) + u.object.size() + u.id.size();
  }
  static size_t placeBytes(const std::string& where, const std::string& bucket) {
    return sizeof(Places::value_type) + 4 * sizeof(void*) + where.size() + bucket.size();
  }
  std::chrono::nanoseconds pauseAfter(int tries) const REQUIRES(mu_) {
    // Never 0 between refusals, so the list's thread cannot spin on a store that refuses.
    std::chrono::nanoseconds p =
        tries > 0 ? std::max<std::chrono::nanoseconds>(pause_, std::chrono::milliseconds(1))
                  : pause_;
    for (int i = 0; i < tries && p < kLongestPause; ++i) p *= 2;
    return std::min<std::chrono::nanoseconds>(p, kLongestPause);
  }
  void takeDueLocked(Places::iterator it, size_t max, std::vector<Upload>& out) REQUIRES(mu_) {
    const auto now = std::chrono::steady_clock::now();
    auto& list = it->second.uploads;
    for (auto u = list.begin(); u != list.end() && out.size() < max;) {
      if (u->due > now) {
        ++u;
        continue;
      }
      bytes_ -= bytesOf(*u);
      out.push_back(std::move(*u));
      u = list.erase(u);
      --count_;
    }
    if (list.empty()) {
      if (!out.empty()) bytes_ -= placeBytes(it->first, it->second.bucket);
      if (it->second.writers <= 0) places_.erase(it);
    }
  }
  void startLocked() REQUIRES(mu_) {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();  // the list is never destroyed
  }
  // The list's own thread: aborts what is due where no destination writes.
  void run();

  static constexpr int kMaxTries = 12;  // with the doubling: about six hours of refusals
  static constexpr std::chrono::hours kLongestPause{1};
  Mutex mu_;
  CondVar cv_;
  Places places_ GUARDED_BY(mu_);
  size_t count_ GUARDED_BY(mu_) = 0;
  size_t bytes_ GUARDED_BY(mu_) = 0;
  PendingAbortBounds bounds_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  size_t trying_ GUARDED_BY(mu_) = 0;  // taken by the list's thread, not yet tried
  // A store that refused every abort of a whole task is not asked again by every task at once.
  std::chrono::nanoseconds pause_ GUARDED_BY(mu_) = std::chrono::seconds(30);
};

PendingAborts& pendingAborts() {
  static auto* p = new PendingAborts;  // never destroyed: task threads may outlive main
  return *p;
}

// How many pending aborts one attempt tries before it starts its own upload, and the list's
// thread in one round.
constexpr size_t kPendingAbortsPerAttempt = 8;

// Aborts one upload of the list; false when the store refused (it is then on the list again, or
// given up). 404: the store no longer has it.
bool abortPending(const std::string& where, const std::string& bucket, PendingAborts::Upload u,
                  const char* what);

void PendingAborts::run() {
  struct Due {
    std::string where, bucket;
    std::vector<Upload> uploads;
  };
  MutexLock lk(mu_);
  for (;;) {
    std::vector<Due> round;
    size_t taken = 0;
    for (auto it = places_.begin(); it != places_.end() && taken < kPendingAbortsPerAttempt;) {
      auto place = it++;
      if (place->second.writers > 0) continue;
      Due due{place->first, place->second.bucket, {}};
      takeDueLocked(place, kPendingAbortsPerAttempt - taken, due.uploads);
      taken += due.uploads.size();
      if (!due.uploads.empty()) round.push_back(std::move(due));
    }
    trying_ = taken;
    if (round.empty()) {
      std::optional<std::chrono::steady_clock::time_point> next;
      for (const auto& [where, place] : places_) {
        if (place.writers > 0) continue;
        for (const Upload& u : place.uploads) {
          if (!next || u.due < *next) next = u.due;
        }
      }
      if (next) {
        cv_.wait_until(lk, *next);
      } else {
        cv_.wait(lk);
      }
      continue;
    }
    lk.unlock();
    for (Due& due : round) {
      for (Upload& u : due.uploads) {
        (void)abortPending(due.where, due.bucket, std::move(u), "pending abort");
        lk.lock();
        --trying_;
        lk.unlock();
      }
    }
    lk.lock();
  }
}

// Puts a refused upload back on the list (or names it, where the list keeps it no more).
void pend(const std::string& where, const std::string& bucket, PendingAborts::Upload u) {
  const uint32_t logID = u.logID;
  const std::string id = idText(u.id), object = u.object;
  const int tries = u.tries;
  std::string why;
  switch (pendingAborts().Add(where, bucket, std::move(u))) {
    case PendingAborts::Kept::kYes:
      wlog::Logger.Warn(
          "[logid:%d] the upload %s of %s stays open for now: a later task writing to bucket %s, "
          "or the worker when none does, aborts it again",
          logID, id, object, bucket);
      return;
    case PendingAborts::Kept::kFull:
      why = "too many uploads wait for their abort";
      break;
    case PendingAborts::Kept::kLongID:
      why = "its id is longer than a store gives";
      break;
    case PendingAborts::Kept::kGivenUp:
      why = strfmt::Sprintf("the store refused its abort %d times", tries);
      break;
  }
  wlog::Logger.Warn("[logid:%d] the upload %s of %s stays open: %s, abort it on bucket %s by hand",
                    logID, id, object, why, bucket);
}

// Aborts one upload; true when the store has it no more (aborted, or a 404: an earlier abort
// went through after all).
bool abortUpload(ruk::Client& client, const std::string& bucket, const std::string& object,
                 const std::string& id, uint32_t logID, const char* what) {
  Error err = client.AbortMultipartUpload(bucket, object, id);
  if (err && !isNotFound(err)) {
    wlog::Logger.Warn("[logid:%d] %s: abort multipart upload error: %s, uploadId: %s", logID, what,
                      getRukErrorInfo(err).second, idText(id));
    return false;
  }
  wlog::Logger.Info("[logid:%d] %s: abort multipart upload success, uploadId: %s", logID, what,
                    idText(id));
  return true;
}

bool abortPending(const std::string& where, const std::string& bucket, PendingAborts::Upload u,
                  const char* what) {
  if (abortUpload(*u.client, bucket, u.object, u.id, u.logID, what)) return true;
  ++u.tries;
  pend(where, bucket, std::move(u));
  return false;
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

// What one commit request of client may come to: the core's retries and, with a backup
// endpoint, the same again there.
CommitCall commitCallOf(ruk::Client& client) {
  auto conf = client.GetJexClientConfig();
  const jex::SendBound b = jex::SendBoundOf(conf ? conf->Retry.get() : nullptr);
  const int sends = conf && !conf->BackupEndpoint.empty() ? 2 : 1;
  return CommitCall{sends * b.Attempts, sends * b.BackOff};
}

}  // namespace

size_t PendingUploadAborts() { return pendingAborts().Size(); }
size_t PendingUploadAbortBytes() { return pendingAborts().Bytes(); }
void SetPendingAbortPause(std::chrono::nanoseconds pause) { pendingAborts().SetPause(pause); }
PendingAbortBounds SetPendingAbortBounds(PendingAbortBounds bounds) {
  return pendingAborts().SetBounds(bounds);
}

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
  if (!err) return {ObjectExistence{meta->LastModified, true, meta->ETag}, {}};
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

void RUKDataDestination::abortRemembered(const std::string& name, const char* what, bool pending) {
  std::vector<std::pair<std::string, std::string>> uploads;
  uploads.swap(unaborted_);
  if (!lastUploadID_.empty()) uploads.emplace_back(name, lastUploadID_);
  lastUploadID_.clear();
  for (auto& [object, id] : uploads) {
    // Still open on the store: the next attempt or Cleanup aborts it again.
    if (!abortUpload(*client_, bucketName_, object, id, logID_, what)) {
      unaborted_.emplace_back(std::move(object), std::move(id));
    }
  }
  if (!pending) return;
  for (auto& u : pendingAborts().TakeDue(place_, kPendingAbortsPerAttempt)) {
    // This task's credentials are the freshest for the bucket, and its log holds the attempt.
    u.client = client_;
    u.logID = logID_;
    (void)abortPending(place_, bucketName_, std::move(u), what);
  }
}

void RUKDataDestination::pendUpload(std::string object, std::string id) {
  PendingAborts::Upload u;
  u.object = std::move(object);
  u.id = std::move(id);
  u.client = client_;
  u.logID = logID_;
  pend(place_, bucketName_, std::move(u));
}

void RUKDataDestination::Cleanup(const std::string& name) {
  abortRemembered(name, "cleanup");
  // What the store still refuses outlives the task in the process-wide list.
  for (auto& [object, id] : unaborted_) pendUpload(std::move(object), std::move(id));
  unaborted_.clear();
}

RUKDataDestination::RUKDataDestination(std::shared_ptr<ruk::Client> client, std::string bucketName,
                                       uint32_t logID)
    : client_(std::move(client)), bucketName_(std::move(bucketName)), logID_(logID) {
  auto conf = client_ ? client_->GetJexClientConfig() : nullptr;
  place_ = (conf ? conf->Endpoint : std::string()) + "/" + bucketName_;
  pendingAborts().Writing(place_, true);
}

RUKDataDestination::~RUKDataDestination() {
  // A task that succeeded runs no Cleanup: what an earlier attempt could not abort is handed on.
  for (auto& [object, id] : unaborted_) pendUpload(std::move(object), std::move(id));
  pendingAborts().Writing(place_, false);
}

Error RUKDataDestination::PutObject(DataSource& source, const std::string& name,
                                    ruk::api::PutObjectArgs& args, const PutOptions& options) {
  // An earlier attempt whose completion failed left its upload on the service: abort it before
  // this attempt starts one of its own, so no attempt leaves an upload behind; so are uploads of
  // earlier tasks whose aborts the store refused throughout.
  abortRemembered(name, "previous attempt", true);
  vouch_ = {};
  committed_ = {};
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
  if (Error err =
          checkBeforeCommit(options, StagedObject{body->Size(), "", "", commitCallOf(*client_)})) {
    return err;
  }
  wlog::Logger.Info("[logid:%d] start put object, dstBucket: %s, dstObject: %s", logID_,
                    bucketName_, name);
  // The source's record stays as it came: the conditions belong to this put alone.
  ruk::api::PutObjectArgs putArgs = args;
  const bool conditional = conditionInto(options.Target, putArgs.IfMatch, putArgs.IfNoneMatch);
  const sentObject sent{body->Size(), crc64Of(stream),
                        body->ContentMD5().empty() ? args.ContentMD5 : body->ContentMD5()};
  auto [etag, perr] = client_->PutObjectWithContext(commitContext(options), bucketName_, name, body,
                                                     &putArgs);
  if (perr) {
    std::string text = getRukErrorInfo(perr).second;
    wlog::Logger.Warn("[logid:%d] put object error: %s", logID_, text);
    // Refused by its condition: the target changed since the task saw it, by another's commit or
    // by an earlier try of this one whose answer was lost.
    if (!conditional || !isStatus(perr, 412)) {
      return NewDestinationError(DEST_SINGLE_UPLOAD_ERROR, GetDestType(),
                                 errors::Errorf("destination error, Message: %s", text));
    }
    judgement j = judgeCommit(name, sent);
    if (!j.ours) {
      return commitNotLanded(j, DEST_GET_SOURCE_ERROR, DEST_SINGLE_UPLOAD_ERROR,
                             "destination error, Message: " + text);
    }
    etag = j.etag;
  }
  wlog::Logger.Info("[logid:%d] put object success, get etag: %s", logID_, etag);
  noteCommitted(etag);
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
                    logID_, idText(lastUploadID_), plan.PartCount);

  partWithoutMD5_ = false;
  partCRC64_.clear();
  {
    MutexLock lk(partErrMu_);
    partErr_ = {};
  }
  // A concurrency below 1 would leave no slot at all: one part thread still runs.
  int64_t w = options.Concurrency > 0 ? options.Concurrency : MultiMaxConcurrency;
  const int slots = static_cast<int>(std::clamp<int64_t>(w, 1, 1 << 16));

  std::vector<rukPartInfo> parts;
  partSizes_.clear();
  for (const PartRange& r : partRanges(plan, length)) {
    partSizes_[r.Number] = r.End - r.Start + 1;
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
    if (Error err =
            checkBeforeCommit(options, StagedObject{length, "", "", commitCallOf(*client_)})) {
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
    const bool conditional =
        conditionInto(options.Target, completeArgs.IfMatch, completeArgs.IfNoneMatch);
    const std::string uploadID = lastUploadID_;
    auto [res, err] =
        client_->CompleteMultipartUploadFromStructWithContext(
        commitContext(options), bucketName_, name, uploadID, &completeArgs);
    std::string etag = res ? res->ETag : "";
    if (err) {
      std::string text = getRukErrorInfo(err).second;
      wlog::Logger.Warn("[logid:%d] complete multipart upload error: %s", logID_, text);
      // No such upload: an earlier try of this completion may have landed and used it up.
      // Refused by its condition: the target changed since the task saw it.
      const bool gone = isNotFound(err);
      const bool refused = conditional && isStatus(err, 412);
      if (!gone && !refused) {
        // The upload stays remembered: Cleanup (or the next attempt) aborts it.
        return NewDestinationError(DEST_COMPLETE_UPLOAD_ERROR, GetDestType(),
                                   errors::Errorf("complete multipart upload failed: %s", text));
      }
      judgement j = judgeCommit(name, sentObject{length, wholeCRC64(done), ""});
      if (gone) {
        lastUploadID_.clear();  // nothing of it is left to abort
      } else if (j.ours || !j.err) {
        // Still open on the store, and no retry of it can land.
        abortRemembered(name, "completion refused by its condition");
      }
      if (!j.ours) {
        return commitNotLanded(j, DEST_UPLOAD_PART_ERROR, DEST_COMPLETE_UPLOAD_ERROR,
                               "complete multipart upload failed: " + text);
      }
      etag = j.etag;
    }
    wlog::Logger.Info("[logid:%d] complete multipart upload success, uploadId: %s", logID_,
                      idText(uploadID));
    lastUploadID_.clear();
    noteCommitted(etag);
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

std::optional<uint64_t> RUKDataDestination::wholeCRC64(const PartResults& sorted) const {
  std::optional<uint64_t> whole;
  for (const ruk::api::UploadInfoType& p : sorted) {
    auto crc = partCRC64_.find(p.PartNumber);
    auto size = partSizes_.find(p.PartNumber);
    if (crc == partCRC64_.end() || !crc->second || size == partSizes_.end()) return std::nullopt;
    whole = whole ? util::Crc64Combine(*whole, *crc->second, static_cast<uint64_t>(size->second))
                  : *crc->second;
  }
  return whole;
}

RUKDataDestination::judgement RUKDataDestination::judgeCommit(const std::string& name,
                                                              const sentObject& sent) {
  auto [meta, err] = client_->GetObjectMeta(bucketName_, name);
  if (err) {
    if (isNotFound(err)) return {false, "", {}};
    return {false, "",
            errors::Errorf("the target could not be looked up: %s", getRukErrorInfo(err).second)};
  }
  judgement j{false, meta->ETag, {}};
  if (meta->ContentLength != sent.Size) return j;
  if (sent.CRC64 && !meta->ContentCrc64ECMA.empty()) {
    j.ours = meta->ContentCrc64ECMA == std::to_string(*sent.CRC64);
  } else if (!sent.MD5.empty() && !md5Base64(meta->ContentMD5).empty()) {
    j.ours = sameMD5(meta->ContentMD5, sent.MD5);
  } else if (!sent.MD5.empty() && etagIsMD5(*meta)) {
    j.ours = sameMD5(meta->ETag, sent.MD5);
  } else {
    j.err = errors::New("the target has no digest to tell this copy by");
  }
  wlog::Logger.Info("[logid:%d] the target after the commit: etag %s, size %d, crc64 %s: %s",
                    logID_, meta->ETag, meta->ContentLength, meta->ContentCrc64ECMA,
                    j.err ? j.err.Text() : (j.ours ? "this copy" : "not this copy"));
  return j;
}

Error RUKDataDestination::commitNotLanded(const judgement& j, WorkerErrorCodeType overtakenCode,
                                          WorkerErrorCodeType failedCode, const std::string& text) {
  if (j.err) {
    return NewDestinationError(
        failedCode, GetDestType(),
        errors::Errorf("%s; whether an earlier try landed is not known: %s", text, j.err.Text()));
  }
  std::string holds = j.etag.empty() ? "nothing" : "etag " + j.etag;
  wlog::Logger.Warn("[logid:%d] %s (%s; the target holds %s)", logID_, ErrCommitOvertaken.Text(),
                    text, holds);
  return NewDestinationError(
      overtakenCode, GetDestType(),
      errors::Errorf("%w (%s; the target holds %s)", ErrCommitOvertaken, text, holds));
}

void RUKDataDestination::noteCommitted(std::string etag) {
  committed_ = etag.empty() ? CommitCondition{} : CommitCondition{true, true, quoted(etag)};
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
      [&](partOutcome r) {
        if (r.info.ETag.empty()) return;
        failed.erase(r.info.PartNumber);
        partCRC64_[r.info.PartNumber] = r.crc64;
        done.push_back(std::move(r.info));
      });
  return {std::move(done), std::move(failed)};
}

RUKDataDestination::partOutcome RUKDataDestination::uploadSinglePart(DataSource& source,
                                                                     const std::string& name,
                                                                     const rukPartInfo& part) {
  partOutcome result;
  result.info.PartNumber = part.partNumber;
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
  result.crc64 = crc64Of(stream);
  auto [etag, uerr] =
      client_->UploadPart(bucketName_, name, part.uploadID, part.partNumber, body, nullptr);
  if (uerr) {
    wlog::Logger.Warn("[logid:%d] UploadPart occur an error: %s, partNumber: %d, cost time: %d",
                      logID_, uerr.Text(), part.partNumber, msSince(start));
    notePartFailure(errors::Errorf("part %d: %w", part.partNumber, uerr));
    return result;
  }
  result.info.ETag = etag;
  wlog::Logger.Trace("[logid:%d] partNumber %d upload success, cost time: %d", logID_,
                     part.partNumber, msSince(start));
  return result;
}

}  // namespace tarnwell::mig_worker
