#include "mig_worker/sources/one_response.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/cleanup.h"
#include "base/errors.h"
#include "base/io.h"
#include "base/strfmt.h"
#include "mig_worker/static_var.h"
#include "util/crc.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace {

std::string bytesText(int64_t start, int64_t len) {
  return strfmt::Sprintf("bytes %d-%d", start, start + len - 1);
}

void closeBody(const std::shared_ptr<http::HttpResponse>& res) {
  if (res && res->Body) (void)res->Body->Close();
}

// The next n bytes of the response, exactly; at the object's end (last) nothing may follow.
Result<std::shared_ptr<PartBuffer>> readPiece(http::HttpResponse& res, int64_t n, bool last) {
  std::shared_ptr<PartBuffer> buf = takePartBuffer(static_cast<size_t>(n));
  auto [got, err] = io::ReadFull(*res.Body, buf->data(), buf->size());
  if (err) {
    return {nullptr,
            errors::Errorf("read %d of %d bytes: %s", static_cast<int64_t>(got), n, err.Text())};
  }
  if (last) {
    char extra;
    auto [m, eerr] = res.Body->Read(&extra, 1);
    if (m > 0) return {nullptr, errors::New("the response holds more bytes than the object")};
    if (eerr && !errors::Is(eerr, io::EOF_)) {
      return {nullptr, errors::Errorf("read body: %s", eerr.Text())};
    }
  }
  return {buf, {}};
}

}  // namespace

bool pinsRangedReads(const ObjectVersion& v) {
  return isStrongETag(v.ETag) || !v.LastModified.empty();
}

OneResponseReads::OneResponseReads(uint32_t logID, int64_t size, Open open)
    : logID_(logID), size_(size), open_(std::move(open)) {}

OneResponseReads::~OneResponseReads() {
  std::shared_ptr<http::HttpResponse> res;
  {
    MutexLock lk(mu_);
    res = dropResponse();
  }
  closeBody(res);
}

void OneResponseReads::Reset() {
  std::shared_ptr<http::HttpResponse> res;
  {
    MutexLock lk(mu_);
    cv_.wait(lk, [this]() REQUIRES(mu_) { return !busy_; });
    res = dropResponse();
    kept_.clear();
    keptBytes_ = 0;
    cursor_ = 0;
    broken_ = {};
    changed_ = {};
    pins_.clear();
    pinnedEnd_ = 0;
    breaks_ = 0;
    reach_ = 0;
    stalled_ = 0;
  }
  closeBody(res);
}

int64_t OneResponseReads::Opened() const {
  MutexLock lk(mu_);
  return opened_;
}

std::shared_ptr<http::HttpResponse> OneResponseReads::dropResponse() {
  live_ = false;
  return std::exchange(res_, nullptr);
}

int64_t OneResponseReads::keptUpTo(int64_t start) const {
  int64_t at = start;
  auto it = kept_.upper_bound(at);
  if (it != kept_.begin()) --it;
  for (; it != kept_.end() && it->first <= at; ++it) {
    at = std::max(at, it->first + it->second.len);
  }
  return at;
}

StreamBody OneResponseReads::take(int64_t start, int64_t len) {
  auto it = kept_.find(start);
  if (it != kept_.end() && it->second.len == len && it->second.off == 0) {
    // The usual case: the piece was read for exactly this range.
    Piece p = std::move(it->second);
    kept_.erase(it);
    keptBytes_ -= len;
    return partBufferBody(std::move(p.buf), static_cast<size_t>(len));
  }
  // A range over several pieces, or a part of one: its bytes copied, the rest of each piece kept.
  std::shared_ptr<PartBuffer> out = takePartBuffer(static_cast<size_t>(len));
  const int64_t end = start + len;
  it = kept_.upper_bound(start);
  if (it != kept_.begin()) --it;
  while (it != kept_.end() && it->first < end) {
    const int64_t ps = it->first, pe = ps + it->second.len;
    Piece p = it->second;
    it = kept_.erase(it);
    if (pe <= start) continue;
    const int64_t from = std::max(ps, start), to = std::min(pe, end);
    std::memcpy(out->data() + (from - start), p.buf->data() + p.off + (from - ps),
                static_cast<size_t>(to - from));
    keptBytes_ -= to - from;
    if (ps < from) kept_[ps] = Piece{p.buf, p.off, from - ps};
    if (to < pe) {
      it = kept_.emplace(to, Piece{p.buf, p.off + static_cast<size_t>(to - ps), pe - to}).first;
      ++it;
    }
  }
  return partBufferBody(std::move(out), static_cast<size_t>(len));
}

