/*
 * Checks how the worker's settings record is filled, validated and converted, and how memory
 * figures are read. Settings flow from agent.conf text through agent::Configure::Load and
 * agentCfg2WorkerCfg into a worker Configure, which CheckValid then changes in place: it converts
 * units, fills defaults and replaces some bad values, while others make it return an error. The
 * validation tests skip the loading step and start from a hand-made valid record with one thing
 * changed. Files are written to temporary directories, so only the last memory check depends on
 * the machine that runs it.
 */
#include "mig_worker/configure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "mig_worker/flow_control.h"
#include "support/files.h"

namespace tarnwell::mig_worker {
namespace {

namespace fs = std::filesystem;

using support::TempDir;
using support::WriteFile;

// Runs CheckValid against an in-memory stream and returns what it printed; the error goes out
// through err and the converted settings stay in c, so a test can look at all three.
std::string checkValid(Configure& c, const std::string& meminfo, Error* err) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  *err = c.CheckValid(out, meminfo);
  // The stream has to be closed before buf and len are read, because open_memstream brings them up
  // to date only on a flush or close.
  std::fclose(out);
  std::string text(buf, len);
  // The buffer was allocated by open_memstream and belongs to the caller; text already holds its
  // own copy.
  std::free(buf);
  return text;
}

// A record that passes as it is.
Configure valid(const std::string& logDir) {
  // Fields not set here keep the defaults of Configure. The first table case depends on that: the
  // two memory sizes are left at 0, so CheckValid has to supply them.
  Configure c;
  c.Server.LogPath = logDir;
  c.Server.LogLevel = "INFO";
  c.Server.MaxCpus = 4;
  c.Worker.MaxRetry = 3;
  c.Worker.MaxConcurrency = 2;
  c.Worker.BandWidthType = "absolute";
  c.Migration.MultiMaxConcurrency = 4;
  c.Migration.BlockSize = 8 << 20;
  return c;
}

TEST(WorkerCheckValid, Table) {
  TempDir dir;
  const std::string meminfo = dir / "meminfo";
  // MemFree is far below MemAvailable, so the bandwidth-from-memory case can tell which of the two
  // was used.
  WriteFile(meminfo,
            "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    8000000 kB\n");
  // A regular file, so that a log path beneath it cannot be created as a directory.
  WriteFile(dir / "plainfile", "x");
  struct Case {
    const char* name;
    std::function<void(Configure&)> change;
    const char* error;   // part of the error text; null: no error
    const char* output;  // part of what is printed; null: nothing printed
    std::function<void(const Configure&)> check;
  };
  const Case cases[] = {
      {"valid record, units converted", [](Configure& c) { c.Worker.MaxBandWidth = 100; }, nullptr,
       nullptr,
       [](const Configure& c) {
         // Mbit/s become bytes per second: 100 * 1024 * 1024 / 8 = 13107200.
         EXPECT_EQ(c.Worker.MaxBandWidth, 13107200);
         EXPECT_EQ(c.Worker.MemUsedThreshHold, 16106127360);  // 15 GiB when 0
         EXPECT_EQ(c.Worker.MaxMemUsed, 53687091200);         // 50 GiB when 0
         EXPECT_EQ(c.HTTP.LowSpeedTimeout, kDefaultLowSpeedTimeout);
       }},
      {"memory settings in GiB",
       [](Configure& c) {
         c.Worker.MemUsedThreshHold = 2;
         c.Worker.MaxMemUsed = 8;
         c.HTTP.LowSpeedTimeout = 30;
       },
       nullptr, nullptr,
       [](const Configure& c) {
         // GiB become bytes: 2 * 1024^3 = 2147483648, one more than a signed 32-bit integer can
         // hold, so these fields need 64 bits.
         EXPECT_EQ(c.Worker.MemUsedThreshHold, 2147483648);
         EXPECT_EQ(c.Worker.MaxMemUsed, 8589934592);
         EXPECT_EQ(c.Worker.MaxBandWidth, 0);  // no limit
         EXPECT_EQ(c.HTTP.LowSpeedTimeout, 30);
       }},
      {"level kept as written", [](Configure& c) { c.Server.LogLevel = "warning"; }, nullptr,
       nullptr, [](const Configure& c) { EXPECT_EQ(c.Server.LogLevel, "warning"); }},
      {"unknown level becomes INFO", [](Configure& c) { c.Server.LogLevel = "WARN"; }, nullptr,
       "\"Loglevel\" not correct,set INFO default",
       [](const Configure& c) { EXPECT_EQ(c.Server.LogLevel, "INFO"); }},
      {"MaxCpus below 2", [](Configure& c) { c.Server.MaxCpus = 1; }, nullptr,
       "\"MaxCpus\" must greater than 1, set 8 default",
       [](const Configure& c) { EXPECT_EQ(c.Server.MaxCpus, 8); }},
      {"no retry", [](Configure& c) { c.Worker.MaxRetry = 0; },
       "\"MigrateMaxRetryTimes\" must be at least 1, it is 0", nullptr, nullptr},
      {"no task slot", [](Configure& c) { c.Worker.MaxConcurrency = -1; },
       "\"MaxConcurrency\" must be at least 1, it is -1", nullptr, nullptr},
      {"no part thread", [](Configure& c) { c.Migration.MultiMaxConcurrency = 0; },
       "\"MultiMaxConcurrency\" must be at least 1", nullptr, nullptr},
      {"no part size", [](Configure& c) { c.Migration.BlockSize = 0; },
       "\"BlockSize\" must be at least 1", nullptr, nullptr},
      {"address check without addresses to try",
       [](Configure& c) {
         // It takes both settings to fail: the next case has the same zero with the check left
         // off, and passes.
         c.Worker.IsCheckInternalIP = true;
         c.HTTP.GetValidAddrsMaxNum = 0;
       },
       "\"GetValidAddrsMaxNum\" must be at least 1", nullptr, nullptr},
      {"no address check, no addresses needed",
       [](Configure& c) { c.HTTP.GetValidAddrsMaxNum = 0; }, nullptr, nullptr, nullptr},
      {"negative quota", [](Configure& c) { c.Worker.MaxMemUsed = -1; },
       "\"MaxMemUsed\" must be at least 0", nullptr, nullptr},
      {"bandwidth from memory",
       [](Configure& c) {
         // The limit becomes the whole MemAvailable figure, 8000000 * 1024 = 8192000000 bytes. The
         // 50 percent is not applied to it at this point, and the configured 7 is dropped.
         c.Worker.BandWidthType = "memory";
         c.Worker.MemoryPercentage = 50;
         c.Worker.MaxBandWidth = 7;  // replaced
       },
       nullptr, nullptr,
       [](const Configure& c) { EXPECT_EQ(c.Worker.MaxBandWidth, int64_t{8000000} * 1024); }},
      {"memory percentage out of range",
       [](Configure& c) {
         // 100 is the first value past the upper end, since the percentage must lie strictly
         // between 0 and 100.
         c.Worker.BandWidthType = "memory";
         c.Worker.MemoryPercentage = 100;
       },
       "paramer AvailableMemoryPercentage not valid",
       "\"AvailableMemoryPercentage\" not correct, it must be less than 100 and big than 0",
       nullptr},
      {"log directory created", [&](Configure& c) { c.Server.LogPath = dir / "a/b/logs"; }, nullptr,
       nullptr, [](const Configure& c) { EXPECT_TRUE(fs::is_directory(c.Server.LogPath)); }},
      {"log directory under a file",
       [&](Configure& c) { c.Server.LogPath = dir / "plainfile/logs"; }, "", "\"LogPath\" not",
       nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh record for each case, as both the change and CheckValid write to it.
    Configure c = valid(dir / "logs");
    tc.change(c);
    Error err;
    std::string out = checkValid(c, meminfo, &err);
    if (tc.error == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      // A failed ASSERT leaves the whole test, so the cases after it do not run.
      ASSERT_TRUE(err);
      // An empty expected text matches any message, since find returns 0 for it. The case with the
      // log directory under a file uses this to require an error without fixing its wording.
      EXPECT_NE(err.Text().find(tc.error), std::string::npos) << err.Text();
    }
    // A null output is strict: nothing at all may be printed, even when an error is returned, as
    // in the "no retry" case.
    if (tc.output == nullptr) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(tc.output), std::string::npos) << out;
    }
    if (tc.check) tc.check(c);
  }
}

