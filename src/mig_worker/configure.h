// The worker's configuration record (`Configure`, held in `Cfg`), filled from agent.conf by
// agentCfg2WorkerCfg and completed by CheckValid, which turns its units into bytes.
//
// The worker has no file of its own: the process entry fills `Cfg` once on the main thread before
// any worker thread starts; afterwards it is only read (the reload changes the quotas, not this).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent/conf/configure.h"
#include "base/error_value.h"

namespace tarnwell::mig_worker {

struct ServerCfg {
  std::string LogPath;
  std::string LogLevel;
  int64_t LogSave = 0;
  int64_t MaxCpus = 0;
};

// Time-outs in seconds.
struct HTTPCfg {
  int64_t ConnectTimeout = 0;
  int64_t KeepAlive = 0;
  int64_t IdleConnTimeout = 0;
  int64_t TLSHandshakeTimeout = 0;
  int64_t ResponseHeaderTimeout = 0;
  bool InsecureSkipVerify = false;
  int64_t GetValidAddrsMaxNum = 0;
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  int64_t GetBodyStreamTimeout = 0;
  // A transfer that moves no byte for this long fails, so a stalled peer cannot keep a task's
  // slot and quota while its lease is renewed for ever. 0 or less: kDefaultLowSpeedTimeout.
  int64_t LowSpeedTimeout = 0;
};

struct WorkerCfg {
  std::string MigrationServer;         // "host:port" of the agent's task service
  int64_t ShutdownTimeout = 0;         // s
  int64_t RenewTaskInterval = 0;       // s
  int64_t RPCRequestInterval = 0;      // ms
  int64_t RPCFreeRequestInterval = 0;  // ms
  int64_t MaxConcurrency = 0;
  std::string BandWidthType;  // "memory" derives the bandwidth quota from the machine's RAM
  int64_t MemoryPercentage = 0;
  // As written (read as Mbit); after CheckValid the bytes of tasks in flight it admits (x 131072),
  // which caps no rate; 0: no limit.
  int64_t MaxBandWidth = 0;
  int64_t MaxTasks = 0;
  int64_t MaxRetry = 0;
  std::string SecurityToken;  // never printed
  int64_t ConfAutoLoadInterval = 0;
  bool IsCheckInternalIP = false;
  std::vector<std::string> InternalAccessWhites;
  int64_t MemUsedThreshHold = 0;  // GiB as filled; bytes after CheckValid
  int64_t MaxMemUsed = 0;         // GiB as filled; bytes after CheckValid
  // The user name WebHDFS requests run as ("user.name"); empty means "hdfs".
  std::string WebHDFSUser;
  // Settings of the deployment, empty when unset (see requireWorkerSetting).
  // The agent's data directory (Agent.DataPath): the worker's temporary files go under it.
  std::string DataPath;
  std::string VordaLocateURL;  // the file platform's upload-host locating call (VORDA destination)
  std::string VordaLocateAppID;           // the app id that call carries
  std::string VordaFallbackUploadDomain;  // the upload host whenever locating fails
  std::string KodoResourceHost;  // the Kodo management API's host of the stat call (KODO source)
};

// Sizes in bytes, taken as they stand.
struct MigrationCfg {
  int64_t MultiMaxConcurrency = 0;
  int64_t MultipartUploadThreshold = 0;
  int64_t BlockSize = 0;
};

inline constexpr int64_t kDefaultLowSpeedTimeout = 120;                  // s
inline constexpr int64_t kDefaultMemUsedThreshHold = int64_t{15} << 30;  // 15 GiB
inline constexpr int64_t kDefaultMaxMemUsed = int64_t{50} << 30;         // 50 GiB

struct Configure {
  ServerCfg Server;
  HTTPCfg HTTP;
  WorkerCfg Worker;
  MigrationCfg Migration;

  // Completes the record in place; messages go to `out` (standard output at start-up, before the
  // worker's logger exists). `meminfo` is where the machine's memory is read for the bandwidth
  // type "memory".
  Error CheckValid(std::FILE* out = stdout, const std::string& meminfo = "/proc/meminfo");
};

// a × b for non-negative settings, held at the largest value instead of wrapping negative: a quota
// that does not fit is as good as unlimited.
int64_t saturatingMul(int64_t a, int64_t b);

// The worker's running configuration.
extern Configure& Cfg;

// The worker record from agent.conf's record, as written (CheckValid converts the units).
Configure agentCfg2WorkerCfg(const agent::Configure& c);

// A Worker setting that belongs to the deployment has no built-in value, and the start-up does
// not ask for it, since only some kinds of task need it. The constructor of such a kind calls
// this with the key and its value: empty gives "agent.conf Worker.<key> is not set", which ends
// the task with INIT_TASK_INSTANCE_ERROR (11).
Error requireWorkerSetting(std::string_view key, std::string_view value);

}  // namespace tarnwell::mig_worker
