// The dispatch loop: the task-list merge, then per pass one producer handing ready migration
// tasks inside their daily window to DispatchConcurrency consumers, which move buffered transfer
// tasks into the pool, download missing slices and read lines into the buffer.
#include <sys/stat.h>

#include <ctime>
#include <set>
#include <thread>

#include "agent/conf/configure.h"
#include "agent/generator.h"
#include "agent/list_lines.h"
#include "agent/object_list.h"
#include "base/errors.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "common/code_tables.h"
#include "log/log.h"
#include "utils/file_helpers.h"

namespace tarnwell::agent {

using std::chrono::seconds;

bool AgentGenerator::ready(MigrationTaskInfo& task) {
  if (task.RunningStatus == 3) return false;
  if (!task.DispcheckPoint.CurrentSliceDispatchDone.load()) return true;
  MutexLock lk(task.TaskBuffer.Mu);
  return !task.TaskBuffer.LocalTaskBuffer.empty();
}

namespace {

// A FILESYSTEM task whose tree is still to be listed (its first pass in the window lists it).
bool awaitsListing(const MigrationTaskInfo& t) {
  // A task the server has closed is not listed (again): after a restart, one whose listing
  // ended for good would otherwise be listed, and its failure counted, once more.
  return t.SrcDataProvider == "FILESYSTEM" && t.FileSystemListDone == 0 &&
         t.FileSystemLocalListDone == 0 && !t.DispcheckPoint.DispatchDone.load();
}

}  // namespace

void AgentGenerator::TaskGeneratorLoop() {
  log::Logger.Trace("task genenrator loop start");
  while (!stop.load()) {
    uint64_t seen = dispatchWake_.Seq();
    const auto pause = dispatchPass();  // the pause counts from the pass's end
    const auto deadline = clock->Steady() + pause;
    while (awaitHandOver(deadline, seen)) {
      seen = dispatchWake_.Seq();
      handOverStep();
    }
  }
}

bool AgentGenerator::awaitHandOver(std::chrono::steady_clock::time_point deadline,
                                   uint64_t seen) {
  while (!stop.load()) {
    const auto now = clock->Steady();
    if (now >= deadline) return false;
    std::vector<WakeOn> on{{&dispatchWake_, seen}};
    if (pool_ && roomAwaited_.load()) on.push_back({&pool_->Room(), roomSeen_.load()});
    if (WaitForWake(*clock, deadline - now, runCtx_, on)) return !stop.load();
  }
  return false;
}

void AgentGenerator::handOverStep() {
  if (stop.load() || stopGenerator.load()) return;
  roomAwaited_ = false;
  runConsumers(true);
}

std::chrono::nanoseconds AgentGenerator::dispatchPass() {
  if (stop.load()) return {};
  auto start = clock->Steady();
  if (Error err = updateDispatchTasks()) {
    log::Logger.Error("update dispatch tasks err: %s", err);
    return seconds(5);
  }
  if (stopGenerator.load()) {
    log::Logger.Info("agent task generator stop");
    return seconds(10);
  }
  roomAwaited_ = false;
  const int64_t handedBefore = handedOver_.load();
  if (!runConsumers(false)) return seconds(5);
  double took = std::chrono::duration<double>(clock->Steady() - start).count();
  log::Logger.Trace("end of a round of dispatch tasks in %f seconds", took);
  std::chrono::nanoseconds interval = seconds(Cfg.Agent.RequestTaskInterval);
  if (handedOver_.load() == handedBefore) {
    interval = std::max<std::chrono::nanoseconds>(interval, kIdlePassPause);
  }
  return interval;
}

bool AgentGenerator::runConsumers(bool handOverOnly) {
  // A pass needs one consumer at least, or the producer's first hand-over would never end.
  int64_t consumers = std::max<int64_t>(1, Cfg.Agent.DispatchConcurrency);
  int64_t readyCount = 0;
  for (auto& [id, t] : dispatchThreadMap()) {
    size_t buffered;
    {
      MutexLock lk(t->TaskBuffer.Mu);
      buffered = t->TaskBuffer.LocalTaskBuffer.size();
    }
    log::Logger.Trace("[task:%s] dispatch status %t, transfer task buffer len %d", id,
                      t->DispcheckPoint.CurrentSliceDispatchDone.load(), buffered);
    if (ready(*t)) ++readyCount;
  }
  log::Logger.Trace("local has %d tasks ready for dispatch", readyCount);
  if (readyCount == 0) return false;

  log::Logger.Trace("agent ready for dispatch task num is %d", readyCount);
  // One slot: the producer is at most one task ahead of the consumers.
  Chan<MigrationTaskPtr> queue(1);
  std::vector<std::thread> threads;
  threads.emplace_back(
      [this, &queue, handOverOnly] { dispatchProducer(queue, handOverOnly); });
  for (int64_t i = 0; i < consumers; ++i) {
    threads.emplace_back([this, &queue] { dispatchConsumer(queue); });
  }
  for (auto& th : threads) th.join();
  if (pool_) log::Logger.Trace("now the task manger info: %s", pool_->GetTaskPoolInfo());
  return true;
}

void AgentGenerator::takeListedDone(MigrationTaskInfo& t, bool listed, uint64_t asked) {
  if (!listed && t.SnapShotCheckPoint.DispatchDone && t.DoneReportedAt != 0 &&
      asked <= t.DoneReportedAt) {
    log::Logger.Info(
        "[task:%s] the task list says dispatch not done, but it was asked for before the server "
        "answered the agent's report of dispatch done: the task stays done",
        t.TaskID);
    return;
  }
  // Reopened (or never done here): a done the agent comes to later is reported as a new one.
  if (!listed) t.DoneReportedAt = 0;
  t.DispcheckPoint.DispatchDone = listed;
  t.SnapShotCheckPoint.DispatchDone = listed;
}

Error AgentGenerator::updateDispatchTasks() {
  // Before the request: a report answered from now on is answered after this list was made.
  const uint64_t asked = ++listsAsked_;
  auto [reply, err] = agentClient->agentListTask(AgentToken());
  if (err) {
    log::Logger.Error("query server get task list err: %s", err);
    return err;
  }
  if (reply.StatusCode == common::AGENT_TOKEN_EXPIRE) {
    log::Logger.Warn("current agent token: %s has been expire, reload it now", "***");
    return reLoadTaskList();
  }
  MutexLock lk(mutex);
  if (reply.StatusCode == common::AGENT_TASK_NOT_EXISTS) {
    log::Logger.Trace("there has no task to migrate, place wait");
    dispatchMap.clear();
    return {};
  }
  if (reply.StatusCode != common::AGENT_STATUS_OK) {
    return errors::Errorf("query server list ret status code is %d, message: %s",
                          reply.StatusCode, reply.Message);
  }
  log::Logger.Trace("query server get %d tasks", reply.TotalCount);
  std::vector<std::string> ids;
  std::set<std::string> listed;
  for (const TaskInfoItem& item : reply.Result) {
    log::Logger.Trace("list user task resp task:%#v", item.String());
    listed.insert(item.TaskID);
    ids.push_back(item.TaskID);
    auto it = dispatchMap.find(item.TaskID);
    if (it == dispatchMap.end()) {
      dispatchMap[item.TaskID] = taskItem2TaskInfo(item);
      log::Logger.Trace("[task:%s] join in local dispatch map", item.TaskID);
      continue;
    }
    MigrationTaskInfo& t = *it->second;
    log::Logger.Trace("dispatch task:%#v", TaskDump(t));
    t.RunningStatus = item.RunningStatus;
    takeListedDone(t, item.DispatchDone, asked);
    t.DailyStartTime = item.DailyStartTime;
    t.DailyEndTime = item.DailyEndTime;
    if (t.SrcDataProvider == "FILESYSTEM") {
      t.FileSystemListDone = item.FileSystemListDone;
      t.DispcheckPoint.DispatchProcessedCount.TotalObjectCount = item.TotalCount;
      t.DispcheckPoint.ListFileSliceNum = item.ListFileSliceIndex;
      MutexLock bl(t.TaskBuffer.Mu);
      if (t.LocalTaskFileName.empty() && t.ListFileSliceURL.empty() &&
          !item.ListFileSliceURL.empty()) {
        t.ListFileSliceURL = item.ListFileSliceURL;
        t.LocalTaskFileName = localFileName(t, item.ListFileSliceName);
      }
    }
  }
  if (pool_) pool_->UpdateMigrationMap(ids);
  for (auto it = dispatchMap.begin(); it != dispatchMap.end();) {
    if (listed.count(it->first)) {
      ++it;
      continue;
    }
    MigrationTaskInfo& t = *it->second;
    {
      MutexLock bl(t.TaskBuffer.Mu);
      removeListFile(t, true, "[task:%s] remove local file %s err: %s",
                     "[task:%s] remove local file %s success", false);
    }
    log::Logger.Warn("[task:%s] has not in running task maps, now delete it", it->first);
    it = dispatchMap.erase(it);
  }
  return {};
}

void AgentGenerator::dispatchProducer(Chan<MigrationTaskPtr>& queue, bool handOverOnly) {
  std::time_t now = std::chrono::system_clock::to_time_t(clock->Now());
  std::tm local{};
  localtime_r(&now, &local);
  int64_t m = local.tm_hour * 60 + local.tm_min;
  for (auto& [id, t] : dispatchThreadMap()) {
    if (!ready(*t) || (handOverOnly && awaitsListing(*t))) continue;
    if (InDailyWindow(m, t->DailyStartTime, t->DailyEndTime)) {
      if (!queue.Send(t)) break;
    } else {
      log::Logger.Info("[task:%s] now: [%d or %d] not in migrate section: [%d, %d]", id, m,
                       m - 1440, t->DailyStartTime, t->DailyEndTime);
    }
  }
  queue.Close();
}

void AgentGenerator::dispatchConsumer(Chan<MigrationTaskPtr>& queue) {
  while (std::optional<MigrationTaskPtr> next = queue.Recv()) {
    MigrationTaskInfo& t = **next;
    const std::string& id = t.TaskID;
    {
      // The progress thread may replace the slice's name and URL meanwhile (under this lock).
      MutexLock lk(t.TaskBuffer.Mu);
      log::Logger.Debug("[task:%s] task information:%#v", id, TaskDump(t));
    }
    if (awaitsListing(t)) {
      // The tree is listed and announced here; its slices come back in a later task list.
      if (Error err = FileSystemListLocal(t)) {
        log::Logger.Trace("[task:%s] file system list err:%s", id, err);
      } else if (Error nerr = FileSystemNotifyMaster(t)) {
        log::Logger.Trace("[task:%s] file system notify migration master err:%s", id, nerr);
      }
      continue;
    }
    std::string name, url, path;
    Error perr;
    {
      MutexLock lk(t.TaskBuffer.Mu);
      name = t.LocalTaskFileName;
      url = t.ListFileSliceURL;
      Result<std::string> where = ListFilePath(t);
      path = where.value;
      perr = where.err;
    }
    log::Logger.Trace("[task:%s] start to dispatch, local file: %s", id, perr ? name : path);
    if (pool_) {
      auto [quota, exists] = pool_->GetBucketFlowControl(t.DstBucket);
      log::Logger.Trace("[task:%s] dst bucket:%s, quota exist:%t, bucket quota map:%#v", id,
                        t.DstBucket, exists, quota.String());
    }
    if (t.DispcheckPoint.CurrentSliceDispatchDone.load()) {
      log::Logger.Info("[task:%s] current slice has dispatched done", id);
      continue;
    }
    if (t.DispcheckPoint.DispatchDone.load()) {
      log::Logger.Info("[task:%s] has been dispatched done", id);
      continue;
    }
    if (t.RunningStatus != 2) {
      log::Logger.Trace("[task:%s] running status is: %d not allow dispatch", id, t.RunningStatus);
      continue;
    }
    if (sendTaskTotaskManager(t) != 0) continue;
    {
      // Under the task's lock, with the slice's name and URL taken again: the progress thread
      // may have finished the slice and a reply started the next one since the look above.
      MutexLock lk(t.TaskBuffer.Mu);
      if (t.DispcheckPoint.CurrentSliceReadDone.load()) {
        log::Logger.Debug("[task:%s] current slice read done", id);
        if (t.TaskBuffer.HasDoneTask.empty() &&
            !t.DispcheckPoint.CurrentSliceDispatchDone.exchange(true)) {
          // Its report asks for the next slice at once.
          progressWake_.Notify();
        }
        continue;
      }
      name = t.LocalTaskFileName;
      url = t.ListFileSliceURL;
      Result<std::string> where = ListFilePath(t);
      path = where.value;
      perr = where.err;
    }
    if (perr) {
      // No list file yet, or a name that is not plain: nothing to download or read.
      log::Logger.Error("[task:%s] local file %s not exists, maybe download failed", id, name);
      continue;
    }
    if (!utils::FileExists(path) && t.IsListFileURLValid.load()) {
      auto [n, derr] = downloadFile2Local(ListClient(), url, path);
      t.LocalTaskFileSize = derr ? -1 : n;
      if (derr) {
        log::Logger.Error("[task:%s] download object list file to local %s from %s err: %s", id,
                          path, CutLinkQueries(url), derr);
        t.IsListFileURLValid = false;
        if (Error rerr = utils::DeleteLocalFile(path)) {
          log::Logger.Error("[task:%s] delete local file %s err: %s", id, path, rerr);
        }
        continue;
      }
      log::Logger.Trace("[task:%s] download object list file to local: %s success", id, path);
      t.IsListFileURLValid = true;
    }
    if (!utils::FileExists(path)) {
      log::Logger.Error("[task:%s] local file %s not exists, maybe download failed", id, path);
      continue;
    }
    if (t.LocalTaskFileSize == -1) {
      log::Logger.Error("[task:%s] record local file %s size is -1", id, path);
      continue;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      log::Logger.Warn("[task:%s] get local file %s stat error: %s", id, path,
                       io::NewPathError("stat", path, errno));
      continue;
    }
    if (static_cast<int64_t>(st.st_size) == t.LocalTaskFileSize) {
      const int64_t offset = t.DispcheckPoint.Offset.load();
      generateTaskTolocalBuffer(t);
      const bool readToEnd = t.DispcheckPoint.CurrentSliceReadDone.load();
      // Lines read are handed over by a step that follows at once; a slice read to its end
      // may be finished already (the progress loop looks).
      if (readToEnd || t.DispcheckPoint.Offset.load() != offset) dispatchWake_.Notify();
      if (readToEnd) progressWake_.Notify();
    } else {
      log::Logger.Error("[task:%s] local file %s size not equal to task file size: %d != %d", id,
                        path, static_cast<int64_t>(st.st_size), t.LocalTaskFileSize);
      if (Error rerr = utils::DeleteLocalFile(path)) {
        log::Logger.Error("[task:%s] delete local file %s err: %s", id, path, rerr);
      }
    }
  }
  pause(std::chrono::milliseconds(50));
}

int32_t AgentGenerator::sendTaskTotaskManager(MigrationTaskInfo& t) {
  MutexLock lk(t.TaskBuffer.Mu);
  int64_t sent = 0;
  int32_t code = 0;
  while (!stop.load()) {
    auto [task, err] = t.TaskBuffer.Next();
    if (err) {
      log::Logger.Warn("[task:%s] get local task buffer front error: %s", t.TaskID, err);
      break;
    }
    // Taken before the offer: room made after the refusal ends the pause below.
    const uint64_t roomSeen = pool_->Room().Seq();
    auto [ret, aerr] = pool_->AddTask(task);
    if (ret != 0) {
      log::Logger.Warn("[task:%s] add to task manger failed due to flow control, ret: %s, err: %s",
                       t.TaskID, common::StatusCodeMap[ret], aerr);
      // Held under the task's lock, as the pool needs the pause to free room. A full pool ends
      // it when it has room again, and the dispatch loop's pause as well; a quota is waited out.
      if (ret == common::CODE_TASK_POOL_FULL) {
        roomSeen_ = roomSeen;
        roomAwaited_ = true;
        WaitForWake(*clock, seconds(2), runCtx_, {{&pool_->Room(), roomSeen}});
      } else if (ret == common::CODE_TASK_QUOTA_REACHED) {
        pause(seconds(2));
      }
      code = ret;
      break;
    }
    t.TaskBuffer.LocalTaskBuffer.pop_front();
    ++sent;
  }
  handedOver_.fetch_add(sent);
  log::Logger.Info("[task:%s] actual send %d tasks to taskManager", t.TaskID, sent);
  return code;
}

}  // namespace tarnwell::agent