TEST(WorkerCheckValid, MemoryTypeNeedsReadableMemInfo) {
  TempDir dir;
  Configure c = valid(dir / "logs");
  c.Worker.BandWidthType = "memory";
  // A percentage within range, so the error can come only from the missing file.
  c.Worker.MemoryPercentage = 10;
  Error err;
  std::string out = checkValid(c, dir / "missing", &err);
  EXPECT_TRUE(err);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message may vary.
  EXPECT_EQ(out.rfind("get system info err: open ", 0), 0u) << out;
}

TEST(WorkerConfigure, FilledFromAgentConf) {
  agent::Configure a;
  a.Log.LogPath = "log";
  a.Log.LogLevel = "debug";
  a.Log.LogSave = 5;
  a.Agent.MaxCpus = 3;
  a.Agent.RPCServerListenPort = 8090;
  a.Agent.SecurityToken = "tok";
  a.Worker.AgentServer = "10.0.0.2";
  a.Worker.MaxBandWidth = 100;  // Mbit/s, converted by CheckValid only
  a.Worker.RPCRequestMaxTasks = 16;
  a.Worker.MigrateMaxRetryTimes = 3;
  a.Worker.MemUsedThreshHold = 2;
  a.Worker.BlockSize = 1 << 20;
  a.Worker.MultiMaxConcurrency = 5;
  a.Worker.MultipartUploadThreshold = 99;
  a.Worker.ConnectTimeout = 7;
  a.Worker.LowSpeedTimeout = 45;
  a.Worker.IsCheckInternalIP = true;
  a.Worker.InternalAccessWhites = {"10.1.*", "store.internal"};
  Configure w = agentCfg2WorkerCfg(a);
  EXPECT_EQ(w.Server.LogPath, "log");
  EXPECT_EQ(w.Server.LogLevel, "debug");
  EXPECT_EQ(w.Server.LogSave, 5);
  EXPECT_EQ(w.Server.MaxCpus, 3);
  // The server address and the agent's listen port are joined into one host:port string.
  EXPECT_EQ(w.Worker.MigrationServer, "10.0.0.2:8090");
  // Nothing in the agent record above sets the bandwidth type or the percentage; the worker record
  // still comes out as "absolute" and 0.
  EXPECT_EQ(w.Worker.BandWidthType, "absolute");
  EXPECT_EQ(w.Worker.MemoryPercentage, 0);
  EXPECT_EQ(w.Worker.MaxBandWidth, 100);
  EXPECT_EQ(w.Worker.MaxTasks, 16);
  EXPECT_EQ(w.Worker.MaxRetry, 3);
  EXPECT_EQ(w.Worker.SecurityToken, "tok");
  // Still 2, in GiB: like the bandwidth, memory sizes are carried over unconverted, so CheckValid
  // must run before they are used as bytes.
  EXPECT_EQ(w.Worker.MemUsedThreshHold, 2);
  EXPECT_TRUE(w.Worker.IsCheckInternalIP);
  EXPECT_EQ(w.Worker.InternalAccessWhites, a.Worker.InternalAccessWhites);
  EXPECT_EQ(w.Migration.BlockSize, 1 << 20);
  EXPECT_EQ(w.Migration.MultiMaxConcurrency, 5);
  EXPECT_EQ(w.Migration.MultipartUploadThreshold, 99);
  EXPECT_EQ(w.HTTP.ConnectTimeout, 7);
  EXPECT_EQ(w.HTTP.LowSpeedTimeout, 45);
}

