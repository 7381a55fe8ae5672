// The digests of the bytes one attempt reads from its source, taken as the destination reads
// them, so that no byte is read twice to learn them: ReadDigests stands between the road's source
// and the destination for one attempt (a fresh one per attempt) and hands every read on.
//
// - CRC-64 of every range read (a part, a chunk, or the whole object), always: ISA-L digests
//   faster than the network delivers. When the attempt ends, the ranges are combined in offset
//   order (util::Crc64Combine) into the object's CRC-64. A range read again (a retried part) must
//   give the same CRC-64: other bytes mean the source's bytes are not one version, and the read
//   is refused and the attempt fails.
// - MD5 of the bytes in offset order, only when asked (it is slow and cannot be combined). No part
//   waits for the parts before it: its bytes are handed on at once and kept (the part buffer is
//   shared, nothing is copied) until one digesting thread of this object has taken the bytes
//   before them. In memory the bytes so kept are bounded (Options::holdBound, and beyond what the
//   task's memory share covers they are taken from the memory quota, MaxMemUsed). A part that
//   would pass that bound is kept in the spool instead (digest_spool.h: an unnamed temporary
//   file under the worker's DataPath, of at most Options::spoolBound, within the share of that
//   disk that all spools on it have together), written once the part is read and read back by
//   the digesting thread when the cursor reaches it. So a slow part at the
//   cursor holds its own slot only, also at the bound: the others go on, and what they read costs
//   a write and a read of the local disk, never another source read. Only when the spool is full
//   too (or there is none) does a part wait before its read for kept bytes to be digested, never
//   for the order: the part at the MD5's cursor always reads. A spool write the disk refuses
//   leaves that range unkept and closes the spool for the attempt; the parts after it are kept
//   in memory within its bound, and beyond it go unkept (nothing waits for room behind a range
//   that will not come), so Finish reads them again.
// - A failed part read is tried again at once, so a transient failure keeps the order; a read
//   refused because the source changed is not (no read of this lease can meet that version).
// - The memory floor (CheckSystemMemory before each part) never waits on bytes the task keeps
//   for its own MD5: when it finds memory low while a range at or after the cursor will not come
//   in this round (its reads failed for the round, it could not be kept), the bytes kept in memory
//   behind that range, which nothing of this round would free, are given back (GiveBackMemory):
//   moved to the spool where it has room, else let go, and from then on the attempt keeps in
//   memory only the range at the cursor. What was let go goes back to the part buffer pool, which
//   the floor counts as free (the next parts take their buffers from it). The floor still waits
//   for memory that others hold.
// - Only a range whose bytes could not be kept (its reads failed for the round, a stream that is
//   not in memory, no room while a range before it failed for the round, given back under the
//   floor, a spool the disk refused) is read again by Finish, with the task's part concurrency,
//   into buffers digested in order, each re-read checked against its first CRC-64. A range read
//   again that finds no room (a spool write the disk refuses, no room in memory or spool) is
//   digested on its own part thread when the cursor reaches it: the re-read never fails the MD5
//   for want of room.
//
// getBodyStream may be called from several part threads at once; Finish and the other calls run on
// the task's thread once every part read has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "common/task_records.h"
#include "mig_worker/codes.h"
#include "mig_worker/contracts.h"
#include "mig_worker/digest_spool.h"
#include "util/md5.h"

namespace tarnwell::mig_worker {

class FlowControl;

class ReadDigests : public DataSource {
 public:
  // How the MD5's order is kept (only used when the MD5 is wanted).
  struct Options {
    // Part threads of Finish's re-read; 0 or less: the worker's MultiMaxConcurrency.
    int concurrency = 0;
    // Most bytes read but not yet in the MD5 that the attempt keeps (the parts in flight
    // included); one part more is allowed where nothing else could free any.
    int64_t holdBound = int64_t{256} << 20;
    // Of those, what the task's own memory share already covers; the rest is taken from quota's
    // memory quota (MaxMemUsed) without waiting for it, and given back once digested.
    int64_t shareBytes = 0;
    FlowControl* quota = nullptr;
    // Reads of one part, the first included, before its failure is handed on.
    int readTries = 2;
    // Where bytes beyond holdBound are kept (an unnamed temporary file in spoolDir), and the most
    // that file holds at once; 0: no spool (a part beyond holdBound waits for room). The disk's
    // share of all spools on it (spoolBudget; null: the process-wide one of spoolDir's disk)
    // bounds it too.
    std::string spoolDir;
    int64_t spoolBound = 0;
    std::shared_ptr<SpoolBudget> spoolBudget;
    // Longest wait for room before a read. The parts of a round are asked for in offset order,
    // so the digest of the one at the cursor always makes room; this guards only a caller that
    // reads out of order on one thread (its part then goes unkept and is read again by Finish).
    std::chrono::nanoseconds roomWait = std::chrono::minutes(2);
  };

