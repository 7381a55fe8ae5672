// The worker role: MigrationWorker leases transfer tasks from an agent's task service
// (MigrationClient over one call connection), keeps the leases of fetched tasks alive until each
// task renews its own, and runs every task on one of a pool of long-lived task threads (doTask:
// keys, the road, renewals, quotas, the completion report and the access line).
//
// Threads: the process entry runs Run (the fetch loop) and PreRenewTask (the renewal of fetched
// tasks) on threads of their own and calls Stop from its main thread. The tasks run on at most
// one thread per slot of the slot channel, started as the load needs them and kept until the
// worker ends (creating and ending a thread per object cost more than small objects' transfers).
// One renewal thread keeps the leases of all running tasks alive, from a queue ordered by each
// task's next renewal time. onlineTaskMu_ guards the table of fetched tasks, poolMu_ the pool's
// queue, renewMu_ the renewal queue; no lock is held across a remote call. The client may be used
// by every thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error_value.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "common/task_records.h"
#include "common/task_server.h"
#include "mig_worker/configure.h"
#include "mig_worker/flow_control.h"
#include "mig_worker/task.h"

namespace tarnwell::mig_worker {

// What the process entry drives.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual void PreRenewTask() = 0;
  virtual void Run() = 0;
  virtual void Stop() = 0;
};

// A task-service reply whose Code is not 0: its text is the reply's ErrMsg.
class TaskServiceRefusal : public ErrorBase {
 public:
  TaskServiceRefusal(common::MigrationErrorCodeType code, std::string msg)
      : Code(code), Msg(std::move(msg)) {}
  std::string Text() const override { return Msg; }

  const common::MigrationErrorCodeType Code;
  const std::string Msg;
};

// The worker's calls of the task service.
class MigrationClient {
 public:
  virtual ~MigrationClient() = default;
  // Up to n tasks; a failure is logged and gives none (a lost connection is dialled again).
  virtual std::vector<common::TaskInfo> getTask(int64_t n) = 0;
  // A transport error, or a TaskServiceRefusal when the reply's Code is not 0. One attempt: a
  // connection found gone is dialled again for the next call. ctx may end the wait for the
  // answer (the report may still have reached the agent).
  virtual Error notifyTask(const common::CompleteTaskRequest& request,
                           common::CompleteTaskResponse& reply, const Context& ctx = Context()) = 0;
  // As notifyTask; CODE_INVALID_TASK_ID: the agent no longer holds the lease (it has taken the
  // task back, and may have handed it to another worker). lease: the lease's token (TaskInfo's
  // LeaseToken), so that only that lease is renewed.
  virtual Error renewTask(common::TaskType type, const std::string& id,
                          const std::string& lease = "") = 0;
};

class MigrationClientImp : public MigrationClient {
 public:
  MigrationClientImp(std::string addr, std::string token,
                     std::shared_ptr<common::TaskServiceClient> conn);
  std::vector<common::TaskInfo> getTask(int64_t n) override;
  Error notifyTask(const common::CompleteTaskRequest& request, common::CompleteTaskResponse& reply,
                   const Context& ctx = Context()) override;
  Error renewTask(common::TaskType type, const std::string& id,
                  const std::string& lease = "") override;

 private:
  std::shared_ptr<common::TaskServiceClient> conn() const;
  // Replaces the connection `broken` by a new one, unless another thread did already; the
  // dial's error. No lock is held while it dials.
  Error redial(const std::shared_ptr<common::TaskServiceClient>& broken);

  const std::string addr_;
  const std::string token_;
  mutable Mutex mu_;
  // Replaced after a lost connection, by a fetch or a report.
  std::shared_ptr<common::TaskServiceClient> conn_ GUARDED_BY(mu_);
};

// Connects to the task service at addr ("host:port") with the agent's token; "rpc dailing err: %s"
// is logged on failure.
Result<std::unique_ptr<MigrationClient>> NewMigrationClient(const std::string& addr,
                                                            const std::string& token);

// The worker's settings, typed.
struct WorkerSettings {
  std::string migrationServer;
  std::string securityToken;
  int64_t maxTasks = 1;
  std::chrono::nanoseconds renewTaskInterval{std::chrono::seconds(10)};
  std::chrono::nanoseconds rpcRequestInterval{std::chrono::milliseconds(50)};
  std::chrono::nanoseconds rpcFreeRequestInterval{std::chrono::milliseconds(1000)};
  Clock* clock = &RealClock();
  // The longest a destination's commit call may take (its time-outs): a commit starts only while
  // the lease is known to hold that long.
  std::chrono::nanoseconds commitBound{0};
  VerifyTiming verify;
  // The slot channel; none: MaxConcurrencyCh as it is when the worker is made.
  Chan<Empty>* slots = nullptr;
};
WorkerSettings workerSettingsOf(const Configure& c);

class MigrationWorker : public Worker {
 public:
  MigrationWorker(WorkerSettings settings, std::unique_ptr<MigrationClient> client);
  // Ends the renewals and waits for the task threads.
  ~MigrationWorker() override;
  MigrationWorker(const MigrationWorker&) = delete;
  MigrationWorker& operator=(const MigrationWorker&) = delete;

