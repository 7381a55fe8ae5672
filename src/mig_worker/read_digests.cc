#include "mig_worker/read_digests.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "base/strfmt.h"
#include "mig_worker/copy_stop.h"
#include "mig_worker/flow_control.h"
#include "mig_worker/part_threads.h"
#include "mig_worker/static_var.h"
#include "util/crc.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace {

// A stream that is not in memory, digested as the destination reads it: its range's CRC-64 is
// entered once exactly Size bytes have passed (a stream read short enters nothing).
class DigestingReader : public io::ReadCloser {
 public:
  DigestingReader(std::shared_ptr<io::ReadCloser> inner, int64_t size,
                  std::function<void(uint64_t)> done)
      : inner_(std::move(inner)), left_(size), done_(std::move(done)) {
    if (left_ == 0) finish();
  }
  Result<size_t> Read(char* p, size_t n) override {
    auto r = inner_->Read(p, n);
    if (r.value > 0 && left_ > 0) {
      const size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(r.value)));
      crc_.Update(p, k);
      left_ -= static_cast<int64_t>(k);
      if (left_ == 0) finish();
    }
    return r;
  }
  Error Close() override { return inner_->Close(); }

 private:
  void finish() {
    if (done_) done_(crc_.Sum64());
    done_ = nullptr;
  }
  std::shared_ptr<io::ReadCloser> inner_;
  int64_t left_;
  util::Crc64 crc_;
  std::function<void(uint64_t)> done_;
};

std::string rangeText(int64_t start, int64_t length) {
  return strfmt::Sprintf("bytes %d-%d", start, start + length - 1);
}

}  // namespace

std::string crc64Text(uint64_t crc) { return std::to_string(crc); }

ReadDigests::ReadDigests(DataSource& inner, int64_t size, bool md5, uint32_t logID)
    : ReadDigests(inner, size, md5, logID, Options{}) {}

ReadDigests::ReadDigests(DataSource& inner, int64_t size, bool md5, uint32_t logID, Options options)
    : inner_(inner), size_(size), wantMD5_(md5), logID_(logID), opt_(options) {}

ReadDigests::~ReadDigests() {
  std::map<int64_t, Kept> kept;
  {
    MutexLock lk(mu_);
    stop_ = true;
    kept.swap(kept_);
    unhold(held_);
  }
  cv_.notify_all();
  if (digester_.joinable()) digester_.join();
}

ReadDigests::Options ReadDigests::TaskOptions(int64_t objectSize) {
  Options o;
  o.concurrency = static_cast<int>(std::clamp<int64_t>(MultiMaxConcurrency, 1, 1 << 16));
  if (!DefaultFlowControl) return o;
  const int64_t total = DefaultFlowControl->TotalMemUsed();
  // The share the worker took for the task before it ran (FlowControl::CheckMem): its part
  // buffers. Beyond it the kept bytes come from the quota, at most a quarter of it per task.
  o.shareBytes = std::max<int64_t>(
      std::min({std::max<int64_t>(objectSize, 0), DefaultFlowControl->MaxMultiSize(), total}), 0);
  o.holdBound = o.shareBytes + std::max<int64_t>(total / 4, 0);
  o.quota = DefaultFlowControl;
  return o;
}

Result<StreamBody> ReadDigests::readInner(const PartInfo& part) {
  const int tries = wantMD5_ ? std::max(opt_.readTries, 1) : 1;
  Result<StreamBody> got;
  for (int i = 1; i <= tries; ++i) {
    got = inner_.getBodyStream(part);
    if (!got.err && got.value.Reader) return got;
    if (i < tries) {
      // At once and on this part's own thread: a later round would come after every part of
      // this one, and the parts behind it could not be digested until then.
      worker_log::Logger.Warn("[logid:%d] read of %s failed, reading it again at once: %s", logID_,
                              rangeText(part.IsMultipart ? part.RangeStart : 0, part.ContentLength),
                              got.err ? got.err.Text() : std::string("no stream"));
    }
  }
  return got;
}

