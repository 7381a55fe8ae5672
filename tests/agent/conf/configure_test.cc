/*
 * Tests the agent's configuration record: the defaults, refusals and directories of CheckValid,
 * the parsing of bucket quotas, and the reload loop. The start-up tests fill a Configure with a
 * minimal valid base, change one thing and compare the printed text and the error. The reload
 * tests run AutoLoad on its own thread against a fake pool and worker, with a fake clock that
 * tells when a pass is over, so that they step through passes without real waiting. Log lines are
 * checked through an installed capture.
 */
#include "agent/conf/configure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/conf/build_settings.h"
#include "agent/conf/log_capture.h"
#include "base/errors.h"
#include "log/log.h"
#include "support/files.h"

namespace tarnwell::agent {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

using support::TempDir;
using support::WriteFile;

// Runs CheckValid and returns what it printed.
std::string checkValid(Configure& c, Error* err) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  *err = c.CheckValid(out);
  // Closing the stream flushes it and brings buf and len up to date; read before that, they could
  // miss text. The buffer stays allocated after the close, so it is freed here once it has been
  // copied.
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

using Capture = testing::LogCapture;

std::shared_ptr<Capture> captureAgentLog() { return Capture::Install(); }

TEST(AgentCheckValid, DefaultsAndTexts) {
  TempDir dir;
  struct Case {
    const char* name;
    // Runs after the common base values are set, so a case can override any of them.
    std::function<void(Configure&)> set;
    std::string printed;  // exact output
    const char* error;    // part of the error, or null
    // Called only when no error is expected, and may be null.
    std::function<void(const Configure&)> check;
  };
  // The last two messages end without a newline and so run together. The order is that of the
  // checks, and it matters because the whole output is compared.
  const std::string all_defaults =
      "\"LogLevel\" not corrent, set INFO default.\n"
      "\"MaxCpus\" must granter than 1, set 8 default.\n"
      "set taskUpdateMaxFailedNum default to 1000set stopGenWhenMaxRetry default to 20";
  const Case cases[] = {
      {"empty record gets every default", [](Configure&) {}, all_defaults, nullptr,
       [](const Configure& c) {
         EXPECT_EQ(c.Log.LogLevel, "INFO");
         EXPECT_EQ(c.Agent.MaxCpus, 8);
         EXPECT_EQ(c.Server.Host, kDefaultServerHost);
         EXPECT_EQ(c.Server.Path, "/v1/agent");
         EXPECT_EQ(c.Agent.TaskUpdateMaxFailedNum.Load(), 1000);
         EXPECT_EQ(c.Agent.StopGenWhenMaxRetry.Load(), 20);
         EXPECT_TRUE(c.Agent.MigrationTaskList.empty());
       }},
      {"values kept as written",
       [](Configure& c) {
         c.Log.LogLevel = "warning";
         c.Agent.MaxCpus = 2;
         c.Server.Host = "http://127.0.0.1:1";
         c.Server.Path = "/p";
         c.Agent.TaskUpdateMaxFailedNum = 5;
         c.Agent.StopGenWhenMaxRetry = 6;
         c.FlowControl.BandWidth = 8;
       },
       "", nullptr,
       [](const Configure& c) {
         EXPECT_EQ(c.Log.LogLevel, "warning");
         EXPECT_EQ(c.Agent.MaxCpus, 2);
         EXPECT_EQ(c.Server.Host, "http://127.0.0.1:1");
         EXPECT_EQ(c.Server.Path, "/p");
         // CheckValid converts the bandwidth in place with a factor of 131072: 8 * 131072 =
         // 1048576.
         EXPECT_EQ(c.FlowControl.BandWidth.Load(), 1048576);
         EXPECT_EQ(c.Agent.TaskUpdateMaxFailedNum.Load(), 5);
       }},
      {"unknown level and one cpu",
       [](Configure& c) {
         c.Log.LogLevel = "verbose";
         // One CPU counts as too few and is replaced by 8, like the unset value in the first case.
         // StopGenWhenMaxRetry is valid here, so its message is missing from the expected text.
         c.Agent.MaxCpus = 1;
         c.Agent.TaskUpdateMaxFailedNum = -1;
         c.Agent.StopGenWhenMaxRetry = 3;
       },
       "\"LogLevel\" not corrent, set INFO default.\n"
       "\"MaxCpus\" must granter than 1, set 8 default.\n"
       "set taskUpdateMaxFailedNum default to 1000",
       nullptr, [](const Configure& c) { EXPECT_EQ(c.Log.LogLevel, "INFO"); }},
      {"type in other case", [](Configure& c) { c.Agent.Type = "Agent"; },
       "agent.type Agent not valid, it's must be agent or worker.\n", "conf check failed", nullptr},
      {"bandwidth saturates instead of wrapping",
       [](Configure& c) { c.FlowControl.BandWidth = INT64_MAX / 1000; }, all_defaults, nullptr,
       [](const Configure& c) { EXPECT_EQ(c.FlowControl.BandWidth.Load(), INT64_MAX); }},
      {"agent without consumers", [](Configure& c) { c.Agent.DispatchConcurrency = 0; },
       all_defaults, "\"DispatchConcurrency\" must be at least 1, it is 0", nullptr},
      {"agent without listing slice size starts",
       [](Configure& c) { c.Agent.FileSystemMaxCountPerfile = -2; }, all_defaults, nullptr,
       [](const Configure& c) {
         EXPECT_EQ(c.ListingLinesPerFile().err.Text(),
                   "\"FileSystemMaxCountPerfile\" must be at least 1 to list a local directory, it "
                   "is -2");
       }},
      {"worker without task slots",
       [](Configure& c) {
         c.Agent.Type = "worker";
         c.Agent.DispatchConcurrency = 0;  // not read by a worker
         c.Worker.MaxConcurrency = 0;
       },
       all_defaults, "\"MaxConcurrency\" must be at least 1", nullptr},
      {"mixed role checks the worker keys",
       [](Configure& c) {
         // With this flag an agent process also runs the worker, so the worker's keys are checked
         // although Type is "agent".
         c.Agent.MixWoker = true;
         c.Worker.MultiMaxConcurrency = 0;
       },
       all_defaults, "\"MultiMaxConcurrency\" must be at least 1", nullptr},
      {"agent-only role ignores worker keys", [](Configure& c) { c.Worker.MaxConcurrency = 0; },
       all_defaults, nullptr, nullptr},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Configure c;
    // The nested path does not exist yet, so CheckValid has to create the parents as well.
    c.Log.LogPath = dir / ("log" + std::to_string(n)) + "/a/b";
    // The increment sits in the second use of n, so the log and data directories of one case share
    // a number and no two cases share a directory.
    c.Agent.DataPath = dir / ("data" + std::to_string(n++));
    // The smallest set of values that passes the checks for either role. Each refusal case breaks
    // one of them, so its error can come from that key alone.
    c.Agent.Type = "agent";
    c.Agent.DispatchConcurrency = 1;
    c.Agent.FileSystemMaxCountPerfile = 1;
    c.Worker.MaxConcurrency = 1;
    c.Worker.MultiMaxConcurrency = 1;
    tc.set(c);
    Error err;
    // The output is compared for refused records too: it shows which checks ran before the
    // refusal.
    EXPECT_EQ(checkValid(c, &err), tc.printed);
    if (tc.error != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(tc.error), std::string::npos) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    if (tc.check) tc.check(c);
  }
}

// A record for the lease checks: the role, the lease and the renewal, with directories of its own
// (the n-th) under dir.
Configure leaseCase(const TempDir& dir, int n, const std::string& type, bool mix, int64_t expire,
                    int64_t renew) {
  Configure c;
  c.Log.LogPath = dir / ("log" + std::to_string(n));
  c.Agent.DataPath = dir / ("data" + std::to_string(n));
  c.Agent.Type = type;
  c.Agent.MixWoker = mix;
  c.Agent.DispatchConcurrency = 1;
  c.Agent.TaskExpireTime = expire;
  c.Worker.RenewTaskInterval = renew;
  // The worker roles need at least one slot of each kind; with 0 the record would be refused for
  // that and not for its lease.
  c.Worker.MaxConcurrency = 1;
  c.Worker.MultiMaxConcurrency = 1;
  return c;
}

// A lease no longer than the pause between renewals expires under a worker that is still copying:
// with both roles in one file the start-up refuses it; in the agent-only or worker-only role the
// other side's value is another file's, so nothing is compared.
TEST(AgentCheckValid, RenewalMustBeShorterThanTheLease) {
  TempDir dir;
  // The lease must be strictly longer than the renewal pause: 20 against 20 is refused, 21 against
  // 20 passes, and two zeros are refused as well. Type "worker" is not compared even with mix set.
  struct Case {
    const char* type;
    bool mix;
    int64_t expire, renew;
    bool refused;
  } cases[] = {
      {"agent", true, 5, 20, true},   {"agent", true, 20, 20, true},
      {"agent", true, 0, 0, true},    {"agent", true, 21, 20, false},
      {"agent", false, 5, 20, false}, {"worker", true, 5, 20, false},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.type << " mix " << tc.mix << " expire " << tc.expire
                                      << " renew " << tc.renew);
    Configure c = leaseCase(dir, n++, tc.type, tc.mix, tc.expire, tc.renew);
    Error err;
    checkValid(c, &err);
    if (!tc.refused) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "\"RenewTaskInterval\" (" + std::to_string(tc.renew) +
                              " s) must be below \"TaskExpireTime\" (" + std::to_string(tc.expire) +
                              " s): a lease would expire before the worker renews it");
  }
}

