#include "mig_worker/worker.h"

#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>
#include <utility>

#include "base/cleanup.h"
#include "base/errors.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "http/secrets.h"
#include "mig_worker/access_log.h"
#include "mig_worker/static_var.h"
#include "rpc/rpc.h"
#include "utils/crypto_util/rsa.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace wlog = worker_log;

namespace {

constexpr std::chrono::milliseconds kSlotLook{50};
// Pauses before a report is sent again: short after a broken connection (a new one is dialled
// at once), longer while the agent cannot be reached.
constexpr std::chrono::milliseconds kReportBackOff{100};
constexpr std::chrono::milliseconds kReportBackOffMax{5000};
// How long a report's answer is waited for past the lease's end (a connection that stalls
// without breaking would hold the task's slot for ever).
constexpr std::chrono::seconds kReportAnswerWait{30};

bool isShutDown(const Error& err) {
  return errors::Is(err, rpc::ErrShutdown) || err.Text() == "connection is shut down";
}

// A renewal refused because the agent no longer leases the task to us: it took the task back
// (the lease ran out) and may have handed it to another worker.
bool takenBack(const Error& err) {
  auto refusal = errors::As<TaskServiceRefusal>(err);
  return refusal && refusal->Code == common::CODE_INVALID_TASK_ID;
}

Error takenBackCause(const std::string& id, const Error& refusal) {
  return errors::Errorf("the agent has taken the task back: renew task of %s refused: %s", id,
                        refusal.Text());
}

}  // namespace

// ---- The task-service client ----

MigrationClientImp::MigrationClientImp(std::string addr, std::string token,
                                       std::shared_ptr<common::TaskServiceClient> conn)
    : addr_(std::move(addr)), token_(std::move(token)), conn_(std::move(conn)) {}

std::shared_ptr<common::TaskServiceClient> MigrationClientImp::conn() const {
  MutexLock lk(mu_);
  return conn_;
}

Error MigrationClientImp::redial(const std::shared_ptr<common::TaskServiceClient>& broken) {
  if (conn() != broken) return {};  // another call has dialled again already
  auto [fresh, err] = common::TaskServiceClient::Dial(addr_, token_);
  if (err) return err;
  std::shared_ptr<common::TaskServiceClient> taken(std::move(fresh));
  {
    MutexLock lk(mu_);
    if (conn_ != broken) {
      taken->Close();  // another call's connection won
      return {};
    }
    std::swap(conn_, taken);
  }
  taken->Close();  // the broken one
  wlog::Logger.Info("RPC client reconnect");
  return {};
}

std::vector<common::TaskInfo> MigrationClientImp::getTask(int64_t n) {
  const auto c = conn();
  auto [reply, err] = c->GetTask({n, token_, ClientLocalIP});
  if (!err) return std::move(reply.Tasks);
  if (!isShutDown(err)) {
    wlog::Logger.Error("getTask error: %s", err.Text());
    return {};
  }
  // The agent went away (a restart, a broken connection): the next fetch uses a new connection.
  if (Error derr = redial(c)) wlog::Logger.Error("getTask error: %s", derr.Text());
  return {};
}

Error MigrationClientImp::notifyTask(const common::CompleteTaskRequest& request,
                                     common::CompleteTaskResponse& reply, const Context& ctx) {
  const auto c = conn();
  auto [r, err] = c->NotifyTask(request, ctx);
  if (err) {
    // The report is sent again by the caller; it goes on a new connection.
    if (isShutDown(err) || c->connection().Broken()) {
      if (Error derr = redial(c)) {
        return errors::Errorf("%w (dial again: %s)", err, derr.Text());
      }
    }
    return err;
  }
  reply = r;
  if (r.Code != 0) return MakeError<TaskServiceRefusal>(r.Code, r.ErrMsg);
  return {};
}