Result<StreamBody> ReadDigests::getBodyStream(const PartInfo& part) {
  const int64_t start = part.IsMultipart ? part.RangeStart : 0;
  const int64_t length = part.ContentLength;
  const bool keep = wantMD5_ && reserve(start, length);
  Result<StreamBody> got = readInner(part);
  if (got.err || !got.value.Reader) {
    if (keep) release(start, length, true);
    return got;
  }
  Range r{got.value.Size, 0, !part.IsMultipart};
  if (!got.value.Bytes) {
    // Its bytes come later, as the destination reads them, and cannot be kept: the MD5 gets them
    // in Finish.
    if (keep) release(start, length, true);
    got.value.Reader = std::make_shared<DigestingReader>(got.value.Reader, r.length,
                                                         [this, start, r](uint64_t crc) mutable {
                                                           r.crc = crc;
                                                           (void)record(start, r);
                                                         });
    return got;
  }
  const std::string_view bytes = *got.value.Bytes;
  r.crc = util::Crc64Checksum(bytes);
  if (Error err = record(start, r)) {
    // Not handed on: the destination must not store bytes of two versions.
    (void)got.value.Reader->Close();
    if (keep) release(start, length, true);
    return {{}, err};
  }
  // One CRC-64 per byte: the destination's check of what it sends takes this one.
  got.value.CRC64 = r.crc;
  // The reader holds the buffer: sharing it keeps the bytes for the MD5 after the destination
  // has sent and closed them.
  if (keep && !part.IsMultipart && digestNow(start, bytes, length)) return got;
  if (keep) deposit(start, {bytes, got.value.Reader, length});
  return got;
}

Error ReadDigests::record(int64_t start, const Range& r) {
  MutexLock lk(mu_);
  auto [it, fresh] = ranges_.try_emplace(start, r);
  if (fresh) return {};
  if (it->second.length == r.length && it->second.crc != r.crc) {
    Error err = NewSourceChanged(strfmt::Sprintf(
        "the source's bytes are not one version: %s read again with crc64 %s, first read with "
        "crc64 %s",
        rangeText(start, r.length), crc64Text(r.crc), crc64Text(it->second.crc)));
    if (!conflict_) {
      conflict_ = err;
      conflictWhole_ = r.whole;
    }
    return err;
  }
  it->second = r;
  return {};
}

bool ReadDigests::reserve(int64_t start, int64_t length) {
  MutexLock lk(mu_);
  if (length <= 0 || start + length <= cursor_ || kept_.count(start) > 0) return false;
  bool waited = false;
  std::chrono::steady_clock::time_point deadline;
  while (true) {
    // The part at the cursor, or one when nothing is kept, always reads: it is what frees the
    // rest (one part over the bound at most).
    bool go = start == cursor_ || held_ == 0;
    if (!go && held_ + length <= opt_.holdBound) {
      const int64_t need = std::max<int64_t>(held_ + length - opt_.shareBytes, 0) - fromQuota_;
      go = need <= 0 || !opt_.quota || opt_.quota->TryTakeMem(need);
      if (go && need > 0 && opt_.quota) fromQuota_ += need;
    }
    if (go) {
      held_ += length;
      mostHeld_ = std::max(mostHeld_, held_);
      if (waited) --waiting_;
      return true;
    }
    // Nothing will make room when a range before this one does not come in this round. The
    // part is read without being kept; Finish reads it again.
    if (stalled_ || stop_) {
      if (waited) --waiting_;
      return false;
    }
    if (!waited) {
      waited = true;
      ++waiting_;
      deadline = std::chrono::steady_clock::now() + opt_.roomWait;
      cv_.notify_all();
    }
    // The parts of a round are asked for in offset order from several threads, so the range at
    // the cursor is being read and its digest makes room. The bound only guards a caller that
    // reads out of order on one thread.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
      --waiting_;
      worker_log::Logger.Warn(
          "[logid:%d] no room to keep %s for the md5 in %d ms; it is read again after the upload",
          logID_, rangeText(start, length),
          std::chrono::duration_cast<std::chrono::milliseconds>(opt_.roomWait).count());
      return false;
    }
  }
}