// A taken-back task waits out a grace that covers a commit its lease had sent: by default the
// longest a worker's commit call of this file may take (its connect, TLS and answer time-outs).
TEST(AgentCheckValid, TakeBackGraceDefaultsToTheCommitCallBound) {
  TempDir dir;
  // A grace of 0 or less is replaced by the sum of the time-outs, 30 + 10 + 60 = 100, where a
  // negative time-out counts as 0, so 0, -1 and 60 give 60. A positive grace such as 7 is kept
  // even though it is below the sum.
  struct Case {
    int64_t grace, connect, tls, header, want;
  } cases[] = {
      {0, 30, 10, 60, 100}, {-5, 30, 10, 60, 100}, {0, 0, -1, 60, 60},
      {0, 0, 0, 0, 0},      {7, 30, 10, 60, 7},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(n);
    Configure c;
    c.Log.LogPath = dir / ("log" + std::to_string(n));
    c.Agent.DataPath = dir / ("data" + std::to_string(n++));
    c.Agent.Type = "agent";
    c.Agent.DispatchConcurrency = 1;
    c.Agent.TaskExpireGraceTime = tc.grace;
    c.Worker.ConnectTimeout = tc.connect;
    c.Worker.TLSHandshakeTimeout = tc.tls;
    c.Worker.ResponseHeaderTimeout = tc.header;
    Error err;
    checkValid(c, &err);
    ASSERT_FALSE(err) << err.Text();
    // CheckValid writes the grace it worked out back into the record, so later readers see the
    // final number and not the 0 of the file.
    EXPECT_EQ(c.Agent.TaskExpireGraceTime, tc.want);
  }
}