bool OneResponseReads::isAsked(int64_t from, int64_t to) const {
  for (const auto& [s, e] : asked_) {
    if (s >= to) break;
    if (e > from) return true;
  }
  return false;
}

const OneResponseReads::Pin* OneResponseReads::pinAt(int64_t at, int64_t* next) const {
  auto it = pins_.lower_bound(at);
  *next = it == pins_.end() ? size_ : it->first;
  return it != pins_.end() && it->first == at ? &it->second : nullptr;
}

Error OneResponseReads::handOut(int64_t start, int64_t len, uint64_t crc) {
  const int64_t end = start + len;
  auto it = pins_.upper_bound(start);
  if (it != pins_.begin()) {
    auto prev = std::prev(it);
    if (prev->first == start && prev->second.len == len) {
      if (prev->second.crc == crc) return {};
      changed_ = sourceChanged(
          strfmt::Sprintf("crc64 %d of %s", prev->second.crc, bytesText(start, len)),
          strfmt::Sprintf("a later response of the object, which has no validator, has crc64 %d "
                          "there",
                          crc));
      return changed_;
    }
    if (prev->first + prev->second.len > start) it = prev;
  }
  if (it != pins_.end() && it->first < end) {
    return errors::Errorf(
        "%s cross %s handed out before: the ranges of an object without a validator are read "
        "with the same bounds each time",
        bytesText(start, len), bytesText(it->first, it->second.len));
  }
  pins_[start] = Pin{len, crc};
  pinnedEnd_ = std::max(pinnedEnd_, end);
  return {};
}

