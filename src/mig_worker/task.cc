#include "mig_worker/task.h"

#include <ctime>
#include <map>
#include <mutex>
#include <string_view>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/mutex.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "http/secrets.h"
#include "mig_worker/configure.h"
#include "mig_worker/http_date.h"
#include "mig_worker/static_var.h"
#include "utils/address_check.h"
#include "utils/crypto_util/rsa.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

namespace {

using common::DestinationKind;
using common::SourceKind;

constexpr int32_t kForceOverwrite = 0;
constexpr int32_t kKeepDestination = 1;
constexpr int32_t kKeepNewer = 2;

constexpr const char* kWrongURL = "wrong url to migrate, please check again";

// The commit may replace only the target the lookup saw.
CommitCondition conditionOf(const TargetState& t) {
  if (!t.Known) return {};
  return {true, t.Exists, t.ETag};
}

bool isTavorix(int32_t srcType) {
  const SourceKind src = common::SourceKindOf(srcType);
  return src == SourceKind::kTAVORIX || src == SourceKind::kTAVORIXHDFS;
}

// Decrypts one key field into its plain field; a failure leaves the plain field empty.
Error decryptInto(const common::Bytes& encrypted, std::string& plain, const char* field) {
  auto [text, err] = utils::crypto_util::RsaDecrypt(encrypted);
  if (err) {
    plain.clear();
    return errors::Errorf("decrypt %s: %w", field, err);
  }
  plain = std::move(text);
  return {};
}

std::string stripSlashes(std::string_view s) { return std::string(strings::Trim(s, "/")); }

// prefix + "/" + name, the prefix trimmed and without slashes at either end, the name trimmed and
// without leading slashes.
std::string joinObjectName(const std::string& prefix, const std::string& name) {
  return stripSlashes(strings::TrimSpace(prefix)) + "/" +
         std::string(strings::TrimLeft(strings::TrimSpace(name), "/"));
}

// The source name with the source prefix cut off its front. A prefix that is the object itself
// (a FILESYSTEM task whose srcPrefix names one file) leaves the object's own name, not nothing:
// the target must not become the destination prefix followed by "/", which names a directory.
std::string belowSourcePrefix(std::string_view name, std::string_view prefix) {
  std::string_view rest = strings::TrimPrefix(name, prefix);
  if (rest.empty() && !name.empty()) return std::string(filepath::Base(name));
  return std::string(rest);
}

// The kind tables, guarded by their lock.
struct KindTables {
  Mutex mu;
  std::map<SourceKind, DataSourceConstructor> sources GUARDED_BY(mu);
  std::map<DestinationKind, DataDestinationConstructor> destinations GUARDED_BY(mu);
};
KindTables& kinds() {
  static auto* k = new KindTables;  // never destroyed: task threads may outlive main
  return *k;
}

// A table is named by its member, so that it is reached only under the lock taken here.
template <class Kind, class Ctor>
Ctor enter(std::map<Kind, Ctor> KindTables::*table, Kind kind, Ctor ctor) {
  KindTables& k = kinds();
  MutexLock lk(k.mu);
  auto& t = k.*table;
  Ctor old;
  if (auto it = t.find(kind); it != t.end()) {
    old = std::move(it->second);
    t.erase(it);
  }
  if (ctor) t.emplace(kind, std::move(ctor));
  return old;
}

template <class Kind, class Ctor>
Ctor find(std::map<Kind, Ctor> KindTables::*table, Kind kind) {
  KindTables& k = kinds();
  MutexLock lk(k.mu);
  auto& t = k.*table;
  auto it = t.find(kind);
  return it == t.end() ? Ctor() : it->second;
}

}  // namespace

// ---- Keys, names, the record ----

