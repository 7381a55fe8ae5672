// A scripted source and a scripted destination for the road's tests: each follows a script that
// the test holds (answers per call, the last one repeating) and records what the road asked of it.
// Entered into the kind tables for the life of a ScriptedKinds, which puts back what was there.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "mig_worker/task.h"

namespace tarnwell::mig_worker::testing {

// The source kind the tests use ("MOCK": a name without a source kind of its own).
inline constexpr int32_t kScriptedSrcType = 19;

// n bytes of letters that differ between parts and seeds, so a part sent in the wrong place shows.
inline std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed + i / 1000) % 26);
  return s;
}

// The digests of the scripted body "0123456789", as the services print them: what the scripted
// source declares and the scripted destination reports unless a test says otherwise.
inline constexpr const char* kBodyCRC64 = "2838902930144391966";
inline constexpr const char* kBodyMD5 = "eB5eJF1ptWaXm4bijSPyxw==";

// The next answer of a list, the last one repeating.
template <class T>
T nextOf(std::deque<T>& list, const T& fallback) {
  if (list.empty()) return fallback;
  T v = list.front();
  if (list.size() > 1) list.pop_front();
  return v;
}

struct SourceScript {
  std::mutex mu;
  std::string body = "0123456789";
  std::string lastModified = "Mon, 02 Jan 2006 15:04:05 GMT";
  std::string storageClass = "STANDARD";
  bool noArgs = false;
  int64_t contentLength = -2;  // -2: the body's size
  // What the constructor writes back into the record.
  std::string crc64 = kBodyCRC64;
  std::string md5 = kBodyMD5;
  Error ctorErr;
  std::deque<Error> ctorErrs;  // errors of the next constructor calls, before ctorErr applies
  bool ctorSkip = false;
  int built = 0;  // constructor calls
  int reads = 0;  // getBodyStream calls begun
  // When set, getBodyStream waits for an item (or the close) before it answers.
  std::shared_ptr<Chan<Empty>> gate;
};

struct DestScript {
  std::mutex mu;
  Error ctorErr;
  std::deque<Result<ObjectExistence>> exist;  // answers of CheckObjectExist
  std::deque<Error> put;                      // answers of PutObject
  // Answers of GetObjectMeta; an empty meta is filled from what was written.
  std::deque<Result<ruk::api::GetObjectMetaResult>> meta;
  Error storageClassErr;
  // What the destination reports of a written object (when `meta` gives an empty answer).
  std::string crc64 = kBodyCRC64;
  std::string md5 = kBodyMD5;
  std::string etag = "\"etag\"";
  // When set, PutObject calls the road's check before its commit once it has read the body, with
  // the next of stagedCRC64 as its read-back (""), and commits nothing when the check refuses.
  bool checkBeforeCommit = false;
  std::deque<std::string> stagedCRC64;

  int existCalls = 0, putCalls = 0, metaCalls = 0, cleanups = 0;
  std::string written;  // the bytes of the last PutObject
  std::string writtenName;
  PutOptions lastOptions;
};

class ScriptedSource : public DataSource {
 public:
  ScriptedSource(std::shared_ptr<SourceScript> s, const common::TaskInfo& task) : s_(std::move(s)) {
    std::lock_guard lk(s_->mu);
    args_ = std::make_shared<ruk::api::PutObjectArgs>();
    args_->ContentLength =
        s_->contentLength == -2 ? static_cast<int64_t>(s_->body.size()) : s_->contentLength;
    args_->StorageClass = s_->storageClass;
    (void)task;
  }
  Result<StreamBody> getBodyStream(const PartInfo& part) override {
    std::shared_ptr<Chan<Empty>> gate;
    std::string body;
    {
      std::lock_guard lk(s_->mu);
      gate = s_->gate;
      body = s_->body;
      ++s_->reads;
    }
    if (gate) gate->Recv();
    io::BytesReader r(part.IsMultipart ? body.substr(part.RangeStart, part.ContentLength) : body);
    return readBodyExactly(r, part.ContentLength);
  }
  std::string getLastModified() override {
    std::lock_guard lk(s_->mu);
    return s_->lastModified;
  }
  SourceMeta getMeta() override {
    std::lock_guard lk(s_->mu);
    if (s_->noArgs) return {s_->storageClass, nullptr};
    return {s_->storageClass, args_};
  }

 private:
  std::shared_ptr<SourceScript> s_;
  std::shared_ptr<ruk::api::PutObjectArgs> args_;
};

