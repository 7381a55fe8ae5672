// The task generator's state: one MigrationTaskInfo per migration task the control server has
// assigned to this agent, kept in the generator's dispatch map, the sign-in that fills it, the
// reload after an expired agent token, the stop at shutdown, and the local names of object-list
// files.
//
// Ownership: the dispatch map holds each MigrationTaskInfo by shared pointer; the pool's transfer
// tasks never point back at it, but a dispatch step or a report that took a task from the map may
// still hold it while the map drops it, so a task lives as long as its last holder.
// Locking (in this order): the generator's mutex (membership of the map; held while a task list
// is merged, during a reload and during Stop's removals), a task's TaskBuffer.Mu (its buffer and
// the reading of its list file, see object_list.h), the task pool, the pool's flow control.
// Those are locks of different objects, which ACQUIRED_BEFORE cannot name; within the generator
// tokenMu_ is declared ACQUIRED_AFTER(mutex).
// Only the dispatch thread adds or removes map entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/control_client.h"
#include "agent/control_records.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error_value.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "common/task_manager.h"
#include "common/transfer_task.h"
#include "common/upload_sts.h"
#include "http/transport.h"

namespace tarnwell::agent {

// MigrationTaskInfo::DoneReportedAt of a done whose report has not been answered yet.
inline constexpr uint64_t kDoneUnanswered = ~uint64_t{0};

// Running totals of a migration task; they start from the server's counters and only the
// checkpoint advances them.
struct ProcessedCount {
  int64_t TotalObjectCount = 0;
  int64_t TotalObjectBytes = 0;
  int64_t TotalFinishedBytes = 0;
  int64_t RealFinishedBytes = 0;
  int64_t TotalFinishedCount = 0;
  int64_t TotalFailCount = 0;
  int64_t TotalValidationFinishedCount = 0;
  int64_t TotalValidationFinishedBytes = 0;
  int64_t TotalValidationFailedCount = 0;
};

// Dispatch state of a task and of its current slice. The flags and Offset are written by the
// dispatch consumer and by the progress-report thread, so they are atomic.
struct DispatchCheckPoint {
  ProcessedCount DispatchProcessedCount;
  // Byte offset in the current slice just past the last line that became a transfer task.
  std::atomic<int64_t> Offset{0};
  std::atomic<bool> DispatchDone{false};
  int64_t ListFileSliceNum = 0;
  std::atomic<bool> CurrentSliceReadDone{false};
  std::atomic<bool> CurrentSliceDispatchDone{false};
};

// The committed checkpoint: the offset reported to the server.
struct SnapshotInfo {
  int64_t DispatchOffset = 0;
  bool DispatchDone = false;
};

// State of a FILESYSTEM task's local directory listing.
struct FileSystemListCheckPoint {
  int64_t SliceIndexNum = 0;
  int64_t TotalCount = 0;
  int64_t TotalBytes = 0;
  int64_t FsListDone = 0;
};

struct MigrationTaskInfo {
  bool Stop = false;
  std::string TaskID;
  std::string Name;
  int64_t RunningStatus = 0;
  int32_t Strategy = 0;
  std::string SrcDataProvider;
  std::string SrcAk, SrcSk;
  common::Bytes SrcAkEncrypt, SrcSkEncrypt;
  std::string SrcBucket;
  std::string SrcPrefix;
  std::string SrcEndpoint;
  std::string SrcRegion;
  std::string SrcObjectURL;
  std::string DstAk, DstSk;
  common::Bytes DstAkEncrypt, DstSkEncrypt;
  std::string DstSessionToken;
  std::string DstBucket, DstPrefix;
  std::string DstEndpoint;
  std::string DstDataProvider;
  std::string DstRegion, DstACL, DstStorageClass, DstBucketStorageClass;
  int64_t BandWidth = 0;
  // The slice's URL and local name change under TaskBuffer.Mu.
  std::string ListFileSliceURL;
  std::atomic<bool> IsListFileURLValid{true};
  std::string LocalTaskFileName;
  int64_t LocalTaskFileSize = 0;
  int64_t DailyStartTime = 0, DailyEndTime = 0;
  int64_t KeepPath = 0;
  int64_t MigrationDone = 0;
  common::TransferTaskBuffer TaskBuffer;
  DispatchCheckPoint DispcheckPoint;
  SnapshotInfo SnapShotCheckPoint;
  // The current slice has had its report out of the progress loop's rhythm, or a report has
  // asked for the slice after it: a slice gets at most one report at once. Cleared with the
  // slice, by the reply that names the next one.
  std::atomic<bool> SliceReported{false};
  int64_t FileSystemListDone = 0;
  int64_t FileSystemLocalListDone = 0;
  FileSystemListCheckPoint FSListCheckPoint;
  // FILESYSTEM only: the listing ended for good without a listing (keys that can never
  // decrypt). An entry standing for the tree, given up with the code and text, waits in
  // HasDoneTask for the progress report; once it is reported the checkpoint closes the task.
  std::atomic<bool> FileSystemListFailed{false};
  // The agent's own "dispatch done" against task lists the server made before it heard of it:
  // kDoneUnanswered from the report that first carried it until that report is answered, then
  // the number of task lists asked for by then (a later one says what the server holds since);
  // 0 while no done of the agent's is out. Under the generator's mutex.
  uint64_t DoneReportedAt = 0;
  int64_t SrcObjectStartTime = 0, SrcObjectEndTime = 0;
  std::string NotIncludeConfig;
  std::vector<std::string> NotIncludeSetting;
  bool EnableCRC64ECMAValidation = false;
  bool EnableMD5Validation = false;
};

using MigrationTaskPtr = std::shared_ptr<MigrationTaskInfo>;

// Local names of object-list files. A name is joined to Agent.DataPath and the file is written,
// truncated and removed, so only a plain base name is accepted: not empty, no "/", no NUL, no "..".
// Error "list file name %q is not a plain file name" otherwise.
Error CheckListFileName(const std::string& name);
// A generated name made plain: "/" and NUL become "_", and a "." right after another "." does
// too, so the result passes CheckListFileName when it is not empty.
std::string PlainFileName(std::string name);
// Agent.DataPath joined with a name that passes CheckListFileName, or that refusal.
Result<std::string> DataFilePath(const std::string& name);
// Agent.DataPath joined with the task's LocalTaskFileName, or an error: "no list file" for an
// empty name (the data directory itself is never a list file) or CheckListFileName's refusal.
// Read it under the task's TaskBuffer.Mu.
Result<std::string> ListFilePath(const MigrationTaskInfo& task) REQUIRES(task.TaskBuffer.Mu);

// The base name of a slice URL with one path segment and a query string
// ("scheme://host/name?query"); "the url not format" for anything else.
Result<std::string> GenFileNameFromURL(const std::string& url);
// Upper-cased SrcDataProvider "_" TaskID "_" SrcBucket "_" query-escaped SrcPrefix "_" DstBucket.
std::string GenMigrationTaskFileName(const MigrationTaskInfo& task);

// Minute-of-day windows of the dispatch: m (0..1439) or m - 1440 within [start, end].
bool InDailyWindow(int64_t m, int64_t start, int64_t end);

// A migration task's record for log lines: fields by name, keys and tokens left out, the slice
// URL without its query.
std::string TaskDump(const MigrationTaskInfo& task);

class AgentGenerator {
 public:
  // pool: the task pool the sign-in hands the task ids to (DefaultTaskManager in the process).
  // listClient: the plain client of slice downloads and download-link lookups.
  AgentGenerator(common::TaskManager* pool, std::shared_ptr<http::Client> listClient);