Error TransferTaskRsaDecrypt(common::TaskInfo& t) {
  const SourceKind src = common::SourceKindOf(t.SrcType);
  const DestinationKind dst = common::DestinationKindOf(t.DstType);
  if (t.EncryptionType != 0) {
    if (src == SourceKind::kVORDA) {
      // The platform's space token travels as text.
      t.SrcAk = t.SrcAkEncrypt;
      t.SrcSk = t.SrcSkEncrypt;
    } else {
      if (!t.SrcAkEncrypt.empty()) {
        if (Error err = decryptInto(t.SrcAkEncrypt, t.SrcAk, "SrcAk")) return err;
      }
      if (!t.SrcSkEncrypt.empty()) {
        if (Error err = decryptInto(t.SrcSkEncrypt, t.SrcSk, "SrcSk")) return err;
      }
      if (!t.SrcStsTokenEncrypt.empty()) t.SrcStsToken = t.SrcStsTokenEncrypt;
    }
    if (dst == DestinationKind::kVORDA) {
      t.DstAk.clear();
      t.DstSk.clear();
    } else {
      // A file-system destination needs no keys, and the control server sends it none: an empty
      // field there is no failed decryption.
      const bool optional = dst == DestinationKind::kFileSystem;
      if (!optional || !t.DstAkEncrypt.empty()) {
        if (Error err = decryptInto(t.DstAkEncrypt, t.DstAk, "DstAk")) return err;
      }
      if (!optional || !t.DstSkEncrypt.empty()) {
        if (Error err = decryptInto(t.DstSkEncrypt, t.DstSk, "DstSk")) return err;
      }
    }
    return {};
  }
  t.SrcAk = t.SrcAkEncrypt;
  t.SrcSk = t.SrcSkEncrypt;
  t.SrcStsToken = t.SrcStsTokenEncrypt;
  if (dst != DestinationKind::kVORDA) {
    t.DstAk = t.DstAkEncrypt;
    t.DstSk = t.DstSkEncrypt;
  }
  return {};
}

Error completeTaskInfo(common::TaskInfo& t) {
  // The record's field list leaves every key and token out.
  wlog::Logger.Debug("completeTaskInfo start,taskinfo: %+v", t);
  const SourceKind src = common::SourceKindOf(t.SrcType);
  const DestinationKind dst = common::DestinationKindOf(t.DstType);
  if (dst == DestinationKind::kRUK && !t.DstPrefix.empty() && t.DstPrefix != "/") {
    t.DstObjectName = joinObjectName(t.DstPrefix, t.DstObjectName);
  }
  if (dst == DestinationKind::kFileSystem) {
    t.DstObjectName = t.DstPrefix + "/" + belowSourcePrefix(t.SrcObjectName, t.SrcPrefix);
  }
  if (dst == DestinationKind::kVORDA) {
    t.DstObjectName = joinObjectName(t.DstPrefix, t.DstObjectName);
  }
  if (src == SourceKind::kFileSystem && dst == DestinationKind::kRUK) {
    if (strings::HasPrefix(t.SrcObjectName, t.SrcPrefix)) {
      // Joined as the store's own prefix rule joins (step 2): a prefix written without its
      // final "/" ("/data" for "/data/x") must not give the key an empty element ("up//x").
      t.DstObjectName = joinObjectName(
          t.DstPrefix, belowSourcePrefix(strings::TrimSpace(t.SrcObjectName), t.SrcPrefix));
    }
    wlog::Logger.Trace("srcObjectName:%s, SrcPrefix:%s, dstPreifx:%s, dstObjectName:%s",
                       t.SrcObjectName, t.SrcPrefix, t.DstPrefix, t.DstObjectName);
  }
  if (src == SourceKind::kCOS && !strings::Contains(t.SrcEndpoint, t.SrcBucketName)) {
    // The virtual-host form: the bucket goes in front of the service's name.
    if (size_t at = t.SrcEndpoint.find("cos"); at != std::string::npos) {
      t.SrcEndpoint.insert(at, t.SrcBucketName + ".");
    }
  }
  return {};
}