void ReadDigests::deposit(int64_t start, Kept kept) {
  Kept dropped;
  {
    MutexLock lk(mu_);
    auto [it, fresh] = kept_.try_emplace(start, kept);
    if (!fresh) {
      unhold(kept.reserved);
      dropped = std::move(kept);
    } else if (!digester_.joinable()) {
      digester_ = std::thread([this] { digestLoop(); });
    }
  }
  cv_.notify_all();
}

bool ReadDigests::digestNow(int64_t start, std::string_view bytes, int64_t reserved) {
  {
    MutexLock lk(mu_);
    if (start != cursor_ || digesting_ || !kept_.empty()) return false;
    digesting_ = true;
  }
  (void)md5_.Write(bytes.data(), bytes.size());
  {
    MutexLock lk(mu_);
    digesting_ = false;
    cursor_ = start + static_cast<int64_t>(bytes.size());
    unhold(reserved);
  }
  cv_.notify_all();
  return true;
}

void ReadDigests::release(int64_t start, int64_t length, bool missing) {
  {
    MutexLock lk(mu_);
    unhold(length);
    if (missing && start + length > cursor_) stalled_ = true;
  }
  cv_.notify_all();
}

void ReadDigests::unhold(int64_t n) {
  held_ -= n;
  const int64_t over = std::max<int64_t>(held_ - opt_.shareBytes, 0);
  if (fromQuota_ > over) {
    if (opt_.quota) opt_.quota->Reset({0, fromQuota_ - over});
    fromQuota_ = over;
  }
}

void ReadDigests::digestLoop() {
  MutexLock lk(mu_);
  while (true) {
    cv_.wait(lk, [&]() REQUIRES(mu_) {
      return stop_ || (!digesting_ && !kept_.empty() && kept_.begin()->first <= cursor_);
    });
    if (stop_) return;
    auto node = kept_.extract(kept_.begin());
    Kept k = std::move(node.mapped());
    const int64_t start = node.key();
    const int64_t end = start + static_cast<int64_t>(k.bytes.size());
    if (end > cursor_) {
      // Only this thread writes the MD5; the bytes before the cursor are in it already.
      const auto skip = static_cast<size_t>(cursor_ - start);
      digesting_ = true;
      lk.unlock();
      (void)md5_.Write(k.bytes.data() + skip, k.bytes.size() - skip);
      k.keep.reset();  // the buffer goes back outside the lock
      lk.lock();
      digesting_ = false;
      cursor_ = end;
    }
    unhold(k.reserved);
    cv_.notify_all();
  }
}

bool ReadDigests::WaitForWaiters(int n, std::chrono::nanoseconds bound) {
  MutexLock lk(mu_);
  return cv_.wait_for(lk, bound, [&]() REQUIRES(mu_) { return waiting_ >= n; });
}

Error ReadDigests::Inconsistency() const {
  MutexLock lk(mu_);
  return conflict_;
}

bool ReadDigests::ReadAgain() const {
  MutexLock lk(mu_);
  return readAgain_;
}

ReadDigests::Held ReadDigests::HeldBytes() const {
  MutexLock lk(mu_);
  return {held_, mostHeld_};
}

ReadDigests::Finished ReadDigests::notOneVersion(int64_t start, const Range& r,
                                                 uint64_t crc) const {
  return {{},
          r.whole ? DEST_GET_SOURCE_ERROR : DEST_UPLOAD_PART_ERROR,
          NewSourceChanged(strfmt::Sprintf("the source's bytes are not one version: %s read again "
                                           "for their md5 with crc64 %s, first read with crc64 %s",
                                           rangeText(start, r.length), crc64Text(crc),
                                           crc64Text(r.crc)))};
}

