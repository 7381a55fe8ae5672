/*
 * Signs the agent in to its control server, keeps one MigrationTaskInfo record per task of the
 * reply in dispatchMap, and clears up at a reload or stop. init and reLoadTaskList both empty the
 * map under mutex and end in loadTaskList, which stores the agent token, converts the items with
 * taskItem2TaskInfo and hands the task ids to the pool. The conversion also picks the local
 * list-file name, which ListFilePath checks again before a removal. init has to come before a
 * reload, because it creates the agentClient used there. Token and generation have their own lock,
 * so reading them does not wait for a sign-in that holds mutex.
 */
#include "agent/generator.h"

#include "agent/conf/configure.h"
#include "agent/list_lines.h"
#include "agent/object_list.h"
#include "base/errors.h"
#include "base/mutex.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "common/code_tables.h"
#include "http/client_config.h"
#include "http/secrets.h"
#include "jex/body.h"
#include "log/log.h"
#include "utils/file_helpers.h"

namespace tarnwell::agent {

std::shared_ptr<http::Client> DefaultHTTPClient;
AgentGenerator* DefaultAgentGenerator = nullptr;

std::shared_ptr<http::Client> NewListHTTPClient() {
  http::ClientConfig conf;
  conf.DisableKeepAlives = true;
  conf.DialTimeout = std::chrono::seconds(2);
  // This bounds a stall, not a whole download: a large list may take longer than kListReadStall as
  // long as bytes keep coming.
  conf.ReadTimeout = kListReadStall;
  conf.ResponseHeaderTimeout = kListReadStall;
  conf.TLSHandshakeTimeout = std::chrono::seconds(10);
  auto client = std::make_shared<http::Client>();
  client->Transport = http::NewTransportCustom(conf);
  return client;
}

// ---- local names ----

Error CheckListFileName(const std::string& name) {
  // ".." is refused anywhere in the name, so "a..b" fails too, although it names no parent
  // directory.
  if (name.empty() || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || name.find("..") != std::string::npos) {
    return errors::Errorf("list file name %q is not a plain file name", name);
  }
  return {};
}

// Works in place, so the length stays the same and each test sees the previous character as
// already replaced: "a/b..c" becomes "a_b._c", and "..." becomes "._." because the last dot then
// follows "_".
std::string PlainFileName(std::string name) {
  for (size_t i = 0; i < name.size(); ++i) {
    char& c = name[i];
    if (c == '/' || c == '\0' || (c == '.' && i > 0 && name[i - 1] == '.')) c = '_';
  }
  return name;
}

Result<std::string> DataFilePath(const std::string& name) {
  if (Error err = CheckListFileName(name)) return {"", err};
  std::string dir = Cfg.Agent.DataPath;
  // Adds the separator only where it is missing: "/var/x" and "/var/x/" give the same result. An
  // empty DataPath adds none, which leaves a path relative to the working directory.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return {dir + name, {}};
}

Result<std::string> ListFilePath(const MigrationTaskInfo& task) {
  if (task.LocalTaskFileName.empty()) return {"", errors::New("no list file")};
  return DataFilePath(task.LocalTaskFileName);
}

Result<std::string> GenFileNameFromURL(const std::string& url) {
  std::vector<std::string> pieces = strings::Split(url, "?");
  if (pieces.size() == 2) {
    std::vector<std::string> parts = strings::Split(pieces[0], "/");
    if (parts.size() == 4) return {parts[3], {}};
  }
  return {"", errors::New("the url not format")};
}

std::string GenMigrationTaskFileName(const MigrationTaskInfo& task) {
  // Only the prefix is escaped here, so the result need not be a plain file name; localFileName
  // passes it through PlainFileName.
  return strings::ToUpper(task.SrcDataProvider) + "_" + task.TaskID + "_" + task.SrcBucket + "_" +
         QueryEscape(task.SrcPrefix) + "_" + task.DstBucket;
}

// ---- the generator ----

AgentGenerator::AgentGenerator(common::TaskManager* pool, std::shared_ptr<http::Client> listClient)
    : pool_(pool), listClient_(std::move(listClient)) {
  // Stop cancels this context to end a sleep in pause early.
  std::tie(runCtx_, cancelRun_) = WithCancel(Context::Background());
}

void AgentGenerator::pause(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) clock->Sleep(d, runCtx_);
}