Error checkTaskInfo(const common::TaskInfo& t) {
  const SourceKind src = common::SourceKindOf(t.SrcType);
  const DestinationKind dst = common::DestinationKindOf(t.DstType);
  if (Cfg.Worker.IsCheckInternalIP && src != SourceKind::kVORDA) {
    const std::string& endpoint = src == SourceKind::kHTTP ? t.SrcObjectURL : t.SrcEndpoint;
    Error err = utils::SSRFCheck(endpoint);
    // A host the operator put on InternalAccessWhites may be internal on purpose.
    if (err && SafeHTTPClient && SafeHTTPClient->isInWhitelist(endpointHost(endpoint))) err = {};
    if (err) {
      // An HTTP source's URL is a bearer link: its query stays out of the text.
      return errors::Errorf("check src endpoint: %s failed, err: %s", http::CutQuery(endpoint),
                            err.Text());
    }
  }
  // The TAVORIX kinds are made for the object store: their targets are bucket keys and their
  // address lists come from its endpoint. Into a file tree or the file platform every object
  // would fail on its own, later and with a misleading text; the pair is refused here at once.
  if (isTavorix(t.SrcType) &&
      (dst == DestinationKind::kFileSystem || dst == DestinationKind::kVORDA)) {
    return errors::Errorf("source %s cannot be copied to destination %s",
                          std::string(SrcTypeMap[t.SrcType]), std::string(DstTypeMap[t.DstType]));
  }
  if (dst == DestinationKind::kFileSystem || dst == DestinationKind::kVORDA) {
    // A source the agent could not work out (a VORDA link it could not look up) is refused with
    // the same text whatever the destination.
    if (t.ErrTask) return errors::New(kWrongURL);
    return {};
  }
  if (src != SourceKind::kHTTP && src != SourceKind::kVORDA && src != SourceKind::kFileSystem &&
      (t.SrcBucketName.empty() || t.SrcObjectName.empty())) {
    return errors::New("source information error, please check again");
  }
  if (t.DstAk.empty() || t.DstSk.empty() || t.DstBucketName.empty() ||
      (t.DstPrefix.empty() && t.DstObjectName.empty())) {
    return errors::New("destination information error, please check again");
  }
  if (t.ErrTask) return errors::New(kWrongURL);
  if (src == SourceKind::kKS3 && t.SrcStorageClass.empty()) {
    return errors::New("source information is missing storage class, please check again");
  }
  return {};
}

// ---- Kind tables ----

DataSourceConstructor RegisterDataSource(SourceKind srcType, DataSourceConstructor ctor) {
  return enter(&KindTables::sources, srcType, std::move(ctor));
}

DataDestinationConstructor RegisterDataDestination(DestinationKind dstType,
                                                   DataDestinationConstructor ctor) {
  return enter(&KindTables::destinations, dstType, std::move(ctor));
}

SourceBuild newDataSource(common::TaskInfo& task, uint32_t logid) {
  DataSourceConstructor ctor = find(&KindTables::sources, common::SourceKindOf(task.SrcType));
  if (!ctor) return {nullptr, false, errors::Errorf("taskType: %d not support", task.SrcType)};
  SourceBuild b = ctor(task, logid);
  if (!b.Err && !b.Skip && !b.Source) {
    b.Err = errors::Errorf("taskType: %d gave no source", task.SrcType);
  }
  return b;
}

Result<std::unique_ptr<DataDestination>> newDataDestination(common::TaskInfo& task,
                                                            uint32_t logid) {
  DataDestinationConstructor ctor =
      find(&KindTables::destinations, common::DestinationKindOf(task.DstType));
  if (!ctor) return {nullptr, errors::Errorf("dstType: %d not support", task.DstType)};
  auto r = ctor(task, logid);
  if (!r.err && !r.value) r.err = errors::Errorf("dstType: %d gave no destination", task.DstType);
  return r;
}

// ---- Building the task ----

NewTaskResult NewTask(common::TaskInfo& t, uint32_t logid) {
  wlog::Logger.Debug("[task:%s][log_id:%d] %+v", t.TaskID, logid, t);
  if (Error err = checkTaskInfo(t)) return {nullptr, false, err};
  auto [dst, derr] = newDataDestination(t, logid);
  if (derr) return {nullptr, false, derr};

  TargetState target;
  if (t.Strategy != kForceOverwrite) {
    auto [exist, lerr] = dst->CheckObjectExist(t.DstObjectName);
    if (lerr) {
      // Not "absent": the attempts look again, and write only once the target's state is known.
      wlog::Logger.Warn("[logid:%d] check destination object exist error: %s", logid, lerr.Text());
    } else {
      target = {true, exist.Exists, exist.LastModified, exist.ETag};
      if (exist.Exists && t.Strategy == kKeepDestination) {
        // The source digests still reach the completion report.
        if (isTavorix(t.SrcType)) newDataSource(t, logid);
        return {nullptr, true, Error()};
      }
    }
  }
  wlog::Logger.Debug("[logid:%d] check task info finish", logid);
  if (common::SourceKindOf(t.SrcType) == SourceKind::kTAVORIX &&
      strings::HasPrefix(t.DstObjectName, "/")) {
    return {nullptr, false,
            errors::Errorf("destination path '%s' starts with '/'", t.DstObjectName)};
  }
  SourceBuild src = newDataSource(t, logid);
  if (src.Err || src.Skip) return {nullptr, src.Skip, src.Err};
  return {std::make_unique<Task>(t, logid, std::move(dst), std::move(src.Source), target), false,
          Error()};
}