  // The road's: the worker's part concurrency, its memory quota and the share it took for a task
  // of objectSize bytes; a spool under Cfg.Worker.DataPath of at most the object's size, within
  // the share of that disk's free space that the spools of all copies have together.
  static Options TaskOptions(int64_t objectSize);

  // size: the object's length; md5: whether the MD5 is wanted; logID: the task's, for the log
  // lines.
  ReadDigests(DataSource& inner, int64_t size, bool md5, uint32_t logID);
  ReadDigests(DataSource& inner, int64_t size, bool md5, uint32_t logID, Options options);
  ~ReadDigests() override;
  ReadDigests(const ReadDigests&) = delete;
  ReadDigests& operator=(const ReadDigests&) = delete;

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return inner_.getLastModified(); }
  SourceMeta getMeta() override { return inner_.getMeta(); }
  bool GiveBackMemory() override;

  // The whole object's digests as read.
  struct Sums {
    uint64_t CRC64 = 0;
    std::string MD5;  // Base64; empty when not wanted
  };
  // Once every part read has returned: the digests in offset order, or why they cannot be had:
  // reads that do not make up the object (codeCRC64Mismatch); a range read twice with other bytes
  // (a SourceChangedError), or one that could not be read again for the MD5 (DEST_GET_SOURCE_ERROR
  // for an object read whole, DEST_UPLOAD_PART_ERROR for one read in parts).
  struct Finished {
    Sums Digests;
    WorkerErrorCodeType Code = RUK_OK;
    Error Err;
  };
  Finished Finish();

  // Whether two reads of one range differed (tests and the road: such an attempt fails whatever
  // its put said).
  Error Inconsistency() const;
  // Waits at most bound until n parts wait before their read for kept bytes to be digested
  // (tests).
  bool WaitForWaiters(int n, std::chrono::nanoseconds bound);
  // Whether the MD5 had to be completed by reading again (tests).
  bool ReadAgain() const;
  // The bytes now kept for the MD5, and the most kept at once (tests and benchmarks).
  struct Held {
    int64_t now = 0;
    int64_t most = 0;
    int64_t spooledMost = 0;  // the most in the spool at once
  };
  Held HeldBytes() const;

 private:
  struct Range {
    int64_t length = 0;
    uint64_t crc = 0;
    bool whole = false;  // read as the whole object (IsMultipart false)
  };
  // Bytes waiting for the MD5's cursor: in memory (keep holds the buffer they lie in), or in the
  // spool (spoolAt its offset there, spoolLength bytes).
  struct Kept {
    std::string_view bytes;
    std::shared_ptr<const void> keep;
    int64_t reserved = 0;  // what reserve counted for them in memory
    int64_t spoolAt = -1;
    int64_t spoolLength = 0;
  };
  // Where the bytes of a read will be kept for the MD5: nowhere (already digested or kept, or no
  // room: then the range is missing), in memory (length counted in held_) or in the spool (at).
  enum class Keep { kNone, kMemory, kSpool };
  struct Reservation {
    Keep where = Keep::kNone;
    int64_t at = -1;
  };
  // The source's read of a part, tried again at once when it fails (readTries in all), but not
  // when the source changed.
  Result<StreamBody> readInner(const PartInfo& part);
  // Enters the range's CRC-64; the refusal when it was read before with other bytes.
  Error record(int64_t start, const Range& r);
  // Before a read at start: where its bytes will be kept for the MD5 (to be handed to deposit,
  // spoolOut or release). Waits while both bounds are reached, until the digest of kept bytes
  // makes room (or a range before it fails for this round).
  Reservation reserve(int64_t start, int64_t length);
  // The part's bytes, kept until the digesting thread takes them (started by the first).
  void deposit(int64_t start, Kept kept);
  // The part's bytes written to the spool at `at` and kept there (true); when the disk refuses
  // them the spool takes nothing more and the range is left unkept, to be read again after the
  // upload, or, when it is read again already (rereading), for its caller to digest in turn.
  bool spoolOut(int64_t start, int64_t at, std::string_view bytes, bool rereading);
  // A whole object's bytes digested on the calling thread when they are next in order and
  // nothing else is digested or kept (true), so a one-range object starts no digesting thread.
  bool digestNow(int64_t start, std::string_view bytes, int64_t reserved);
  // Finish's re-read of a range it could not keep: waits until the MD5 reaches start and digests
  // the bytes (true), or gives up when a range before it will not come (false).
  bool digestInTurn(int64_t start, std::string_view bytes);
  // A reserved part whose bytes will not come: its room goes back, and when it lay at or after
  // the cursor (missing) the order cannot complete in this round.
  void release(int64_t start, int64_t length, const Reservation& r, bool missing);
  // Under mu_: the range will not come in this round.
  void noteMissing(int64_t start, int64_t length) REQUIRES(mu_);
  // Under mu_: some range at or after the cursor will not come in this round.
  bool gapAhead() const REQUIRES(mu_);
  // Under mu_: held_ lowered by n and what was taken of the quota beyond the share given back.
  void unhold(int64_t n) REQUIRES(mu_);
  void digestLoop();
  // Reads the ranges not in the MD5 once more, with the part concurrency, into buffers digested in
  // order; each checked against its first CRC-64.
  Finished digestAgain(const std::vector<std::pair<int64_t, Range>>& missing);
  // The text and code of a range whose bytes differ between two reads.
  Finished notOneVersion(int64_t start, const Range& r, uint64_t crc) const;

