// Where the MD5's kept bytes go beyond memory: one spool per attempt (DigestSpool), an unnamed
// temporary file under the worker's DataPath, and the budget that every spool on one disk shares
// (SpoolBudget), so that the spools of all copies together take at most a quarter of that disk's
// free space, as it would be without them, and leave the rest to the agent's list slices and
// everyone else.
//
// A spool's file grows only by room its disk's budget grants at that moment, measured against
// the free space then: the budget is reserved before a byte is written there and given back when
// the file shrinks or the spool is dropped. A spool that cannot be made (no DataPath, a directory
// that is missing or read-only) says so at Warn once per directory and reason, and is no spool.
// The budget is the process's own: spools of other processes on the same disk are free space
// already taken, so each process takes its quarter of what is left.
//
// Both classes are safe for concurrent use. A DigestSpool takes its budget's lock under its own,
// never the other way round, and never calls into its owner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error_value.h"
#include "base/mutex.h"

namespace tarnwell::mig_worker {

// The room the spools of one disk share.
class SpoolBudget {
 public:
  // The spools of a disk together stay within its free space divided by this.
  static constexpr int64_t kShareDivisor = 4;

  // The disk's free space now, in bytes a writer may use; fd: the spool file that asks (open on
  // the disk, also when its directory is gone); spooled: what the spool files on it hold now (a
  // real disk counts them as used already; a modelled one subtracts them).
  using FreeSpace = std::function<Result<int64_t>(int fd, int64_t spooled)>;
  explicit SpoolBudget(FreeSpace free);

  // The process-wide budget of the disk that holds dir (made at the first call for that disk;
  // never destroyed), measured with fstatvfs on the asking file; or why the disk cannot be
  // known.
  static Result<std::shared_ptr<SpoolBudget>> ForDirectory(const std::string& dir);

  // n more bytes of spool file: granted while every reservation together, n included, stays
  // within the share of the free space the disk would have without the spool files.
  bool Reserve(int64_t n, int fd);
  void Release(int64_t n);
  // What the spool files hold on the disk changed by delta bytes (fstat's allocated blocks).
  void Allocated(int64_t delta);

  // Bytes reserved now and the most at once (tests and the log).
  struct Use {
    int64_t reserved = 0;
    int64_t mostReserved = 0;
    int64_t onDisk = 0;
  };
  Use Used() const;

 private:
  const FreeSpace free_;
  mutable Mutex mu_;
  int64_t reserved_ GUARDED_BY(mu_) = 0;
  int64_t mostReserved_ GUARDED_BY(mu_) = 0;
  int64_t onDisk_ GUARDED_BY(mu_) = 0;
};

// The worker's start-up step for its spool directory (DataPath): a missing one is made, mode 0700
// (its missing parents as the agent makes them), with mkdir, which makes nothing through a link
// planted at the name; an existing one is the operator's and used as it stands. The error, when
// the spool is off, is the Warn line that says why (not set, not made, not a directory the worker
// may write into); it is said at start-up, so the spools of that directory say it no more.
Error PrepareSpoolDir(const std::string& dir);

// The ranges one attempt keeps on disk: one temporary file without a name (nothing is left behind,
// whatever ends the process), made at the first use. Room is taken first-fit from what was given
// back, else at the end while the file stays within its own bound and its disk's budget grants the
// growth; room given back at the end shortens the file and returns that much to the budget.
class DigestSpool {
 public:
  // dir: where the file is made; bound: the most the file holds; budget: null for the
  // process-wide one of dir's disk.
  DigestSpool(std::string dir, int64_t bound, uint32_t logID,
              std::shared_ptr<SpoolBudget> budget = nullptr);
  ~DigestSpool();
  DigestSpool(const DigestSpool&) = delete;
  DigestSpool& operator=(const DigestSpool&) = delete;

  // Room for n bytes: its offset, or -1 (the bound or the disk's share is reached, the file
  // cannot be made, or the spool was closed).
  int64_t Take(int64_t n);
  void Give(int64_t at, int64_t n);
  Error Write(int64_t at, std::string_view bytes);
  Error Read(int64_t at, char* p, size_t n);
  // No more room is given (the disk refused a write).
  void Close();
  int64_t MostUsed() const;

 private:
  // Write and Read come after the Take that opened the file.
  int file() const;
  bool open() REQUIRES(mu_);
  // Under mu_: what the file holds on disk told to the budget.
  void noteAllocated() REQUIRES(mu_);

  const std::string dir_;
  const int64_t bound_;
  const uint32_t logID_;
  mutable Mutex mu_;
  std::shared_ptr<SpoolBudget> budget_ GUARDED_BY(mu_);
  int fd_ GUARDED_BY(mu_) = -1;
  bool closed_ GUARDED_BY(mu_) = false;
  int64_t end_ GUARDED_BY(mu_) = 0;        // the file's length, all of it reserved from budget_
  int64_t allocated_ GUARDED_BY(mu_) = 0;  // what the file holds on disk, as budget_ was told
  int64_t used_ GUARDED_BY(mu_) = 0;
  int64_t mostUsed_ GUARDED_BY(mu_) = 0;
  std::map<int64_t, int64_t> free_ GUARDED_BY(mu_);  // offset -> length, below end_
};

}  // namespace tarnwell::mig_worker