Task::Task(common::TaskInfo& task, uint32_t logid, std::unique_ptr<DataDestination> dst,
           std::unique_ptr<DataSource> src, TargetState target)
    : dataDestination_(std::move(dst)),
      dataSource_(std::move(src)),
      taskInfo_(task),
      logID_(logid),
      target_(std::move(target)) {
  if (taskInfo_.Strategy != kForceOverwrite) commitTarget_ = conditionOf(target_);
}

// ---- The attempts ----

TaskResult Task::Run(const VerifyTiming& timing) {
  TaskResult result;
  // A budget below one attempt would report a copy that never ran as a success.
  const int64_t budget = MaxRetry < 1 ? 1 : MaxRetry;
  int64_t attempts = 0;
  common::TaskInfo& t = taskInfo_;
  // What a verification stores of an object that differed belongs to that attempt: a later
  // attempt whose object matches reports the record as it came. So do the digests of the bytes an
  // attempt read, which stand for the source's where it declared none.
  const int64_t rukSize = t.RUKObjectSize;
  const std::string rukCRC64 = t.RUKObjectCRC64;
  const std::string rukMD5 = t.RUKObjectMD5;
  const std::string srcCRC64 = t.ObjectCRC64;
  const std::string srcMD5 = t.ObjectMD5;
  bool wrote = false;      // the last attempt's put succeeded
  bool committed = false;  // some attempt's put succeeded: its object is at the target
  while (attempts < budget && !forceQuit_) {
    t.RUKObjectSize = rukSize;
    t.RUKObjectCRC64 = rukCRC64;
    t.RUKObjectMD5 = rukMD5;
    t.ObjectCRC64 = srcCRC64;
    t.ObjectMD5 = srcMD5;
    realUpload_ = false;
    // Each attempt digests what it reads afresh: a retried part must match only its own attempt.
    // The MD5 is taken where it is validated, and under CRC-64 validation where the source
    // declares an MD5 but no CRC-64: its MD5 is then all that holds the bytes read to the source.
    // A declared CRC-64 is held against them in any case.
    const bool declaresCRC64 = !t.ObjectCRC64.empty() || !t.ListObjectCRC64.empty();
    const bool md5 = t.EnableMD5Validation ||
                     (t.EnableCRC64ECMAValidation && !declaresCRC64 && DeclaresWholeMD5(t));
    Attempt a(*dataSource_, *stop_, t.ObjectSize, md5, logID_,
              ReadDigests::TaskOptions(t.ObjectSize));
    TaskResult r = migrator(a);
    wrote = !r.Err && realUpload_;
    committed = committed || wrote;
    if (Error mixed = a.reads.Inconsistency()) {
      // Whatever the put made of it, the attempt read two versions of some bytes.
      wlog::Logger.Warn("[logid:%d] migrate or validate failed, %s", logID_, mixed.Text());
      r = {codeCRC64Mismatch, mixed};
    }
    if (r.Err) {
      result = r;
      if (stopCopy(result, a.guarded)) break;
    } else if (!realUpload_) {
      return r;  // nothing needed writing
    } else {
      wlog::Logger.Trace("[logid:%d] start check migration and validation result", logID_);
      TaskResult v = verify(a, timing);
      if (v.Code == RUK_OK) return r;
      // A digest that differs is copied again like any other failed attempt (a byte damaged on
      // the way is mended by a new copy); only the last attempt's difference is the task's result.
      result = v;
      if (stopCopy(result, a.guarded)) break;
    }
    ++attempts;
    if (attempts < budget && !forceQuit_)
      wlog::Logger.Warn("[logid:%d] migration task failed, will retry", logID_);
  }
  wlog::Logger.Debug("[logid:%d] start of label endLoop", logID_);
  // A completed object whose digest differs is left as it is (the agent does not retry it). Only
  // the destination's own digest can differ so: what the source declared, and what a destination
  // read back before its commit, were held against the bytes before the object became visible.
  const bool mismatch = result.Code == codeCRC64Mismatch || result.Code == codeMD5Mismatch;
  if (wrote && mismatch) return result;
  // Cleanup undoes only what never became visible: an object an earlier attempt put stays.
  result.NotWritten = mismatch && !committed;
  dataDestination_->Cleanup(t.DstObjectName);
  return result;
}

