#include "mig_worker/worker.h"

#include <unistd.h>

#include <random>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "base/strings.h"
#include "mig_worker/access_log.h"
#include "mig_worker/static_var.h"
#include "rpc/rpc.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

namespace {

constexpr int32_t kSrcHTTP = 9;

// Runs fn when the scope ends, on every way out.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

bool isShutDown(const Error& err) {
  return errors::Is(err, rpc::ErrShutdown) || err.Text() == "connection is shut down";
}

}  // namespace

// ---- The task-service client ----

MigrationClientImp::MigrationClientImp(std::string addr, std::string token,
                                       std::shared_ptr<common::TaskServiceClient> conn)
    : addr_(std::move(addr)), token_(std::move(token)), conn_(std::move(conn)) {}

std::shared_ptr<common::TaskServiceClient> MigrationClientImp::conn() const {
  std::lock_guard lk(mu_);
  return conn_;
}

std::vector<common::TaskInfo> MigrationClientImp::getTask(int64_t n) {
  auto [reply, err] = conn()->GetTask({n, token_, ClientLocalIP});
  if (!err) return std::move(reply.Tasks);
  if (!isShutDown(err)) {
    wlog::Logger.Error("getTask error: %s", err.Text());
    return {};
  }
  // The agent went away (a restart, a broken connection): the next fetch uses a new connection.
  auto [fresh, derr] = common::TaskServiceClient::Dial(addr_, token_);
  if (derr) {
    wlog::Logger.Error("getTask error: %s", derr.Text());
    return {};
  }
  std::shared_ptr<common::TaskServiceClient> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(conn_, std::shared_ptr<common::TaskServiceClient>(std::move(fresh)));
  }
  old->Close();
  wlog::Logger.Info("RPC client reconnect");
  return {};
}

Error MigrationClientImp::notifyTask(const common::CompleteTaskRequest& request,
                                     common::CompleteTaskResponse& reply) {
  auto [r, err] = conn()->NotifyTask(request);
  if (err) return err;
  reply = r;
  if (r.Code != 0) return errors::New(r.ErrMsg);
  return {};
}

Error MigrationClientImp::renewTask(common::TaskType type, const std::string& id) {
  auto [r, err] = conn()->RenewTask({type, id});
  if (err) return err;
  if (r.Code != 0) return errors::New(r.ErrMsg);
  return {};
}

Result<std::unique_ptr<MigrationClient>> NewMigrationClient(const std::string& addr,
                                                            const std::string& token) {
  auto [conn, err] = common::TaskServiceClient::Dial(addr, token);
  if (err) {
    wlog::Logger.Error("rpc dailing err: %s", err.Text());
    return {nullptr, err};
  }
  return {std::make_unique<MigrationClientImp>(
              addr, token, std::shared_ptr<common::TaskServiceClient>(std::move(conn))),
          Error()};
}

// ---- The worker ----

WorkerSettings workerSettingsOf(const Configure& c) {
  WorkerSettings s;
  s.migrationServer = c.Worker.MigrationServer;
  s.securityToken = c.Worker.SecurityToken;
  s.maxTasks = c.Worker.MaxTasks;
  s.renewTaskInterval = std::chrono::seconds(c.Worker.RenewTaskInterval);
  s.rpcRequestInterval = std::chrono::milliseconds(c.Worker.RPCRequestInterval);
  s.rpcFreeRequestInterval = std::chrono::milliseconds(c.Worker.RPCFreeRequestInterval);
  return s;
}

Result<std::unique_ptr<MigrationWorker>> NewMigrationWorker() {
  return NewMigrationWorker(workerSettingsOf(Cfg));
}

Result<std::unique_ptr<MigrationWorker>> NewMigrationWorker(WorkerSettings settings) {
  auto [client, err] = NewMigrationClient(settings.migrationServer, settings.securityToken);
  if (err) return {nullptr, err};
  return {std::make_unique<MigrationWorker>(std::move(settings), std::move(client)), Error()};
}