  // Empties the map, clears both stop flags, builds the control-server client from
  // Account.AccessKeyID, Account.SecretAccessKey and Server.Host, then signs in. A cancelled
  // ctx (the stop signals during start-up) ends a sign-in that is still waiting.
  Error init(const Context& ctx = Context());
  // The sign-in. The caller holds mutex (init and the reload do).
  Error loadTaskList(const Context& ctx = Context()) REQUIRES(mutex);
  // Forgets everything (pool and list files) and signs in again, under mutex.
  Error reLoadTaskList() EXCLUDES(mutex);
  // Sets stop, sends the quit call and, when it succeeds, removes every task's list file.
  Error Stop();
  // Whether Stop has run (since the last init).
  bool Stopped() const { return stop.load(); }
  // The migration tasks of the dispatch map now, copied under mutex.
  std::vector<MigrationTaskPtr> Tasks() const EXCLUDES(mutex);

  MigrationTaskPtr taskItem2TaskInfo(const TaskInfoItem& item);

  // Reads the task's list file from its Offset into its local buffer (object_list.cc).
  void generateTaskTolocalBuffer(MigrationTaskInfo& task) EXCLUDES(task.TaskBuffer.Mu);
  // The builders of one transfer task from a list line's fields (list_lines.cc); the error is
  // the buffer's refusal ("the task buffer is full").
  // The caller holds the task's TaskBuffer.Mu.
  Error processObjectTransfer(const std::vector<std::string>& fields, int64_t offset,
                              MigrationTaskInfo& task, const std::string& address)
      REQUIRES(task.TaskBuffer.Mu);
  Error processTAVORIXObjectTransfer(const std::vector<std::string>& fields, int64_t offset,
                                     MigrationTaskInfo& task, const std::string& address,
                                     const std::string& backup) REQUIRES(task.TaskBuffer.Mu);
  Error processTAVORIXHDFSObjectTransfer(const std::vector<std::string>& fields, int64_t offset,
                                         MigrationTaskInfo& task, const std::string& address)
      REQUIRES(task.TaskBuffer.Mu);