bool Task::stopCopy(TaskResult& r, const StoppableSource& reads) {
  // No read of this lease can meet the version the task looked up again: the next lease looks
  // the object up afresh.
  if (Error changed = sourceChangedOf(r.Err)) stop_->Stop(changed);
  if (!stop_->Stopped()) return false;
  forceQuit_ = true;
  const bool readFailure = r.Code == DEST_GET_SOURCE_ERROR || r.Code == DEST_UPLOAD_PART_ERROR;
  if (!readFailure) r.Code = reads.ReadParts() ? DEST_UPLOAD_PART_ERROR : DEST_GET_SOURCE_ERROR;
  r.Err = stop_->Cause();
  wlog::Logger.Warn("[logid:%d] the copy stops, no read of it starts again: %s", logID_,
                    r.Err.Text());
  return true;
}

bool Task::digestsWanted() const {
  const common::TaskInfo& t = taskInfo_;
  // A declared CRC-64 is held against the bytes also when the task validates nothing.
  return t.EnableCRC64ECMAValidation || t.EnableMD5Validation || !t.ObjectCRC64.empty() ||
         !t.ListObjectCRC64.empty();
}

DeclaredCheck Task::finishReads(Attempt& a) {
  a.sums = a.reads.Finish();
  a.finished = true;
  if (a.sums.Err) return {a.sums.Code, a.sums.Err};
  return checkDeclaredDigests(taskInfo_, a.sums.Digests);
}

Error Task::beforeCommit(Attempt& a, const StagedObject& staged) {
  common::TaskInfo& t = taskInfo_;
  auto refuse = [&](WorkerErrorCodeType code, Error err) {
    wlog::Logger.Warn("[logid:%d] migrate or validate failed before the commit, %s", logID_,
                      err.Text());
    a.refused = {code, err};
    return err;
  };
  // The size first: an object of another length fails it whatever else is validated.
  if (staged.Size != t.ObjectSize) {
    t.RUKObjectSize = staged.Size;
    return refuse(codeDstSizeMismatch,
                  errors::Errorf("validate size failed, source size: %d, RUK size: %d",
                                 t.ObjectSize, staged.Size));
  }
  // Nothing of a copy that was stopped, or whose lease may have passed, becomes visible: another
  // lease may be copying the object, and its commit must not be undone by this one's.
  auto leaseHolds = [&]() -> Error {
    Error err = lease_ ? lease_->HoldForCommit(*stop_, staged.Commit) : stop_->Cause();
    if (!err) {
      a.fenced = true;
      return {};
    }
    return refuse(a.guarded.ReadParts() ? DEST_UPLOAD_PART_ERROR : DEST_GET_SOURCE_ERROR, err);
  };
  if (!digestsWanted()) return leaseHolds();
  DeclaredCheck declared = finishReads(a);
  if (declared.Err) return refuse(declared.Code, declared.Err);
  // What the destination read back of its staged bytes, where it did.
  const ReadDigests::Sums& read = a.sums.Digests;
  const std::string crc = crc64Text(read.CRC64);
  if (t.EnableCRC64ECMAValidation && !staged.ContentCrc64ECMA.empty() &&
      staged.ContentCrc64ECMA != crc) {
    t.RUKObjectCRC64 = staged.ContentCrc64ECMA;
    return refuse(codeCRC64Mismatch,
                  errors::Errorf("validate crc64-ecma failed, crc64 of the bytes read: %s, "
                                 "%s crc64 of the bytes stored: %s",
                                 crc, dataDestination_->GetDestType(), staged.ContentCrc64ECMA));
  }
  if (t.EnableMD5Validation && !staged.ContentMD5.empty() &&
      !sameMD5(staged.ContentMD5, read.MD5)) {
    t.RUKObjectMD5 = staged.ContentMD5;
    return refuse(codeMD5Mismatch,
                  errors::Errorf("validate md5 failed, md5 of the bytes read: %s, %s md5 of the "
                                 "bytes stored: %s",
                                 read.MD5, dataDestination_->GetDestType(), staged.ContentMD5));
  }
  return leaseHolds();
}

