// The worker role: MigrationWorker leases transfer tasks from an agent's task service
// (MigrationClient over one call connection), keeps the leases of fetched tasks alive until each
// task renews its own, and runs every task on a thread of its own (doTask: keys, the road,
// renewals, quotas, the completion report and the access line).
//
// Threads: the process entry runs Run (the fetch loop) and PreRenewTask (the renewal of fetched
// tasks) on threads of their own and calls Stop from its main thread. Each task runs on its own
// thread with one renewal thread beside it. onlineTaskMu_ guards the table of fetched tasks; no
// lock is held across a remote call. The client may be used by every thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error_value.h"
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

// The worker's calls of the task service.
class MigrationClient {
 public:
  virtual ~MigrationClient() = default;
  // Up to n tasks; a failure is logged and gives none (a lost connection is dialled again).
  virtual std::vector<common::TaskInfo> getTask(int64_t n) = 0;
  // A transport error, or the reply's ErrMsg as the error when its Code is not 0.
  virtual Error notifyTask(const common::CompleteTaskRequest& request,
                           common::CompleteTaskResponse& reply) = 0;
  virtual Error renewTask(common::TaskType type, const std::string& id) = 0;
};

class MigrationClientImp : public MigrationClient {
 public:
  MigrationClientImp(std::string addr, std::string token,
                     std::shared_ptr<common::TaskServiceClient> conn);
  std::vector<common::TaskInfo> getTask(int64_t n) override;
  Error notifyTask(const common::CompleteTaskRequest& request,
                   common::CompleteTaskResponse& reply) override;
  Error renewTask(common::TaskType type, const std::string& id) override;

 private:
  std::shared_ptr<common::TaskServiceClient> conn() const;

  const std::string addr_;
  const std::string token_;
  mutable std::mutex mu_;
  std::shared_ptr<common::TaskServiceClient> conn_;  // guarded by mu_; replaced by getTask only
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
  VerifyTiming verify;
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

 private:
  void doTask(common::TaskInfo task, QuotaShare bandWidth);
  void releaseOnlineTask(const std::string& id);

  const WorkerSettings settings_;
  std::unique_ptr<MigrationClient> migrationClient_;
  std::atomic<bool> stopped_{false};
  Context ctx_;  // ends with EndRenewals
  CancelFunc cancel_;
  mutable std::mutex onlineTaskMu_;
  std::map<std::string, common::TaskType> onlineTaskMap_;  // guarded by onlineTaskMu_
  WaitGroup tasks_;
};

// NewMigrationWorker from Cfg: connects to Cfg.Worker.MigrationServer (a failed dial fails it).
Result<std::unique_ptr<MigrationWorker>> NewMigrationWorker();
Result<std::unique_ptr<MigrationWorker>> NewMigrationWorker(WorkerSettings settings);

// A task's log id: a random 32-bit number OR-ed with the process id shifted left by 20 bits.
uint32_t getNewLogid();

}  // namespace tarnwell::mig_worker
