// The ranged reads of an object whose lookup gave nothing that ties two replies to one version: no
// strong ETag and no Last-Modified (an origin that sends neither, or only a weak ETag). Two ranged
// GETs of such an object could each come from another version, and nothing in their replies would
// show it. So the ranges are served from one response: one GET of the whole object, read in offset
// order, each range handed out of it as its bytes arrive.
//
// - Part threads ask concurrently and out of order. The thread whose range lies ahead reads the
//   response up to it and keeps the bytes before it: those of every range asked for meanwhile,
//   and of ranges not asked for yet as much as the worker's part concurrency could ask for in
//   parts (beyond that they are let go), so no thread waits for another one's request and
//   nothing waits for ever.
// - A range the response cannot give any more (passed and let go, or the response broke off) is
//   read from a fresh response. Such a response is held to the bytes handed out before: every
//   range handed out is pinned by its CRC-64 until the next attempt begins (Reset), a later
//   response must have the same bytes there (else the read fails as sourceChanged), and a range
//   never handed out is served only by a response that has been checked against every pinned
//   range. So whatever mix of ranges an attempt uploads (its retried parts included), they are
//   the bytes of one version. The next attempt starts with a fresh response and no pins: it may
//   copy a newer version, whole, as a whole read would.
// - What that costs: the object arrives over one connection (no parallel part reads), and a range
//   read again after its bytes were let go reads the response again from the first byte.
// - An origin that cuts every response at one place would have every part read past it open a
//   fresh response, read up to the cut again and fail, round after round. A fresh response that
//   breaks off no further than one before it did shows just that, so after two such an attempt
//   opens no more: its reads past the cut fail at once, naming the cut. An attempt so costs at
//   most the first response and two more that get no further (each at most the object), beside
//   any that do get further.

//
// Read may be called from several part threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error_value.h"
#include "base/mutex.h"
#include "http/message.h"
#include "mig_worker/contracts.h"
#include "mig_worker/sources/source_version.h"

namespace tarnwell::mig_worker {

// Whether ranged reads after a lookup that saw v can be pinned to its version by the reads' own
// condition and validators: a strong ETag or a Last-Modified date.
bool pinsRangedReads(const ObjectVersion& v);

class OneResponseReads {
 public:
  // A GET of the whole object, accepted as exactly the object of the lookup's length (its status
  // and version checked); the caller closes nothing of a reply it hands over.
  using Open = std::function<Result<std::shared_ptr<http::HttpResponse>>()>;

  // size: the object's length (0 or more); logID: the task's.
  OneResponseReads(uint32_t logID, int64_t size, Open open);
  ~OneResponseReads();
  OneResponseReads(const OneResponseReads&) = delete;
  OneResponseReads& operator=(const OneResponseReads&) = delete;

  // The bytes of a range (IsMultipart), exactly part.ContentLength of them, or an error.
  Result<StreamBody> Read(const PartInfo& part);

  // A new attempt: the response, the kept bytes and the pins let go.
  void Reset();

  // How many responses were opened (tests).
  int64_t Opened() const;

 private:
  // Bytes of the current response kept for a range behind the reading thread's.
  struct Piece {
    std::shared_ptr<PartBuffer> buf;
    size_t off = 0;
    int64_t len = 0;
  };
  struct Pin {
    int64_t len = 0;
    uint64_t crc = 0;
  };

  // Under mu_: the first byte from start on that the kept pieces do not hold contiguously.
  int64_t keptUpTo(int64_t start) const REQUIRES(mu_);
  // Under mu_: the kept bytes of [start, start+len) taken out (the pieces around them stay).
  StreamBody take(int64_t start, int64_t len) REQUIRES(mu_);
  // Under mu_: whether bytes [start, start+len) with crc may be handed out, pinning them when they
  // are new.
  Error handOut(int64_t start, int64_t len, uint64_t crc) REQUIRES(mu_);
  // Under mu_: whether bytes [from, to) overlap a range a call now waits for.
  bool isAsked(int64_t from, int64_t to) const REQUIRES(mu_);
  // Under mu_: the pin starting at at, or the first pin after at (its start in *next).
  const Pin* pinAt(int64_t at, int64_t* next) const REQUIRES(mu_);
  // Under mu_: the response let go (its body closed by the caller once the lock is given back).
  std::shared_ptr<http::HttpResponse> dropResponse() REQUIRES(mu_);

  // Fresh responses of one attempt that may break off no further than an earlier one did before
  // the attempt opens no more.
  static constexpr int kStalledResponses = 2;

  const uint32_t logID_;
  const int64_t size_;
  const Open open_;

  mutable Mutex mu_;
  CondVar cv_;
  // One thread at a time opens or reads the response, outside the lock.
  bool busy_ GUARDED_BY(mu_) = false;
  bool live_ GUARDED_BY(mu_) = false;  // a response is current and has not broken off
  std::shared_ptr<http::HttpResponse> res_ GUARDED_BY(mu_);
  int64_t cursor_ GUARDED_BY(mu_) = 0;  // the current response's bytes before it have been read
  std::map<int64_t, Piece> kept_ GUARDED_BY(mu_);  // by first byte
  int64_t keptBytes_ GUARDED_BY(mu_) = 0;
  Error broken_ GUARDED_BY(mu_);  // why the current response ended early
  // Set once a response had other bytes than a pinned range: no read of this source can succeed.
  Error changed_ GUARDED_BY(mu_);
  std::map<int64_t, Pin> pins_ GUARDED_BY(mu_);            // every range handed out, by first byte
  int64_t pinnedEnd_ GUARDED_BY(mu_) = 0;                  // the end of the last pinned range
  int64_t hint_ GUARDED_BY(mu_) = 0;                       // the longest range asked for
  std::multimap<int64_t, int64_t> asked_ GUARDED_BY(mu_);  // the calls under way: start, end
  int64_t opened_ GUARDED_BY(mu_) = 0;
  // This attempt's responses that broke off, the furthest byte one of them got to, and how many
  // got no further than one before them.
  int breaks_ GUARDED_BY(mu_) = 0;
  int64_t reach_ GUARDED_BY(mu_) = 0;
  int stalled_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarnwell::mig_worker