std::string AgentGenerator::localFileName(const MigrationTaskInfo& task,
                                          const std::string& serverName) {
  if (!serverName.empty()) {
    Error err = CheckListFileName(serverName);
    // A plain server name is returned without a random part, so the same name leads to the same
    // local path each time.
    if (!err) return serverName;
    // The name would be joined to the data directory: one that could leave it is not used.
    log::Logger.Error("[task:%s] slice file name from the server refused, a local name is used: %s",
                      task.TaskID, err);
  }
  auto [base, err] = GenFileNameFromURL(task.ListFileSliceURL);
  // A URL of another shape is no failure here: the name is then built from the task's own fields,
  // which must therefore be filled in before this call.
  if (err) base = GenMigrationTaskFileName(task);
  // The random part keeps names apart when two calls start from the same URL or task. Cleaning
  // comes last so that it covers the whole name, and the "_" means the result is never empty.
  return PlainFileName(base + "_" + utils::GenRandomString(10));
}

std::string AgentGenerator::AgentToken() const {
  MutexLock lk(tokenMu_);
  return agentToken_;
}

uint64_t AgentGenerator::RecordsGeneration() const {
  MutexLock lk(tokenMu_);
  return generation_;
}

// The counter changes under both mutex and tokenMu_: a holder of mutex can rely on it staying put,
// while RecordsGeneration needs only tokenMu_.
void AgentGenerator::newGeneration() {
  MutexLock lk(tokenMu_);
  ++generation_;
}

Error AgentGenerator::init(const Context& ctx) {
  MutexLock lk(mutex);
  // Raised before the records go, so a report that noted the earlier number can be told from one
  // about the new records.
  newGeneration();
  dispatchMap.clear();
  stop = false;
  stopGenerator = false;
  auto [client, err] = NewClientWithConfig(
      {Cfg.Account.AccessKeyID, Cfg.Account.SecretAccessKey, Cfg.Server.Host, false, controlPath});
  // On this return the map is already empty and agentClient keeps its earlier value.
  if (err) return err;
  agentClient = client;
  return loadTaskList(ctx);
}