  // The dispatch loop: passes until stop (dispatch.cc). Between two passes it waits out the
  // pause the first one chose, and runs a hand-over step whenever a wake-up says there is work:
  // lines were read into a buffer, a reply named the next slice, a full pool has room again.
  void TaskGeneratorLoop();
  // One pass without its closing pause: the task-list merge, then the producer and consumers.
  // Returns the pause that follows it.
  std::chrono::nanoseconds dispatchPass();
  // A step between passes: the producer and consumers over the ready tasks, without the
  // task-list call (the control server sees no more calls than the passes make) and without
  // the local listing of a FILESYSTEM task (left to the passes).
  void handOverStep();
  Error updateDispatchTasks();
  // handOverOnly: a hand-over step's producer, which leaves out tasks waiting for their listing.
  void dispatchProducer(Chan<MigrationTaskPtr>& queue, bool handOverOnly = false);
  void dispatchConsumer(Chan<MigrationTaskPtr>& queue);
  // Moves the task's buffered transfer tasks into the pool: 0, or the pool's refusal code.
  // Adds what it moved to handedOver_.
  int32_t sendTaskTotaskManager(MigrationTaskInfo& task);
  // Whether a dispatch pass takes the task.
  static bool ready(MigrationTaskInfo& task);

  // The local directory listing of a FILESYSTEM task and its notification (fs_list.cc). The
  // listing fails, leaving FsListDone at 0, when the walk fails part way or the tree is missing;
  // a later pass lists again. Destination keys that do not decrypt end the listing for good
  // (endFileSystemListing): no pass could decrypt them.
  Error FileSystemListLocal(MigrationTaskInfo& task);
  Error FileSystemNotifyMaster(MigrationTaskInfo& task);
  Result<common::AgentGetUploadSTSReturnValue> generateTemporarySTSAndBucketName(
      const MigrationTaskInfo& task);
  // Uploads one slice file under "objectlist/" with fresh temporary credentials; the ETag.
  Result<std::string> stsUploadObjectList(const MigrationTaskInfo& task,
                                          const std::string& slicePath);

  // The progress-report loop (progress.cc). Its pause ends early, once per slice, when a
  // slice read to its end has every transfer task done, so the report that asks for the next
  // slice goes at once.
  void TaskUpdateLoop();
  // One pass without its closing pause.
  std::chrono::nanoseconds updatePass();
  // generation, when given, receives the RecordsGeneration of the records the report describes.
  std::vector<UpdateTaskReqItem> updateDispatchCheckPoint(uint64_t* generation = nullptr);
  // generation, when given, is the report's: once the records were replaced (a reload signed in
  // again) the report is not sent, nor a reply to it applied, and the error is ErrStaleReport.
  // The new records start from the server's state, and a stale report could undo it (move the
  // server to the next slice while the new record reads the old one's offset).
  Error taskUpdate(const std::vector<UpdateTaskReqItem>& items,
                   std::optional<uint64_t> generation = std::nullopt);

  std::string AgentToken() const;
  // Changes each time every record of the dispatch map is replaced (init, reload).
  uint64_t RecordsGeneration() const;
  http::Client& ListClient() { return *listClient_; }
  // The list-file name for a name the server gave (used as it is when plain) or, when it gave
  // none or one that is not plain, a generated one.
  std::string localFileName(const MigrationTaskInfo& task, const std::string& serverName);

  // Time of the loops' pauses and of the daily window (tests give a FakeClock).
  Clock* clock = &RealClock();

  std::shared_ptr<AgentClient> agentClient;
  // Control-server call path for the client; empty: Server.Path at each call (tests set it).
  std::string controlPath;

 private:
  friend class AgentGeneratorTestPeer;

  // The map as the dispatch thread reads it: that thread alone adds or removes entries (always
  // under mutex), so its own reads need no lock, which the analysis cannot know.
  const std::map<std::string, MigrationTaskPtr>& dispatchThreadMap() const
      NO_THREAD_SAFETY_ANALYSIS {
    return dispatchMap;
  }

  // Removes the task's list file; keepData: a path ending in "data" stays. Logs with the given
  // formats (task id, name, error).
  void removeListFile(MigrationTaskInfo& task, bool keepData, const char* failFormat,
                      const char* doneFormat, bool logName) REQUIRES(task.TaskBuffer.Mu);