class ScriptedDestination : public DataDestination {
 public:
  explicit ScriptedDestination(std::shared_ptr<DestScript> s) : s_(std::move(s)) {}
  Error ApplyStorageClass(ruk::api::PutObjectArgs&, const common::TaskInfo&) override {
    std::lock_guard lk(s_->mu);
    return s_->storageClassErr;
  }
  Result<ObjectExistence> CheckObjectExist(const std::string&) override {
    std::lock_guard lk(s_->mu);
    ++s_->existCalls;
    return nextOf(s_->exist, Result<ObjectExistence>{});
  }
  void Cleanup(const std::string&) override {
    std::lock_guard lk(s_->mu);
    ++s_->cleanups;
  }
  std::string GetDestType() override { return "RUK"; }
  Result<ruk::api::GetObjectMetaResult> GetObjectMeta(const std::string&) override {
    std::lock_guard lk(s_->mu);
    ++s_->metaCalls;
    auto r = nextOf(s_->meta, Result<ruk::api::GetObjectMetaResult>{});
    if (!r.err && r.value.ContentLength == 0 && r.value.ETag.empty()) {
      r.value.ContentLength = static_cast<int64_t>(s_->written.size());
      r.value.ContentCrc64ECMA = s_->crc64;
      r.value.ContentMD5 = s_->md5;
      r.value.ETag = s_->etag;
    }
    return r;
  }
  Error PutObject(DataSource& source, const std::string& name, ruk::api::PutObjectArgs& args,
                  const PutOptions& options) override {
    {
      std::lock_guard lk(s_->mu);
      ++s_->putCalls;
      s_->lastOptions = options;
      s_->writtenName = name;
      // A scripted failure comes before the body is read.
      if (Error put = nextOf(s_->put, Error())) return put;
    }
    auto [body, err] = source.getBodyStream({false, 0, 0, args.ContentLength});
    if (err) return NewDestinationError(DEST_GET_SOURCE_ERROR, "RUK", err);
    std::string data(static_cast<size_t>(body.Size), '\0');
    auto [n, rerr] = io::ReadFull(*body.Reader, data.data(), data.size());
    (void)body.Reader->Close();
    if (rerr) return NewDestinationError(DEST_GET_SOURCE_ERROR, "RUK", rerr);
    std::unique_lock lk(s_->mu);
    if (s_->checkBeforeCommit && options.Check) {
      StagedObject staged{static_cast<int64_t>(data.size()), nextOf(s_->stagedCRC64, {}), "", {}};
      lk.unlock();
      if (Error refused = options.Check(staged)) return refused;
      lk.lock();
    }
    s_->written = data;
    return {};
  }

 private:
  std::shared_ptr<DestScript> s_;
};

// Enters the scripted source under kScriptedSrcType and the scripted destination under the
// destination kinds 0 to 2 while it lives; puts back what was there.
class ScriptedKinds {
 public:
  ScriptedKinds() : src(std::make_shared<SourceScript>()), dst(std::make_shared<DestScript>()) {
    srcCtor_ = [s = src](common::TaskInfo& t, uint32_t) {
      {
        std::lock_guard lk(s->mu);
        ++s->built;
        Error err = s->ctorErr;
        if (!s->ctorErrs.empty()) {
          err = s->ctorErrs.front();
          s->ctorErrs.pop_front();
        }
        if (err || s->ctorSkip) return SourceBuild{nullptr, s->ctorSkip, err};
        t.ObjectCRC64 = s->crc64;
        t.ObjectMD5 = s->md5;
      }
      return SourceBuild{std::make_unique<ScriptedSource>(s, t), false, Error()};
    };
    sourceAs(common::SourceKindOf(kScriptedSrcType));
    for (int32_t kind = 0; kind <= 2; ++kind) {
      oldDst_.push_back(RegisterDataDestination(
          common::DestinationKindOf(kind),
          [d = dst](common::TaskInfo&, uint32_t) -> Result<std::unique_ptr<DataDestination>> {
            Error err;
            {
              std::lock_guard lk(d->mu);
              err = d->ctorErr;
            }
            if (err) return {nullptr, err};
            return {std::make_unique<ScriptedDestination>(d), Error()};
          }));
    }
  }
  ~ScriptedKinds() {
    for (auto it = oldSrc_.rbegin(); it != oldSrc_.rend(); ++it) {
      RegisterDataSource(it->first, it->second);
    }
    for (int32_t kind = 0; kind <= 2; ++kind) {
      RegisterDataDestination(common::DestinationKindOf(kind), oldDst_[kind]);
    }
  }
  ScriptedKinds(const ScriptedKinds&) = delete;
  ScriptedKinds& operator=(const ScriptedKinds&) = delete;

  // Enters the scripted source under another source kind as well.
  void sourceAs(common::SourceKind kind) {
    oldSrc_.emplace_back(kind, RegisterDataSource(kind, srcCtor_));
  }

  std::shared_ptr<SourceScript> src;
  std::shared_ptr<DestScript> dst;

 private:
  DataSourceConstructor srcCtor_;
  std::vector<std::pair<common::SourceKind, DataSourceConstructor>> oldSrc_;
  std::vector<DataDestinationConstructor> oldDst_;
};

// A task record the scripted kinds accept: a RUK destination with keys, names and a size that
// matches the scripted body.
inline common::TaskInfo scriptedTask(int32_t strategy = 0) {
  common::TaskInfo t;
  t.SrcType = kScriptedSrcType;
  t.DstType = 0;
  t.SrcBucketName = "src-bucket";
  t.SrcObjectName = "dir/a.txt";
  t.DstBucketName = "dst-bucket";
  t.DstObjectName = "dir/a.txt";
  t.DstAk = "dst-ak";
  t.DstSk = "dst-sk";
  t.TaskID = "transfer-1";
  t.MigTaskInfoID = "mig-1";
  t.Strategy = strategy;
  t.ObjectSize = 10;
  return t;
}

}  // namespace tarnwell::mig_worker::testing
