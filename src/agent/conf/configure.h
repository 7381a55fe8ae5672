// agent.conf: its record (`Configure`), the process-wide `Cfg`, the start-up check `CheckValid`,
// the bucket quota table built from `FlowControl.BucketFlowControl`, and the periodic reload.
//
// `Cfg` is filled by the process entry before any thread starts. Afterwards only the reload thread
// writes it, and only the fields held in `AtomicInt64` (the total quota and the two reporting
// limits), which other threads may read at any time. Everything else is read-only after start-up.
// The bucket quota tables are used by the start-up path and the reload thread only, never at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error_value.h"
#include "common/flow_control.h"

namespace tarnwell::agent {

// A setting the reload thread writes while other threads read it: one 64-bit value read and
// written atomically. Copyable, so the record stays a plain value. Read it with Load().
class AtomicInt64 {
 public:
  AtomicInt64(int64_t v = 0) : v_(v) {}  // NOLINT: a setting is assigned like a number
  AtomicInt64(const AtomicInt64& o) : v_(o.Load()) {}
  AtomicInt64& operator=(const AtomicInt64& o) {
    Store(o.Load());
    return *this;
  }
  AtomicInt64& operator=(int64_t v) {
    Store(v);
    return *this;
  }
  int64_t Load() const { return v_.load(std::memory_order_relaxed); }
  void Store(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  std::atomic<int64_t>* Atomic() { return &v_; }

 private:
  std::atomic<int64_t> v_;
};

struct AccountConf {
  std::string AccessKeyID;
  std::string SecretAccessKey;
};

struct LogConf {
  std::string LogPath;
  std::string LogLevel;
  int64_t LogSave = 0;
};

struct ServerConf {
  std::string Host;
  std::string Path;
};

struct AgentConf {
  std::string Type;
  bool MixWoker = false;
  int64_t MaxCpus = 0;
  int64_t RPCServerListenPort = 0;
  int64_t RequestTaskInterval = 0;
  int64_t UpdateTaskInterval = 0;
  int64_t DispatchConcurrency = 0;
  std::vector<std::string> MigrationTaskList;
  int64_t LocalBufferTaskSize = 0;
  int64_t OnlineTaskMaxNum = 0;
  int64_t TaskExpireTime = 0;
  // Seconds a task whose lease expired waits before it is leased again; 0 or less: the longest a
  // worker's commit call of this file may take (commitCallBound of the Worker section).
  int64_t TaskExpireGraceTime = 0;
  int32_t DispatchMaxRetryTimes = 0;
  std::string SecurityToken;
  std::string DataPath;
  std::string SrcInternalEndpoint;
  std::string DstInternalEndpoint;
  AtomicInt64 TaskUpdateMaxFailedNum;
  AtomicInt64 StopGenWhenMaxRetry;
  int64_t ConfAutoLoadInterval = 0;
  int64_t FileSystemMaxCountPerfile = 0;
  bool WriteReport = false;
};

// Copied into the worker's own record at start-up, which gives these their units.
struct WorkerConf {
  std::string AgentServer;
  int64_t ShutdownTimeout = 0;
  int64_t RenewTaskInterval = 0;
  int64_t RPCRequestInterval = 0;
  int64_t RPCFreeRequestInterval = 0;
  int64_t MaxConcurrency = 0;
  int64_t MaxBandWidth = 0;
  int64_t RPCRequestMaxTasks = 0;
  int64_t MigrateMaxRetryTimes = 0;
  int64_t MultiMaxConcurrency = 0;
  int64_t MultipartUploadThreshold = 0;
  int64_t BlockSize = 0;
  int64_t GetBodyStreamTimeout = 0;
  int64_t ConnectTimeout = 0;
  int64_t KeepAlive = 0;
  int64_t IdleConnTimeout = 0;
  int64_t TLSHandshakeTimeout = 0;
  int64_t ResponseHeaderTimeout = 0;
  bool InsecureSkipVerify = false;
  int64_t GetValidAddrsMaxNum = 0;
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  int64_t MaxMemUsed = 0;
  int64_t MemUsedThreshHold = 0;
  // Address checks of user-given endpoints and of every dial; hosts on the list pass them.
  bool IsCheckInternalIP = false;
  std::vector<std::string> InternalAccessWhites;
  // Seconds a transfer may move no byte before it fails.
  int64_t LowSpeedTimeout = 0;
  // The user name the WebHDFS source runs as; empty means "hdfs".
  std::string WebHDFSUser;
  // Settings that belong to the deployment have no built-in value: empty means unset, and a task
  // of a kind that needs one fails when it is built (mig_worker::requireWorkerSetting).
  std::string VordaLocateURL;  // the file platform's upload-host locating call
  std::string VordaLocateAppID;           // the app id that call carries
  std::string VordaFallbackUploadDomain;  // the upload host whenever locating fails
  std::string KodoResourceHost;  // the Kodo management API's host (KODO sources' stat call)
};

// The task pool's total quota and the per-bucket entries "bucket:qps:bandwidth:interval".
struct FlowControlConf {
  AtomicInt64 QPS;
  AtomicInt64 BandWidth;  // Mbit/s as written; bytes per second after CheckValid
  AtomicInt64 FlowControlInterval;
  std::vector<std::string> BucketFlowControl;