ReadDigests::Finished ReadDigests::digestAgain(
    const std::vector<std::pair<int64_t, Range>>& missing) {
  {
    MutexLock lk(mu_);
    stalled_ = false;  // every range missing is read in this pass, in order
  }
  Mutex failMu;
  std::map<int64_t, Finished> failures;  // by first byte; guarded by failMu
  auto fail = [&](int64_t start, Finished f) {
    MutexLock lk(failMu);
    failures.emplace(start, std::move(f));
  };
  int64_t w = opt_.concurrency > 0 ? opt_.concurrency : MultiMaxConcurrency;
  w = std::clamp<int64_t>(w, 1, static_cast<int64_t>(missing.size()));
  runPartThreads(
      missing, static_cast<int>(w),
      [&](const std::pair<int64_t, Range>& m, const PartTurn& turn) {
        const auto& [start, r] = m;
        // The memory floor and the room for the bytes in range order: the range at the cursor
        // never waits behind one after it.
        bool keep = false;
        turn.InOrder([&] {
          CheckSystemMemory(logID_);
          keep = reserve(start, r.length);
        });
        const PartInfo part{!r.whole, r.whole ? 0 : start, r.whole ? 0 : start + r.length - 1,
                            r.length};
        Result<StreamBody> got = readInner(part);
        Error err = got.err;
        if (!err && !got.value.Reader) err = errors::New("the source gave no stream");
        auto closer = io::CloseOnExit(got.value.Reader);
        if (!err && !got.value.Bytes) {
          // Into a part buffer, so that it can wait for its turn like any part.
          auto [body, berr] = readBodyExactly(*got.value.Reader, r.length);
          if (!berr) got.value = body;
          err = berr;
        }
        if (err) {
          if (keep) release(start, r.length, true);
          fail(start, {{},
                       r.whole ? DEST_GET_SOURCE_ERROR : DEST_UPLOAD_PART_ERROR,
                       errors::Errorf(
                           "md5 of the bytes read cannot be taken: %s could not be read again: %w",
                           rangeText(start, r.length), err)});
          return false;
        }
        const std::string_view bytes = *got.value.Bytes;
        const uint64_t crc = util::Crc64Checksum(bytes);
        if (static_cast<int64_t>(bytes.size()) != r.length || crc != r.crc) {
          if (keep) release(start, r.length, true);
          fail(start, notOneVersion(start, r, crc));
          return false;
        }
        if (keep) deposit(start, {bytes, got.value.Reader, r.length});
        return keep;
      },
      [](bool) {});
  MutexLock lk(failMu);
  if (!failures.empty()) return std::move(failures.begin()->second);
  return {};
}