  // Ends a FILESYSTEM task's listing for good: it is not tried again, and the next progress
  // report carries one given-up entry for the tree (SrcPrefix) with the worker's result code and
  // text, as for an object that cannot be copied, and closes the task (dispatchDone).
  void endFileSystemListing(MigrationTaskInfo& task, int32_t code, const std::string& text)
      EXCLUDES(task.TaskBuffer.Mu);

  // A new RecordsGeneration (under mutex).
  void newGeneration() REQUIRES(mutex);
  // Takes a task list's DispatchDone for the task, asked for as list number `asked`, unless it
  // would undo a done of the agent's that the server had not yet answered when the list was
  // asked for (such a list shows the server's state before it heard of it). A list asked for
  // later says what the server holds, and may reopen the task.
  void takeListedDone(MigrationTaskInfo& t, bool listed, uint64_t asked) REQUIRES(mutex);

  // The producer and consumers of a pass or step over the ready tasks; false with none ready.
  bool runConsumers(bool handOverOnly);
  // The dispatch loop's pause until deadline; true when a wake-up ended it first (seen: the
  // count of dispatchWake_ before the pass or step that came before).
  bool awaitHandOver(std::chrono::steady_clock::time_point deadline, uint64_t seen);
  // The progress loop's pause until deadline, or until a slice is finished.
  void awaitReport(std::chrono::steady_clock::time_point deadline);
  // Where the slices read to their end stand, over the tasks whose slice has not had its report
  // at once: finished (marks that task's SliceReported), or which pool events could finish one.
  struct SliceTails {
    bool finished = false;
    bool lastQueued = false;  // a slice's last transfer task waits to be leased
    bool lastLeased = false;  // a slice's transfer tasks are all leased, some not done
  };
  SliceTails sliceTails() EXCLUDES(mutex);
  // A pause of the loops; ends early once Stop has run.
  void pause(std::chrono::nanoseconds d);

  common::TaskManager* pool_;
  // Transfer tasks moved into the pool so far, by every consumer (a pass compares it before and
  // after).
  std::atomic<int64_t> handedOver_{0};
  // Task lists asked for so far: a list request takes the next number before it is sent.
  std::atomic<uint64_t> listsAsked_{0};
  // Wake-ups of the loops' pauses. dispatchWake_: a hand-over step has work (lines read, a slice
  // read to its end, a next slice named). progressWake_: a slice was read to its end or found
  // done, so the progress loop looks at the slices' tails again.
  WakeSignal dispatchWake_, progressWake_;
  // A refusal for a full pool waits for room (the pool's Room count then): the dispatch loop's
  // pause ends when the pool has room again.
  std::atomic<bool> roomAwaited_{false};
  std::atomic<uint64_t> roomSeen_{0};
  Context runCtx_;
  CancelFunc cancelRun_;
  std::shared_ptr<http::Client> listClient_;

  // State shared with the dispatch and progress loops: the map's membership under mutex.
  mutable Mutex mutex;
  std::map<std::string, MigrationTaskPtr> dispatchMap GUARDED_BY(mutex);
  std::atomic<bool> stop{false};
  std::atomic<bool> stopGenerator{false};

  mutable Mutex tokenMu_ ACQUIRED_AFTER(mutex);
  std::string agentToken_ GUARDED_BY(tokenMu_);
  uint64_t generation_ GUARDED_BY(tokenMu_) = 0;  // changed under mutex as well
};

// The least pause after a dispatch pass that handed no transfer task to the pool and after a
// progress pass that sent no report, whatever RequestTaskInterval and UpdateTaskInterval say:
// their 0 ("the next pass at once") is for passes that moved something, and an idle agent would
// otherwise call the control server and write its end-of-pass line in a tight loop.
inline constexpr std::chrono::seconds kIdlePassPause{1};

// taskUpdate's refusal of a report made before the last sign-in.
extern const Error ErrStaleReport;

// The process's list-download client: no keep-alives, 2 s to connect, and a reply that stalls for
// kListReadStall fails (set by StaticVarInit).
extern std::shared_ptr<http::Client> DefaultHTTPClient;
// The process's generator (set by StaticVarInit, never destroyed).
extern AgentGenerator* DefaultAgentGenerator;

// The longest a list download or link lookup may wait for its next bytes.
inline constexpr std::chrono::seconds kListReadStall{60};
// The whole exchange of one download-link lookup or IP-list read (made under a task's lock).
inline constexpr std::chrono::seconds kLookupTimeout{30};

// The client above: a transport of its own without keep-alives, 2 s connect time-out,
// kListReadStall per read and for the reply's headers.
std::shared_ptr<http::Client> NewListHTTPClient();

}  // namespace tarnwell::agent