  // The record with its type and field names, as the reload's log lines show it.
  std::string String() const;
};

// What the reload changes in the agent's task pool: the admission quota of task kind 0.
// The task pool implements it; calls may come from the reload thread while the pool runs.
class PoolQuota {
 public:
  virtual ~PoolQuota() = default;
  virtual common::QuotaCfg GetFlowControl() = 0;
  virtual Error UploadFlowControl(const common::QuotaCfg& quota) = 0;
  virtual Error ClearBucketFlowControl() = 0;
  virtual Error UploadBucketFlowControl(const std::string& bucket,
                                        const common::QuotaCfg& quota) = 0;
};

// What the reload changes in the worker: its bandwidth (bytes per second) and memory (bytes)
// quota totals. The worker's flow control implements it.
class WorkerQuota {
 public:
  virtual ~WorkerQuota() = default;
  virtual void setTotalQuota(int64_t bytes_per_second) = 0;
  virtual void setMaxMemUsed(int64_t bytes) = 0;
};

// Where the reload applies what it read; a role that does not run leaves its target null.
struct ReloadTargets {
  PoolQuota* pool = nullptr;
  WorkerQuota* worker = nullptr;
};

// Time of the reload: the pause before the first pass and the length of one interval unit
// (a second in production; tests shorten both). The context ends the loop (tests only).
struct ReloadTiming {
  Clock* clock = &RealClock();
  std::chrono::nanoseconds first_pause = std::chrono::seconds(60);
  std::chrono::nanoseconds interval_unit = std::chrono::seconds(1);
  Context ctx = Context::Background();
};

struct Configure {
  AccountConf Account;
  LogConf Log;
  ServerConf Server;
  AgentConf Agent;
  WorkerConf Worker;
  FlowControlConf FlowControl;

  // Reads the agent.conf at `path` into this record (every section and key; see ini.h).
  Error Load(const std::string& path);

  // Completes and checks the record after Load; its messages go to `out` (standard output at
  // start-up, before any logger exists). Also builds the bucket quota table. In the agent role a
  // negative FlowControl quota (total or bucket entry) fails it, naming the key.
  Error CheckValid(std::FILE* out = stdout);

  // Agent.FileSystemMaxCountPerfile, the lines per listing slice of a local directory tree. The
  // key has no default and start-up accepts any value, since only local-directory tasks use it;
  // they read it here, and a value below 1 fails their listing with this error naming the key.
  Result<int64_t> ListingLinesPerFile() const;

  // The reload thread: re-reads `path` after timing.first_pause and then every
  // Agent.ConfAutoLoadInterval units, applying the quotas to `targets`. Returns at once when the
  // interval is 0 or less, otherwise only when timing.ctx ends.
  void AutoLoad(const std::string& path, ReloadTargets targets, ReloadTiming timing = {});
};

// The running configuration of the process.
extern Configure& Cfg;

// Bucket name → quota (bandwidth in bytes per second), built from FlowControl.BucketFlowControl.
using BucketQuotaMap = std::map<std::string, common::QuotaCfg>;
extern BucketQuotaMap& BucketFlowControlMap;
extern BucketQuotaMap& BucketFlowControlMapTemp;

// Rebuilds BucketFlowControlMap from entries "bucket:qps:bandwidth(Mbit/s):interval(s)";
// malformed entries are skipped. Always returns no error.
Error LoadBucketFowControl(const std::vector<std::string>& entries);

// Seconds a worker's commit call (a CompleteMultipartUpload, a single put's answer, the file
// platform's create) may take at most under its time-outs: a new connection, its TLS handshake
// and the wait for the answer's head. Settings of 0 or less count 0.
int64_t commitCallBound(int64_t connectTimeout, int64_t tlsHandshakeTimeout,
                        int64_t responseHeaderTimeout);

// A start-up line about the lease settings, for the agent-side log (CheckValid runs before any
// logger exists).
struct LeaseSettingNote {
  bool warn = false;  // a Warn line, else Info
  std::string text;
};
// What the agent role says at start-up about its checked TaskExpireTime and TaskExpireGraceTime:
// a Warn when together they cannot cover a commit call under this file's [Worker] time-outs (a
// worker with those refuses every commit), and, with the roles apart, where the grace came from.
std::vector<LeaseSettingNote> LeaseSettingNotes(const Configure& checked);

// "%#v" of a quota: the record with its type and field names.
std::string QuotaText(const common::QuotaCfg& q);

// The reload's two appliers, agent side and worker side (see AutoLoad). A negative quota in the
// new file is logged as an Error and changes nothing (loadFlowControl then applies nothing of
// the file, bucket quotas included).
bool loadFlowControl(Configure& running, Configure& fresh, PoolQuota& pool);
bool loadClientFlowControl(Configure& running, Configure& fresh, WorkerQuota& worker);

}  // namespace tarnwell::agent