Error Task::fenceRequest(Attempt& a) {
  // A destination that sends without the check before its commit having passed sends nothing.
  Error err = !a.fenced ? errors::New("the commit was not checked before it started")
              : lease_  ? lease_->Admit(*stop_)
                        : stop_->Cause();
  if (!err) return {};
  if (!a.refused.Err) {
    wlog::Logger.Warn("[logid:%d] the commit sends nothing more, %s", logID_, err.Text());
    a.refused = {a.guarded.ReadParts() ? DEST_UPLOAD_PART_ERROR : DEST_GET_SOURCE_ERROR, err};
  }
  return err;
}

TaskResult Task::verify(Attempt& a, const VerifyTiming& timing) {
  common::TaskInfo& t = taskInfo_;
  const bool digests = digestsWanted();
  AttemptDigests got;
  if (digests) {
    if (!a.finished) {
      // The destination checked nothing before its commit: the same check, after the put.
      DeclaredCheck declared = finishReads(a);
      if (declared.Err) {
        wlog::Logger.Warn("[logid:%d] migrate or validate failed, %s", logID_, declared.Err.Text());
        return {declared.Code, declared.Err};
      }
    }
    const ReadDigests::Sums& read = a.sums.Digests;
    // Where the source declares no digest of a kind the task validates, the digest of the bytes
    // read stands for the source's.
    if (t.EnableCRC64ECMAValidation && t.ObjectCRC64.empty()) t.ObjectCRC64 = crc64Text(read.CRC64);
    if (t.EnableMD5Validation && md5Base64(t.ObjectMD5).empty()) t.ObjectMD5 = read.MD5;
    got = {read, dataDestination_->LastPutVouch()};
  }
  std::string impossible;
  WorkerErrorCodeType v =
      checkMigrationResult(*dataDestination_, t, logID_, timing, got, &impossible);
  if (v == RUK_OK) return {RUK_OK, Error()};
  TaskResult result;
  if (!impossible.empty()) {
    // No copy can make a check that neither side can give: the task ends now.
    forceQuit_ = true;
    result = {v, errors::New(impossible)};
  } else if (v == codeCRC64Mismatch) {
    result = {v, errors::Errorf("validate crc64-ecma failed, source crc64: %s, RUK crc64: %s",
                                t.ObjectCRC64, t.RUKObjectCRC64)};
  } else if (v == codeMD5Mismatch) {
    result = {v, errors::Errorf("validate md5 failed, source md5: %s, RUK md5: %s", t.ObjectMD5,
                                t.RUKObjectMD5)};
  } else if (v == codeDstSizeMismatch) {
    result = {v, errors::Errorf("validate size failed, source size: %d, RUK size: %d", t.ObjectSize,
                                t.RUKObjectSize)};
  } else {
    result = {codeDstObjectMissing, errors::New("migrate failed")};
  }
  wlog::Logger.Warn("[logid:%d] migrate or validate failed, %s", logID_, result.Err.Text());
  return result;
}