  DataSource& inner_;
  const int64_t size_;
  const bool wantMD5_;
  const uint32_t logID_;
  const Options opt_;
  const std::unique_ptr<DigestSpool> spool_;  // null without one

  mutable Mutex mu_;
  CondVar cv_;
  std::map<int64_t, Range> ranges_ GUARDED_BY(mu_);  // by first byte
  Error conflict_ GUARDED_BY(mu_);
  bool conflictWhole_ GUARDED_BY(mu_) = false;
  // The MD5 in offset order: bytes before cursor_ are in it. Written outside the lock only by
  // whoever set digesting_: the digesting thread, or a whole object's read (digestNow).
  util::Md5 md5_;
  int64_t cursor_ GUARDED_BY(mu_) = 0;
  std::map<int64_t, Kept> kept_ GUARDED_BY(mu_);  // by first byte
  bool digesting_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  // Bytes reserved or kept in memory, the most at once, and how much of them the quota gave.
  int64_t held_ GUARDED_BY(mu_) = 0;
  int64_t mostHeld_ GUARDED_BY(mu_) = 0;
  int64_t fromQuota_ GUARDED_BY(mu_) = 0;
  int waiting_ GUARDED_BY(mu_) = 0;
  // First bytes of the ranges that will not come in this round (those at or after the cursor
  // count): nobody waits for room while there is one ahead.
  std::set<int64_t> missing_ GUARDED_BY(mu_);
  // Memory was given back under the floor: nothing but the range at the cursor is kept in memory.
  bool lean_ GUARDED_BY(mu_) = false;
  bool readAgain_ GUARDED_BY(mu_) = false;
  // Finish's re-read is under way: a range it cannot keep is digested in turn, not missing.
  bool rereading_ GUARDED_BY(mu_) = false;
  std::thread digester_;  // started under mu_ by the first deposit; joined by the destructor
};

// Whether the ObjectMD5 a source kind's lookup writes is the whole object's MD5. Not so for two
// kinds, whose value is kept in the record but never held against the bytes: KODO takes it from
// the reply to a one-byte range read, which its vendor documents as no digest of the object, and
// VORDA from a download reply, where the platform's md5 of a file uploaded in parts is a digest
// of its parts' digests.
bool ObjectMD5IsWhole(int32_t srcType);
// Whether the source declares its whole object's MD5: ObjectMD5 (where its kind's is whole) or
// the object list's ListObjectMD5 (but for VORDA, for the same reason), either one an MD5 and not
// another kind of ETag.
bool DeclaresWholeMD5(const common::TaskInfo& task);

// What the source declared of its bytes and what the attempt read disagree: a declared CRC-64
// (ObjectCRC64, or the object list's ListObjectCRC64) always, a declared MD5 (as DeclaresWholeMD5
// counts it) when sums.MD5 was computed.
// RUK_OK, or codeCRC64Mismatch / codeMD5Mismatch with a text naming both values.
struct DeclaredCheck {
  WorkerErrorCodeType Code = RUK_OK;
  Error Err;
};
DeclaredCheck checkDeclaredDigests(const common::TaskInfo& task, const ReadDigests::Sums& sums);

// A CRC-64 as the services print it: the decimal number.
std::string crc64Text(uint64_t crc);

}  // namespace tarnwell::mig_worker