Result<StreamBody> OneResponseReads::Read(const PartInfo& part) {
  const int64_t start = part.RangeStart, len = part.ContentLength, end = start + len;
  if (len <= 0 || start < 0 || end > size_) {
    return {{},
            errors::Errorf("init bodyStream error: %s lie outside the object of %d bytes",
                           bytesText(start, len), size_)};
  }
  const int64_t concurrency = std::max<int64_t>(MultiMaxConcurrency, 1);
  bool opened = false;  // this call opened a response already
  MutexLock lk(mu_);
  hint_ = std::max(hint_, len);
  // Whoever reads the response keeps this range's bytes while this call waits for them.
  auto asked = asked_.emplace(start, end);
  auto unask = MakeCleanup([&]() REQUIRES(mu_) { asked_.erase(asked); });
  for (;;) {
    if (changed_) return {{}, changed_};
    if (busy_) {
      cv_.wait(lk);
      continue;
    }
    // A range handed out before needs the response read to its own end; a new one also needs
    // every range handed out before checked against this response.
    int64_t next = 0;
    const Pin* pin = pinAt(start, &next);
    const bool pinned = pin && pin->len == len;
    const int64_t need = pinned ? end : std::max(end, pinnedEnd_);
    const int64_t kept = keptUpTo(start);
    if (kept >= end && cursor_ >= need) {
      StreamBody body = take(start, len);
      if (Error err = handOut(start, len, util::Crc64Checksum(*body.Bytes))) return {{}, err};
      return {body, {}};
    }
    if (live_ && cursor_ < size_ && kept >= std::min(end, cursor_)) {
      // Read on: the next piece is a pinned range whole, else up to the next pin, this range's
      // first byte or its end, at most a range's length.
      const int64_t at = cursor_;
      int64_t n = size_ - at;
      const Pin* here = pinAt(at, &next);
      if (here) {
        n = std::min(n, here->len);
      } else {
        n = std::min({n, hint_, next - at});
        if (at < start) n = std::min(n, start - at);
        if (at < end) n = std::min(n, end - at);
      }
      // The bytes of the ranges asked for now are kept; those of a range not handed out yet
      // while they fit in what the part threads in flight could ask for. The rest is let go
      // (read again from a fresh response if asked for).
      const bool keep = isAsked(at, at + n) || (!here && keptBytes_ + n <= concurrency * hint_);
      const bool pinnedPiece = here != nullptr;
      const uint64_t pinnedCrc = here ? here->crc : 0;
      std::shared_ptr<http::HttpResponse> res = res_;
      busy_ = true;
      lk.unlock();
      auto [buf, err] = readPiece(*res, n, at + n == size_);
      const uint64_t crc = err ? 0 : util::Crc64Checksum(std::string_view(buf->data(), n));
      lk.lock();
      busy_ = false;
      cv_.notify_all();
      std::shared_ptr<http::HttpResponse> done;
      Error mine;  // this call's own read failed: its range fails with it
      if (err) {
        mine = errors::Errorf(
            "init bodyStream error: the one response this object is read from broke off at byte "
            "%d: %s",
            at, err.Text());
        broken_ = mine;
        done = dropResponse();
        if (breaks_++ > 0 && at <= reach_ && ++stalled_ == kStalledResponses) {
          worker_log::Logger.Warn(
              "[logid:%d] the origin broke off %d responses of the object no further than byte "
              "%d; this attempt opens no more",
              logID_, breaks_, reach_);
        }
        reach_ = std::max(reach_, at);
      } else if (pinnedPiece && pinnedCrc != crc) {
        changed_ = sourceChanged(
            strfmt::Sprintf("crc64 %d of %s", pinnedCrc, bytesText(at, n)),
            strfmt::Sprintf(
                "a later response of the object, which has no validator, has crc64 %d there", crc));
        done = dropResponse();
      } else {
        cursor_ = at + n;
        if (keep) {
          kept_[at] = Piece{std::move(buf), 0, n};
          keptBytes_ += n;
        }
        if (cursor_ == size_) done = dropResponse();
      }
      if (done) {
        lk.unlock();
        closeBody(done);
        lk.lock();
      }
      // The next read opens afresh.
      if (mine) return {{}, mine};
      continue;
    }
    if (opened) {
      // The response this call opened could not give the range (broken off under another
      // call's read).
      return {{},
              broken_ ? broken_
                      : errors::Errorf("init bodyStream error: %s could not be read from one "
                                       "response",
                                       bytesText(start, len))};
    }
    if (stalled_ >= kStalledResponses) {
      // The origin cuts its responses there: another one would only read up to the cut again.
      return {{},
              errors::Errorf("init bodyStream error: the origin broke off %d responses of the "
                             "object no further than byte %d, and without a strong ETag or a "
                             "Last-Modified its ranges come from one response, so %s cannot be "
                             "had in this attempt (last break: %s)",
                             breaks_, reach_, bytesText(start, len), broken_.Text())};
    }
    // The current response cannot give the range: a fresh one, read from the first byte.
    opened = true;
    busy_ = true;
    std::shared_ptr<http::HttpResponse> old = dropResponse();
    kept_.clear();
    keptBytes_ = 0;
    cursor_ = 0;
    broken_ = {};
    lk.unlock();
    closeBody(old);
    auto [res, err] = open_();
    lk.lock();
    busy_ = false;
    cv_.notify_all();
    if (err) {
      broken_ = err;
      return {{}, err};
    }
    res_ = res;
    live_ = true;
    ++opened_;
    worker_log::Logger.Info(
        "[logid:%d] the origin sends no strong ETag and no Last-Modified: the object is read as "
        "one response, in order (response %d, for %s)",
        logID_, opened_, bytesText(start, len));
  }
}

}  // namespace tarnwell::mig_worker