// What the agent says at start-up about its lease settings, after the check: a Warn when the lease
// and the grace cannot cover this file's commit bound (a worker with those time-outs refuses every
// commit), and with the roles apart where its grace came from.
TEST(AgentLeaseSettingNotes, WarnWhenNoCommitCanStart) {
  TempDir dir;
  // A warning is due when lease plus grace does not exceed the commit bound. With a lease of 20
  // and a bound of 100, a grace of 80 gives exactly 100 and still warns, while 81 gives 101 and is
  // silent; hence the advised minimum 100 - 20 + 1 = 81.
  struct Case {
    const char* name;
    const char* type;
    bool mix;
    int64_t expire, grace;
    bool timeouts;  // the [Worker] section sets 30 + 10 + 60 s, else none
    int notes;      // 0 or 1
    // This and says are compared only in the cases that expect a note.
    bool warn;
    const char* says;
  } cases[] = {
      {"shipped values, roles apart", "agent", false, 600, 0, true, 1, false,
       "\"TaskExpireGraceTime\" is 100 s, the ConnectTimeout + TLSHandshakeTimeout + "
       "ResponseHeaderTimeout of this file's [Worker] section"},
      {"shipped values, one process", "agent", true, 600, 0, true, 0, false, ""},
      {"a grace set short, one process", "agent", true, 20, 30, true, 1, true,
       "\"TaskExpireTime\" (20 s) + \"TaskExpireGraceTime\" (30 s) is not above the commit "
       "bound of this file's [Worker] time-outs (ConnectTimeout + TLSHandshakeTimeout + "
       "ResponseHeaderTimeout = 100 s): a worker with these time-outs refuses every commit (code "
       "24, 28 in parts); raise TaskExpireGraceTime to at least 81"},
      {"a grace set short, roles apart", "agent", false, 20, 30, true, 1, true,
       "is not above the commit bound"},
      // The boundary itself: the worker refuses a lease that ends just as one request may.
      {"lease and grace at the bound", "agent", false, 20, 80, true, 1, true, "at least 81"},
      {"a grace set long enough", "agent", false, 20, 81, true, 0, false, ""},
      // An agent that gives no length: the worker renews before every commit and commits.
      {"no lease length", "agent", false, 0, 30, true, 0, false, ""},
      {"no [Worker] time-outs, roles apart", "agent", false, 600, 0, false, 1, true,
       "\"TaskExpireGraceTime\" is 0: this file's [Worker] section sets no ConnectTimeout, "
       "TLSHandshakeTimeout or ResponseHeaderTimeout to take it from, so a worker commits only "
       "while \"TaskExpireTime\" (600 s) alone covers its commit call; set "
       "Agent.TaskExpireGraceTime to at least the workers' ConnectTimeout + TLSHandshakeTimeout + "
       "ResponseHeaderTimeout"},
      {"a worker-only file", "worker", false, 0, 5, true, 0, false, ""},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A renewal pause of 1 s is below the lease in each mixed case, so CheckValid does not refuse
    // the record before the notes can be asked for.
    Configure c = leaseCase(dir, n++, tc.type, tc.mix, tc.expire, 1);
    c.Agent.TaskExpireGraceTime = tc.grace;
    if (tc.timeouts) {
      c.Worker.ConnectTimeout = 30;
      c.Worker.TLSHandshakeTimeout = 10;
      c.Worker.ResponseHeaderTimeout = 60;
    }
    Error err;
    // The check has to run first: it replaces a grace of 0 by the bound, and the first case
    // expects the notes to speak of 100 s.
    checkValid(c, &err);
    ASSERT_FALSE(err) << err.Text();
    std::vector<LeaseSettingNote> notes = LeaseSettingNotes(c);
    // An assertion that ends the test, because notes[0] is read below.
    ASSERT_EQ(notes.size(), static_cast<size_t>(tc.notes));
    if (notes.empty()) continue;
    EXPECT_EQ(notes[0].warn, tc.warn) << notes[0].text;
    EXPECT_NE(notes[0].text.find(tc.says), std::string::npos) << notes[0].text;
  }
}