MigrationTaskPtr AgentGenerator::taskItem2TaskInfo(const TaskInfoItem& item) {
  auto t = std::make_shared<MigrationTaskInfo>();
  t->TaskID = item.TaskID;
  t->Name = item.Name;
  t->RunningStatus = item.RunningStatus;
  t->Strategy = item.Strategy;
  t->MigrationDone = item.MigrationDone;
  t->KeepPath = item.KeepPath;
  t->SrcDataProvider = item.SrcProvider;
  t->SrcAkEncrypt = item.SrcAkEncrypt;
  t->SrcSkEncrypt = item.SrcSkEncrypt;
  t->SrcBucket = item.SrcBucket;
  t->SrcPrefix = item.SrcPrefix;
  t->SrcEndpoint = item.SrcEndpoint;
  t->SrcRegion = item.SrcRegion;
  t->SrcObjectURL = item.SrcObjectURL;
  t->DstAkEncrypt = item.DstAkEncrypt;
  t->DstSkEncrypt = item.DstSkEncrypt;
  t->DstSessionToken = item.DstSessionToken;
  t->DstBucket = item.DstBucket;
  t->DstPrefix = item.DstPrefix;
  t->DstEndpoint = item.DstEndpoint;
  t->DstDataProvider = item.DstDataProvider;
  t->DstRegion = item.DstRegion;
  t->DstACL = item.DstACL;
  t->DstStorageClass = item.DstStorageClass;
  t->DstBucketStorageClass = item.DstBucketStorageClass;
  // The bandwidth comes from this agent's configuration, not from the server's item.
  t->BandWidth = Cfg.FlowControl.BandWidth.Load();
  t->ListFileSliceURL = item.ListFileSliceURL;
  t->IsListFileURLValid = true;
  t->LocalTaskFileSize = 0;
  t->DailyStartTime = item.DailyStartTime;
  t->DailyEndTime = item.DailyEndTime;
  t->FileSystemListDone = item.FileSystemListDone;
  t->SrcObjectStartTime = item.SrcObjectStartTime;
  t->SrcObjectEndTime = item.SrcObjectEndTime;
  t->NotIncludeConfig = item.NotIncludeConfig;
  t->EnableCRC64ECMAValidation = item.EnableCRC64ECMAValidation;
  t->EnableMD5Validation = item.EnableMD5Validation;
  t->TaskBuffer.LocalBufferTaskSize = Cfg.Agent.LocalBufferTaskSize;

  ProcessedCount& c = t->DispcheckPoint.DispatchProcessedCount;
  c.TotalObjectCount = item.TotalCount;
  c.TotalObjectBytes = item.TotalBytes;
  c.TotalFinishedBytes = item.TotalFinishedBytes;
  c.RealFinishedBytes = item.RealFinishedBytes;
  c.TotalFinishedCount = item.FinishedCount;
  c.TotalFailCount = item.FailedCount;
  c.TotalValidationFinishedCount = item.TotalValidationFinishedCount;
  c.TotalValidationFinishedBytes = item.TotalValidationFinishedBytes;
  c.TotalValidationFailedCount = item.TotalValidationFailedCount;
  // Both checkpoints start at the server's offset: with Offset 4096, reading resumes at byte 4096
  // and 4096 also counts as committed.
  t->DispcheckPoint.Offset = item.Offset;
  t->SnapShotCheckPoint.DispatchOffset = item.Offset;
  t->DispcheckPoint.DispatchDone = item.DispatchDone;
  t->SnapShotCheckPoint.DispatchDone = item.DispatchDone;
  t->DispcheckPoint.ListFileSliceNum = item.ListFileSliceIndex;

  // A configured internal endpoint replaces the server's for every task, so these lines must stay
  // after the copies above.
  if (!Cfg.Agent.SrcInternalEndpoint.empty()) t->SrcEndpoint = Cfg.Agent.SrcInternalEndpoint;
  if (!Cfg.Agent.DstInternalEndpoint.empty()) t->DstEndpoint = Cfg.Agent.DstInternalEndpoint;

  // A FILESYSTEM task whose listing is not done has no list file yet. Its name stays empty unless
  // the server gave one, and ListFilePath then answers "no list file". Other tasks always get a
  // name, generated if need be.
  bool waitsForListing = t->SrcDataProvider == "FILESYSTEM" && t->FileSystemListDone == 0;
  if (!item.ListFileSliceName.empty() || !waitsForListing) {
    t->LocalTaskFileName = localFileName(*t, item.ListFileSliceName);
  }

  log::Logger.Trace(
      "[task:%s] get new task from server [TotalCount: %d, FinishedCount: %d, FailedCount: %d, "
      "Offset: %d, ListFileSliceIndex: %d, DispatchDone: %t]",
      item.TaskID, item.TotalCount, item.FinishedCount, item.FailedCount, item.Offset,
      item.ListFileSliceIndex, item.DispatchDone);
  return t;
}

