// The task pool of the agent: TaskManager admits transfer tasks under two size thresholds and the
// flow-control quotas, queues them, leases them to workers, takes their results and renewals,
// takes back expired leases in its check loop (every 10 s) and drops tasks of migration tasks
// that no longer run. It refers to the generator's TransferTask records and changes their state
// in place.
//
// Threads: every method may be called from any thread. Each pool has one lock, held for the whole
// of each method; AddTask calls the flow control under it (pool lock, then flow-control lock).
// That order is between locks of two objects, which ACQUIRED_BEFORE cannot name, so it stays here.
// The check loop runs on a thread of its own between Start and Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error_value.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "common/flow_control.h"
#include "common/task_records.h"
#include "common/transfer_task.h"

namespace tarnwell::common {

// The pool of one task kind. Every field is guarded by mu, and so are the state fields of the
// tasks in it (records of their own, which cannot name this lock).
struct TaskPool {
  struct Online {
    std::shared_ptr<TransferTask> task;
    // The size added to inflightCap when leased; a completion may change the task's ObjectSize
    // (HTTP sources), and the sum must lose exactly what it gained.
    uint64_t charged = 0;
    // The number of the lease it is out on (leaseToken gives its text).
    uint64_t lease = 0;
    // The lease's last renewal (or the lease itself), on the steady clock: a step of the wall
    // clock neither shortens nor lengthens a lease.
    std::chrono::steady_clock::time_point renewed{};
    // Taken back (the lease expired) or ended by a result to be leased again, but not yet
    // leased again: every renewal and report of it is refused, and it goes back to the queue
    // once the grace has passed (at releaseAt), so that a commit its lease sent before it ended
    // lands before another lease's.
    bool takenBack = false;
    std::chrono::steady_clock::time_point releaseAt{};
    // A renewal of the lease could not be recorded (the lease record could not be written): its
    // worker cannot commit on it, so the failure or expiry that follows is the agent's, not the
    // task's, and counts no retry.
    bool unrecorded = false;
  };
  Mutex mu;
  // transfer id → out on a lease (also while a lease taken back waits out the grace, and after
  // a result to be leased again that waits for the check); what admission counts
  std::unordered_map<std::string, Online> onlineTasks GUARDED_BY(mu);
  // transfer id → lease, of the leases that ended with a final result since the last check: a
  // repeated report of one is "already complete" and its renewal answered, until the check
  // forgets it. The task itself is not held.
  std::unordered_map<std::string, uint64_t> doneTasks GUARDED_BY(mu);
  // admitted, waiting for a worker
  std::deque<std::shared_ptr<TransferTask>> taskQueue GUARDED_BY(mu);
  int64_t maxTaskNum GUARDED_BY(mu) = 0;  // 2 × onlineTaskMaxNum
  std::unordered_set<std::string> runningMigrations GUARDED_BY(mu);
  uint64_t inflightCap GUARDED_BY(mu) = 0;  // bytes in onlineTasks
  uint64_t queuedCap GUARDED_BY(mu) = 0;    // bytes in taskQueue
  // A task was refused for a full pool and Room has not been notified since.
  bool roomAwaited GUARDED_BY(mu) = false;
  uint64_t leases GUARDED_BY(mu) = 0;       // leases handed out, for the lease tokens
};

class TaskManager {
 public:
  // The check loop's pause.
  static constexpr std::chrono::seconds kCheckInterval{10};