  // Renews the leases of fetched tasks every renewTaskInterval until EndRenewals.
  void PreRenewTask() override;
  // The fetch loop; returns after Stop, once the batch in hand has been started.
  void Run() override;
  // Ends the fetch loop; running tasks go on.
  void Stop() override;

  // Ends PreRenewTask (in the process it runs until the end) and cuts the renewal pauses short.
  void EndRenewals();
  // Waits until every task thread has ended.
  void WaitTasks();
  // Fetched tasks not yet renewed by their own thread.
  size_t OnlineTasks() const;
  // Running tasks whose leases the renewal thread keeps alive.
  size_t RenewedTasks() const;
  // Task threads started so far (never more than the slots).
  size_t TaskThreads() const;

 private:
  struct Job {
    common::TaskInfo task;
    QuotaShare share;
    Error takenBack;  // the agent refused its lease's renewal before the task left the table
    // When the fetch that leased it, or the latest renewal of it the agent answered while it was
    // in the table, was sent.
    std::chrono::steady_clock::time_point confirmed;
  };
  // A fetched task in onlineTaskMap_.
  struct Fetched {
    common::TaskType type = 0;
    std::string lease;  // its lease token
    std::chrono::steady_clock::time_point confirmed;  // as Job's
  };
  struct Renewal {
    common::TaskType type;
    std::string id;
    std::string lease;  // its lease token
    uint32_t logid = 0;
    std::chrono::steady_clock::time_point next;
    bool inFlight = false;  // a renewTask call of it is under way, outside renewMu_
    // Stopped when the agent refuses the renewal as for a task it no longer leases to us.
    std::shared_ptr<CopyStop> stop;
    std::shared_ptr<Lease> held;  // told of every renewal the agent answers
  };
  using Due = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

  void doTask(common::TaskInfo task, QuotaShare bandWidth, Error takenBack,
              std::chrono::steady_clock::time_point confirmed);
  // Sends the task's result; one that may not have arrived is sent again, on a new connection
  // when the old one is gone, while the lease may hold (the agent counts a lease's result once).
  void sendReport(uint32_t logid, const common::CompleteTaskRequest& report, const Lease& lease);
  // Takes the task out of the table of fetched tasks; the refusal of its renewal when the agent
  // took it back meanwhile (then its copy is stopped before it reads). confirmed, when given, is
  // moved to the entry's latest answered renewal if that is later.
  Error releaseOnlineTask(const std::string& id,
                          std::chrono::steady_clock::time_point* confirmed = nullptr);
  // Hands a task whose slot is taken to an idle task thread, starting one when none is idle.
  void submit(Job job);
  void taskThread();
  // Enters a running task into the renewal queue, its first renewal one interval from now.
  uint64_t addRenewal(const common::TaskInfo& task, uint32_t logid, std::shared_ptr<CopyStop> stop,
                      std::shared_ptr<Lease> held);
  // Takes it out, after a renewal of it under way has ended.
  void removeRenewal(uint64_t serial);
  void renewLoop();

  const WorkerSettings settings_;
  std::unique_ptr<MigrationClient> migrationClient_;
  std::atomic<bool> stopped_{false};
  Context ctx_;  // ends with EndRenewals
  CancelFunc cancel_;
  mutable Mutex onlineTaskMu_;
  std::map<std::string, Fetched> onlineTaskMap_ GUARDED_BY(onlineTaskMu_);
  // Fetched tasks whose renewal the agent refused (CODE_INVALID_TASK_ID), with the refusal,
  // until they leave the table.
  std::map<std::string, Error> takenBack_ GUARDED_BY(onlineTaskMu_);
  WaitGroup tasks_;
  Chan<Empty>* const slots_;

  mutable Mutex poolMu_;
  CondVar poolCv_;
  std::deque<Job> jobs_ GUARDED_BY(poolMu_);
  std::vector<std::thread> threads_ GUARDED_BY(poolMu_);
  size_t idle_ GUARDED_BY(poolMu_) = 0;  // threads between jobs
  bool closing_ GUARDED_BY(poolMu_) = false;

  mutable Mutex renewMu_;
  CondVar renewCv_;
  std::map<uint64_t, Renewal> renewals_ GUARDED_BY(renewMu_);
  std::set<Due> due_ GUARDED_BY(renewMu_);  // (next renewal, serial)
  uint64_t serials_ GUARDED_BY(renewMu_) = 0;
  bool renewalsEnded_ GUARDED_BY(renewMu_) = false;
  std::thread renewer_;                   // started by the first addRenewal
};

// NewMigrationWorker from Cfg: connects to Cfg.Worker.MigrationServer (a failed dial fails it).
Result<std::unique_ptr<MigrationWorker>> NewMigrationWorker();
Result<std::unique_ptr<MigrationWorker>> NewMigrationWorker(WorkerSettings settings);

// A task's log id: a random 32-bit number OR-ed with the process id shifted left by 20 bits.
// All threads draw from one generator.
uint32_t getNewLogid();

}  // namespace tarnwell::mig_worker
