#include "common/task_manager.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "base/errors.h"
#include "base/mutex.h"
#include "base/strfmt.h"
#include "log/log.h"

namespace tarnwell::common {

namespace {
uint64_t sizeOf(const TransferTask& t) { return static_cast<uint64_t>(t.ObjectSize); }

// When every request sent under the lease of `o` has landed, had the pool waited for it: a lease
// taken back at the end of its grace, a live one after its expiry and grace.
std::chrono::steady_clock::time_point settledAt(const TaskPool::Online& o,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::seconds grace) {
  if (o.takenBack) return o.releaseAt;
  if (o.task->Status.Load() == TASK_LEASED) {
    return o.renewed + std::chrono::seconds(o.task->TaskExpiretime) + std::chrono::seconds(1) +
           grace;
  }
  return now + grace;
}

uint64_t randomNonce() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}
}  // namespace

TaskManager::TaskManager(int64_t max, const QuotaCfg& quota, Clock* clock, std::FILE* out)
    : clock_(clock),
      onlineTaskMaxNum(max),
      defaultFlowControl(NewFlowControl(quota, clock)),
      nonce_(randomNonce()) {
  auto p = std::make_unique<TaskPool>();
  p->maxTaskNum = 2 * max;
  if (out != nullptr) {
    std::fputs(strfmt::Sprintf("type %d max task num: %d\n", 0, p->maxTaskNum).c_str(), out);
    std::fflush(out);
  }
  taskPoolary.emplace(0, std::move(p));
}

std::unique_ptr<TaskManager> NewTaskManager(int64_t max, const QuotaCfg& quota, Clock* clock,
                                            std::FILE* out) {
  return std::make_unique<TaskManager>(max, quota, clock, out);
}

TaskManager::~TaskManager() {
  Stop();
  MutexLock l(loop_mu_);
  if (thread_.joinable()) thread_.join();
}

TaskPool* TaskManager::pool(TaskType kind) {
  auto it = taskPoolary.find(kind);
  return it == taskPoolary.end() ? nullptr : it->second.get();
}

int64_t TaskManager::now() const {
  using namespace std::chrono;
  return floor<seconds>(clock_->Now().time_since_epoch()).count();
}

std::string TaskManager::leaseToken(uint64_t lease) const {
  if (lease == 0) return "";
  char text[48];
  std::snprintf(text, sizeof text, "%016llx-%llu", static_cast<unsigned long long>(nonce_),
                static_cast<unsigned long long>(lease));
  return text;
}

bool TaskManager::ofLease(uint64_t lease, const std::string& token, const char* call,
                          const std::string& id) {
  if (token.empty()) {
    // A worker of an earlier version: served as before, by the id alone.
    if (!tokenlessSeen_.exchange(true)) {
      log::Logger.Warn(
          "[taskid:%s] a %s came without a lease token (a worker that knows none): renewals and "
          "reports without one are matched by the transfer id alone",
          id, call);
    }
    return true;
  }
  return token == leaseToken(lease);
}

std::unordered_map<std::string, TaskPool::Online>::node_type TaskManager::release(
    TaskPool& p, std::unordered_map<std::string, TaskPool::Online>::iterator it) {
  p.inflightCap -= it->second.charged;
  return p.onlineTasks.extract(it);
}

void TaskManager::Start() {
  MutexLock l(loop_mu_);
  // A loop from an earlier Start ends at its next look at the flag; wait for it so that only one
  // runs.
  if (thread_.joinable()) {
    stop = true;
    if (cancel_) cancel_();
    thread_.join();
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  stop = false;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "task-check");
    TaskCheckLoop();
  });
}

void TaskManager::Stop() {
  stop = true;
  MutexLock l(loop_mu_);
  if (cancel_) cancel_();
}

void TaskManager::TaskCheckLoop() {
  while (!stop.load()) {
    DoCheck();
    clock_->Sleep(kCheckInterval, ctx_);
  }
}