TaskResult Task::migrator(Attempt& a) {
  common::TaskInfo& t = taskInfo_;
  const bool keeps = t.Strategy == kKeepDestination || t.Strategy == kKeepNewer;
  if ((keeps && !target_.Known) || lookAgain_) {
    // The lookup failed when the task was built (or in an earlier attempt), or a commit found the
    // target changed by another: an object whose state cannot be learned is not overwritten by
    // the strategies that keep one.
    lookAgain_ = false;
    auto [exist, err] = dataDestination_->CheckObjectExist(t.DstObjectName);
    if (err && keeps) {
      wlog::Logger.Warn("[logid:%d] check destination object exist error: %s", logID_, err.Text());
      // A destination that refuses the name itself (code 25) says so with its own code, as its
      // write would.
      WorkerErrorCodeType code = errors::As<DestinationError>(err)
                                     ? putObjectErrorCode(err)
                                     : GET_DST_OBJECT_LASTMODIFIED_ERROR;
      return {code, errors::Errorf("Destination error: %w", err)};
    }
    if (!err) {
      target_ = {true, exist.Exists, exist.LastModified, exist.ETag};
      commitTarget_ = conditionOf(target_);
      if (exist.Exists && t.Strategy == kKeepDestination) return {RUK_OK, Error(), true};
    }
  }
  if (t.Strategy == kKeepNewer && target_.Exists) {
    auto [dstTime, derr] = parseGMTToUnix(target_.LastModified);
    if (derr) {
      wlog::Logger.Warn("[logid:%d] get destination object lastmodified error: %s", logID_,
                        derr.Text());
      return {GET_DST_OBJECT_LASTMODIFIED_ERROR, errors::Errorf("Destination error: %w", derr)};
    }
    auto [srcTime, serr] = parseGMTToUnix(dataSource_->getLastModified());
    if (serr) {
      wlog::Logger.Warn("[logid:%d] get source object lastmodified error: %s", logID_, serr.Text());
      return {GET_OBJECT_LASTMODIFIED_ERROR, errors::New("get source object meta data failed")};
    }
    if (dstTime >= srcTime) {
      wlog::Logger.Info(
          "[logid:%d] destination object last modified newer than source object, migration task "
          "success",
          logID_);
      return {RUK_OK, Error()};
    }
    wlog::Logger.Info("[logid:%d] destination object: %s exist, will be over write", logID_,
                      t.DstObjectName);
  }

  SourceMeta meta = dataSource_->getMeta();
  if (!meta.Args) {
    forceQuit_ = true;
    wlog::Logger.Warn("[logid:%d] source object meta is nil", logID_);
    return {GET_OBJECT_META_ERROR, errors::New("unknown error")};
  }
  ruk::api::PutObjectArgs& args = *meta.Args;
  if (args.ContentLength > kMaxObjectSize) {
    forceQuit_ = true;
    wlog::Logger.Warn("[logid:%d] source object size: %d out of range", logID_, args.ContentLength);
    return {OBJECT_SIZE_OUT_OF_RANGE,
            errors::Errorf("source object size: %d out of range", args.ContentLength)};
  }
  if (args.ContentLength != t.ObjectSize) {
    forceQuit_ = true;
    wlog::Logger.Warn(
        "[logid:%d] head object content length is: %d, but taskinfo.ObjectSize is: %d", logID_,
        args.ContentLength, t.ObjectSize);
    return {CONTENT_LENGTH_NOT_EQUAL,
            errors::New("the source object information does not match, it may has changed")};
  }
  wlog::Logger.Debug("[logid:%d] destination canned acl: %s", logID_, args.CannedAcl);
  if (Error err = dataDestination_->ApplyStorageClass(args, t)) {
    forceQuit_ = true;
    wlog::Logger.Warn("[logid:%d] apply storage class failed: %s", logID_, err.Text());
    return {DESTINATION_STORAGE_CLASS_ERROR, err};
  }
  wlog::Logger.Info("[logid:%d] source storage class: %s, destination storage class: %s", logID_,
                    meta.StorageClass, args.StorageClass);
  wlog::Logger.Info("[logid:%d] ContentLength: %d, and MultipartUploadThreshold: %d", logID_,
                    args.ContentLength, MultipartUploadThreshold);

  if (!ObjectMD5IsWhole(t.SrcType)) {
    // Not known to be the object's MD5: the put must not carry it for the store to check.
    args.ContentMD5.clear();
  }

  realUpload_ = true;
  dataSource_->beginAttempt();
  PutOptions options{static_cast<int>(MultiMaxConcurrency), BlockSize,
                     [this, &a](const StagedObject& staged) { return beforeCommit(a, staged); },
                     [this, &a] { return fenceRequest(a); },
                     commitTarget_};
  if (Error err = dataDestination_->PutObject(a.guarded, t.DstObjectName, args, options)) {
    // The check before the commit refused the copy: its own result, not the destination's.
    if (a.refused.Err) return a.refused;
    wlog::Logger.Warn("[logid:%d] put object error: %s", logID_, err.Text());
    if ((IsCommitOvertaken(err) || a.fenced) && t.Strategy != kForceOverwrite) {
      // Another commit changed the target since it was looked up, or this commit went out and
      // its outcome is not known (it may have landed, and a condition on the old lookup would
      // refuse every later attempt): what the target holds now decides the next attempt (under
      // "KEEP_DESTINATION" it is kept, under "KEEP_NEWER" it may be).
      target_ = {};
      commitTarget_ = {};
      lookAgain_ = true;
    }
    return {putObjectErrorCode(err), errors::Errorf("Destination error, Message: %w", err)};
  }
  // The next attempt's commit may replace only what this one left.
  if (t.Strategy != kForceOverwrite) commitTarget_ = dataDestination_->LastCommit();
  return {RUK_OK, Error()};
}