Error AgentGenerator::loadTaskList(const Context& ctx) {
  AgentInitializationConfig conf;
  conf.TaskIDList = Cfg.Agent.MigrationTaskList;
  auto [text, merr] = Marshal(conf);
  if (merr) return errors::Errorf("agent initialozation body marshal error: %s", merr);
  auto [body, berr] = jex::NewBodyFromString(text);
  if (berr) return errors::Errorf("init load task list body error: %s", berr);
  auto [reply, cerr] = agentClient->agentInitialization(body, ctx);
  if (cerr) return errors::Errorf("query server init agent error: %s", cerr);
  {
    // The token is stored before the status is looked at, because an agent without tasks still
    // needs it, for instance for the quit call in Stop.
    MutexLock lk(tokenMu_);
    agentToken_ = reply.AgentToken;
  }
  // Having no tasks counts as a successful sign-in. The map stays empty, as both callers cleared
  // it, and the pool is not called.
  if (reply.StatusCode == common::AGENT_TASK_NOT_EXISTS) {
    log::Logger.Info("there has no task to migrate, agent master init success");
    return {};
  }
  if (reply.StatusCode != common::AGENT_STATUS_OK) return errors::New(reply.Message);
  std::vector<std::string> ids;
  for (const TaskInfoItem& item : reply.Result) {
    MigrationTaskPtr t = taskItem2TaskInfo(item);
    // Should a TaskID occur twice in the reply, the later item replaces the earlier record.
    dispatchMap[item.TaskID] = t;
    ids.push_back(item.TaskID);
    log::Logger.Trace("[task:%s] get taskinfo from server, object list url: %s, local file name: %s",
                      t->TaskID, CutLinkQueries(t->ListFileSliceURL), t->LocalTaskFileName);
  }
  if (pool_) pool_->UpdateMigrationMap(ids);
  log::Logger.Info("total get %d tasks, agent master init success", reply.Result.size());
  return {};
}

void AgentGenerator::removeListFile(MigrationTaskInfo& task, bool keepData, const char* failFormat,
                                    const char* doneFormat, bool logName) {
  auto [path, perr] = ListFilePath(task);
  if (perr) {
    // No name yet (a FILESYSTEM task waiting for its listing): nothing to remove. A name that is
    // not plain never had a file made for it.
    if (!task.LocalTaskFileName.empty()) {
      log::Logger.Error(failFormat, task.TaskID, logName ? task.LocalTaskFileName : path, perr);
    }
    return;
  }
  // The reload passes keepData as true, so a path such as "/x/listdata" survives it; Stop passes
  // false and removes that file too.
  if (keepData && strings::HasSuffix(path, "data")) return;
  const std::string& shown = logName ? task.LocalTaskFileName : path;
  // A failed removal is only logged, so it holds up neither the reload nor the stop.
  if (Error err = utils::DeleteLocalFile(path)) {
    log::Logger.Error(failFormat, task.TaskID, shown, err);
  } else {
    log::Logger.Trace(doneFormat, task.TaskID, shown);
  }
}

Error AgentGenerator::reLoadTaskList() {
  MutexLock lk(mutex);
  newGeneration();
  if (pool_) pool_->ClearTasks();
  for (auto it = dispatchMap.begin(); it != dispatchMap.end();) {
    MigrationTaskInfo& task = *it->second;
    {
      MutexLock bl(task.TaskBuffer.Mu);
      removeListFile(task, true, "[task:%s] remove local file %s err: %s",
                     "[task:%s] remove local file %s success", false);
    }
    // The guard on TaskBuffer.Mu must be released by now: erase may drop the last pointer to the
    // record, which would destroy the mutex while it is still locked.
    it = dispatchMap.erase(it);
  }
  // If this sign-in fails the map stays empty, since the old records are already gone. The
  // existing agentClient is used again.
  return loadTaskList();
}

std::vector<MigrationTaskPtr> AgentGenerator::Tasks() const {
  MutexLock lk(mutex);
  std::vector<MigrationTaskPtr> tasks;
  tasks.reserve(dispatchMap.size());
  // Copies the pointers, not the records: callers can walk the list without mutex and the records
  // stay alive, but their fields may still change.
  for (const auto& [id, t] : dispatchMap) tasks.push_back(t);
  return tasks;
}