void TaskManager::DoCheck() {
  Wakes wakes{*this};
  const auto t = clock_->Steady();
  for (auto& [kind, p] : taskPoolary) {
    MutexLock l(p->mu);
    p->doneTasks.clear();
    const auto grace = std::chrono::seconds(grace_.load());
    for (auto it = p->onlineTasks.begin(); it != p->onlineTasks.end();) {
      TaskPool::Online& o = it->second;
      TaskStatus s;
      if (o.takenBack) {
        if (t < o.releaseAt) {
          ++it;
          continue;
        }
        s = o.task->Status.Load();
      } else {
        const bool leased = o.task->Status.Load() == TASK_LEASED;
        s = o.task->evaluateStatus(t - o.renewed, !o.unrecorded);
        if (s == TASK_LEASED) {
          ++it;
          continue;
        }
        if (leased && s == TASK_WAITING) {
          // The lease ended TaskExpiretime after its last renewal, however late this pass found
          // it: the grace counts from then, as the worker's commit fence does. Until then it
          // waits in the table, refused.
          const auto releaseAt = o.renewed + std::chrono::seconds(o.task->TaskExpiretime) + grace;
          if (t < releaseAt) {
            o.takenBack = true;
            o.releaseAt = releaseAt;
            ++it;
            continue;
          }
        }
      }
      // A lease let go without a final report may still have requests on their way.
      ended(o, o.takenBack ? t : t + grace);
      auto next = std::next(it);
      auto node = release(*p, it);
      if (s == TASK_WAITING) {
        p->queuedCap += sizeOf(*node.mapped().task);
        p->taskQueue.push_front(std::move(node.mapped().task));
      } else {
        wakes.finished = true;
      }
      it = next;
    }
    noteRoom(*p, wakes);
  }
  checks_.fetch_add(1);
}

Result<MigrationErrorCodeType> TaskManager::AddTask(std::shared_ptr<TransferTask> task) {
  TaskPool* p = pool(task->Type);
  if (p == nullptr) {
    return {CODE_INVALID_TASK_TYPE, errors::Errorf("task type %d has no task pool", task->Type)};
  }
  MutexLock l(p->mu);
  const int64_t online = static_cast<int64_t>(p->onlineTasks.size());
  if (online > onlineTaskMaxNum) {
    p->roomAwaited = true;
    return {CODE_TASK_POOL_FULL,
            errors::Errorf("task poll full, online tasks num: %d, max task num: %d", online,
                           onlineTaskMaxNum)};
  }
  if (auto [code, err] = defaultFlowControl->Check(*task); code != 0) {
    return {CODE_TASK_QUOTA_REACHED, err};
  }
  if (static_cast<int64_t>(p->taskQueue.size()) > p->maxTaskNum) {
    p->roomAwaited = true;
    return {CODE_TASK_POOL_FULL,
            errors::Errorf("task pool queue size is bigger than %d", p->maxTaskNum)};
  }
  p->queuedCap += sizeOf(*task);
  p->taskQueue.push_back(std::move(task));
  return {0, {}};
}

bool TaskManager::Leasable() {
  if (clock_->Steady().time_since_epoch().count() < leaseNotBefore_.load()) return false;
  TaskPool* p = pool(0);
  MutexLock l(p->mu);
  return !p->taskQueue.empty();
}

std::vector<std::shared_ptr<TransferTask>> TaskManager::GetTask(
    int64_t n, const LeaseVisitor& lease,
    std::optional<std::chrono::steady_clock::time_point> from) {
  std::vector<std::shared_ptr<TransferTask>> out;
  if (clock_->Steady().time_since_epoch().count() < leaseNotBefore_.load()) return out;
  Wakes wakes{*this};
  TaskPool* p = pool(0);
  const int64_t t = now();
  const auto steady = from.value_or(clock_->Steady());
  MutexLock l(p->mu);
  while (static_cast<int64_t>(out.size()) < n && !p->taskQueue.empty()) {
    std::shared_ptr<TransferTask> task = std::move(p->taskQueue.front());
    p->taskQueue.pop_front();
    p->queuedCap -= sizeOf(*task);
    std::string refused;
    uint64_t number = 0;
    if (!p->runningMigrations.contains(task->MigTaskInfoID)) {
      refused = "the migrate task has been deleted";
    } else {
      number = ++p->leases;
      if (lease) refused = lease(*task, leaseToken(number));
    }
    if (!refused.empty()) {
      task->CurRetryTime = task->MaxRetryTime + 1;
      task->ErrorInfo = std::move(refused);
      task->Status = TASK_DONE;
      wakes.finished = true;
      continue;
    }
    task->send(t);
    const uint64_t size = sizeOf(*task);
    TaskPool::Online online{task, size, number, steady};
    // A final result of an earlier lease of the id no longer answers for it.
    if (!p->doneTasks.empty()) p->doneTasks.erase(task->TaskID);
    auto [it, inserted] = p->onlineTasks.try_emplace(task->TaskID, online);
    if (!inserted) {
      // Only one record can be leased under an id: the one leased last.
      ended(it->second, settledAt(it->second, steady, std::chrono::seconds(grace_.load())));
      p->inflightCap -= it->second.charged;
      it->second = std::move(online);
    }
    p->inflightCap += size;
    out.push_back(std::move(task));
  }
  wakes.leased = !out.empty();
  noteRoom(*p, wakes);
  return out;
}

