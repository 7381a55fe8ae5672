// The agent's durable note of how long the leases it has granted may last, so that a restarted
// agent does not lease a task again while a worker of the earlier process may still commit it.
// The record is one small file under DataPath holding the boot it was written in, an instant on
// that boot's CLOCK_BOOTTIME by which every lease the process handed to a worker of another
// process has expired and its grace has passed (every commit under such a lease has landed by
// then), the longest a lease of that process could last, and whether any such lease was open at
// all. It is written ahead in steps, so a busy pool writes it once a step, not once a lease;
// leases of the agent's own in-process worker are not recorded (that worker dies with the
// process). The format is in docs/lease-record.md.
//
// Clock: the boot clock counts suspended time and no setting of the wall clock moves it; a
// record of another boot (or of the wall-clock format of earlier versions) waits its whole span.
//
// Files: everything is done relative to DataPath (as agent.conf names it, a link there
// followed) without following a link at any name inside it; the record is read without blocking
// and only when it is a regular file, and written under a fresh name of its own then renamed
// over the record: nothing planted under DataPath can make it block, write elsewhere or be
// believed as a record.
//
// Threads: Cover, Opened, Ended and Settle may be called from any number of threads at once;
// writes are serialised by the record's own lock, which is taken under no other lock (Opened and
// Ended take only the lease set's lock, a leaf, and may be called under the pool's). ReadEarlier
// is called once at start-up, before any Cover.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "base/clock.h"
#include "base/error_value.h"
#include "base/mutex.h"

namespace tarnwell::common {

// The machine's boot and its clock, the seam tests replace.
class BootClock {
 public:
  virtual ~BootClock() = default;
  // The running boot's id; "" when unknown (then no record is taken for one of this boot).
  virtual std::string Id() const = 0;
  // Milliseconds on CLOCK_BOOTTIME.
  virtual int64_t NowMs() const = 0;
};
// /proc/sys/kernel/random/boot_id and CLOCK_BOOTTIME.
const BootClock& RealBootClock();

// A boot named `id` whose clock is a Clock's steady time: with a FakeClock, time passes for the
// record as for the pool, and a step of the wall clock moves neither.
class SteadyBootClock : public BootClock {
 public:
  SteadyBootClock(const Clock& clock, std::string id) : clock_(clock), id_(std::move(id)) {}
  std::string Id() const override {
    MutexLock l(mu_);
    return id_;
  }
  int64_t NowMs() const override {
    return std::chrono::floor<std::chrono::milliseconds>(clock_.Steady().time_since_epoch())
        .count();
  }
  // Another boot from now on ("": none known).
  void SetId(std::string id) {
    MutexLock l(mu_);
    id_ = std::move(id);
  }

 private:
  const Clock& clock_;
  mutable Mutex mu_;
  std::string id_ GUARDED_BY(mu_);
};

class LeaseRecord {
 public:
  // The record's file name under DataPath.
  static constexpr const char* kFileName = ".lease-record";
  // The most the agent takes of TaskExpireTime and of TaskExpireGraceTime each: a record's span
  // beyond their sum is no setting of any agent.conf.
  static constexpr int64_t kMaxSettingSeconds = int64_t{1} << 30;
  static constexpr int64_t kMaxSpanSeconds = 2 * kMaxSettingSeconds;

  // path is the record's file (its directory is DataPath); span the longest a lease granted now
  // may last with the commits under it (TaskExpireTime + TaskExpireGraceTime); clock gives the
  // wall clock (for texts and the old format) and the steady clock the pool's lease ends are on.
  LeaseRecord(std::string path, std::chrono::seconds span, Clock* clock = &RealClock(),
              const BootClock* boot = &RealBootClock());

  // What an earlier process left: how long from now no task may be leased, and the start-up
  // line that says why (warn: the record could not be read or believed, or the wait is longer
  // than this process's own span; a Warn line; else Info).
  struct Earlier {
    std::chrono::milliseconds wait{0};
    bool warn = false;
    std::string line;
  };
  // Never fails nor blocks: no record waits nothing; one that is not a regular file, cannot be
  // read or does not parse waits this process's span; a valid one waits until its instant when
  // it is of this boot, its span when of another, nothing when it says no lease was open.
  Earlier ReadEarlier() const;

  // Makes the record cover every lease granted or renewed now, before the worker hears of it:
  // when it does not yet, writes it (durably) a step further ahead. An error when it cannot be
  // written; the caller then must not hand the lease out.
  Error Cover();

  // The open leases of workers of other processes, by lease token. Opened is told of a lease
  // before Cover covers it; Ended when it ends, with the steady instant by which every request
  // sent under it has landed. Both are cheap and may be called under the pool's lock.
  void Opened(const std::string& token);
  void Ended(const std::string& token, std::chrono::steady_clock::time_point settled);
  // Held by a call that may hand out leases, from before its Cover to after its Opened (in
  // whichever order it does them): no quiet record is written meanwhile.
  class Handing {
   public:
    explicit Handing(LeaseRecord* r) : r_(r) {
      if (r_ != nullptr) r_->handing_.fetch_add(1);
    }
    ~Handing() {
      if (r_ != nullptr) r_->handing_.fetch_sub(1);
    }
    Handing(const Handing&) = delete;
    Handing& operator=(const Handing&) = delete;

   private:
    LeaseRecord* const r_;
  };
  // When no lease is open and all have settled, writes the record as quiet (a restart then
  // leases at once), at most once a step; nothing to do costs an atomic load. An error only
  // when a due write failed (the record then stays as it was: a restart waits, no more).
  Error Settle();

  // Writes done so far (for tests and monitoring).
  uint64_t Writes() const { return writes_.load(); }
  std::chrono::seconds Step() const { return std::chrono::seconds(stepMs_ / 1000); }
  const std::string& Path() const { return path_; }

  // The record's line (docs/lease-record.md): of boot `boot`, leases ending by untilBootMs on its
  // boot clock, or none open (quiet).
  static std::string Format(const std::string& boot, int64_t untilBootMs, int64_t spanSeconds,
                            bool quiet);
  // An instant as the record's lines show it ("2026-12-18T04:53:08Z").
  static std::string UtcText(int64_t unixMs);
  // The line of the earlier wall-clock format, which a restart still reads.
  static std::string FormatV1(int64_t untilUnixMs, int64_t spanSeconds);

 private:
  int64_t wallMs() const;
  Error write(const std::string& line) REQUIRES(mu_);

  const std::string path_, dir_, name_;
  const int64_t spanMs_;
  const int64_t stepMs_;
  Clock* const clock_;
  const BootClock* const boot_;
  Mutex mu_;
  // The boot-clock instant the file on disk covers; 0 when it covers nothing (none written yet,
  // or quiet). Read without the lock on the fast path.
  std::atomic<int64_t> covered_{0};
  std::atomic<uint64_t> writes_{0};

  Mutex openMu_;
  std::unordered_set<std::string> open_ GUARDED_BY(openMu_);
  // Every ended lease has settled by then.
  std::chrono::steady_clock::time_point quietAfter_ GUARDED_BY(openMu_){};
  // The last open lease ended and the quiet record is not yet written.
  std::atomic<bool> quietWanted_{false};
  std::atomic<int> handing_{0};
  // Steady ticks before which no quiet write is tried again.
  std::atomic<std::chrono::steady_clock::rep> nextQuietTry_{0};
};

}  // namespace tarnwell::common