// A setting of the deployment travels from agent.conf to the worker's record; unset (the key
// absent or empty) it fails the tasks that need it, by its key's name, and only those.
TEST(WorkerConfigure, DeploymentSettingPresentAbsentOrEmpty) {
  struct Case {
    const char* name;
    const char* line;  // in the Worker section
    const char* want;
  };
  const Case cases[] = {
      {"present", "VordaLocateURL = https://locate.example/rest/2.0/qiv/file\n",
       "https://locate.example/rest/2.0/qiv/file"},
      {"absent", "", ""},
      {"empty", "VordaLocateURL =\n", ""},
      {"any case of the key", "vordalocateurl = https://l.example/rest/2.0/qiv/file\n",
       "https://l.example/rest/2.0/qiv/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "agent.conf",
              std::string("[Agent]\nType = worker\n[Worker]\nAgentServer = h\n") + c.line);
    // Record and directory are new on each pass, so a value from an earlier case cannot stand in
    // for an absent key.
    agent::Configure a;
    Error err = a.Load(dir / "agent.conf");
    ASSERT_FALSE(err) << err.Text();
    Configure w = agentCfg2WorkerCfg(a);
    EXPECT_EQ(w.Worker.VordaLocateURL, c.want);
    Error need = requireWorkerSetting("VordaLocateURL", w.Worker.VordaLocateURL);
    // An empty want marks the cases where the setting counts as unset, whether its key is absent
    // or has no value.
    if (*c.want) {
      EXPECT_FALSE(need) << need.Text();
    } else {
      // The whole message is compared, so it must name the file, the section and the key.
      EXPECT_EQ(need.Text(), "agent.conf Worker.VordaLocateURL is not set");
    }
  }
  // The KODO sources' resource host is read the same way.
  TempDir dir;
  WriteFile(dir / "agent.conf",
            "[Agent]\nType = worker\n[Worker]\nAgentServer = h\n"
            "KodoResourceHost = https://rs.example\n");
  agent::Configure a;
  ASSERT_FALSE(a.Load(dir / "agent.conf"));
  EXPECT_EQ(agentCfg2WorkerCfg(a).Worker.KodoResourceHost, "https://rs.example");
}

