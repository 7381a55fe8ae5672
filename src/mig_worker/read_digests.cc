#include "mig_worker/read_digests.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "base/strfmt.h"
#include "mig_worker/configure.h"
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
    : inner_(inner),
      size_(size),
      wantMD5_(md5),
      logID_(logID),
      opt_(std::move(options)),
      // An empty spoolDir (DataPath not set) is a spool that says it is off when first needed.
      spool_(md5 && opt_.spoolBound > 0
                 ? std::make_unique<DigestSpool>(opt_.spoolDir, opt_.spoolBound, logID,
                                                 opt_.spoolBudget)
                 : nullptr) {}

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
  // The disk's share (DigestSpool's budget) bounds the spools of all copies together; no DataPath
  // is a spool that says it is off when it is first needed.
  o.spoolDir = Cfg.Worker.DataPath;
  o.spoolBound = std::max<int64_t>(objectSize, 0);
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
    // The source is no longer the version the task looked up: another read meets the same.
    if (got.err && sourceChangedOf(got.err)) return got;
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
  const Reservation keep = wantMD5_ ? reserve(start, length) : Reservation{};
  const bool kept = keep.where != Keep::kNone;
  Result<StreamBody> got = readInner(part);
  if (got.err || !got.value.Reader) {
    if (kept) release(start, length, keep, true);
    return got;
  }
  Range r{got.value.Size, 0, !part.IsMultipart};
  if (!got.value.Bytes) {
    // Its bytes come later, as the destination reads them, and cannot be kept: the MD5 gets them
    // in Finish.
    if (kept) release(start, length, keep, true);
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
    if (kept) release(start, length, keep, true);
    return {{}, err};
  }
  // One CRC-64 per byte: the destination's check of what it sends takes this one.
  got.value.CRC64 = r.crc;
  if (keep.where == Keep::kSpool) {
    (void)spoolOut(start, keep.at, bytes, false);
    return got;
  }
  // The reader holds the buffer: sharing it keeps the bytes for the MD5 after the destination
  // has sent and closed them.
  if (kept && !part.IsMultipart && digestNow(start, bytes, length)) return got;
  if (kept) deposit(start, {bytes, got.value.Reader, length});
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

ReadDigests::Reservation ReadDigests::reserve(int64_t start, int64_t length) {
  MutexLock lk(mu_);
  if (length <= 0 || start + length <= cursor_ || kept_.count(start) > 0) return {};
  bool waited = false;
  std::chrono::steady_clock::time_point deadline;
  auto done = [&](Reservation r) REQUIRES(mu_) {
    if (waited) --waiting_;
    // Read again, a range without room is digested in turn: it leaves no gap.
    if (r.where == Keep::kNone && !rereading_) noteMissing(start, length);
    return r;
  };
  while (true) {
    // The part at the cursor, or one when nothing is kept, always reads: it is what frees the
    // rest (one part over the bound at most).
    bool go = start == cursor_ || (!lean_ && held_ == 0);
    if (!go && !lean_ && held_ + length <= opt_.holdBound) {
      const int64_t need = std::max<int64_t>(held_ + length - opt_.shareBytes, 0) - fromQuota_;
      go = need <= 0 || !opt_.quota || opt_.quota->TryTakeMem(need);
      if (go && need > 0 && opt_.quota) fromQuota_ += need;
    }
    if (go) {
      held_ += length;
      mostHeld_ = std::max(mostHeld_, held_);
      return done({Keep::kMemory, -1});
    }
    // Beyond the memory's bound the bytes go to disk, and the slot goes on.
    if (spool_) {
      if (const int64_t at = spool_->Take(length); at >= 0) return done({Keep::kSpool, at});
    }
    // Nothing will make room when a range before this one does not come in this round. The
    // part is read without being kept; Finish reads it again.
    if (gapAhead() || stop_ || lean_) return done({});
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
      worker_log::Logger.Warn(
          "[logid:%d] no room to keep %s for the md5 in %d ms; %s", logID_,
          rangeText(start, length),
          std::chrono::duration_cast<std::chrono::milliseconds>(opt_.roomWait).count(),
          rereading_ ? "it is digested when the md5 reaches it"
                     : "it is read again after the upload");
      return done({});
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
      if (kept.spoolAt >= 0) spool_->Give(kept.spoolAt, kept.spoolLength);
      dropped = std::move(kept);
    } else {
      missing_.erase(start);
      if (!digester_.joinable()) digester_ = std::thread([this] { digestLoop(); });
    }
  }
  cv_.notify_all();
}

