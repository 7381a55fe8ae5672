// The agent's durable note of how long the leases it has granted may last, so that a restarted
// agent does not lease a task again while a worker of the earlier process may still commit it.
// The record is one small file under DataPath holding a wall-clock instant by which every lease
// the process handed to a worker of another process has expired and its grace has passed (every
// commit under such a lease has landed by then), and the longest a lease of that process could
// last. It is written ahead in steps, so a busy pool writes it once a step, not once a lease;
// leases of the agent's own in-process worker are not recorded (that worker dies with the
// process). The format is in docs/lease-record.md.
//
// Wall clock: it is the only time two processes share. A step back between the two processes
// makes the wait longer, bounded by the span of the process that wrote the record (a record
// further ahead than that is not believed); a step forward makes it shorter.
//
// Threads: Cover may be called from any number of threads at once (the task service's calls);
// writes are serialised by the record's own lock, which is taken under no other lock. ReadEarlier
// is called once at start-up, before any Cover.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/error_value.h"
#include "base/mutex.h"

namespace tarnwell::common {

class LeaseRecord {
 public:
  // The record's file name under DataPath.
  static constexpr const char* kFileName = ".lease-record";

  // path is the record's file; span the longest a lease granted now may last with the commits
  // under it (TaskExpireTime + TaskExpireGraceTime); clock gives the wall clock.
  LeaseRecord(std::string path, std::chrono::seconds span, Clock* clock = &RealClock());

  // What an earlier process left: how long from now no task may be leased, and the start-up
  // line that says why (warn: the record could not be read or believed, a Warn line; else Info).
  struct Earlier {
    std::chrono::milliseconds wait{0};
    bool warn = false;
    std::string line;
  };
  // Never fails: no record waits nothing; an unreadable or malformed one waits this process's
  // span; a valid one waits until its instant, at most the span of the process that wrote it.
  Earlier ReadEarlier() const;

  // Makes the record cover every lease granted or renewed now, before the worker hears of it:
  // when it does not yet, writes it (durably) a step further ahead. An error when it cannot be
  // written; the caller then must not hand the lease out.
  Error Cover();

  // Writes done so far (for tests and monitoring).
  uint64_t Writes() const { return writes_.load(); }
  std::chrono::seconds Step() const { return std::chrono::seconds(stepMs_ / 1000); }
  const std::string& Path() const { return path_; }

  // The record's line for an instant and a span (docs/lease-record.md).
  static std::string Format(int64_t untilUnixMs, int64_t spanSeconds);

 private:
  int64_t nowMs() const;
  Error write(int64_t untilMs) REQUIRES(mu_);

  const std::string path_;
  const int64_t spanMs_;
  const int64_t stepMs_;
  Clock* const clock_;
  Mutex mu_;
  // The instant the file on disk covers (Unix ms); read without the lock on the fast path.
  std::atomic<int64_t> covered_{0};
  std::atomic<uint64_t> writes_{0};
};

}  // namespace tarnwell::common