Error MigrationClientImp::renewTask(common::TaskType type, const std::string& id,
                                    const std::string& lease) {
  auto [r, err] = conn()->RenewTask({type, id, lease});
  if (err) return err;
  if (r.Code != 0) return MakeError<TaskServiceRefusal>(r.Code, r.ErrMsg);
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
  s.commitBound = std::chrono::seconds(agent::commitCallBound(
      c.HTTP.ConnectTimeout, c.HTTP.TLSHandshakeTimeout, c.HTTP.ResponseHeaderTimeout));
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
    : settings_(std::move(settings)),
      migrationClient_(std::move(client)),
      slots_(settings_.slots ? settings_.slots : MaxConcurrencyCh) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

MigrationWorker::~MigrationWorker() {
  Stop();
  EndRenewals();
  WaitTasks();
  std::vector<std::thread> threads;
  {
    MutexLock lk(poolMu_);
    closing_ = true;
    threads.swap(threads_);
  }
  poolCv_.notify_all();
  for (auto& t : threads) t.join();
  if (renewer_.joinable()) renewer_.join();
}

void MigrationWorker::Stop() { stopped_.store(true); }

void MigrationWorker::EndRenewals() {
  {
    MutexLock lk(renewMu_);
    renewalsEnded_ = true;
  }
  cancel_();
  renewCv_.notify_all();
}

void MigrationWorker::WaitTasks() { tasks_.Wait(); }

size_t MigrationWorker::OnlineTasks() const {
  MutexLock lk(onlineTaskMu_);
  return onlineTaskMap_.size();
}

size_t MigrationWorker::RenewedTasks() const {
  MutexLock lk(renewMu_);
  return renewals_.size();
}

size_t MigrationWorker::TaskThreads() const {
  MutexLock lk(poolMu_);
  return threads_.size();
}

// ---- The task threads ----

void MigrationWorker::submit(Job job) {
  MutexLock lk(poolMu_);
  jobs_.push_back(std::move(job));
  // A thread counts as idle from its start, and again from before it gives its slot back: every
  // queued job holds a slot, so the threads never outnumber the slots.
  if (jobs_.size() > idle_) {
    ++idle_;
    threads_.emplace_back([this] { taskThread(); });
  } else {
    poolCv_.notify_one();
  }
}

void MigrationWorker::taskThread() {
  MutexLock lk(poolMu_);
  for (;;) {
    poolCv_.wait(lk, [&]() REQUIRES(poolMu_) { return closing_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // closing
    --idle_;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    doTask(std::move(job.task), job.share, std::move(job.takenBack), job.confirmed);
    lk.lock();
    ++idle_;
    lk.unlock();
    // The slot last, so the shutdown wait sees a task as running until nothing of it is left.
    slots_->Recv();
    tasks_.Done();
    lk.lock();
  }
}

Error MigrationWorker::releaseOnlineTask(const std::string& id,
                                         std::chrono::steady_clock::time_point* confirmed) {
  MutexLock lk(onlineTaskMu_);
  if (auto entry = onlineTaskMap_.find(id); entry != onlineTaskMap_.end()) {
    if (confirmed) *confirmed = std::max(*confirmed, entry->second.confirmed);
    onlineTaskMap_.erase(entry);
  }
  auto it = takenBack_.find(id);
  if (it == takenBack_.end()) return {};
  Error refusal = std::move(it->second);
  takenBack_.erase(it);
  return refusal;
}

void MigrationWorker::PreRenewTask() {
  for (;;) {
    // The ids are copied under the lock and renewed without it, so a stalled agent holds up
    // neither the fetch loop nor the tasks that leave the table.
    std::vector<std::pair<std::string, Fetched>> online;
    {
      MutexLock lk(onlineTaskMu_);
      online.assign(onlineTaskMap_.begin(), onlineTaskMap_.end());
    }
    for (const auto& [id, fetched] : online) {
      const auto sent = settings_.clock->Steady();
      if (Error err = migrationClient_->renewTask(fetched.type, id, fetched.lease)) {
        wlog::Logger.Error("[taskid:%s] renew task error: %s", id, err.Text());
        if (takenBack(err)) {
          MutexLock lk(onlineTaskMu_);
          // Still waiting to run: it is not renewed again, and its copy stops before it reads.
          if (onlineTaskMap_.erase(id) > 0) {
            takenBack_[id] = err;
            wlog::Logger.Warn(
                "[taskid:%s] the agent has taken the task back (renew task refused: %s), its copy "
                "will not start",
                id, err.Text());
          }
        }
      } else {
        wlog::Logger.Trace("[taskid:%s] renew task success", id);
        MutexLock lk(onlineTaskMu_);
        // The task's lease counts from here once it runs (its commit, a report sent again).
        if (auto entry = onlineTaskMap_.find(id); entry != onlineTaskMap_.end()) {
          entry->second.confirmed = std::max(entry->second.confirmed, sent);
        }
      }
    }
    wlog::Logger.Trace("the number of tasks to be executed online is: %d", online.size());
    if (!settings_.clock->Sleep(settings_.renewTaskInterval, ctx_)) return;
  }
}

void MigrationWorker::Run() {
  while (!stopped_.load()) {
    // Only as many tasks as there are free slots: a task leased but queued behind the slots would
    // wait for its lease to expire if this worker died. Only this loop takes slots, so the free
    // ones stay free until the batch is started.
    // Waits for a slot to come free, looking at the stop flag now and then.
    bool stopping = false;
    while (!slots_->SendFor(Empty{}, kSlotLook)) {
      if ((stopping = stopped_.load())) break;
    }
    if (stopping) break;
    slots_->Recv();
    const int64_t free = static_cast<int64_t>(slots_->Cap() - slots_->Len());
    const int64_t asked = std::min(settings_.maxTasks, free);
    // The leases hold from no later than this on the agent's side.
    const auto fetched = settings_.clock->Steady();
    std::vector<common::TaskInfo> tasks = migrationClient_->getTask(asked);
    std::chrono::nanoseconds pause =
        tasks.empty() ? settings_.rpcFreeRequestInterval : settings_.rpcRequestInterval;
    wlog::Logger.Info("migration-worker request %d tasks, get %d tasks actually", asked,
                      tasks.size());
    {
      MutexLock lk(onlineTaskMu_);
      for (const auto& t : tasks) onlineTaskMap_[t.TaskID] = Fetched{t.Type, t.LeaseToken, fetched};
    }
    for (auto& t : tasks) {
      // The slot comes first, the bandwidth share second: an HTTP task waits for its share while
      // it holds a slot, so a share held while waiting for a slot could wait on it for ever.
      wlog::Logger.Info("check max concurrency, current concurrency: %d", slots_->Len());
      slots_->Send(Empty{});
      wlog::Logger.Info("max concurrency avaliable, current concurrency: %d", slots_->Len());
      QuotaShare share;
      Error refused;
      auto confirmed = fetched;
      if (common::SourceKindOf(t.SrcType) != common::SourceKind::kHTTP) {
        share = DefaultFlowControl->Check(t.ObjectSize);
        refused = releaseOnlineTask(t.TaskID, &confirmed);
      }
      tasks_.Add();
      submit(Job{std::move(t), share, std::move(refused), confirmed});
    }
    settings_.clock->Sleep(pause);
  }
  wlog::Logger.Info("worker stoped");
}

// ---- The renewal of running tasks ----

uint64_t MigrationWorker::addRenewal(const common::TaskInfo& task, uint32_t logid,
                                     std::shared_ptr<CopyStop> stop, std::shared_ptr<Lease> held) {
  MutexLock lk(renewMu_);
  const uint64_t serial = ++serials_;
  Renewal& r = renewals_[serial];
  r.type = task.Type;
  r.id = task.TaskID;
  r.lease = task.LeaseToken;
  r.logid = logid;
  r.stop = std::move(stop);
  r.held = std::move(held);
  r.next = settings_.clock->Steady() + settings_.renewTaskInterval;
  due_.insert({r.next, serial});
  if (!renewer_.joinable() && !renewalsEnded_) renewer_ = std::thread([this] { renewLoop(); });
  // Every entry waits the same interval, so a new one is never due before those the thread
  // already waits for; it needs waking only from an empty queue.
  if (due_.size() == 1) renewCv_.notify_all();
  return serial;
}

void MigrationWorker::removeRenewal(uint64_t serial) {
  MutexLock lk(renewMu_);
  auto it = renewals_.find(serial);
  if (it == renewals_.end()) return;
  // No renewal may reach the agent after the task's report.
  renewCv_.wait(lk, [&]() REQUIRES(renewMu_) { return !it->second.inFlight; });
  due_.erase({it->second.next, serial});
  renewals_.erase(it);
}

void MigrationWorker::renewLoop() {
  MutexLock lk(renewMu_);
  while (!renewalsEnded_) {
    if (due_.empty()) {
      renewCv_.wait(lk, [&]() REQUIRES(renewMu_) { return renewalsEnded_ || !due_.empty(); });
      continue;
    }
    auto [when, serial] = *due_.begin();
    const auto now = settings_.clock->Steady();
    if (when > now) {
      lk.unlock();
      const bool slept = settings_.clock->Sleep(when - now, ctx_);
      lk.lock();
      if (!slept) break;
      continue;
    }
    due_.erase(due_.begin());
    Renewal& r = renewals_.at(serial);
    r.inFlight = true;
    const common::TaskType type = r.type;
    const std::string id = r.id;
    const std::string lease = r.lease;
    const uint32_t logid = r.logid;
    const std::shared_ptr<CopyStop> stop = r.stop;
    const std::shared_ptr<Lease> held = r.held;
    lk.unlock();
    bool refused = false;
    const auto sent = settings_.clock->Steady();
    if (Error err = migrationClient_->renewTask(type, id, lease)) {
      wlog::Logger.Error("[logid:%d] renew task error: %s", logid, err.Text());
      refused = takenBack(err);
      if (refused && stop) {
        // Another worker may be copying it now: this copy ends at its next read or part, and
        // its upload is aborted.
        wlog::Logger.Warn(
            "[logid:%d] [taskid:%s] the agent has taken the task back (renew task refused: %s), "
            "the copy stops",
            logid, id, err.Text());
        stop->Stop(takenBackCause(id, err));
      }
    } else {
      if (held) held->Confirmed(sent);
      wlog::Logger.Trace("[logid:%d] renew task success", logid);
    }
    lk.lock();
    Renewal& again = renewals_.at(serial);  // removeRenewal waits for inFlight to clear
    again.inFlight = false;
    // A lease the agent no longer knows is not renewed again.
    if (!refused) {
      again.next = settings_.clock->Steady() + settings_.renewTaskInterval;
      due_.insert({again.next, serial});
    }
    renewCv_.notify_all();
  }
}

void MigrationWorker::doTask(common::TaskInfo t, QuotaShare held, Error refused,
                             std::chrono::steady_clock::time_point confirmed) {
  // Releases in reverse order on every way out: the renewal, the quota shares (and the table
  // entry of an HTTP task that never took its share); the task thread gives the slot back last.
  const bool http = common::SourceKindOf(t.SrcType) == common::SourceKind::kHTTP;
  bool bandWidthTaken = !http;
  auto shares = MakeCleanup([&] {
    DefaultFlowControl->Reset(held);
    if (!bandWidthTaken) (void)releaseOnlineTask(t.TaskID);
  });

  const auto start = settings_.clock->Steady();
  const uint32_t logid = getNewLogid();
  // What the worker knows of its lease: a commit counts on it, and so does a report sent again.
  // The renewal before a commit that finds the lease too near its end: a refusal stops the
  // copy as the renewal thread's does.
  auto lease = std::make_shared<Lease>(
      t.TaskID, std::chrono::seconds(t.TaskExpiretime), std::chrono::seconds(t.TaskExpireGraceTime),
      settings_.commitBound, *settings_.clock, confirmed,
      [this, type = t.Type, id = t.TaskID, token = t.LeaseToken, logid]() -> Error {
        Error err = migrationClient_->renewTask(type, id, token);
        if (!err) return {};
        wlog::Logger.Warn("[logid:%d] renew task before the commit error: %s", logid, err.Text());
        if (takenBack(err)) return takenBackCause(id, err);
        return errors::Errorf("the lease of %s could not be renewed before the commit: %s", id,
                              err.Text());
      });
  WorkerErrorCodeType code = 0;
  std::string errInfo;
  bool skipped = false;
  bool notWritten = false;

  [&] {
    if (refused) {
      // Taken back while it waited for its share: another worker may have it now, so nothing
      // of it is read here.
      code = DEST_GET_SOURCE_ERROR;
      errInfo = takenBackCause(t.TaskID, refused).Text();
      return;
    }
    if (Error err = TransferTaskRsaDecrypt(t)) {
      wlog::Logger.Warn("[logid:%d] ak or sk rsa decrypt error: %s", logid, err.Text());
      code = INIT_TASK_INSTANCE_ERROR;
      errInfo = "ak/sk decrypt failed";
      // The deployment's key, not the task, is at fault: say what to mend.
      if (errors::Is(err, utils::crypto_util::ErrPrivateKeyUnusable)) errInfo += ": " + err.Text();
      return;
    }
    (void)completeTaskInfo(t);  // it never fails
    wlog::Logger.Info(
        "[logid:%d] get a new transfer task, tasktype: %s, src_endpoind: %s, dst_bucket: %s, "
        "dst_object: %s",
        logid, TaskTypeString(t.SrcType, t.DstType), http::MaskUrl(t.SrcEndpoint), t.DstBucketName,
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
      auto renewed = confirmed;
      if (Error err = releaseOnlineTask(t.TaskID, &renewed)) refused = err;
      lease->Confirmed(renewed);
    }

    built.task->SetLease(lease);
    const uint64_t renewal = addRenewal(t, logid, built.task->Stopper(), lease);
    if (refused) built.task->Stopper()->Stop(takenBackCause(t.TaskID, refused));
    auto renewed = MakeCleanup([&] { removeRenewal(renewal); });

    held += DefaultFlowControl->CheckMem(t.ObjectSize, logid);
    TaskResult r = built.task->Run(settings_.verify);
    code = r.Code;
    skipped = r.Skipped;
    notWritten = r.NotWritten;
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
  report.NotWritten = notWritten ? 1 : 0;
  report.LeaseToken = t.LeaseToken;
  sendReport(logid, report, *lease);
  printAccessLog(logid, t, code, start, errInfo, skipped, *settings_.clock);
}

void MigrationWorker::sendReport(uint32_t logid, const common::CompleteTaskRequest& report,
                                 const Lease& lease) {
  std::chrono::nanoseconds backOff = kReportBackOff;
  for (int attempt = 1;; ++attempt) {
    // No renewal follows the task's end: the lease holds for what its last one left. The
    // answer is waited for a while past it: the agent may still take a report then (it takes a
    // lease back at its next check), and a report already late is sent once all the same.
    const auto until = lease.HeldUntil();
    const auto sent = settings_.clock->Steady();
    const std::chrono::nanoseconds left =
        until && *until > sent ? *until - sent : std::chrono::nanoseconds(0);
    auto [ctx, cancel] = WithTimeout(Context::Background(), left + kReportAnswerWait);
    common::CompleteTaskResponse reply;
    Error err = migrationClient_->notifyTask(report, reply, ctx);
    cancel();
    if (!err) {
      wlog::Logger.Info("[logid:%d] task: %s complete, response code is: %d", logid, report.TaskID,
                        reply.Code);
      if (attempt > 1) {
        wlog::Logger.Info("[logid:%d] the report of %s reached the agent on attempt %d", logid,
                          report.TaskID, attempt);
      }
      return;
    }
    wlog::Logger.Error("[logid:%d] notify task error: %s", logid, err.Text());
    // The agent answered: its answer decides (a lease taken back meanwhile is refused).
    if (auto refusal = errors::As<TaskServiceRefusal>(err)) {
      // A report sent again because the answer to the one before was lost, which the agent took.
      if (attempt > 1 && refusal->Code == common::CODE_INVALID_TASK_ID &&
          strings::Contains(refusal->Msg, "already complete")) {
        wlog::Logger.Info(
            "[logid:%d] task: %s complete, the report had reached the agent before (its answer "
            "was lost)",
            logid, report.TaskID);
      }
      return;
    }
    // Not known to have arrived: sent again while the agent may still hold the lease, and so
    // take it, so that a copy that landed is not made again under the next lease. A lease of
    // unknown length gets one report more, at once.
    const auto now = settings_.clock->Steady();
    const bool mayHold = until ? now + backOff < *until : attempt == 1;
    if (!mayHold) {
      wlog::Logger.Warn(
          "[logid:%d] [taskid:%s] the report is given up after %d attempts: the lease may have "
          "ended (the agent keeps one %d s past its last renewal), and the agent leases the task "
          "again",
          logid, report.TaskID, attempt, lease.Expire().count());
      return;
    }
    const std::chrono::nanoseconds pause = until ? backOff : std::chrono::nanoseconds(0);
    wlog::Logger.Info("[logid:%d] the report of %s is sent again in %d ms", logid, report.TaskID,
                      std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
    if (!settings_.clock->Sleep(pause, ctx_)) {
      wlog::Logger.Warn("[logid:%d] [taskid:%s] the report is given up: the worker ends", logid,
                        report.TaskID);
      return;
    }
    backOff = std::min<std::chrono::nanoseconds>(2 * backOff, kReportBackOffMax);
  }
}

uint32_t getNewLogid() {
  // One lock-free generator for every thread: a SplitMix64 sequence from a random start (a
  // generator per thread cost each short-lived thread a large TLS block).
  static std::atomic<uint64_t> state{(static_cast<uint64_t>(std::random_device{}()) << 32) ^
                                     std::random_device{}()};
  uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed) +
               0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // Read once: getpid is a system call, and the process never forks.
  static const uint64_t pid = static_cast<uint64_t>(::getpid());
  return static_cast<uint32_t>(z) | static_cast<uint32_t>(pid << 20);
}

}  // namespace tarnwell::mig_worker