bool ReadDigests::spoolOut(int64_t start, int64_t at, std::string_view bytes, bool rereading) {
  const auto n = static_cast<int64_t>(bytes.size());
  if (Error err = spool_->Write(at, bytes)) {
    if (rereading) {
      worker_log::Logger.Warn(
          "[logid:%d] %s read again for the md5 not kept: %s; it is digested when the md5 "
          "reaches it, and the spool takes nothing more",
          logID_, rangeText(start, n), err.Text());
    } else {
      worker_log::Logger.Warn(
          "[logid:%d] %s not kept for the md5, it is read again after the upload: %s; the spool "
          "takes nothing more",
          logID_, rangeText(start, n), err.Text());
    }
    spool_->Close();
    release(start, n, {Keep::kSpool, at}, !rereading);
    return false;
  }
  deposit(start, Kept{{}, nullptr, 0, at, n});
  return true;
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

bool ReadDigests::digestInTurn(int64_t start, std::string_view bytes) {
  const auto end = start + static_cast<int64_t>(bytes.size());
  size_t skip = 0;
  {
    MutexLock lk(mu_);
    // The ranges before this one are kept or digested in turn too; one that fails is noted
    // missing, and then this one's turn never comes.
    auto turn = [&]() REQUIRES(mu_) { return !digesting_ && cursor_ >= start; };
    cv_.wait(lk, [&]() REQUIRES(mu_) {
      auto gap = missing_.lower_bound(cursor_);
      return stop_ || turn() || (gap != missing_.end() && *gap < start);
    });
    if (!turn()) return false;
    if (cursor_ >= end) return true;
    skip = static_cast<size_t>(cursor_ - start);
    digesting_ = true;
  }
  // Only the thread that set digesting_ writes the MD5.
  (void)md5_.Write(bytes.data() + skip, bytes.size() - skip);
  {
    MutexLock lk(mu_);
    digesting_ = false;
    cursor_ = end;
  }
  cv_.notify_all();
  return true;
}

void ReadDigests::release(int64_t start, int64_t length, const Reservation& r, bool missing) {
  if (r.where == Keep::kSpool) spool_->Give(r.at, length);
  {
    MutexLock lk(mu_);
    if (r.where == Keep::kMemory) unhold(length);
    if (missing) noteMissing(start, length);
  }
  cv_.notify_all();
}

void ReadDigests::noteMissing(int64_t start, int64_t length) {
  if (start + length > cursor_) missing_.insert(start);
}

bool ReadDigests::gapAhead() const {
  // A missing range never straddles the cursor, which moves by whole ranges.
  return missing_.lower_bound(cursor_) != missing_.end();
}

void ReadDigests::unhold(int64_t n) {
  held_ -= n;
  const int64_t over = std::max<int64_t>(held_ - opt_.shareBytes, 0);
  if (fromQuota_ > over) {
    if (opt_.quota) opt_.quota->Reset({0, fromQuota_ - over});
    fromQuota_ = over;
  }
}

bool ReadDigests::GiveBackMemory() {
  std::vector<std::pair<int64_t, Kept>> out;
  {
    MutexLock lk(mu_);
    auto gap = missing_.lower_bound(cursor_);
    if (!wantMD5_ || gap == missing_.end()) return false;
    // The order cannot complete in this round: what is kept in memory behind the gap waits for
    // the next one, and the floor must not wait on it.
    lean_ = true;
    for (auto it = kept_.upper_bound(*gap); it != kept_.end();) {
      if (it->second.spoolAt >= 0) {
        ++it;
        continue;
      }
      unhold(it->second.reserved);
      out.emplace_back(it->first, std::move(it->second));
      it = kept_.erase(it);
    }
  }
  if (out.empty()) return false;
  int64_t spooled = 0, let = 0;
  for (auto& [start, k] : out) {
    const auto n = static_cast<int64_t>(k.bytes.size());
    const int64_t at = spool_ ? spool_->Take(n) : -1;
    if (at >= 0 && !spool_->Write(at, k.bytes)) {
      k.keep.reset();
      deposit(start, Kept{{}, nullptr, 0, at, n});
      spooled += n;
      continue;
    }
    if (at >= 0) {
      spool_->Give(at, n);
      spool_->Close();
    }
    k.keep.reset();
    MutexLock lk(mu_);
    noteMissing(start, n);
    let += n;
  }
  worker_log::Logger.Info(
      "[logid:%d] memory is low while the md5 waits for a range of the next round: %d bytes kept "
      "for it moved to disk, %d let go (read again after the upload)",
      logID_, spooled, let);
  cv_.notify_all();
  return true;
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
    const int64_t length = k.spoolAt >= 0 ? k.spoolLength : static_cast<int64_t>(k.bytes.size());
    const int64_t end = start + length;
    if (end > cursor_) {
      // Only this thread writes the MD5; the bytes before the cursor are in it already.
      const auto skip = static_cast<size_t>(cursor_ - start);
      const bool rereading = rereading_;
      digesting_ = true;
      lk.unlock();
      Error err;
      if (k.spoolAt >= 0) {
        // Read back whole before any of it goes in: a read that fails leaves the MD5 as it was.
        std::shared_ptr<PartBuffer> buf = takePartBuffer(static_cast<size_t>(length));
        err = spool_->Read(k.spoolAt, buf->data(), buf->size());
        spool_->Give(k.spoolAt, length);
        if (!err) (void)md5_.Write(buf->data() + skip, buf->size() - skip);
        if (err) {
          // In Finish's re-read no later read comes for it: the MD5 fails.
          worker_log::Logger.Warn("[logid:%d] %s kept for the md5 %s: %s", logID_,
                                  rangeText(start, length),
                                  rereading ? "cannot be read back, so its md5 cannot be taken"
                                            : "is read again after the upload",
                                  err.Text());
        }
      } else {
        (void)md5_.Write(k.bytes.data() + skip, k.bytes.size() - skip);
        k.keep.reset();  // the buffer goes back outside the lock
      }
      lk.lock();
      digesting_ = false;
      if (err) {
        noteMissing(start, length);
      } else {
        cursor_ = end;
      }
    } else if (k.spoolAt >= 0) {
      spool_->Give(k.spoolAt, length);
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
  return {held_, mostHeld_, spool_ ? spool_->MostUsed() : 0};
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
    // Every range missing is read in this pass, in order; one that finds no room is digested
    // in turn, so only a failed read leaves a gap.
    missing_.clear();
    lean_ = false;
    rereading_ = true;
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
        Reservation keep;
        PartRoom room;
        turn.InOrder([&] {
          room = CheckSystemMemory(logID_, r.length, [this] { return GiveBackMemory(); });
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
          release(start, r.length, keep, true);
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
          release(start, r.length, keep, true);
          fail(start, notOneVersion(start, r, crc));
          return false;
        }
        if (keep.where == Keep::kSpool && spoolOut(start, keep.at, bytes, true)) return true;
        if (keep.where == Keep::kMemory) {
          deposit(start, {bytes, got.value.Reader, r.length});
          return true;
        }
        // No room to keep it (or the disk refused it): its bytes wait on this thread for the
        // MD5 to reach them, as a part in flight does.
        if (!digestInTurn(start, bytes)) {
          release(start, r.length, {}, true);
          fail(start, {{},
                       r.whole ? DEST_GET_SOURCE_ERROR : DEST_UPLOAD_PART_ERROR,
                       errors::Errorf("md5 of the bytes read cannot be taken: %s read again, but "
                                      "a range before it could not be",
                                      rangeText(start, r.length))});
          return false;
        }
        return true;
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