// The WebHDFS user name: as set, or "hdfs" when the key is absent or empty.
TEST(WorkerConfigure, WebHDFSUserDefaultsToHdfs) {
  const std::pair<const char*, const char*> cases[] = {
      {"WebHDFSUser = migrator\n", "migrator"}, {"", "hdfs"}, {"WebHDFSUser =\n", "hdfs"}};
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    TempDir dir;
    WriteFile(dir / "agent.conf",
              std::string("[Agent]\nType = worker\n[Worker]\nAgentServer = h\n") + line);
    agent::Configure a;
    Error err = a.Load(dir / "agent.conf");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(agentCfg2WorkerCfg(a).Worker.WebHDFSUser, want);
  }
}

TEST(WorkerMemInfo, ReadsAvailableOrItsOldKernelSum) {
  TempDir dir;
  struct Case {
    const char* text;
    int64_t total;
    int64_t available;  // -1: an error
  };
  // MemAvailable wins when present: 50 kB gives 51200 and Cached is ignored. Without it the sum is
  // MemFree + Buffers + Cached, 10 + 2 + 3 = 15 kB, or 15360 bytes. A missing MemTotal is an
  // error, and so is a total with none of the other figures.
  const Case cases[] = {
      {"MemTotal: 100 kB\nMemFree: 10 kB\nMemAvailable: 50 kB\nCached: 7 kB\n", 102400, 51200},
      {"MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 2 kB\nCached: 3 kB\n", 102400, 15360},
      {"MemFree: 10 kB\n", 0, -1},
      {"MemTotal: 100 kB\n", 0, -1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    WriteFile(dir / "meminfo", tc.text);
    auto [mem, err] = ReadMemInfo(dir / "meminfo");
    if (tc.available < 0) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(mem.Total, tc.total);
    EXPECT_EQ(mem.Available, tc.available);
  }
  // Without a path the figures are those of the machine running the test, so only their sign can
  // be checked.
  auto [real, err] = ReadMemInfo();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GT(real.Total, 0);
  EXPECT_GT(real.Available, 0);
}

}  // namespace
}  // namespace tarnwell::mig_worker