ReadDigests::Finished ReadDigests::Finish() {
  std::vector<std::pair<int64_t, Range>> ranges;
  {
    MutexLock lk(mu_);
    if (conflict_) {
      return {{}, conflictWhole_ ? DEST_GET_SOURCE_ERROR : DEST_UPLOAD_PART_ERROR, conflict_};
    }
    ranges.assign(ranges_.begin(), ranges_.end());
  }
  Sums sums;
  int64_t at = 0;
  for (const auto& [start, r] : ranges) {
    if (start != at) {
      return {{},
              codeCRC64Mismatch,
              errors::Errorf("the reads do not make up the object: %s read, byte %d next",
                             rangeText(start, r.length), at)};
    }
    // The first range's CRC-64 is the digest so far: combining it with the empty start is the
    // identity, and the only range (a small object) needs no combining at all.
    sums.CRC64 =
        at == 0 ? r.crc : util::Crc64Combine(sums.CRC64, r.crc, static_cast<uint64_t>(r.length));
    at += r.length;
  }
  if (at != size_) {
    return {{},
            codeCRC64Mismatch,
            errors::Errorf("the reads do not make up the object: %d of %d bytes read", at, size_)};
  }
  if (!wantMD5_) return {sums, RUK_OK, Error()};
  // Every part read has returned: what is kept and can be digested goes in first.
  auto drained = [&]() REQUIRES(mu_) {
    return !digesting_ && (kept_.empty() || kept_.begin()->first > cursor_);
  };
  std::vector<std::pair<int64_t, Range>> missing;
  {
    MutexLock lk(mu_);
    cv_.wait(lk, drained);
    for (const auto& [start, r] : ranges) {
      if (start + r.length > cursor_ && kept_.count(start) == 0) missing.emplace_back(start, r);
    }
    if (!missing.empty()) readAgain_ = true;
  }
  if (!missing.empty()) {
    // Only after a read failed for good, a stream that was not in memory, or bytes that could not
    // be kept: those ranges are read once more, the parts kept after them wait for them.
    worker_log::Logger.Info(
        "[logid:%d] the md5 of %d ranges from byte %d on is taken by reading them again", logID_,
        static_cast<int64_t>(missing.size()), missing.front().first);
    Finished f = digestAgain(missing);
    if (f.Err) return f;
  }
  MutexLock lk(mu_);
  cv_.wait(lk, drained);
  if (cursor_ != size_) {
    return {
        {},
        size_ > 0 && ranges.back().second.whole ? DEST_GET_SOURCE_ERROR : DEST_UPLOAD_PART_ERROR,
        errors::Errorf("md5 of the bytes read cannot be taken: bytes from %d on could not be "
                       "kept for it",
                       cursor_)};
  }
  sums.MD5 = md5_.SumBase64();
  return {sums, RUK_OK, Error()};
}

namespace {

// The declared MD5 texts that count as the whole object's (null where one does not).
std::array<const std::string*, 2> declaredMD5s(const common::TaskInfo& t) {
  auto whole = [](const std::string& text) { return md5Base64(text).empty() ? nullptr : &text; };
  const bool vorda = common::SourceKindOf(t.SrcType) == common::SourceKind::kVORDA;
  return {ObjectMD5IsWhole(t.SrcType) ? whole(t.ObjectMD5) : nullptr,
          vorda ? nullptr : whole(t.ListObjectMD5)};
}

}  // namespace

bool ObjectMD5IsWhole(int32_t srcType) {
  const common::SourceKind kind = common::SourceKindOf(srcType);
  return kind != common::SourceKind::kKODO && kind != common::SourceKind::kVORDA;
}

bool DeclaresWholeMD5(const common::TaskInfo& t) {
  for (const std::string* declared : declaredMD5s(t)) {
    if (declared) return true;
  }
  return false;
}

DeclaredCheck checkDeclaredDigests(const common::TaskInfo& t, const ReadDigests::Sums& sums) {
  const std::string crc = crc64Text(sums.CRC64);
  for (const std::string* declared : {&t.ObjectCRC64, &t.ListObjectCRC64}) {
    if (declared->empty() || *declared == crc) continue;
    return {codeCRC64Mismatch,
            errors::Errorf("validate crc64-ecma failed, source declared crc64: %s, crc64 of the "
                           "bytes read: %s",
                           *declared, crc)};
  }
  if (sums.MD5.empty()) return {};
  for (const std::string* declared : declaredMD5s(t)) {
    // A multipart ETag (or any text that is no MD5) declares nothing about the bytes' MD5.
    if (!declared || sameMD5(*declared, sums.MD5)) continue;
    return {
        codeMD5Mismatch,
        errors::Errorf("validate md5 failed, source declared md5: %s, md5 of the bytes read: %s",
                       *declared, sums.MD5)};
  }
  return {};
}

}  // namespace tarnwell::mig_worker