  // onlineTaskMaxNum from Agent.OnlineTaskMaxNum; quota the total admission quota. Prints
  // "type 0 max task num: %d\n" on out. The clock gives lease times and the check loop's pause.
  TaskManager(int64_t onlineTaskMaxNum, const QuotaCfg& quota, Clock* clock = &RealClock(),
              std::FILE* out = stdout);
  // Stops the check loop and waits for it.
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Starts the check thread: DoCheck, then a pause of kCheckInterval, until Stop.
  void Start();
  // Sets the stop flag (and cuts the current pause short); returns at once.
  void Stop();
  void TaskCheckLoop();
  // One pass over the leased tasks: a lease that expired is taken back at once, and its task
  // queued at the front once the grace, counted from the lease's end, has passed (or given up
  // past its retries); tasks waiting after a result go back to the queue's front once theirs
  // has. The leases that ended with a final result before the pass are forgotten.
  void DoCheck();
  // Seconds a task whose lease expired, or that a worker reported to be leased again, waits
  // before it is leased again (0: none), at least the longest a commit its lease had sent may
  // still take to land (Agent.TaskExpireGraceTime).
  void SetTakeBackGrace(int64_t seconds) { grace_.store(seconds < 0 ? 0 : seconds); }
  int64_t TakeBackGrace() const { return grace_.load(); }
  // GetTask leases nothing before this instant of the clock's steady time: a restarted agent
  // waits out the leases an earlier process may have granted (common/lease_record.h). Tasks are
  // still admitted meanwhile.
  void SetLeaseNotBefore(std::chrono::steady_clock::time_point t) {
    leaseNotBefore_.store(t.time_since_epoch().count());
  }
  // Told of each lease as it ends, under the pool's lock (so it must be quick and take no lock a
  // caller of the pool holds): its token and the steady instant by which every request sent
  // under it has landed. Set before the first lease.
  using LeaseEndHook =
      std::function<void(const std::string& token, std::chrono::steady_clock::time_point settled)>;
  void SetLeaseEndHook(LeaseEndHook hook) { leaseEnd_ = std::move(hook); }
  // Checks done so far (the check loop's progress, for monitoring and tests).
  uint64_t Checks() const { return checks_.load(); }
  // The steady time the leases count on.
  std::chrono::steady_clock::time_point Steady() const { return clock_->Steady(); }
  // Whether GetTask would find a task to lease now: one is queued and no restart wait holds
  // leasing back. The task service writes the lease record only for a GetTask that may lease.
  bool Leasable();

  // 0 (queued), 450 (too many leased or queued) or 455 (quota), with the reason.
  Result<MigrationErrorCodeType> AddTask(std::shared_ptr<TransferTask> task);
  // Leases up to n tasks in queue order; tasks of migration tasks that no longer run are given
  // up on the way and not counted. lease, when given, sees each task under the pool's lock
  // before it is leased, with the token of the lease it is about to get (the task service
  // converts it there), and may refuse it with a reason: the task is then given up with that
  // reason as its ErrorInfo and not counted. from, when given, is the instant (of Steady) the
  // leases count from instead of now: not later than now.
  using LeaseVisitor = std::function<std::string(const TransferTask&, const std::string& token)>;
  std::vector<std::shared_ptr<TransferTask>> GetTask(
      int64_t n, const LeaseVisitor& lease = {},
      std::optional<std::chrono::steady_clock::time_point> from = std::nullopt);
  // How a renewal stands with the lease record: from, when given, the instant (of Steady, not
  // later than now) the renewal counts from instead of now; unrecorded, when not empty, why the
  // record could not be written to cover it.
  struct RenewalCover {
    std::optional<std::chrono::steady_clock::time_point> from;
    std::string unrecorded;
  };
  // 0 with "", or 451 / 459 with the reason. A renewal or report names its lease by the token
  // it was leased with: one of any other lease of the id (an earlier one, taken back) is refused
  // with 459 as for a task no longer leased, and a refused report counts nothing. One without a
  // token (a worker that knows none) is matched by the id alone. A final result (done, given up)
  // ends the lease at once: the task no longer counts for admission and its size leaves
  // inflightCap; a result to be leased again ends the lease at once and puts the task back at
  // the queue's front once the grace has passed (at the check after it; at once with no grace,
  // or for a task its worker could not build, 11, which sent nothing), as a lease taken back,
  // except the source's restore (19), which waits for the check as its pace. A renewal that cover
  // says is unrecorded renews the lease all the same (its worker may still renew it once the record
  // can be written), but answers CODE_LEASE_NOT_RECORDED, and the lease's failure or expiry then
  // counts no retry.
  std::pair<MigrationErrorCodeType, std::string> CompleteTask(const CompleteTaskRequest& request);
  std::pair<MigrationErrorCodeType, std::string> RenewTask(TaskType kind, const std::string& id,
                                                           const std::string& token = "",
                                                           const RenewalCover& cover = {});