std::pair<MigrationErrorCodeType, std::string> TaskManager::CompleteTask(
    const CompleteTaskRequest& request) {
  if (request.TaskType != 0) {
    return {CODE_INVALID_TASK_TYPE,
            strfmt::Sprintf("tranfer_id: %s type: %d invalid in complete task from client: %s",
                            request.TaskID, request.TaskType, request.ClientIP)};
  }
  Wakes wakes{*this};
  TaskPool* p = pool(0);
  MutexLock l(p->mu);
  const auto notFound = [&] {
    return std::make_pair(
        CODE_INVALID_TASK_ID,
        strfmt::Sprintf("transfer_id: %s not found in online task from client: %s", request.TaskID,
                        request.ClientIP));
  };
  const auto refused = [&](const std::string& lease) {
    // A lease taken back, or not the task's current one: its result is not the current lease's,
    // whatever it says.
    log::Logger.Warn(
        "[taskid:%s] report of lease %s from client %s refused and not counted: the task's "
        "lease is %s (result %d: %s)",
        request.TaskID, request.LeaseToken, request.ClientIP, lease, request.RetCode,
        request.ErrInfo);
    return notFound();
  };
  auto it = p->onlineTasks.find(request.TaskID);
  if (it == p->onlineTasks.end()) {
    auto done = p->doneTasks.find(request.TaskID);
    if (done == p->doneTasks.end()) return notFound();
    if (!ofLease(done->second, request.LeaseToken, "report", request.TaskID)) {
      return refused(leaseToken(done->second));
    }
    return {CODE_INVALID_TASK_ID,
            strfmt::Sprintf("tranfer_id: %s already complete", request.TaskID)};
  }
  TaskPool::Online& o = it->second;
  if (o.takenBack) return refused("none, it waits out the grace before it is leased again");
  if (!ofLease(o.lease, request.LeaseToken, "report", request.TaskID)) {
    return refused(leaseToken(o.lease));
  }
  TransferTask& task = *o.task;
  task.finish(request, !o.unrecorded);
  const TaskStatus s = task.Status.Load();
  if (s == TASK_DONE) {
    // The lease ended for good: what is kept answers a repeated report until the check.
    ended(o, clock_->Steady());
    const uint64_t lease = o.lease;
    auto node = release(*p, it);
    node.mapped().task.reset();
    p->doneTasks.emplace(std::move(node.key()), lease);
    wakes.finished = true;
  } else if (s == TASK_WAITING && request.RetCode != kRetRestoring) {
    // (A restore is waited for at the check's pace instead of being asked after at once, lease
    // after lease.)
    const auto grace = std::chrono::seconds(grace_.load());
    // The lease ends with the report; what it sent has landed by the end of the grace.
    ended(o, clock_->Steady() + grace);
    if (grace.count() > 0 && request.RetCode != kRetInitTask) {
      // A request the worker gave up on may still be on its way to the store: the next lease
      // waits out the grace, as after a lease taken back. A task its worker could not even
      // build sent nothing to wait for.
      o.takenBack = true;
      o.releaseAt = clock_->Steady() + grace;
    } else {
      // Leased again from the front of the queue, as the check would.
      auto node = release(*p, it);
      p->queuedCap += sizeOf(*node.mapped().task);
      p->taskQueue.push_front(std::move(node.mapped().task));
    }
  }
  noteRoom(*p, wakes);
  return {0, ""};
}

std::pair<MigrationErrorCodeType, std::string> TaskManager::RenewTask(TaskType kind,
                                                                      const std::string& id,
                                                                      const std::string& token,
                                                                      const RenewalCover& cover) {
  if (kind != 0) {
    return {CODE_INVALID_TASK_TYPE, strfmt::Sprintf("task type %d invalid in renew task", kind)};
  }
  TaskPool* p = pool(0);
  const int64_t t = now();
  const auto steady = cover.from.value_or(clock_->Steady());
  MutexLock l(p->mu);
  const auto notFound = [&] {
    return std::make_pair(CODE_INVALID_TASK_ID,
                          strfmt::Sprintf("tranfer_id %s not found in online task", id));
  };
  const auto refused = [&](uint64_t lease) {
    // An earlier lease of the id: refused as a taken-back one, so that its copy stops.
    log::Logger.Warn("[taskid:%s] renewal of lease %s refused: the task's lease is %s", id, token,
                     leaseToken(lease));
    return notFound();
  };
  auto it = p->onlineTasks.find(id);
  if (it == p->onlineTasks.end()) {
    // A lease that ended with a final result is still answered until the check; nothing is left
    // to renew.
    auto done = p->doneTasks.find(id);
    if (done == p->doneTasks.end()) return notFound();
    if (!ofLease(done->second, token, "renewal", id)) return refused(done->second);
    return {0, ""};
  }
  TaskPool::Online& o = it->second;
  if (o.takenBack) return notFound();
  if (!ofLease(o.lease, token, "renewal", id)) return refused(o.lease);
  o.task->renew(t);
  // Renewals that overtake each other on the way here never move the lease back.
  o.renewed = std::max(o.renewed, steady);
  if (!cover.unrecorded.empty()) {
    o.unrecorded = true;
    return {CODE_LEASE_NOT_RECORDED,
            strfmt::Sprintf("tranfer_id %s renewed but not recorded, do not commit on it: %s", id,
                            cover.unrecorded)};
  }
  return {0, ""};
}