// A negative quota would refuse every task in silence (QPS, BandWidth, a bucket's numbers) or
// lift the limit (FlowControlInterval): the start-up refuses it by the key's name. 0 stays
// accepted (it refuses every task, as documented), and a worker-only process does not read the
// section.
TEST(AgentCheckValid, RefusesNegativeQuotasByName) {
  TempDir dir;
  struct Case {
    const char* type;
    int64_t qps, bandwidth, interval;
    // An entry reads name:qps:bandwidth:interval, so "b1:-2:8:60" has a qps of -2. "b2:-1:8" lacks
    // a field and is skipped as malformed before its negative number can matter.
    std::vector<std::string> buckets;
    // Quotes the figure as the file has it: a bandwidth of -8 is reported as -8 and not multiplied
    // by 131072.
    const char* error;  // exact, or null
  } cases[] = {
      {"agent", -1, 8, 1, {}, "\"QPS\" must be at least 0, it is -1"},
      {"agent", 10, -8, 1, {}, "\"BandWidth\" must be at least 0, it is -8"},
      {"agent", 10, 8, -1, {}, "\"FlowControlInterval\" must be at least 0, it is -1"},
      {"agent", 10, 8, 1, {"b0:1:1:1", "b1:-2:8:60"},
       "\"BucketFlowControl\" entry \"b1:-2:8:60\": qps must be at least 0, it is -2"},
      {"agent", 10, 8, 1, {"b1:2:-8:60"},
       "\"BucketFlowControl\" entry \"b1:2:-8:60\": bandwidth must be at least 0, it is -8"},
      {"agent", 10, 8, 1, {"b1:2:8:-60"},
       "\"BucketFlowControl\" entry \"b1:2:8:-60\": interval must be at least 0, it is -60"},
      {"agent", 0, 0, 0, {"b1:0:0:0", "b2:-1:8"}, nullptr},  // zeros; a malformed entry skipped
      {"worker", -1, -8, -1, {"b1:-2:8:60"}, nullptr},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.error != nullptr ? tc.error : tc.type);
    Configure c;
    c.Log.LogPath = dir / ("log" + std::to_string(n));
    c.Agent.DataPath = dir / ("data" + std::to_string(n++));
    c.Agent.Type = tc.type;
    c.Agent.DispatchConcurrency = 1;
    // Lets the worker case pass its own checks, so that its negative quotas are the only thing
    // that could be refused.
    c.Worker.MaxConcurrency = c.Worker.MultiMaxConcurrency = 1;
    c.FlowControl.QPS = tc.qps;
    c.FlowControl.BandWidth = tc.bandwidth;
    c.FlowControl.FlowControlInterval = tc.interval;
    c.FlowControl.BucketFlowControl = tc.buckets;
    Error err;
    checkValid(c, &err);
    if (tc.error == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), tc.error);
    }
  }
}

TEST(AgentCheckValid, CreatesDirectoriesByRole) {
  TempDir dir;
  ::umask(022);
  Configure agent;
  agent.Agent.Type = "agent";
  agent.Log.LogPath = dir / "logs/deep";
  agent.Agent.DataPath = dir / "data";
  agent.Agent.DispatchConcurrency = agent.Agent.FileSystemMaxCountPerfile = 1;
  Error err;
  checkValid(agent, &err);
  ASSERT_FALSE(err) << err.Text();
  struct stat st;
  ASSERT_EQ(::stat((dir / "logs/deep").c_str(), &st), 0);
  // The umask set above takes the write bits of group and others away, so the expected mode does
  // not depend on the environment of the test run.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_directory(dir / "data"));

  Configure worker;
  worker.Agent.Type = "worker";
  worker.Log.LogPath = dir / "wlogs";
  worker.Agent.DataPath = dir / "wdata";
  worker.Worker.MaxConcurrency = worker.Worker.MultiMaxConcurrency = 1;
  // The same err is used again; checkValid assigns it anew, so nothing of the first call remains.
  checkValid(worker, &err);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(fs::is_directory(dir / "wlogs"));
  // A worker-only process gets its log directory but no data directory, even with DataPath set.
  EXPECT_FALSE(fs::exists(dir / "wdata"));
}

TEST(AgentCheckValid, DirectoryFailures) {
  TempDir dir;
  // A regular file where a directory is needed: looking up a path below it fails with "not a
  // directory", which is a different error from a missing entry.
  WriteFile(dir / "file", "x");
  Configure c;
  c.Agent.Type = "agent";
  c.Log.LogPath = dir / "file/sub";  // a path through a file cannot be examined
  Error err;
  std::string out = checkValid(c, &err);
  ASSERT_TRUE(err);
  // The whole output is this one line, so the log path is checked before any default is printed,
  // and a failure there ends the check.
  EXPECT_EQ(out, "\"LogPath\" not correct, error: " + err.Text() + "\n");

  Configure d;
  d.Agent.Type = "agent";
  d.Log.LogPath = dir / "ok";
  d.Agent.DataPath = "/proc/tarnwell-no-such/data";  // absent, and /proc takes no new entries
  out = checkValid(d, &err);
  ASSERT_TRUE(err);
  // No LogPath message comes first, because that directory could be created.
  EXPECT_EQ(out, "\"DataPath\" not exit, create failed: " + err.Text() + "\n");
  // The parents are created from the top down, so the error names the first missing one and not
  // the full path.
  EXPECT_NE(err.Text().find("mkdir /proc/tarnwell-no-such"), std::string::npos) << err.Text();
}

