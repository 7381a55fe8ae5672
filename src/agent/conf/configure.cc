#include "agent/conf/configure.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "agent/conf/build_settings.h"
#include "agent/conf/ini.h"
#include "base/errors.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "log/log.h"

namespace tarnwell::agent {

// Process-wide, never destroyed: the reload thread uses them until the process ends.
Configure& Cfg = *new Configure();
BucketQuotaMap& BucketFlowControlMap = *new BucketQuotaMap();
BucketQuotaMap& BucketFlowControlMapTemp = *new BucketQuotaMap();

namespace {

constexpr int64_t kMbitToBytes = 131072;  // megabits per second to bytes per second
constexpr int64_t kGiB = int64_t{1} << 30;
// The reload interval is capped so that it fits in nanoseconds (about a hundred years).
constexpr int64_t kMaxReloadInterval = 3'000'000'000;

// A quota product that does not fit is as good as unlimited; wrapping would make it negative.
int64_t saturatingMul(int64_t v, int64_t factor) {
  if (v > std::numeric_limits<int64_t>::max() / factor) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min() / factor) return std::numeric_limits<int64_t>::min();
  return v * factor;
}

ini::Schema schemaOf(Configure& c) {
  ini::Schema s;
  s.Add("Account")
      .Field("AccessKeyID", &c.Account.AccessKeyID)
      .Field("SecretAccessKey", &c.Account.SecretAccessKey);
  s.Add("Log")
      .Field("LogPath", &c.Log.LogPath)
      .Field("LogLevel", &c.Log.LogLevel)
      .Field("LogSave", &c.Log.LogSave);
  s.Add("Server").Field("Host", &c.Server.Host).Field("Path", &c.Server.Path);
  AgentConf& a = c.Agent;
  s.Add("Agent")
      .Field("Type", &a.Type)
      .Field("MixWoker", &a.MixWoker)
      .Field("MaxCpus", &a.MaxCpus)
      .Field("RPCServerListenPort", &a.RPCServerListenPort)
      .Field("RequestTaskInterval", &a.RequestTaskInterval)
      .Field("UpdateTaskInterval", &a.UpdateTaskInterval)
      .Field("DispatchConcurrency", &a.DispatchConcurrency)
      .Field("MigrationTaskList", &a.MigrationTaskList)
      .Field("LocalBufferTaskSize", &a.LocalBufferTaskSize)
      .Field("OnlineTaskMaxNum", &a.OnlineTaskMaxNum)
      .Field("TaskExpireTime", &a.TaskExpireTime)
      .Field("TaskExpireGraceTime", &a.TaskExpireGraceTime)
      .Field("DispatchMaxRetryTimes", &a.DispatchMaxRetryTimes)
      .Field("SecurityToken", &a.SecurityToken)
      .Field("DataPath", &a.DataPath)
      .Field("SrcInternalEndpoint", &a.SrcInternalEndpoint)
      .Field("DstInternalEndpoint", &a.DstInternalEndpoint)
      .Field("TaskUpdateMaxFailedNum", a.TaskUpdateMaxFailedNum.Atomic())
      .Field("StopGenWhenMaxRetry", a.StopGenWhenMaxRetry.Atomic())
      .Field("ConfAutoLoadInterval", &a.ConfAutoLoadInterval)
      .Field("FileSystemMaxCountPerfile", &a.FileSystemMaxCountPerfile)
      .Field("WriteReport", &a.WriteReport);
  WorkerConf& w = c.Worker;
  s.Add("Worker")
      .Field("AgentServer", &w.AgentServer)
      .Field("ShutdownTimeout", &w.ShutdownTimeout)
      .Field("RenewTaskInterval", &w.RenewTaskInterval)
      .Field("RPCRequestInterval", &w.RPCRequestInterval)
      .Field("RPCFreeRequestInterval", &w.RPCFreeRequestInterval)
      .Field("MaxConcurrency", &w.MaxConcurrency)
      .Field("MaxBandWidth", &w.MaxBandWidth)
      .Field("RPCRequestMaxTasks", &w.RPCRequestMaxTasks)
      .Field("MigrateMaxRetryTimes", &w.MigrateMaxRetryTimes)
      .Field("MultiMaxConcurrency", &w.MultiMaxConcurrency)
      .Field("MultipartUploadThreshold", &w.MultipartUploadThreshold)
      .Field("BlockSize", &w.BlockSize)
      .Field("GetBodyStreamTimeout", &w.GetBodyStreamTimeout)
      .Field("ConnectTimeout", &w.ConnectTimeout)
      .Field("KeepAlive", &w.KeepAlive)
      .Field("IdleConnTimeout", &w.IdleConnTimeout)
      .Field("TLSHandshakeTimeout", &w.TLSHandshakeTimeout)
      .Field("ResponseHeaderTimeout", &w.ResponseHeaderTimeout)
      .Field("InsecureSkipVerify", &w.InsecureSkipVerify)
      .Field("GetValidAddrsMaxNum", &w.GetValidAddrsMaxNum)
      .Field("MaxIdleConns", &w.MaxIdleConns)
      .Field("MaxIdleConnsPerHost", &w.MaxIdleConnsPerHost)
      .Field("MaxMemUsed", &w.MaxMemUsed)
      .Field("MemUsedThreshHold", &w.MemUsedThreshHold)
      .Field("IsCheckInternalIP", &w.IsCheckInternalIP)
      .Field("InternalAccessWhites", &w.InternalAccessWhites)
      .Field("LowSpeedTimeout", &w.LowSpeedTimeout)
      .Field("WebHDFSUser", &w.WebHDFSUser)
      .Field("VordaLocateURL", &w.VordaLocateURL)
      .Field("VordaLocateAppID", &w.VordaLocateAppID)
      .Field("VordaFallbackUploadDomain", &w.VordaFallbackUploadDomain)
      .Field("KodoResourceHost", &w.KodoResourceHost);
  FlowControlConf& f = c.FlowControl;
  s.Add("FlowControl")
      .Field("QPS", f.QPS.Atomic())
      .Field("BandWidth", f.BandWidth.Atomic())
      .Field("FlowControlInterval", f.FlowControlInterval.Atomic())
      .Field("BucketFlowControl", &f.BucketFlowControl);
  return s;
}

// Creates dir and its missing parents with mode 0755 (less the process's umask).
Error mkdirAll(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    int e = errno;
    struct stat st;
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return errors::Errorf("mkdir %s: %s", prefix, std::strerror(e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

// Makes sure a configured directory exists, with the messages of the start-up check.
Error ensureDir(std::FILE* out, const char* key, const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return {};
  int e = errno;
  if (e != ENOENT) {
    Error err = errors::Errorf("stat %s: %s", dir, std::strerror(e));
    std::fprintf(out, "\"%s\" not correct, error: %s\n", key, err.Text().c_str());
    return err;
  }
  if (Error err = dir.empty() ? errors::New("mkdir : empty path") : mkdirAll(dir)) {
    std::fprintf(out, "\"%s\" not exit, create failed: %s\n", key, err.Text().c_str());
    return err;
  }
  return {};
}

// A count of 0 makes the part that uses it divide by zero or wait for ever, and the file has
// no default for it, so the start-up refuses it by name.
Error atLeastOne(const char* key, int64_t value) {
  if (value >= 1) return {};
  return errors::Errorf("\"%s\" must be at least 1, it is %d", key, value);
}

Error notNegative(const char* key, int64_t value) {
  if (value >= 0) return {};
  return errors::Errorf("\"%s\" must be at least 0, it is %d", key, value);
}

// One entry "bucket:qps:bandwidth:interval" of BucketFlowControl, numbers as written (bandwidth
// in Mbit/s); nothing when the entry is malformed (such entries are skipped).
struct BucketEntry {
  std::string bucket;
  int64_t qps = 0, bandwidth = 0, interval = 0;
};
std::optional<BucketEntry> parseBucketEntry(const std::string& entry) {
  std::vector<std::string> parts = strings::Split(entry, ":");
  if (parts.size() != 4) return std::nullopt;
  auto [qps, e1] = strings::ParseInt(parts[1]);
  auto [bandwidth, e2] = strings::ParseInt(parts[2]);
  auto [interval, e3] = strings::ParseInt(parts[3]);
  if (e1 || e2 || e3) return std::nullopt;
  return BucketEntry{parts[0], qps, bandwidth, interval};
}

// A negative quota is never meant: a negative QPS or bandwidth refuses every task without a word
// and a negative interval opens a new window at every task, which lifts the limit. So they are
// refused by the key's name, at start-up and at reload alike (values as written).
Error negativeQuota(const FlowControlConf& f) {
  const std::pair<const char*, int64_t> totals[] = {{"QPS", f.QPS.Load()},
                                                    {"BandWidth", f.BandWidth.Load()},
                                                    {"FlowControlInterval",
                                                     f.FlowControlInterval.Load()}};
  for (const auto& [key, value] : totals) {
    if (Error err = notNegative(key, value)) return err;
  }
  for (const std::string& entry : f.BucketFlowControl) {
    std::optional<BucketEntry> b = parseBucketEntry(entry);
    if (!b) continue;
    const std::pair<const char*, int64_t> parts[] = {
        {"qps", b->qps}, {"bandwidth", b->bandwidth}, {"interval", b->interval}};
    for (const auto& [name, value] : parts) {
      if (value < 0) {
        return errors::Errorf("\"BucketFlowControl\" entry %q: %s must be at least 0, it is %d",
                              entry, name, value);
      }
    }
  }
  return {};
}

}  // namespace

Result<int64_t> Configure::ListingLinesPerFile() const {
  int64_t n = Agent.FileSystemMaxCountPerfile;
  if (n >= 1) return {n, {}};
  return {
      0, errors::Errorf(
             "\"FileSystemMaxCountPerfile\" must be at least 1 to list a local directory, it is %d",
             n)};
}

std::string FlowControlConf::String() const {
  std::string out = strfmt::Sprintf(
      "agent.FlowControlConf{QPS:%d, BandWidth:%d, FlowControlInterval:%d, "
      "BucketFlowControl:[]string{",
      QPS.Load(), BandWidth.Load(), FlowControlInterval.Load());
  for (size_t i = 0; i < BucketFlowControl.size(); ++i) {
    if (i > 0) out += ", ";
    out += strfmt::Quote(BucketFlowControl[i]);
  }
  return out + "}}";
}

std::string QuotaText(const common::QuotaCfg& q) {
  return strfmt::Sprintf("common.QuotaCfg{QPS:%d, Bandwidth:%d, FlowcontrolInterval:%d}", q.QPS,
                         q.Bandwidth, q.FlowcontrolInterval);
}

Error Configure::Load(const std::string& path) { return ini::ReadFile(path, schemaOf(*this)); }

Error Configure::CheckValid(std::FILE* out) {
  if (Error err = ensureDir(out, "LogPath", Log.LogPath)) return err;
  if (Agent.Type == "agent") {
    if (Error err = ensureDir(out, "DataPath", Agent.DataPath)) return err;
  }
  if (Server.Host.empty()) Server.Host = kDefaultServerHost;
  if (Server.Path.empty()) Server.Path = kDefaultServerPath;
  if (Agent.Type != "agent" && Agent.Type != "worker") {
    std::fprintf(out, "agent.type %s not valid, it's must be agent or worker.\n",
                 Agent.Type.c_str());
    return errors::New("conf check failed");
  }
  std::string level = strings::ToUpper(Log.LogLevel);
  if (level != "INFO" && level != "DEBUG" && level != "ERROR" && level != "TRACE" &&
      level != "WARNING" && level != "CRITICAL") {
    Log.LogLevel = "INFO";
    std::fputs("\"LogLevel\" not corrent, set INFO default.\n", out);
  }
  if (Agent.MaxCpus < 2) {
    Agent.MaxCpus = 8;
    std::fputs("\"MaxCpus\" must granter than 1, set 8 default.\n", out);
  }
  // An absent MigrationTaskList is already the empty list.
  if (Agent.Type == "agent") {
    if (Error err = negativeQuota(FlowControl)) return err;
  }
  FlowControl.BandWidth = saturatingMul(FlowControl.BandWidth.Load(), kMbitToBytes);
  if (Agent.TaskUpdateMaxFailedNum.Load() <= 0) {
    Agent.TaskUpdateMaxFailedNum = 1000;
    std::fputs("set taskUpdateMaxFailedNum default to 1000", out);
  }
  if (Agent.StopGenWhenMaxRetry.Load() <= 0) {
    Agent.StopGenWhenMaxRetry = 20;
    std::fputs("set stopGenWhenMaxRetry default to 20", out);
  }
  if (Error err = LoadBucketFowControl(FlowControl.BucketFlowControl)) return err;
  if (Agent.TaskExpireGraceTime <= 0) {
    Agent.TaskExpireGraceTime = commitCallBound(Worker.ConnectTimeout, Worker.TLSHandshakeTimeout,
                                                Worker.ResponseHeaderTimeout);
  }

  // FileSystemMaxCountPerfile is not checked here: only local-directory tasks need it, and a
  // file for object-store migrations may leave it out (ListingLinesPerFile asks for it).
  if (Agent.Type == "agent") {
    if (Error err = atLeastOne("DispatchConcurrency", Agent.DispatchConcurrency)) return err;
  }
  if (Agent.Type == "worker" || Agent.MixWoker) {
    if (Error err = atLeastOne("MaxConcurrency", Worker.MaxConcurrency)) return err;
    if (Error err = atLeastOne("MultiMaxConcurrency", Worker.MultiMaxConcurrency)) return err;
  }
  // One file for both roles gives both sides of the lease: a lease that lasts no longer than the
  // pause between renewals expires under a worker that is still copying, and the pool then gives
  // the task up (or hands it out twice) while that worker goes on writing.
  if (Agent.Type == "agent" && Agent.MixWoker && Worker.RenewTaskInterval >= Agent.TaskExpireTime) {
    return errors::Errorf(
        "\"RenewTaskInterval\" (%d s) must be below \"TaskExpireTime\" (%d s): a lease would "
        "expire before the worker renews it",
        Worker.RenewTaskInterval, Agent.TaskExpireTime);
  }
  return {};
}

std::vector<LeaseSettingNote> LeaseSettingNotes(const Configure& c) {
  std::vector<LeaseSettingNote> notes;
  if (c.Agent.Type != "agent") return notes;
  const int64_t expire = std::max<int64_t>(c.Agent.TaskExpireTime, 0);
  const int64_t grace = std::max<int64_t>(c.Agent.TaskExpireGraceTime, 0);
  const int64_t bound = commitCallBound(c.Worker.ConnectTimeout, c.Worker.TLSHandshakeTimeout,
                                        c.Worker.ResponseHeaderTimeout);
  // A worker starts a commit only while the time since its last renewal plus the bound stays
  // below the two added up: at the bound or short of it, never (a renewal takes some time). A
  // lease of no length (0) is one the worker renews before every commit, which it never refuses.
  if (expire > 0 && expire + grace <= bound) {
    notes.push_back(
        {true,
         strfmt::Sprintf(
             "\"TaskExpireTime\" (%d s) + \"TaskExpireGraceTime\" (%d s) is not above the "
             "commit bound of this file's [Worker] time-outs (ConnectTimeout + "
             "TLSHandshakeTimeout + ResponseHeaderTimeout = %d s): a worker with these time-outs "
             "refuses every commit (code 24, 28 in parts); raise TaskExpireGraceTime to at least "
             "%d",
             expire, grace, bound, bound - expire + 1)});
  }
  if (c.Agent.MixWoker) return notes;
  // With the roles apart the workers' time-outs are in their own files, which the agent never
  // reads: its grace can only come from its own [Worker] section.
  if (grace == 0) {
    notes.push_back(
        {true,
         strfmt::Sprintf(
             "\"TaskExpireGraceTime\" is 0: this file's [Worker] section sets no "
             "ConnectTimeout, TLSHandshakeTimeout or ResponseHeaderTimeout to take it from, so "
             "a worker commits only while \"TaskExpireTime\" (%d s) alone covers its commit "
             "call; set Agent.TaskExpireGraceTime to at least the workers' ConnectTimeout + "
             "TLSHandshakeTimeout + ResponseHeaderTimeout",
             expire)});
  } else if (grace == bound) {
    notes.push_back(
        {false,
         strfmt::Sprintf(
             "\"TaskExpireGraceTime\" is %d s, the ConnectTimeout + TLSHandshakeTimeout + "
             "ResponseHeaderTimeout of this file's [Worker] section: workers whose own files "
             "set longer time-outs need Agent.TaskExpireGraceTime set to at least their sum",
             grace)});
  }
  return notes;
}

int64_t commitCallBound(int64_t connect, int64_t tls, int64_t header) {
  int64_t sum = 0;
  for (int64_t s : {connect, tls, header}) {
    if (s > 0) sum = s > (int64_t{1} << 40) - sum ? int64_t{1} << 40 : sum + s;
  }
  return sum;
}

Error LoadBucketFowControl(const std::vector<std::string>& entries) {
  if (entries.empty()) {
    BucketFlowControlMap = BucketQuotaMap();
  } else {
    for (const std::string& entry : entries) {
      std::optional<BucketEntry> b = parseBucketEntry(entry);
      if (!b) continue;
      common::QuotaCfg quota;
      quota.QPS = b->qps;
      quota.Bandwidth = saturatingMul(b->bandwidth, kMbitToBytes);
      quota.FlowcontrolInterval = b->interval;
      BucketFlowControlMapTemp[b->bucket] = quota;
      log::Logger.Trace("bucket %s has flow control, qps:%d, bandwidth:%d", b->bucket, quota.QPS,
                        quota.Bandwidth);
    }
    BucketFlowControlMap = std::move(BucketFlowControlMapTemp);
  }
  BucketFlowControlMapTemp = BucketQuotaMap();
  return {};
}

bool loadFlowControl(Configure& running, Configure& fresh, PoolQuota& pool) {
  try {
    FlowControlConf& next = fresh.FlowControl;
    // Nothing of a file with a negative quota is applied, the bucket quotas included.
    if (Error err = negativeQuota(next)) {
      log::Logger.Error("flow control configure not valid: %s", err);
      return false;
    }
    if (next.QPS.Load() == 0 || next.BandWidth.Load() == 0 ||
        next.FlowControlInterval.Load() == 0) {
      log::Logger.Warn("flow control configure not valid: %#v", next);
      return false;
    }
    next.BandWidth = saturatingMul(next.BandWidth.Load(), kMbitToBytes);
    common::QuotaCfg current = pool.GetFlowControl();
    if (current.QPS == next.QPS.Load() && current.Bandwidth == next.BandWidth.Load() &&
        current.FlowcontrolInterval == next.FlowControlInterval.Load()) {
      log::Logger.Trace("task manager flow control configure not changed, now is: %s",
                        QuotaText(current));
    } else {
      running.FlowControl.QPS = next.QPS.Load();
      running.FlowControl.BandWidth = next.BandWidth.Load();
      running.FlowControl.FlowControlInterval = next.FlowControlInterval.Load();
      common::QuotaCfg quota;
      quota.QPS = next.QPS.Load();
      quota.Bandwidth = next.BandWidth.Load();
      quota.FlowcontrolInterval = next.FlowControlInterval.Load();
      if (Error err = pool.UploadFlowControl(quota)) {
        log::Logger.Error("upload task manager flow control configure err: %s", err);
        return false;
      }
      log::Logger.Trace("upload task manager flow control configure success, new configure: %#v",
                        running.FlowControl);
    }
    if (Error err = LoadBucketFowControl(next.BucketFlowControl)) {
      log::Logger.Error("load bucket flow control configure err: %s", err);
      return false;
    }
    // Old bucket quotas that stay in the pool would go on limiting buckets the file no longer
    // names, so a failed clear stops the pass; a bucket that cannot be set is named and the
    // others are still set.
    if (Error err = pool.ClearBucketFlowControl()) {
      log::Logger.Error("clear bucket flow control err: %s", err);
      return false;
    }
    bool all_set = true;
    for (const auto& [bucket, quota] : BucketFlowControlMap) {
      log::Logger.Trace("set bucket %s, quota:%s", bucket, QuotaText(quota));
      if (Error err = pool.UploadBucketFlowControl(bucket, quota)) {
        log::Logger.Error("set bucket %s flow control err: %s", bucket, err);
        all_set = false;
      }
    }
    return all_set;
  } catch (const std::exception& e) {
    log::Logger.Error("conf load painc happened: %s", e.what());
    return false;
  }
}

bool loadClientFlowControl(Configure& /*running*/, Configure& fresh, WorkerQuota& worker) {
  // The start-up refuses these; here the running quota stays, as for 0, but not in silence.
  const std::pair<const char*, int64_t> quotas[] = {{"MaxBandWidth", fresh.Worker.MaxBandWidth},
                                                    {"MaxMemUsed", fresh.Worker.MaxMemUsed}};
  for (const auto& [key, value] : quotas) {
    if (Error err = notNegative(key, value)) {
      log::Logger.Error("worker quota configure not valid: %s", err);
    }
  }
  if (fresh.Worker.MaxBandWidth > 0) {
    worker.setTotalQuota(saturatingMul(fresh.Worker.MaxBandWidth, kMbitToBytes));
  }
  if (fresh.Worker.MaxMemUsed > 0)
    worker.setMaxMemUsed(saturatingMul(fresh.Worker.MaxMemUsed, kGiB));
  return true;
}

void Configure::AutoLoad(const std::string& path, ReloadTargets targets, ReloadTiming timing) {
  int64_t interval = Agent.ConfAutoLoadInterval;
  if (interval <= 0) {
    log::Logger.Info("configure auto load interval less equal than 0, not auto reload conf");
    return;
  }
  if (interval > kMaxReloadInterval) interval = kMaxReloadInterval;
  if (!timing.clock->Sleep(timing.first_pause, timing.ctx)) return;
  while (true) {
    Configure fresh;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      log::Logger.Error("stat conf file: %s err: %s", path,
                        errors::Errorf("stat %s: %s", path, std::strerror(errno)));
    } else if (Error err = fresh.Load(path)) {
      log::Logger.Error("load flow control configure err: %s", err);
    } else {
      if (Agent.Type == "agent" && targets.pool != nullptr) {
        loadFlowControl(*this, fresh, *targets.pool);
      }
      int64_t failed = fresh.Agent.TaskUpdateMaxFailedNum.Load();
      if (failed > 0 && failed != Agent.TaskUpdateMaxFailedNum.Load()) {
        Agent.TaskUpdateMaxFailedNum = failed;
        log::Logger.Trace("update TaskUpdateMaxFailedNum to %d", failed);
      }
      int64_t retry = fresh.Agent.StopGenWhenMaxRetry.Load();
      if (retry > 0 && retry != Agent.StopGenWhenMaxRetry.Load()) {
        Agent.StopGenWhenMaxRetry = retry;
        log::Logger.Trace("update StopGenWhenMaxRetry to %d", retry);
      }
      if ((Agent.Type == "worker" || Agent.MixWoker) && targets.worker != nullptr) {
        loadClientFlowControl(*this, fresh, *targets.worker);
      }
    }
    if (!timing.clock->Sleep(timing.interval_unit * interval, timing.ctx)) return;
  }
}

}  // namespace tarnwell::agent
