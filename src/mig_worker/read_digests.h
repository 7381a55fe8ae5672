// The digests of the bytes one attempt reads from its source, taken as the destination reads
// them, so that no byte is read twice to learn them: ReadDigests stands between the road's source
// and the destination for one attempt (a fresh one per attempt) and hands every read on.
//
// - CRC-64 of every range read (a part, a chunk, or the whole object), always: ISA-L digests
//   faster than the network delivers. After the put, the ranges are combined in offset order
//   (util::Crc64Combine) into the object's CRC-64. A range read again (a retried part) must give
//   the same CRC-64: other bytes mean the source's bytes are not one version, and the read is
//   refused and the attempt fails.
// - MD5 of the bytes in offset order, only when asked (it is slow and cannot be combined). A part
//   whose bytes arrive before those of the parts before it waits, holding only the buffer it holds
//   anyway, until they are digested (bounded). When the order breaks (the part at the cursor
//   failed to read and waits for a later retry round, or the wait ran out) Finish completes the
//   MD5 by reading the ranges from the cursor on once more: that happens only after a failure.
//
// getBodyStream may be called from several part threads at once; Finish and the other calls run on
// the task's thread once the put has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/mutex.h"
#include "common/task_records.h"
#include "mig_worker/codes.h"
#include "mig_worker/contracts.h"
#include "util/md5.h"

namespace tarnwell::mig_worker {

class ReadDigests : public DataSource {
 public:
  // size: the object's length; md5: whether the MD5 is wanted; logID: the task's, for the log
  // lines; orderWait: how long a part waits for the parts before it.
  ReadDigests(DataSource& inner, int64_t size, bool md5, uint32_t logID,
              std::chrono::nanoseconds orderWait = std::chrono::minutes(2));

  Result<StreamBody> getBodyStream(const PartInfo& part) override;
  std::string getLastModified() override { return inner_.getLastModified(); }
  SourceMeta getMeta() override { return inner_.getMeta(); }

  // The whole object's digests as read.
  struct Sums {
    uint64_t CRC64 = 0;
    std::string MD5;  // Base64; empty when not wanted
  };
  // After a successful put: the digests in offset order, or why they cannot be had: a range read
  // twice with other bytes (a SourceChangedError), or a range that could not be read again for
  // the MD5, both read failures (DEST_GET_SOURCE_ERROR for a whole read, DEST_UPLOAD_PART_ERROR
  // for parts); reads that do not make up the object (codeCRC64Mismatch).
  struct Finished {
    Sums Digests;
    WorkerErrorCodeType Code = RUK_OK;
    Error Err;
  };
  Finished Finish();

  // Whether two reads of one range differed (tests and the road: such an attempt fails whatever
  // its put said).
  Error Inconsistency() const;
  // Waits at most bound until n parts are waiting for the parts before them (tests).
  bool WaitForWaiters(int n, std::chrono::nanoseconds bound);
  // Whether the MD5 had to be completed by reading again (tests).
  bool ReadAgain() const;

 private:
  struct Range {
    int64_t length = 0;
    uint64_t crc = 0;
    bool whole = false;  // read as the whole object (IsMultipart false)
  };
  // Enters the range's CRC-64; the refusal when it was read before with other bytes.
  Error record(int64_t start, const Range& r);
  // Feeds bytes at start into the MD5 when its turn comes (waiting for it at most orderWait_);
  // when the order is broken the bytes are left for Finish.
  void digestInOrder(int64_t start, std::string_view bytes);
  // A read that failed at or after the cursor: the parts behind it would wait in vain.
  void readFailed(int64_t start);
  // Reads [start, start + r.length) again for the MD5 and checks its CRC-64.
  struct Again {
    WorkerErrorCodeType code = RUK_OK;
    Error err;
  };
  Again digestAgain(int64_t start, const Range& r);

  DataSource& inner_;
  const int64_t size_;
  const bool wantMD5_;
  const uint32_t logID_;
  const std::chrono::nanoseconds orderWait_;

  mutable Mutex mu_;
  CondVar cv_;
  std::map<int64_t, Range> ranges_ GUARDED_BY(mu_);  // by first byte
  Error conflict_ GUARDED_BY(mu_);
  // The MD5 in offset order: bytes before cursor_ are in it. It is written outside the lock by
  // the one part that holds the turn (digesting_), and by Finish once every part has ended.
  util::Md5 md5_;
  int64_t cursor_ GUARDED_BY(mu_) = 0;
  bool digesting_ GUARDED_BY(mu_) = false;
  bool broken_ GUARDED_BY(mu_) = false;
  bool readAgain_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;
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
