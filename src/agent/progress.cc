// The progress-report loop: the checkpoint walk over the finished head of each migration task's
// transfer tasks, the update call with one item per migration task, and the reply that hands out
// the next slice.
#include "agent/conf/configure.h"
#include "agent/generator.h"
#include "agent/list_lines.h"
#include "base/errors.h"
#include "base/mutex.h"
#include "common/code_tables.h"
#include "jex/body.h"
#include "log/log.h"

namespace tarnwell::agent {
namespace {

using std::chrono::seconds;

FailedTaskItem objectItem(const common::TransferTask& t) {
  FailedTaskItem f;
  f.ObjectName = t.SrcObjectName;
  f.Size = t.ObjectSize;
  f.StorageClass = t.SrcStorageClass;
  f.ErrInfo = t.ErrorInfo;
  f.ObjectCRC64 = t.ObjectCRC64;
  f.RUKObjectCRC64 = t.RUKObjectCRC64;
  f.ObjectMD5 = t.ObjectMD5;
  f.RUKObjectMD5 = t.RUKObjectMD5;
  f.DstBucket = t.DstBucketName;
  f.DstObject = t.DstObjectName;
  f.MTime = t.MTime;
  return f;
}

}  // namespace

const Error ErrStaleReport = errors::New("the report was made before the agent signed in again");

void AgentGenerator::TaskUpdateLoop() {
  while (!stop.load()) {
    const std::chrono::nanoseconds interval = updatePass();
    awaitReport(clock->Steady() + interval);
  }
}

void AgentGenerator::awaitReport(std::chrono::steady_clock::time_point deadline) {
  while (!stop.load()) {
    const auto now = clock->Steady();
    if (now >= deadline) return;
    // The counts first, then the look: an event after the look ends the pause at once.
    const uint64_t seen = progressWake_.Seq();
    const uint64_t leased = pool_ ? pool_->Leased().Seq() : 0;
    const uint64_t finished = pool_ ? pool_->Finished().Seq() : 0;
    const SliceTails tails = sliceTails();
    if (tails.finished) return;
    std::vector<WakeOn> on{{&progressWake_, seen}};
    // Tasks are leased in line order, so a slice's last transfer task is among the last to be
    // done: until it is leased only leases can change the answer, after that only completions.
    if (pool_ && tails.lastQueued) on.push_back({&pool_->Leased(), leased});
    if (pool_ && tails.lastLeased) on.push_back({&pool_->Finished(), finished});
    WaitForWake(*clock, deadline - now, runCtx_, on);
  }
}

AgentGenerator::SliceTails AgentGenerator::sliceTails() {
  SliceTails tails;
  MutexLock lk(mutex);
  for (auto& [id, tp] : dispatchMap) {
    MigrationTaskInfo& t = *tp;
    // As the consumer finds a slice done: a task that dispatches and is not done as a whole.
    if (t.SliceReported.load() || t.RunningStatus != 2 || t.DispcheckPoint.DispatchDone.load()) {
      continue;
    }
    bool finished = t.DispcheckPoint.CurrentSliceDispatchDone.load();
    if (!finished && t.DispcheckPoint.CurrentSliceReadDone.load()) {
      MutexLock bl(t.TaskBuffer.Mu);
      finished = t.DispcheckPoint.CurrentSliceReadDone.load() &&
                 t.TaskBuffer.LocalTaskBuffer.empty();
      // From the back: the first one not done is near it.
      const auto last = t.TaskBuffer.HasDoneTask.rbegin();
      for (auto it = last; finished && it != t.TaskBuffer.HasDoneTask.rend(); ++it) {
        const common::TaskStatus status = (*it)->Status.Load();
        if (status == common::TASK_DONE) continue;
        finished = false;
        if (it == last && status == common::TASK_WAITING) {
          tails.lastQueued = true;
        } else {
          tails.lastLeased = true;
        }
      }
      if (!finished && !t.TaskBuffer.LocalTaskBuffer.empty()) tails.lastQueued = true;
    }
    if (finished) {
      t.SliceReported = true;
      tails.finished = true;
      return tails;
    }
  }
  return tails;
}

std::chrono::nanoseconds AgentGenerator::updatePass() {
  auto start = clock->Steady();
  uint64_t generation = 0;
  std::vector<UpdateTaskReqItem> report = updateDispatchCheckPoint(&generation);
  bool sent = false;
  if (!report.empty()) {
    int64_t failures = 0;
    while (!stop.load()) {
      Error err = taskUpdate(report, generation);
      if (!err) {
        sent = true;
        break;
      }
      if (errors::Is(err, ErrStaleReport)) {
        // The new records start from what the server holds; the next pass reports them.
        log::Logger.Warn("query server update task err: %s, the report is dropped", err);
        break;
      }
      int64_t limit = Cfg.Agent.StopGenWhenMaxRetry.Load();
      if (failures < limit) {
        ++failures;
      } else {
        log::Logger.Error(
            "the number of failed requests to the server has reached %d times, will stop task "
            "generator",
            limit);
        stopGenerator = true;
      }
      log::Logger.Error("query server update task err: %s, will retry in 1 second", err);
      pause(seconds(1));
    }
  }
  stopGenerator = false;
  double took = std::chrono::duration<double>(clock->Steady() - start).count();
  log::Logger.Info("end of a round of update tasks in %f seconds", took);
  std::chrono::nanoseconds interval = seconds(Cfg.Agent.UpdateTaskInterval);
  if (!sent) interval = std::max<std::chrono::nanoseconds>(interval, kIdlePassPause);
  return interval;
}

std::vector<UpdateTaskReqItem> AgentGenerator::updateDispatchCheckPoint(uint64_t* generation) {
  std::vector<UpdateTaskReqItem> report;
  const int64_t maxFailed = Cfg.Agent.TaskUpdateMaxFailedNum.Load();
  const bool writeReport = Cfg.Agent.WriteReport;
  MutexLock lk(mutex);
  if (generation) *generation = RecordsGeneration();
  for (auto& [id, tp] : dispatchMap) {
    MigrationTaskInfo& task = *tp;
    UpdateTaskReqItem item;
    item.Name = task.Name;
    item.TaskID = task.TaskID;
    ProcessedCount& c = task.DispcheckPoint.DispatchProcessedCount;
    {
      MutexLock bl(task.TaskBuffer.Mu);
      auto& done = task.TaskBuffer.HasDoneTask;
      bool passed = false;  // a transfer task was passed in this walk
      while (!done.empty()) {
        common::TransferTask& t = *done.front();
        if (t.Status.Load() != common::TASK_DONE) {
          // The pool may be taking a worker's report on this task right now: its result fields
          // are copied under the pool's lock (which comes after this task's lock).
          const common::TransferTaskResult r = pool_ ? pool_->ReadResult(t) : common::ResultOf(t);
          log::Logger.Warn(
              "[task:%s] dispatch checkpoint blocked by unfinished task, object:%s, "
              "transfer_id:%s, status:%d, offset:%d, retry:%d/%d, ret:%d, err:%s, "
              "local_buffer_len:%d, has_done_len:%d, current_slice_read_done:%t, "
              "current_slice_dispatch_done:%t",
              task.TaskID, t.SrcObjectName, t.TaskID, r.Status, t.Offset, r.CurRetryTime,
              r.MaxRetryTime, r.RetCode, r.ErrorInfo, task.TaskBuffer.LocalTaskBuffer.size(),
              done.size(), task.DispcheckPoint.CurrentSliceReadDone.load(),
              task.DispcheckPoint.CurrentSliceDispatchDone.load());
          break;
        }
        const int64_t size = t.ObjectSize;
        if (t.CurRetryTime > t.MaxRetryTime) {
          const bool checkFailed = (t.EnableCRC64ECMAValidation || t.EnableMD5Validation) &&
                                   common::IsDigestMismatch(t.RetCode);
          if (checkFailed && t.NotWritten == 1) {
            // Refused before its commit: nothing was written, so nothing is counted as moved.
            c.TotalFailCount += 1;
            c.TotalValidationFailedCount += 1;
          } else if (checkFailed) {
            // The written object's digest differs: it stays in place.
            c.TotalFinishedCount += 1;
            c.TotalFinishedBytes += size;
            c.TotalValidationFailedCount += 1;
            if (!t.IsSkipped) c.RealFinishedBytes += size;
          } else {
            c.TotalFailCount += 1;
          }
          FailedTaskItem f = objectItem(t);
          if (task.SrcDataProvider == "HTTP") f.ObjectName = t.SrcObjectURL;
          f.Result = -1;
          f.RetCode = t.RetCode;
          item.FailedTasks.push_back(std::move(f));
          log::Logger.Warn("[task:%s] [%s %d %s] migration failed: %s", t.MigTaskInfoID,
                           t.SrcObjectName, size, t.SrcStorageClass, t.ErrorInfo);
        } else {
          if (task.SrcDataProvider == "TAVORIX" || task.SrcDataProvider == "TAVORIXHDFS" ||
              writeReport) {
            if (task.SrcDataProvider == "TAVORIXHDFS" && t.IsSkipped == 0) t.ErrorInfo.clear();
            FailedTaskItem f = objectItem(t);
            f.Result = t.IsSkipped;
            f.RetCode = 1;
            item.FailedTasks.push_back(std::move(f));
          }
          log::Logger.Debug("[task:%s] %s migration success", t.MigTaskInfoID, t.SrcObjectName);
          c.TotalFinishedCount += 1;
          c.TotalFinishedBytes += size;
          if (common::IsDigestMismatch(t.RetCode)) {
            c.TotalValidationFailedCount += 1;
          } else {
            c.TotalValidationFinishedCount += 1;
            c.TotalValidationFinishedBytes += size;
          }
          if (!t.IsSkipped) c.RealFinishedBytes += size;
        }
        c.TotalObjectBytes += size;
        if (c.TotalFailCount + c.TotalFinishedCount == c.TotalObjectCount) {
          log::Logger.Trace("[task:%s] reach here", task.TaskID);
          task.DispcheckPoint.DispatchDone = true;
          task.SnapShotCheckPoint.DispatchDone = true;
        }
        task.SnapShotCheckPoint.DispatchOffset = t.Offset;
        done.pop_front();
        passed = true;
        if (static_cast<int64_t>(item.FailedTasks.size()) > maxFailed) break;
      }
      // The checkpoint has passed the last transfer task of a slice read to its end: the slice is
      // done now, as the consumer would find it at its next look, so this report asks for the
      // next slice rather than the one after it.
      if (task.RunningStatus == 2 && !task.DispcheckPoint.DispatchDone.load() &&
          task.DispcheckPoint.CurrentSliceReadDone.load() && done.empty() &&
          task.TaskBuffer.LocalTaskBuffer.empty()) {
        task.DispcheckPoint.CurrentSliceDispatchDone = true;
      }
      // A listing that ended for good leaves nothing to dispatch once the entry standing for its
      // tree has been counted. A task list made before the server heard of it does not undo it
      // (takeListedDone), as for a task whose objects are all through.
      if (task.FileSystemListFailed.load() && passed && done.empty()) {
        task.DispcheckPoint.DispatchDone = true;
        task.SnapShotCheckPoint.DispatchDone = true;
      }
    }
    log::Logger.Trace("[task:%s] dispatch checkpoint update success", task.TaskID);
    item.FinishedCount = c.TotalFinishedCount;
    item.FailedCount = c.TotalFailCount;
    item.TotalBytes = c.TotalObjectBytes;
    item.TotalFinishedBytes = c.TotalFinishedBytes;
    item.RealFinishedBytes = c.RealFinishedBytes;
    item.TotalValidationFinishedCount = c.TotalValidationFinishedCount;
    item.TotalValidationFinishedBytes = c.TotalValidationFinishedBytes;
    item.TotalValidationFailedCount = c.TotalValidationFailedCount;
    item.Offset = task.SnapShotCheckPoint.DispatchOffset;
    item.SliceDispatchDone = task.DispcheckPoint.CurrentSliceDispatchDone.load();
    item.DispatchDone = task.SnapShotCheckPoint.DispatchDone;
    // Until the server answers this report, a task list it made may still say not done.
    if (item.DispatchDone && task.DoneReportedAt == 0) task.DoneReportedAt = kDoneUnanswered;
    item.NeedUpdateListURL = !task.IsListFileURLValid.load() || item.SliceDispatchDone;
    // This report asks for the next slice: the slice needs no report at once any more.
    if (item.SliceDispatchDone) task.SliceReported = true;
    log::Logger.Trace("[task%s] reach 4, dispatchDone: %t", task.TaskID, item.DispatchDone);
    log::Logger.Trace(
        "[task:%s] update task info [TotalObjectCount: %d, TotalFinishedCount: %d,TotalFailCount: "
        "%d, Offset: %d, CurrentSliceDispatchDone: %t, CurrentSliceReadDone: %t, DispatchDone: "
        "%t]",
        task.TaskID, c.TotalObjectCount, c.TotalFinishedCount, c.TotalFailCount, item.Offset,
        item.SliceDispatchDone, task.DispcheckPoint.CurrentSliceReadDone.load(),
        task.DispcheckPoint.DispatchDone.load());
    report.push_back(std::move(item));
  }
  return report;
}

Error AgentGenerator::taskUpdate(const std::vector<UpdateTaskReqItem>& items,
                                 std::optional<uint64_t> generation) {
  AgentUpdateReqConfig req;
  req.TaskUpdateInfo = items;
  req.AgentToken = AgentToken();
  // After the token: a reload changes the generation before it signs in for a new token.
  if (generation && *generation != RecordsGeneration()) return ErrStaleReport;
  auto [text, merr] = Marshal(req);
  if (merr) {
    log::Logger.Error("agent update task body marshal err: %s", merr);
    return merr;
  }
  // The server gets every failed object's name whole; the line shows each link (an HTTP
  // source's failed object is named by its link, signature and all) without its query.
  if (log::Logger.Accepts(filterlog::DEBUG)) {
    log::Logger.Debug("agent update task body: %s", CutLinkQueries(req.String()));
  }
  auto [body, berr] = jex::NewBodyFromString(text);
  if (berr) {
    log::Logger.Error("init update task info body err: %s", berr);
    return berr;
  }
  auto [reply, err] = agentClient->agentUpdataTask(body);
  if (err) {
    log::Logger.Error("query server update task info err: %s", err);
    return err;
  }
  if (reply.StatusCode != common::AGENT_STATUS_OK) {
    return errors::Errorf("query server update ret status code is: %s, message: %s",
                          std::string(common::AgentStatusMap[reply.StatusCode]), reply.Message);
  }
  MutexLock lk(mutex);
  if (generation && *generation != RecordsGeneration()) return ErrStaleReport;
  // The server holds the dones of this report now: only task lists asked for from here on show
  // it, and only they may undo one.
  const uint64_t answeredAt = listsAsked_.load();
  for (const UpdateTaskReqItem& item : items) {
    if (!item.DispatchDone) continue;
    auto it = dispatchMap.find(item.TaskID);
    if (it != dispatchMap.end() && it->second->DoneReportedAt == kDoneUnanswered) {
      it->second->DoneReportedAt = answeredAt;
    }
  }
  // A slice to start (the next one, or a fresh link after a failed download): the dispatch
  // loop downloads and reads it at once.
  bool startSlice = false;
  for (const UpdateResItem& r : reply.Result) {
    auto it = dispatchMap.find(r.TaskID);
    if (it == dispatchMap.end()) continue;
    MigrationTaskInfo& t = *it->second;
    if (r.NextURLValid) {
      MutexLock bl(t.TaskBuffer.Mu);
      t.ListFileSliceURL = r.NextSliceFileURL;
      t.LocalTaskFileName = localFileName(t, r.NextSliceFileName);
      if (!t.IsListFileURLValid.exchange(true)) startSlice = true;
      if (t.DispcheckPoint.CurrentSliceDispatchDone.load()) {
        t.DispcheckPoint.CurrentSliceReadDone = false;
        t.DispcheckPoint.CurrentSliceDispatchDone = false;
        t.DispcheckPoint.Offset = 0;
        t.SnapShotCheckPoint.DispatchOffset = 0;
        t.SliceReported = false;
        startSlice = true;
      }
      log::Logger.Trace("[task:%s] update next slice url: %s, local file name: %s", t.TaskID,
                        CutLinkQueries(t.ListFileSliceURL), t.LocalTaskFileName);
    }
    t.DispcheckPoint.DispatchDone = r.DispatchDone;
    log::Logger.Trace("[task:%s] reach 2, disPathDone:%t", t.TaskID, r.DispatchDone);
  }
  if (startSlice) dispatchWake_.Notify();
  return {};
}

}  // namespace tarnwell::agent