std::string TaskManager::LeaseToken(const TransferTask& task) {
  TaskPool* p = pool(task.Type);
  if (p == nullptr) return "";
  MutexLock l(p->mu);
  if (auto it = p->onlineTasks.find(task.TaskID); it != p->onlineTasks.end()) {
    return it->second.task.get() == &task ? leaseToken(it->second.lease) : "";
  }
  auto done = p->doneTasks.find(task.TaskID);
  return done == p->doneTasks.end() ? "" : leaseToken(done->second);
}

TransferTaskResult TaskManager::ReadResult(const TransferTask& task) {
  TaskPool* p = pool(task.Type);
  // A kind without a pool: no pool writes the task.
  if (p == nullptr) return ResultOf(task);
  MutexLock l(p->mu);
  return ResultOf(task);
}

void TaskManager::UpdateMigrationMap(const std::vector<std::string>& ids) {
  TaskPool* p = pool(0);
  MutexLock l(p->mu);
  p->runningMigrations = std::unordered_set<std::string>(ids.begin(), ids.end());
}

void TaskManager::ClearTasks() {
  TaskPool* p = pool(0);
  size_t queued, online;
  Wakes wakes{*this};
  {
    MutexLock l(p->mu);
    queued = p->taskQueue.size();
    online = p->onlineTasks.size();
    // The forgotten leases still run at their workers, which may commit under them: no lease of
    // the tasks made again from the new sign-in goes out before the last of them has ended and
    // its grace passed, as DoCheck would have taken it back.
    const auto t = clock_->Steady();
    auto end = t;
    for (const auto& [id, o] : p->onlineTasks) {
      const auto settled = settledAt(o, t, std::chrono::seconds(grace_.load()));
      ended(o, settled);
      if (o.takenBack || o.task->Status.Load() == TASK_LEASED) end = std::max(end, settled);
    }
    if (end > t && end.time_since_epoch().count() > leaseNotBefore_.load()) SetLeaseNotBefore(end);
    p->taskQueue.clear();
    p->onlineTasks.clear();
    p->doneTasks.clear();
    p->runningMigrations.clear();
    p->inflightCap = 0;
    p->queuedCap = 0;
    noteRoom(*p, wakes);
  }
  log::Logger.Warn("task manager clear old tasks, queued: %d, online: %d", queued, online);
}

std::string TaskManager::GetTaskPoolInfo() {
  TaskPool* p = pool(0);
  MutexLock l(p->mu);
  return strfmt::Sprintf(
      "task queue len is %d, task queue cap is %d, online tasks len is %d, online tasks cap is "
      "%d, and the online task max num is %d",
      p->taskQueue.size(), p->queuedCap, p->onlineTasks.size(), p->inflightCap, onlineTaskMaxNum);
}

Error TaskManager::UploadFlowControl(const QuotaCfg& quota) {
  if (GetFlowControl() == quota) return {};
  return defaultFlowControl->setTotalQuota(quota, 0);
}

Error TaskManager::UploadBucketFlowControl(const std::string& bucket, const QuotaCfg& quota) {
  return defaultFlowControl->setBucketQuota(bucket, quota, 0);
}

Error TaskManager::ClearBucketFlowControl() { return defaultFlowControl->clearBucketQuota(0); }

std::pair<QuotaCfg, bool> TaskManager::GetBucketFlowControl(const std::string& bucket) {
  auto q = defaultFlowControl->getBucketQuota(bucket, 0);
  return {q.value_or(QuotaCfg{}), q.has_value()};
}

QuotaCfg TaskManager::GetFlowControl() {
  return defaultFlowControl->getTotalQuota(0).value_or(QuotaCfg{});
}

// ---- wake-ups of the generator's pauses ----

TaskManager::Wakes::~Wakes() {
  if (room) m.room_.Notify();
  if (leased) m.leased_.Notify();
  if (finished) m.finished_.Notify();
}

void TaskManager::noteRoom(TaskPool& p, Wakes& w) {
  if (!p.roomAwaited) return;
  // The two checks of AddTask that refuse for a full pool.
  if (static_cast<int64_t>(p.onlineTasks.size()) > onlineTaskMaxNum ||
      static_cast<int64_t>(p.taskQueue.size()) > p.maxTaskNum) {
    return;
  }
  p.roomAwaited = false;
  w.room = true;
}

}  // namespace tarnwell::common