  // The token of the task's lease as its worker got it, while the pool answers for that lease
  // (out, or ended with a final result since the last check); "" otherwise. The record itself
  // holds no token: the pool keeps the lease's number beside its entry and makes the text for
  // the wire.
  std::string LeaseToken(const TransferTask& task);

  // The task's result fields as the pool last wrote them, copied under the lock of its kind's
  // pool: how a reader that is not sure the pool is done with a task (its Status is not 0) reads
  // them. Callers may hold a migration task's lock (it comes before the pool's).
  TransferTaskResult ReadResult(const TransferTask& task);

  // The running migration tasks become exactly ids.
  void UpdateMigrationMap(const std::vector<std::string>& ids);
  // Forgets every queued and leased task (the records are left as they are); leases nothing more
  // before every forgotten lease has ended and its grace passed.
  void ClearTasks();
  std::string GetTaskPoolInfo();

  // The admission quota of kind 0.
  Error UploadFlowControl(const QuotaCfg& quota);
  Error UploadBucketFlowControl(const std::string& bucket, const QuotaCfg& quota);
  Error ClearBucketFlowControl();
  std::pair<QuotaCfg, bool> GetBucketFlowControl(const std::string& bucket);
  QuotaCfg GetFlowControl();
  FlowControl& flowControl() { return *defaultFlowControl; }

  // Wake-ups for the pauses of the generator's loops (base/wake.h), notified once the pool's
  // lock is released. Room: after a refusal for a full pool (450), the next task would pass
  // those checks again (tasks were leased from the queue or taken back). Leased: tasks were
  // leased. Finished: tasks became done (completed for good, or given up).
  WakeSignal& Room() { return room_; }
  WakeSignal& Leased() { return leased_; }
  WakeSignal& Finished() { return finished_; }

 private:
  // What a method changed; notifies when it goes out of scope, so it is declared before the
  // method takes the pool's lock.
  struct Wakes {
    TaskManager& m;
    bool room = false, leased = false, finished = false;
    ~Wakes();
  };
  // Marks room when a refusal for a full pool is waiting for it and the next task would fit.
  void noteRoom(TaskPool& p, Wakes& w) REQUIRES(p.mu);

  TaskPool* pool(TaskType kind);
  // Wall-clock Unix seconds, for the records' send times.
  int64_t now() const;
  // The token text of lease number `lease`: unlike any other lease's of this pool, nor one of an
  // earlier process (the nonce).
  std::string leaseToken(uint64_t lease) const;
  // Whether a call that names lease `token` is of lease number `lease`; logs the first call
  // without a token.
  bool ofLease(uint64_t lease, const std::string& token, const char* call, const std::string& id);
  // Takes the entry `it` out of onlineTasks, with its size out of inflightCap.
  std::unordered_map<std::string, TaskPool::Online>::node_type release(
      TaskPool& p, std::unordered_map<std::string, TaskPool::Online>::iterator it) REQUIRES(p.mu);

  Clock* clock_;
  std::atomic<bool> stop{true};
  std::map<TaskType, std::unique_ptr<TaskPool>> taskPoolary;  // fixed after construction
  const int64_t onlineTaskMaxNum;
  std::unique_ptr<FlowControl> defaultFlowControl;

  Mutex loop_mu_;
  std::thread thread_ GUARDED_BY(loop_mu_);
  CancelFunc cancel_ GUARDED_BY(loop_mu_);
  Context ctx_;
  std::atomic<uint64_t> checks_{0};
  WakeSignal room_, leased_, finished_;
  std::atomic<int64_t> grace_{0};
  std::atomic<std::chrono::steady_clock::rep> leaseNotBefore_{
      std::chrono::steady_clock::time_point::min().time_since_epoch().count()};
  const uint64_t nonce_;
  std::atomic<bool> tokenlessSeen_{false};
  LeaseEndHook leaseEnd_;
  // Tells leaseEnd_ that the lease of `o` ended, settled by `settled`.
  void ended(const TaskPool::Online& o, std::chrono::steady_clock::time_point settled) {
    if (leaseEnd_) leaseEnd_(leaseToken(o.lease), settled);
  }
};

std::unique_ptr<TaskManager> NewTaskManager(int64_t onlineTaskMaxNum, const QuotaCfg& quota,
                                            Clock* clock = &RealClock(), std::FILE* out = stdout);

}  // namespace tarnwell::common