MigrationWorker::MigrationWorker(WorkerSettings settings, std::unique_ptr<MigrationClient> client)
    : settings_(std::move(settings)), migrationClient_(std::move(client)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

MigrationWorker::~MigrationWorker() {
  Stop();
  EndRenewals();
  WaitTasks();
}

void MigrationWorker::Stop() { stopped_.store(true); }

void MigrationWorker::EndRenewals() { cancel_(); }

void MigrationWorker::WaitTasks() { tasks_.Wait(); }

size_t MigrationWorker::OnlineTasks() const {
  std::lock_guard lk(onlineTaskMu_);
  return onlineTaskMap_.size();
}

void MigrationWorker::releaseOnlineTask(const std::string& id) {
  std::lock_guard lk(onlineTaskMu_);
  onlineTaskMap_.erase(id);
}

void MigrationWorker::PreRenewTask() {
  for (;;) {
    // The ids are copied under the lock and renewed without it, so a stalled agent holds up
    // neither the fetch loop nor the tasks that leave the table.
    std::vector<std::pair<std::string, common::TaskType>> online;
    {
      std::lock_guard lk(onlineTaskMu_);
      online.assign(onlineTaskMap_.begin(), onlineTaskMap_.end());
    }
    for (const auto& [id, type] : online) {
      if (Error err = migrationClient_->renewTask(type, id)) {
        wlog::Logger.Error("[taskid:%s] renew task error: %s", id, err.Text());
      } else {
        wlog::Logger.Trace("[taskid:%s] renew task success", id);
      }
    }
    wlog::Logger.Trace("the number of tasks to be executed online is: %d", online.size());
    if (!settings_.clock->Sleep(settings_.renewTaskInterval, ctx_)) return;
  }
}

void MigrationWorker::Run() {
  while (!stopped_.load()) {
    std::vector<common::TaskInfo> tasks = migrationClient_->getTask(settings_.maxTasks);
    std::chrono::nanoseconds pause =
        tasks.empty() ? settings_.rpcFreeRequestInterval : settings_.rpcRequestInterval;
    wlog::Logger.Info("migration-worker request %d tasks, get %d tasks actually",
                      settings_.maxTasks, tasks.size());
    {
      std::lock_guard lk(onlineTaskMu_);
      for (const auto& t : tasks) onlineTaskMap_[t.TaskID] = t.Type;
    }
    for (auto& t : tasks) {
      // The slot comes first, the bandwidth share second: an HTTP task waits for its share while
      // it holds a slot, so a share held while waiting for a slot could wait on it for ever.
      wlog::Logger.Info("check max concurrency, current concurrency: %d", MaxConcurrencyCh->Len());
      MaxConcurrencyCh->Send(Empty{});
      wlog::Logger.Info("max concurrency avaliable, current concurrency: %d",
                        MaxConcurrencyCh->Len());
      QuotaShare share;
      if (t.SrcType != kSrcHTTP) {
        share = DefaultFlowControl->Check(t.ObjectSize);
        releaseOnlineTask(t.TaskID);
      }
      tasks_.Add();
      std::thread([this, task = std::move(t), share]() mutable {
        doTask(std::move(task), share);
      }).detach();
    }
    settings_.clock->Sleep(pause);
  }
  wlog::Logger.Info("worker stoped");
}

void MigrationWorker::doTask(common::TaskInfo t, QuotaShare held) {
  // Releases in reverse order on every way out: the renewal thread, the quota shares (and the
  // table entry of an HTTP task that never took its share), the slot last, so the shutdown wait
  // sees a task as running until nothing of it is left.
  ScopeExit done([this] { tasks_.Done(); });
  ScopeExit slot([] { MaxConcurrencyCh->Recv(); });
  const bool http = t.SrcType == kSrcHTTP;
  bool bandWidthTaken = !http;
  ScopeExit shares([&] {
    DefaultFlowControl->Reset(held);
    if (!bandWidthTaken) releaseOnlineTask(t.TaskID);
  });

  const auto start = settings_.clock->Steady();
  const uint32_t logid = getNewLogid();
  WorkerErrorCodeType code = 0;
  std::string errInfo;
  bool skipped = false;

  [&] {
    if (Error err = TransferTaskRsaDecrypt(t)) {
      wlog::Logger.Warn("[logid:%d] ak or sk rsa decrypt error: %s", logid, err.Text());
      code = INIT_TASK_INSTANCE_ERROR;
      errInfo = "ak/sk decrypt failed";
      return;
    }
    (void)completeTaskInfo(t);  // it never fails
    wlog::Logger.Info(
        "[logid:%d] get a new transfer task, tasktype: %s, src_endpoind: %s, dst_bucket: %s, "
        "dst_object: %s",
        logid, TaskTypeString(t.SrcType, t.DstType), t.SrcEndpoint, t.DstBucketName,
        t.DstObjectName);
    NewTaskResult built = NewTask(t, logid);
    if (built.skip) {
      code = RUK_OK;
      skipped = true;
      errInfo = built.err ? built.err.Text() : "skipped";
      return;
    }
    if (built.err) {
      wlog::Logger.Warn("[logid:%d] init task occurs an error: %s", logid, built.err.Text());
      code = strings::Contains(built.err.Text(), kResendToTaskService) ? codeResendToTaskService
                                                                       : INIT_TASK_INSTANCE_ERROR;
      errInfo = built.err.Text();
      return;
    }
    if (http) {
      // The size is known only now that the source is open.
      held += DefaultFlowControl->Check(t.ObjectSize);
      bandWidthTaken = true;
      releaseOnlineTask(t.TaskID);
    }

    auto [renewCtx, stopRenewal] = WithCancel(ctx_);
    const common::TaskType type = t.Type;
    const std::string id = t.TaskID;
    std::thread renewer([this, renewCtx, type, id, logid] {
      while (settings_.clock->Sleep(settings_.renewTaskInterval, renewCtx) && !renewCtx.Done()) {
        if (Error err = migrationClient_->renewTask(type, id)) {
          wlog::Logger.Error("[logid:%d] renew task error: %s", logid, err.Text());
        } else {
          wlog::Logger.Trace("[logid:%d] renew task success", logid);
        }
      }
    });
    ScopeExit renewal([&] {
      stopRenewal();
      renewer.join();
    });

    held += DefaultFlowControl->CheckMem(t.ObjectSize, logid);
    TaskResult r = built.task->Run(settings_.verify);
    code = r.Code;
    skipped = r.Skipped;
    errInfo = r.Err ? r.Err.Text() : (r.Skipped ? "skipped" : "success");
  }();

  common::CompleteTaskRequest report;
  report.TaskType = 0;
  report.TaskID = t.TaskID;
  report.RetCode = sentCode(code);
  report.ErrInfo = errInfo;
  report.ClientIP = ClientLocalIP;
  report.ObjectSize = t.ObjectSize;
  report.IsSkipped = skipped ? 1 : 0;
  report.ObjectCRC64 = t.ObjectCRC64;
  report.RUKObjectCRC64 = t.RUKObjectCRC64;
  report.ObjectMD5 = t.ObjectMD5;
  report.RUKObjectMD5 = t.RUKObjectMD5;
  common::CompleteTaskResponse reply;
  if (Error err = migrationClient_->notifyTask(report, reply)) {
    wlog::Logger.Error("[logid:%d] notify task error: %s", logid, err.Text());
  } else {
    wlog::Logger.Info("[logid:%d] task: %s complete, response code is: %d", logid, t.TaskID,
                      reply.Code);
  }
  printAccessLog(logid, t, code, start, errInfo, skipped, *settings_.clock);
}

uint32_t getNewLogid() {
  thread_local std::mt19937 gen{std::random_device{}()};
  uint64_t pid = static_cast<uint64_t>(::getpid());
  return static_cast<uint32_t>(gen()) | static_cast<uint32_t>(pid << 20);
}

}  // namespace tarnwell::mig_worker