Error AgentGenerator::Stop() {
  // The flag is set before the cancel, so a loop woken from its pause already finds stop true.
  stop = true;
  cancelRun_();
  AgentQuitReqConfig quit{AgentToken()};
  auto [text, merr] = Marshal(quit);
  if (merr) {
    log::Logger.Error("agent quit task body marshal err: %s", merr);
    return merr;
  }
  auto [body, berr] = jex::NewBodyFromString(text);
  if (berr) {
    log::Logger.Error("init quit task info body err: %s", berr);
    return berr;
  }
  if (!agentClient) {
    Error err = errors::New("the generator has not signed in");
    log::Logger.Error("agent query server quit err: %s", err);
    return err;
  }
  // Called without mutex, so a slow reply does not block users of the map. Any error up to here
  // returns before the removals, and the list files stay on disk.
  if (Error err = agentClient->agentQuitTask(body)) {
    log::Logger.Error("agent query server quit err: %s", err);
    return err;
  }
  {
    // Takes mutex first and each TaskBuffer.Mu inside it, the declared order. The entries stay in
    // the map, since only the dispatch thread may remove them.
    MutexLock lk(mutex);
    for (auto& [id, t] : dispatchMap) {
      MutexLock bl(t->TaskBuffer.Mu);
      removeListFile(*t, false, "[task:%s] try delete local data file %s err: %s",
                     "[task:%s] try delete local data file %s success", true);
    }
  }
  log::Logger.Info("agent query server quit success");
  return {};
}

}  // namespace tarnwell::agent

namespace tarnwell::agent {

bool InDailyWindow(int64_t m, int64_t start, int64_t end) {
  // The second test serves windows that begin before midnight, written with a negative start. For
  // -120..120, m = 1380 (23:00) fails the first test but gives -60 in the second and matches; m =
  // 60 matches directly. With start above end nothing matches.
  return (start <= m && m <= end) || (start <= m - 1440 && m - 1440 <= end);
}

std::string TaskDump(const MigrationTaskInfo& t) {
  // Arguments pair with the format by position, so a new field needs its place in both lists. No
  // lock is taken and the atomics are loaded one by one, so the values may come from slightly
  // different moments.
  return strfmt::Sprintf(
      "agent.MigrationTaskInfo{TaskID:%q, Name:%q, RunningStatus:%d, Strategy:%d, "
      "SrcDataProvider:%q, SrcBucket:%q, SrcPrefix:%q, SrcEndpoint:%q, SrcRegion:%q, "
      "DstBucket:%q, DstPrefix:%q, DstEndpoint:%q, DstDataProvider:%q, DstRegion:%q, "
      "DstACL:%q, DstStorageClass:%q, ListFileSliceURL:%q, IsListFileURLValid:%t, "
      "LocalTaskFileName:%q, LocalTaskFileSize:%d, DailyStartTime:%d, DailyEndTime:%d, "
      "KeepPath:%d, Offset:%d, DispatchDone:%t, ListFileSliceNum:%d, CurrentSliceReadDone:%t, "
      "CurrentSliceDispatchDone:%t, DispatchOffset:%d, FileSystemListDone:%d, "
      "FileSystemLocalListDone:%d}",
      // An endpoint may carry a token in its query (a WebHDFS delegation token) or a password.
      t.TaskID, t.Name, t.RunningStatus, t.Strategy, t.SrcDataProvider, t.SrcBucket, t.SrcPrefix,
      http::MaskUrl(t.SrcEndpoint), t.SrcRegion, t.DstBucket, t.DstPrefix,
      http::MaskUrl(t.DstEndpoint), t.DstDataProvider, t.DstRegion, t.DstACL, t.DstStorageClass,
      CutLinkQueries(t.ListFileSliceURL), t.IsListFileURLValid.load(), t.LocalTaskFileName,
      t.LocalTaskFileSize, t.DailyStartTime, t.DailyEndTime, t.KeepPath,
      t.DispcheckPoint.Offset.load(), t.DispcheckPoint.DispatchDone.load(),
      t.DispcheckPoint.ListFileSliceNum, t.DispcheckPoint.CurrentSliceReadDone.load(),
      t.DispcheckPoint.CurrentSliceDispatchDone.load(), t.SnapShotCheckPoint.DispatchOffset,
      t.FileSystemListDone, t.FileSystemLocalListDone);
}

}  // namespace tarnwell::agent
