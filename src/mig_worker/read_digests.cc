#include "mig_worker/read_digests.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "base/strfmt.h"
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

// Every byte of a body, from its Bytes or by reading its stream (which is then spent).
Result<std::string_view> bytesOf(StreamBody& body, std::string& storage) {
  if (body.Bytes) return {*body.Bytes, Error()};
  if (!body.Reader) return {{}, errors::New("the source gave no stream")};
  storage.resize(static_cast<size_t>(body.Size));
  auto [n, err] = io::ReadFull(*body.Reader, storage.data(), storage.size());
  if (err) return {{}, err};
  return {std::string_view(storage.data(), n), Error()};
}

std::string rangeText(int64_t start, int64_t length) {
  return strfmt::Sprintf("bytes %d-%d", start, start + length - 1);
}

}  // namespace

std::string crc64Text(uint64_t crc) { return std::to_string(crc); }

ReadDigests::ReadDigests(DataSource& inner, int64_t size, bool md5, uint32_t logID,
                         std::chrono::nanoseconds orderWait)
    : inner_(inner), size_(size), wantMD5_(md5), logID_(logID), orderWait_(orderWait) {}

Result<StreamBody> ReadDigests::getBodyStream(const PartInfo& part) {
  const int64_t start = part.IsMultipart ? part.RangeStart : 0;
  Result<StreamBody> got = inner_.getBodyStream(part);
  if (got.err || !got.value.Reader) {
    readFailed(start);
    return got;
  }
  Range r{got.value.Size, 0, !part.IsMultipart};
  if (!got.value.Bytes) {
    // Its bytes come later, as the destination reads them: it cannot wait for its turn of the
    // MD5 without holding up the stream, so the MD5 gets those bytes in Finish.
    if (wantMD5_) {
      MutexLock lk(mu_);
      if (start + r.length > cursor_) broken_ = true;
      cv_.notify_all();
    }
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
    readFailed(start);
    return {{}, err};
  }
  // One CRC-64 per byte: the destination's check of what it sends takes this one.
  got.value.CRC64 = r.crc;
  if (wantMD5_) digestInOrder(start, bytes);
  return got;
}

Error ReadDigests::record(int64_t start, const Range& r) {
  MutexLock lk(mu_);
  auto [it, fresh] = ranges_.try_emplace(start, r);
  if (fresh) return {};
  if (it->second.length == r.length && it->second.crc != r.crc) {
    Error err = errors::Errorf(
        "the source's bytes are not one version: %s read again with crc64 %s, first read with "
        "crc64 %s",
        rangeText(start, r.length), crc64Text(r.crc), crc64Text(it->second.crc));
    if (!conflict_) conflict_ = err;
    return err;
  }
  it->second = r;
  return {};
}

void ReadDigests::readFailed(int64_t start) {
  if (!wantMD5_) return;
  MutexLock lk(mu_);
  // This part comes again in a later round, after every part of this one has ended: those behind
  // it cannot wait for it.
  if (start >= cursor_ && !broken_) {
    broken_ = true;
    cv_.notify_all();
  }
}

void ReadDigests::digestInOrder(int64_t start, std::string_view bytes) {
  const auto length = static_cast<int64_t>(bytes.size());
  MutexLock lk(mu_);
  if (length == 0 || start + length <= cursor_) return;  // nothing to add, or digested before
  auto turn = [&]() REQUIRES(mu_) { return broken_ || (start == cursor_ && !digesting_); };
  if (!turn()) {
    ++waiting_;
    cv_.notify_all();
    const bool came = cv_.wait_for(lk, orderWait_, turn);
    --waiting_;
    if (!came) {
      worker_log::Logger.Warn(
          "[logid:%d] %s waited in vain for the bytes before them; their md5 is taken after the "
          "upload",
          logID_, rangeText(start, length));
      broken_ = true;
      cv_.notify_all();
    }
  }
  if (broken_) return;
  digesting_ = true;
  lk.unlock();
  (void)md5_.Write(bytes.data(), bytes.size());
  lk.lock();
  digesting_ = false;
  cursor_ = start + length;
  cv_.notify_all();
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

ReadDigests::Again ReadDigests::digestAgain(int64_t start, const Range& r) {
  PartInfo part{!r.whole, r.whole ? 0 : start, r.whole ? 0 : start + r.length - 1, r.length};
  auto [body, err] = inner_.getBodyStream(part);
  auto closer = io::CloseOnExit(body.Reader);
  std::string storage;
  std::string_view bytes;
  if (!err) {
    Result<std::string_view> got = bytesOf(body, storage);
    bytes = got.value;
    err = got.err;
  }
  if (err) {
    return {codeMD5Mismatch,
            errors::Errorf("md5 of the bytes read cannot be taken: %s could not be read again: %s",
                           rangeText(start, r.length), err.Text())};
  }
  const uint64_t crc = util::Crc64Checksum(bytes);
  if (static_cast<int64_t>(bytes.size()) != r.length || crc != r.crc) {
    return {codeCRC64Mismatch,
            errors::Errorf("the source's bytes are not one version: %s read again for their md5 "
                           "with crc64 %s, first read with crc64 %s",
                           rangeText(start, r.length), crc64Text(crc), crc64Text(r.crc))};
  }
  (void)md5_.Write(bytes.data(), bytes.size());
  return {};
}

ReadDigests::Finished ReadDigests::Finish() {
  std::vector<std::pair<int64_t, Range>> ranges;
  int64_t cursor = 0;
  {
    MutexLock lk(mu_);
    if (conflict_) return {{}, codeCRC64Mismatch, conflict_};
    ranges.assign(ranges_.begin(), ranges_.end());
    cursor = cursor_;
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
  // Every part thread has ended: the MD5 is the task thread's now.
  if (cursor < size_) {
    // Only after a failed read or a wait that ran out: the bytes from the cursor on came in the
    // wrong order for the MD5 and are read once more, one range at a time.
    {
      MutexLock lk(mu_);
      readAgain_ = true;
    }
    worker_log::Logger.Info("[logid:%d] the md5 of bytes %d-%d is taken by reading them again",
                            logID_, cursor, size_ - 1);
    for (const auto& [start, r] : ranges) {
      if (start + r.length <= cursor) continue;
      auto [code, err] = digestAgain(start, r);
      if (err) return {{}, code, err};
    }
  }
  sums.MD5 = md5_.SumBase64();
  return {sums, RUK_OK, Error()};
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
  for (const std::string* declared : {&t.ObjectMD5, &t.ListObjectMD5}) {
    // A multipart ETag (or any text that is no MD5) declares nothing about the bytes' MD5.
    if (md5Base64(*declared).empty() || sameMD5(*declared, sums.MD5)) continue;
    return {
        codeMD5Mismatch,
        errors::Errorf("validate md5 failed, source declared md5: %s, md5 of the bytes read: %s",
                       *declared, sums.MD5)};
  }
  return {};
}

}  // namespace tarnwell::mig_worker