// ---- Verification ----

WorkerErrorCodeType checkMigrationResult(DataDestination& dst, common::TaskInfo& t, uint32_t logid,
                                         const VerifyTiming& timing, const AttemptDigests& read,
                                         std::string* impossible) {
  ruk::api::GetObjectMetaResult meta;
  bool found = false;
  for (int left = timing.lookups - 1; left >= 0; --left) {
    auto [m, err] = dst.GetObjectMeta(t.DstObjectName);
    if (!err) {
      meta = std::move(m);
      found = true;
      break;
    }
    if (IsObjectNotExist(err)) {
      wlog::Logger.Warn("[logid:%d] check result object not exist", logid);
      return codeDstObjectMissing;
    }
    wlog::Logger.Warn("[logid:%d] check result object err: %s, will retry: %d", logid, err.Text(),
                      left);
    timing.clock->Sleep(timing.pause);
  }
  if (!found) {
    wlog::Logger.Warn("[logid:%d] check result object meta failed", logid);
    return codeDstObjectMissing;
  }
  wlog::Logger.Debug("[logid:%d] ruk etag: %s, ruk md5: %s, src md5: %s", logid, meta.ETag,
                     meta.ContentMD5, t.ObjectMD5);
  if (meta.ContentLength != t.ObjectSize) {
    wlog::Logger.Warn("[logid:%d] validate size failed: dst size %d, src size %d", logid,
                      meta.ContentLength, t.ObjectSize);
    t.RUKObjectSize = meta.ContentLength;
    return codeDstSizeMismatch;
  }
  // One digest with the bytes read: the destination's own digest of the object (empty: it has
  // none) against the digest of the bytes read, which the source's declaration was held against.
  // Where it has none (an object completed from parts keeps no MD5; a file platform's md5 of a
  // file made of parts is not its content's), what it vouches for its put stands in. The record's
  // destination field gets what was compared. label and kind name the digest in the log lines.
  auto compare = [&](const char* label, const char* kind, const std::string& theirs,
                     const std::string& mine, bool same, const std::string& source,
                     std::string& rukField) {
    if (!theirs.empty()) {
      rukField = theirs;
      if (!same) {
        wlog::Logger.Warn("[logid:%d] validate %s failed: dst %s %s, src %s %s", logid, label, kind,
                          theirs, kind, source);
        return false;
      }
      wlog::Logger.Debug("[logid:%d] validate %s succ, %s", logid, label, theirs);
      return true;
    }
    if (read.Vouch.BytesAsRead) {
      wlog::Logger.Debug(
          "[logid:%d] validate %s by the bytes read: %s, the destination vouches: %s", logid, label,
          mine, read.Vouch.How);
      rukField = mine;
      return true;
    }
    if (impossible) {
      *impossible = strfmt::Sprintf(
          "%s cannot be validated: the destination %s has no %s of the object and does not vouch "
          "for the bytes it stored",
          kind, dst.GetDestType(), kind);
    }
    return false;
  };
  if (t.EnableCRC64ECMAValidation) {
    const std::string mine = crc64Text(read.Read.CRC64);
    const std::string& theirs = meta.ContentCrc64ECMA;
    if (!compare("CRC64", "crc64", theirs, mine, theirs == mine, t.ObjectCRC64, t.RUKObjectCRC64)) {
      return codeCRC64Mismatch;
    }
  }
  if (t.EnableMD5Validation) {
    // Only an MD5 counts: a multipart ETag in its place says nothing of the content.
    const std::string theirs = md5Base64(meta.ContentMD5).empty() ? "" : meta.ContentMD5;
    if (!compare("MD5", "md5", theirs, read.Read.MD5, sameMD5(theirs, read.Read.MD5), t.ObjectMD5,
                 t.RUKObjectMD5)) {
      return codeMD5Mismatch;
    }
  }
  if (isTavorix(t.SrcType)) {
    t.RUKObjectCRC64 = meta.ContentCrc64ECMA;
    t.RUKObjectMD5 = meta.ETag;
  }
  return RUK_OK;
}

}  // namespace tarnwell::mig_worker