// Only a local-directory task needs the slice size: the start-up accepts any value, the listing
// asks for it and fails by the key's name.
TEST(AgentConfigure, ListingLinesPerFile) {
  // A failing call returns 0 along with the error, for 0 and for -5 alike.
  struct Case {
    int64_t value;
    int64_t want;
    bool fails;
  } cases[] = {{100000, 100000, false}, {1, 1, false}, {0, 0, true}, {-5, 0, true}};
  for (const Case& c : cases) {
    Configure conf;
    conf.Agent.FileSystemMaxCountPerfile = c.value;
    auto [n, err] = conf.ListingLinesPerFile();
    EXPECT_EQ(n, c.want) << c.value;
    EXPECT_EQ(bool(err), c.fails) << c.value;
    if (err) {
      EXPECT_EQ(err.Text(),
                "\"FileSystemMaxCountPerfile\" must be at least 1 to list a local "
                "directory, it is " +
                    std::to_string(c.value));
    }
  }
  TempDir dir;
  // FileSystemMaxCountPerfile is left out on purpose. The other keys have valid values, so
  // CheckValid has no default to announce.
  WriteFile(dir / "agent.conf", "[Log]\nLogLevel = INFO\nLogPath = " + (dir / "log") +
                                    "\n[Agent]\nType = agent\nDataPath = " + (dir / "data") +
                                    "\nDispatchConcurrency = 1\nMaxCpus = 2\n"
                                    "TaskUpdateMaxFailedNum = 1\nStopGenWhenMaxRetry = 1\n");
  Configure absent;
  ASSERT_FALSE(absent.Load(dir / "agent.conf"));
  Error err;
  // Empty output and no error: the absent key is not mentioned at start-up and fails only when the
  // listing asks for it, as the last line of the test shows.
  EXPECT_EQ(checkValid(absent, &err), "");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(absent.ListingLinesPerFile().err);
}

