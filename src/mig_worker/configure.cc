#include "mig_worker/configure.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "mig_worker/flow_control.h"

namespace tarnwell::mig_worker {

Configure& Cfg = *new Configure();  // process-wide, never destroyed

namespace {

constexpr int64_t kMbitToBytes = 131072;  // megabits per second to bytes per second
constexpr int64_t kGiB = int64_t{1} << 30;

// Creates dir and its missing parents with mode 0755 (less the process's umask).
Error mkdirAll(const std::string& dir) {
  if (dir.empty()) return errors::New("mkdir : no such file or directory");
  return filepath::MkdirAll(dir, 0755);
}

// A setting below its floor that the worker cannot run with: with no attempt nothing is copied
// yet success is reported, with no slot or part thread the fetch or the upload waits for ever, a
// part size of 0 divides by zero. The message names the agent.conf key the operator wrote.
Error atLeast(const char* key, int64_t value, int64_t floor) {
  if (value >= floor) return {};
  return errors::Errorf("\"%s\" must be at least %d, it is %d", key, floor, value);
}

}  // namespace

int64_t saturatingMul(int64_t a, int64_t b) {
  if (a > 0 && b > 0 && a > std::numeric_limits<int64_t>::max() / b) {
    return std::numeric_limits<int64_t>::max();
  }
  return a * b;
}

Error Configure::CheckValid(std::FILE* out, const std::string& meminfo) {
  // 1. The log directory.
  struct stat st;
  if (::stat(Server.LogPath.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) {
      Error err = errors::Errorf("stat %s: %s", Server.LogPath, std::strerror(e));
      std::fprintf(out, "\"LogPath\" not correct, err: %s\n", err.Text().c_str());
      return err;
    }
    if (Error err = mkdirAll(Server.LogPath)) {
      std::fprintf(out, "\"LogPath\" not exit, create failed: %s\n", err.Text().c_str());
      return err;
    }
  }
  // 2. The level, kept as written when it is one of ours.
  std::string level = strings::ToUpper(Server.LogLevel);
  if (level != "INFO" && level != "DEBUG" && level != "ERROR" && level != "TRACE" &&
      level != "WARNING" && level != "CRITICAL") {
    Server.LogLevel = "INFO";
    std::fputs("\"Loglevel\" not correct,set INFO default\n", out);
  }
  // 3. Processors.
  if (Server.MaxCpus < 2) {
    Server.MaxCpus = 8;
    std::fputs("\"MaxCpus\" must greater than 1, set 8 default\n", out);
  }
  // Counts the worker cannot run with, and quotas that would turn the arithmetic of the shares
  // upside down.
  const struct {
    const char* key;
    int64_t value;
    int64_t floor;
  } floors[] = {
      {"MigrateMaxRetryTimes", Worker.MaxRetry, 1},
      {"MaxConcurrency", Worker.MaxConcurrency, 1},
      {"MultiMaxConcurrency", Migration.MultiMaxConcurrency, 1},
      {"BlockSize", Migration.BlockSize, 1},
      {"MaxBandWidth", Worker.MaxBandWidth, 0},
      {"MaxMemUsed", Worker.MaxMemUsed, 0},
      {"MemUsedThreshHold", Worker.MemUsedThreshHold, 0},
  };
  for (const auto& f : floors) {
    if (Error err = atLeast(f.key, f.value, f.floor)) return err;
  }
  // With the address check on, a dial tries at most this many addresses: 0 would refuse them all.
  if (Worker.IsCheckInternalIP) {
    if (Error err = atLeast("GetValidAddrsMaxNum", HTTP.GetValidAddrsMaxNum, 1)) return err;
  }
  // 4. The bandwidth quota in bytes per second.
  if (Worker.BandWidthType == "memory") {
    auto [mem, err] = ReadMemInfo(meminfo);
    if (err) {
      std::fprintf(out, "get system info err: %s\n", err.Text().c_str());
      return err;
    }
    if (Worker.MemoryPercentage < 1 || Worker.MemoryPercentage > 99) {
      std::fputs(
          "\"AvailableMemoryPercentage\" not correct, it must be less than 100 and big than 0\n",
          out);
      return errors::New("paramer AvailableMemoryPercentage not valid");
    }
    // Below 2^57 bytes of RAM the product cannot overflow; above it, divide first.
    uint64_t total = static_cast<uint64_t>(mem.Total);
    uint64_t pct = static_cast<uint64_t>(Worker.MemoryPercentage);
    uint64_t bw = total <= (uint64_t{1} << 57) ? pct * total / 100 : total / 100 * pct;
    Worker.MaxBandWidth = static_cast<int64_t>(bw);
  } else {
    Worker.MaxBandWidth = saturatingMul(Worker.MaxBandWidth, kMbitToBytes);
  }
  // 5 and 6. The memory floor and quota in bytes.
  Worker.MemUsedThreshHold = Worker.MemUsedThreshHold == 0
                                 ? kDefaultMemUsedThreshHold
                                 : saturatingMul(Worker.MemUsedThreshHold, kGiB);
  Worker.MaxMemUsed =
      Worker.MaxMemUsed == 0 ? kDefaultMaxMemUsed : saturatingMul(Worker.MaxMemUsed, kGiB);
  if (HTTP.LowSpeedTimeout <= 0) HTTP.LowSpeedTimeout = kDefaultLowSpeedTimeout;
  return {};
}

Configure agentCfg2WorkerCfg(const agent::Configure& c) {
  Configure w;
  w.Server.LogPath = c.Log.LogPath;
  w.Server.LogLevel = c.Log.LogLevel;
  w.Server.LogSave = c.Log.LogSave;
  w.Server.MaxCpus = c.Agent.MaxCpus;

  const agent::WorkerConf& k = c.Worker;
  w.HTTP.ConnectTimeout = k.ConnectTimeout;
  w.HTTP.KeepAlive = k.KeepAlive;
  w.HTTP.IdleConnTimeout = k.IdleConnTimeout;
  w.HTTP.TLSHandshakeTimeout = k.TLSHandshakeTimeout;
  w.HTTP.ResponseHeaderTimeout = k.ResponseHeaderTimeout;
  w.HTTP.InsecureSkipVerify = k.InsecureSkipVerify;
  w.HTTP.GetValidAddrsMaxNum = k.GetValidAddrsMaxNum;
  w.HTTP.MaxIdleConns = k.MaxIdleConns;
  w.HTTP.MaxIdleConnsPerHost = k.MaxIdleConnsPerHost;
  w.HTTP.GetBodyStreamTimeout = k.GetBodyStreamTimeout;
  w.HTTP.LowSpeedTimeout = k.LowSpeedTimeout;

  w.Worker.MigrationServer = strfmt::Sprintf("%s:%d", k.AgentServer, c.Agent.RPCServerListenPort);
  w.Worker.ShutdownTimeout = k.ShutdownTimeout;
  w.Worker.RenewTaskInterval = k.RenewTaskInterval;
  w.Worker.RPCRequestInterval = k.RPCRequestInterval;
  w.Worker.RPCFreeRequestInterval = k.RPCFreeRequestInterval;
  w.Worker.MaxConcurrency = k.MaxConcurrency;
  w.Worker.BandWidthType = "absolute";
  w.Worker.MemoryPercentage = 0;
  w.Worker.MaxBandWidth = k.MaxBandWidth;
  w.Worker.MaxTasks = k.RPCRequestMaxTasks;
  w.Worker.MaxRetry = k.MigrateMaxRetryTimes;
  w.Worker.SecurityToken = c.Agent.SecurityToken;
  w.Worker.ConfAutoLoadInterval = 0;
  w.Worker.IsCheckInternalIP = k.IsCheckInternalIP;
  w.Worker.InternalAccessWhites = k.InternalAccessWhites;
  w.Worker.MemUsedThreshHold = k.MemUsedThreshHold;
  w.Worker.MaxMemUsed = k.MaxMemUsed;
  w.Worker.WebHDFSUser = k.WebHDFSUser.empty() ? "hdfs" : k.WebHDFSUser;
  w.Worker.DataPath = c.Agent.DataPath;
  w.Worker.VordaLocateURL = k.VordaLocateURL;
  w.Worker.VordaLocateAppID = k.VordaLocateAppID;
  w.Worker.VordaFallbackUploadDomain = k.VordaFallbackUploadDomain;
  w.Worker.KodoResourceHost = k.KodoResourceHost;

  w.Migration.MultiMaxConcurrency = k.MultiMaxConcurrency;
  w.Migration.MultipartUploadThreshold = k.MultipartUploadThreshold;
  w.Migration.BlockSize = k.BlockSize;
  return w;
}

Error requireWorkerSetting(std::string_view key, std::string_view value) {
  if (!value.empty()) return {};
  return errors::Errorf("agent.conf Worker.%s is not set", std::string(key));
}

}  // namespace tarnwell::mig_worker