TEST(AgentBucketFlowControl, Entries) {
  struct Case {
    std::vector<std::string> entries;
    BucketQuotaMap want;
  };
  // Good entries have their bandwidth multiplied by 131072, so 8 gives 1048576. Three fields, a
  // field that is no number, five fields and a blank before a number each drop the entry. For a
  // repeated name the last entry wins (b1 ends with qps 3), and an empty name is accepted as a
  // key.
  const Case cases[] = {
      {{"b1:10:8:60"}, {{"b1", {10, 1048576, 60}}}},
      {{"b1:10:8", "b1:x:8:60", "b1:10:8:60:1", "b1: 10:8:60"}, {}},
      {{"b1:1:1:1", "b2:2:0:5", "b1:3:1:1", ":4:1:1"},
       {{"b1", {3, 131072, 1}}, {"b2", {2, 0, 5}}, {"", {4, 131072, 1}}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // The old entry must be gone afterwards, also when the new list is empty: a load replaces the
    // map and does not merge into it.
    BucketFlowControlMap = {{"stale", {}}};
    // Malformed entries are skipped without making the load fail.
    EXPECT_FALSE(LoadBucketFowControl(c.entries));
    EXPECT_EQ(BucketFlowControlMap, c.want);
    EXPECT_TRUE(BucketFlowControlMapTemp.empty());
  }
}

TEST(AgentConfigure, LoadsEveryKeyOfTheShippedFile) {
  Configure c;
  // The macro has to be a string literal, since it is joined with the path at compile time.
  // CheckValid is not called, so the values below are those of the file before any default or
  // conversion.
  ASSERT_FALSE(c.Load(TARNWELL_SOURCE_DIR "/conf/agent.conf"));
  EXPECT_EQ(c.Agent.Type, "agent");
  EXPECT_EQ(c.FlowControl.QPS.Load(), 1000);
  EXPECT_EQ(c.Worker.MaxConcurrency, 16);
  EXPECT_FALSE(c.Worker.IsCheckInternalIP);
  EXPECT_EQ(c.Worker.LowSpeedTimeout, 120);
  EXPECT_EQ(c.Agent.TaskExpireGraceTime, 0);  // the commit call's bound, once checked
  EXPECT_EQ(c.Worker.VordaLocateURL, "");  // a deployment's setting: shipped unset
  EXPECT_EQ(c.Worker.VordaLocateAppID, "");
  EXPECT_EQ(c.Worker.VordaFallbackUploadDomain, "");
  EXPECT_EQ(c.Worker.WebHDFSUser, "hdfs");
  EXPECT_EQ(c.Worker.KodoResourceHost, "");
  EXPECT_TRUE(c.Agent.MigrationTaskList.empty());
}

// A pool that records what the reload does to it.
class FakePool : public PoolQuota {
 public:
  common::QuotaCfg GetFlowControl() override {
    std::lock_guard lk(mu);
    return total;
  }
  Error UploadFlowControl(const common::QuotaCfg& q) override {
    std::lock_guard lk(mu);
    total = q;
    ++uploads;
    return {};
  }
  Error ClearBucketFlowControl() override {
    std::lock_guard lk(mu);
    // Returns before touching the map or the counter, so a refused clear leaves the earlier
    // buckets visible to the test.
    if (clear_fails) return errors::New("clear refused");
    buckets.clear();
    ++clears;
    return {};
  }
  Error UploadBucketFlowControl(const std::string& b, const common::QuotaCfg& q) override {
    std::lock_guard lk(mu);
    if (b == refused_bucket) return errors::New("bucket refused");
    buckets[b] = q;
    return {};
  }
  // Held in the methods because the reload thread calls them. The tests read the fields directly,
  // which works because they do so while the loop is asleep.
  std::mutex mu;
  common::QuotaCfg total;
  BucketQuotaMap buckets;
  int uploads = 0;
  int clears = 0;
  bool clear_fails = false;
  std::string refused_bucket;
};

class FakeWorker : public WorkerQuota {
 public:
  void setTotalQuota(int64_t v) override { bandwidth = v; }
  void setMaxMemUsed(int64_t v) override { memory = v; }
  // Atomic because the reload thread writes these while the test thread reads them. The agent-only
  // test takes a remaining 0 to mean that the setter was not called.
  std::atomic<int64_t> bandwidth{0};
  std::atomic<int64_t> memory{0};
};

// A fake clock that also counts how often Sleep was entered, so a test knows when a reload pass
// has finished (the loop is asleep again).
class CountingClock : public FakeClock {
 public:
  bool Sleep(std::chrono::nanoseconds d, const Context& ctx) override {
    {
      // The lock covers the counter alone. Held during the sleep below, it would block WaitEntered
      // until the sleep ended.
      std::lock_guard lk(mu_);
      ++entered_;
    }
    cv_.notify_all();
    return FakeClock::Sleep(d, ctx);
  }
  // Waits until Sleep was entered n times and that sleeper has its end time set.
  bool WaitEntered(int n) {
    std::unique_lock lk(mu_);
    // The limit is real time, so a loop that never goes back to sleep fails the test instead of
    // hanging it.
    if (!cv_.wait_for(lk, seconds(10), [&] { return entered_ >= n; })) return false;
    lk.unlock();
    // The counter goes up before the base class has registered the sleeper. Advancing the clock in
    // that gap would start the sleep from the later time, and the pass would come too late.
    return WaitForSleepers(1, milliseconds(10000));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
};

// Runs AutoLoad on a thread of its own. A test writes the file, calls start once, then calls pass
// for each reload it wants; after pass returns, the loop is asleep again and the fakes can be
// read.
class AgentAutoLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    running.Agent.Type = "agent";
    running.Agent.ConfAutoLoadInterval = 30;
    // Different from 0 and from the values in the test files, so a test can tell a value that was
    // kept from one that was taken over.
    running.Agent.TaskUpdateMaxFailedNum = 1000;
    running.Agent.StopGenWhenMaxRetry = 20;
    path = dir / "agent.conf";
    log = captureAgentLog();
  }
  void TearDown() override {
    // Must come before the join: no one advances the fake clock any more, so only the cancelled
    // context gets the loop out of its sleep.
    cancel();
    if (thread.joinable()) thread.join();
  }
  void start() {
    ReloadTiming t;
    t.clock = &clock;
    t.ctx = ctx;
    // t is captured by copy because the thread outlives this call. The other objects are members,
    // which stay alive until TearDown has joined the thread.
    thread = std::thread([this, t] { running.AutoLoad(path, ReloadTargets{&pool, &worker}, t); });
    // Once the loop is in its first sleep, the next Advance counts in full toward the 60 s.
    ASSERT_TRUE(clock.WaitEntered(1));
  }
  // Lets one more pass run and waits until it is done.
  void pass(std::chrono::nanoseconds d) {
    clock.Advance(d);
    // The first sleep was entered in start, so the end of pass k is sleep number k + 1: the first
    // pass waits for 2.
    ASSERT_TRUE(clock.WaitEntered(++passes + 1));
  }

  TempDir dir;
  std::string path;
  Configure running;
  FakePool pool;
  FakeWorker worker;
  CountingClock clock;
  std::shared_ptr<Capture> log;
  // Declared before ctx and cancel, which are initialised from it; members are initialised in the
  // order of their declaration.
  std::pair<Context, CancelFunc> cc = WithCancel(Context());
  Context ctx = cc.first;
  CancelFunc cancel = cc.second;
  std::thread thread;
  int passes = 0;
};

TEST_F(AgentAutoLoadTest, FirstPassAfterSixtySecondsThenEveryInterval) {
  WriteFile(path,
            "[FlowControl]\nQPS = 10\nBandWidth = 8\nFlowControlInterval = 60\n"
            "BucketFlowControl = b1:1:1:1\n[Agent]\nTaskUpdateMaxFailedNum = 7\n");
  start();
  // One second short of the first pass, so the loop sleeps on and the pool has seen nothing.
  clock.Advance(seconds(59));
  EXPECT_EQ(pool.uploads, 0);
  pass(seconds(1));
  EXPECT_EQ(pool.uploads, 1);
  EXPECT_EQ(pool.total, (common::QuotaCfg{10, 1048576, 60}));
  EXPECT_EQ(running.FlowControl.QPS.Load(), 10);
  EXPECT_EQ(running.FlowControl.BandWidth.Load(), 1048576);
  EXPECT_EQ(pool.buckets, (BucketQuotaMap{{"b1", {1, 131072, 1}}}));
  EXPECT_EQ(running.Agent.TaskUpdateMaxFailedNum.Load(), 7);
  EXPECT_EQ(running.Agent.StopGenWhenMaxRetry.Load(), 20);  // 0 in the file: kept
  EXPECT_TRUE(log->Has("update TaskUpdateMaxFailedNum to 7"));
  EXPECT_TRUE(
      log->Has("upload task manager flow control configure success, new configure: "
               "agent.FlowControlConf{QPS:10, BandWidth:1048576, FlowControlInterval:60, "
               "BucketFlowControl:[]string{}}"));
  EXPECT_TRUE(
      log->Has("set bucket b1, quota:common.QuotaCfg{QPS:1, Bandwidth:131072, "
               "FlowcontrolInterval:1}"));
  // The worker object is passed to AutoLoad in each of these tests; the role decides whether it is
  // used.
  EXPECT_EQ(worker.bandwidth.load(), 0);  // agent-only role

  // Same total, other buckets: only the bucket quotas are rebuilt.
  WriteFile(path,
            "[FlowControl]\nQPS = 10\nBandWidth = 8\nFlowControlInterval = 60\n"
            "BucketFlowControl = b2:2:2:2\n");
  // The file gives no reload interval, so the 30 s come from the running record.
  pass(seconds(30));
  EXPECT_EQ(pool.uploads, 1);
  // One clear for each pass: the bucket quotas are rebuilt even when the total is unchanged, which
  // is why uploads stays at 1.
  EXPECT_EQ(pool.clears, 2);
  EXPECT_EQ(pool.buckets, (BucketQuotaMap{{"b2", {2, 262144, 2}}}));
  EXPECT_TRUE(
      log->Has("task manager flow control configure not changed, now is: "
               "common.QuotaCfg{QPS:10, Bandwidth:1048576, FlowcontrolInterval:60}"));
  // The running record's bucket list keeps its start-up value.
  EXPECT_TRUE(running.FlowControl.BucketFlowControl.empty());
}

TEST_F(AgentAutoLoadTest, InvalidOrUnreadableFileChangesNothing) {
  // A reload refuses a QPS of 0, which the start-up check accepts. The expected line shows
  // BandWidth as 8, so the refusal comes before the conversion.
  WriteFile(path, "[FlowControl]\nQPS = 0\nBandWidth = 8\nFlowControlInterval = 1\n");
  start();
  pass(seconds(60));
  EXPECT_EQ(pool.uploads + pool.clears, 0);
  EXPECT_TRUE(
      log->Has("flow control configure not valid: agent.FlowControlConf{QPS:0, "
               "BandWidth:8, FlowControlInterval:1, BucketFlowControl:[]string{}}"));

  // The unknown key is on the fifth line of the file, hence the ":5:" in the message. The valid
  // keys around it must not be applied either.
  WriteFile(path,
            "[FlowControl]\nQPS = 5\nBandWidth = 8\nFlowControlInterval = 1\nBad = 1\n"
            "[Agent]\nStopGenWhenMaxRetry = 3\n");
  pass(seconds(30));
  EXPECT_EQ(pool.uploads + pool.clears, 0);
  EXPECT_EQ(running.Agent.StopGenWhenMaxRetry.Load(), 20);
  EXPECT_TRUE(log->Has("load flow control configure err: " + path +
                       ":5: unknown key \"Bad\" in section \"FlowControl\""));

  // A missing file costs only that pass: the loop logs the failure and goes back to sleep, as the
  // successful pass call shows.
  fs::remove(path);
  pass(seconds(30));
  EXPECT_TRUE(
      log->Has("stat conf file: " + path + " err: stat " + path + ": No such file or directory"));
}

// A reload with a negative quota (total or bucket) applies nothing of the file, says so in an
// Error line naming the key, and keeps the quotas of the pass before; a good file later applies.
TEST_F(AgentAutoLoadTest, NegativeQuotaKeepsTheRunningOnes) {
  const std::string good =
      "[FlowControl]\nQPS = 10\nBandWidth = 8\nFlowControlInterval = 60\n"
      "BucketFlowControl = b1:1:1:1\n";
  WriteFile(path, good);
  start();
  pass(seconds(60));
  ASSERT_EQ(pool.uploads, 1);
  ASSERT_EQ(pool.clears, 1);
  const common::QuotaCfg total{10, 1048576, 60};
  const BucketQuotaMap buckets{{"b1", {1, 131072, 1}}};
  // A copy of the process-wide table after the good pass, for checking that a refused file does
  // not change it.
  const BucketQuotaMap table = BucketFlowControlMap;
  struct Case {
    std::string file;
    std::string line;
  } cases[] = {
      {"[FlowControl]\nQPS = -5\nBandWidth = 8\nFlowControlInterval = 60\n",
       "flow control configure not valid: \"QPS\" must be at least 0, it is -5"},
      {"[FlowControl]\nQPS = 20\nBandWidth = -1\nFlowControlInterval = 60\n",
       "flow control configure not valid: \"BandWidth\" must be at least 0, it is -1"},
      {"[FlowControl]\nQPS = 20\nBandWidth = 8\nFlowControlInterval = -1\n",
       "flow control configure not valid: \"FlowControlInterval\" must be at least 0, it is -1"},
      // A good total with a bad bucket entry: the total is not taken over either.
      {"[FlowControl]\nQPS = 20\nBandWidth = 16\nFlowControlInterval = 60\n"
       "BucketFlowControl = b2:2:2:2\nBucketFlowControl = b1:-1:8:60\n",
       "flow control configure not valid: \"BucketFlowControl\" entry \"b1:-1:8:60\": qps must "
       "be at least 0, it is -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteFile(path, c.file);
    pass(seconds(30));
    EXPECT_TRUE(log->Has(filterlog::ERROR, c.line)) << log->All();
    // Both counters still have the value of the first pass, so the file was refused before the
    // pool was called at all.
    EXPECT_EQ(pool.uploads, 1);
    EXPECT_EQ(pool.clears, 1);
    EXPECT_EQ(pool.total, total);
    EXPECT_EQ(pool.buckets, buckets);
    EXPECT_EQ(BucketFlowControlMap, table);
    EXPECT_EQ(running.FlowControl.QPS.Load(), 10);
    EXPECT_EQ(running.FlowControl.BandWidth.Load(), 1048576);
    EXPECT_EQ(running.FlowControl.FlowControlInterval.Load(), 60);
  }
  // The loop has kept running through the refusals, and a valid file takes effect at the next
  // pass.
  WriteFile(path,
            "[FlowControl]\nQPS = 20\nBandWidth = 8\nFlowControlInterval = 60\n"
            "BucketFlowControl = b2:2:2:2\n");
  pass(seconds(30));
  EXPECT_EQ(pool.total, (common::QuotaCfg{20, 1048576, 60}));
  EXPECT_EQ(pool.buckets, (BucketQuotaMap{{"b2", {2, 262144, 2}}}));
}

TEST_F(AgentAutoLoadTest, WorkerRoleSetsWorkerQuotas) {
  // Set before start, because the loop on the other thread reads the role.
  running.Agent.Type = "worker";
  WriteFile(path,
            "[Worker]\nMaxBandWidth = 8\nMaxMemUsed = 2\n[FlowControl]\nQPS = 5\n"
            "BandWidth = 1\nFlowControlInterval = 1\n");
  start();
  pass(seconds(60));
  EXPECT_EQ(worker.bandwidth.load(), 1048576);
  // The memory figure is scaled by 2^30: 2 becomes 2147483648.
  EXPECT_EQ(worker.memory.load(), int64_t{2} << 30);
  EXPECT_EQ(pool.uploads, 0);  // no agent in this process

  // Negative worker quotas keep the running ones, with an Error line each.
  WriteFile(path, "[Worker]\nMaxBandWidth = -8\nMaxMemUsed = -2\n");
  pass(seconds(30));
  EXPECT_EQ(worker.bandwidth.load(), 1048576);
  EXPECT_EQ(worker.memory.load(), int64_t{2} << 30);
  EXPECT_TRUE(log->Has(filterlog::ERROR,
                       "worker quota configure not valid: \"MaxBandWidth\" must be at least 0, "
                       "it is -8"));
  EXPECT_TRUE(log->Has(filterlog::ERROR,
                       "worker quota configure not valid: \"MaxMemUsed\" must be at least 0, it "
                       "is -2"));
}

// A pool that refuses to clear or to set a bucket quota: the reload says so in the log and
// reports the pass as failed instead of dropping the error.
TEST(AgentLoadFlowControl, PoolRefusalsAreLoggedAndFailThePass) {
  auto log = captureAgentLog();
  // Gives each case a new record with the figures as a file would hold them; the expected buckets
  // show the bandwidth times 131072.
  auto fresh = [] {
    Configure c;
    c.FlowControl.QPS = 10;
    c.FlowControl.BandWidth = 8;
    c.FlowControl.FlowControlInterval = 1;
    c.FlowControl.BucketFlowControl = {"b1:1:1:1", "b2:2:2:2"};
    return c;
  };
  struct Case {
    const char* name;
    bool clear_fails;
    std::string refused;
    bool ok;
    const char* line;  // the error line logged, or null
    BucketQuotaMap buckets;
  } cases[] = {
      {"all set", false, "", true, nullptr, {{"b1", {1, 131072, 1}}, {"b2", {2, 262144, 2}}}},
      {"clear refused",
       true,
       "",
       false,
       "clear bucket flow control err: clear refused",
       {{"old", {}}}},
      {"one bucket refused",
       false,
       "b1",
       false,
       "set bucket b1 flow control err: bucket refused",
       {{"b2", {2, 262144, 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePool pool;
    // Shows whether the clear took place: this entry survives only in the case where the pool
    // refuses it.
    pool.buckets = {{"old", {}}};
    pool.clear_fails = c.clear_fails;
    // Refusing b1 does not stop the pass: b2 is still set, but the result is false.
    pool.refused_bucket = c.refused;
    Configure running;
    Configure next = fresh();
    EXPECT_EQ(loadFlowControl(running, next, pool), c.ok);
    EXPECT_EQ(pool.buckets, c.buckets);
    if (c.line != nullptr) {
      EXPECT_TRUE(log->Has(c.line)) << c.line;
    }
  }
}

TEST(AgentAutoLoad, NoIntervalMeansNoReload) {
  auto log = captureAgentLog();
  Configure c;
  c.Agent.ConfAutoLoadInterval = 0;
  // No one advances this clock, so a loop that went to sleep would not come back; the return of
  // AutoLoad is itself part of the test.
  FakeClock clock;
  ReloadTiming t;
  t.clock = &clock;
  c.AutoLoad("/nonexistent", {}, t);  // returns at once
  EXPECT_TRUE(log->Has("configure auto load interval less equal than 0, not auto reload conf"));
}

}  // namespace
}  // namespace tarnwell::agent
