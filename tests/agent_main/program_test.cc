// The agent program run as a subprocess: flags, start-up failures, a start in the agent role that
// a signal ends, a signal during start-up, and (through the test driver, which runs the same entry
// with shorter intervals) a reload of the quotas.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/task_server.h"
#include "emulators/control_emulator.h"
#include "harness.h"
#include "rpc/net.h"

namespace {

using namespace tarnwell::agent_main_test;

// The control server the agent role signs in to: one for the whole test binary, with the
// account of conf() and no migration tasks (sign-in answers status 3 with a token).
// It is stopped after the last test, so none of its threads still serves while the process ends.
class ControlServerEnvironment : public ::testing::Environment {
 public:
  tarnwell::emulators::ControlEmulator& Get() {
    if (!emu_) {
      emu_ = std::make_unique<tarnwell::emulators::ControlEmulator>();
      emu_->AddAccount("ak-test", "sk-never-shown");
      EXPECT_TRUE(emu_->Start());
    }
    return *emu_;
  }
  void TearDown() override {
    if (emu_) emu_->Stop();
  }

 private:
  std::unique_ptr<tarnwell::emulators::ControlEmulator> emu_;
};

ControlServerEnvironment* const controlEnvironment = static_cast<ControlServerEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new ControlServerEnvironment()));

tarnwell::emulators::ControlEmulator& controlServer() { return controlEnvironment->Get(); }

// Without FileSystemMaxCountPerfile, which only local-directory tasks need.
std::string conf(const TempDir& dir, const std::string& agent_extra = "",
                 const std::string& flow = "QPS = 10\nBandWidth = 8\nFlowControlInterval = 1\n",
                 const std::string& access_key = "ak-test") {
  return "[Log]\nLogPath = " + (dir / "log") + "\nLogLevel = TRACE\n[Agent]\nType = agent\n" +
         "DataPath = " + (dir / "data") + "\nDispatchConcurrency = 1\nMaxCpus = 2\n" +
         "TaskUpdateMaxFailedNum = 1000\nStopGenWhenMaxRetry = 20\n" + agent_extra +
         "[Account]\nAccessKeyID = " + access_key + "\nSecretAccessKey = sk-never-shown\n" +
         "[Server]\nHost = " + controlServer().Endpoint() + "\n[FlowControl]\n" + flow;
}

// The worker keys a worker needs, with `extra` lines added.
std::string workerSection(const std::string& extra = "") {
  return "[Worker]\nAgentServer = 127.0.0.1\nShutdownTimeout = 5\nRenewTaskInterval = 60\n"
         "RPCRequestInterval = 100\nRPCFreeRequestInterval = 100\nMaxConcurrency = 4\n"
         "RPCRequestMaxTasks = 4\nMigrateMaxRetryTimes = 3\nMultiMaxConcurrency = 2\n"
         "MultipartUploadThreshold = 104857600\nBlockSize = 16777216\nMemUsedThreshHold = 0\n" +
         extra;
}

// A deployment key in the form the program takes, made once for the test binary.
const tarnwell::emulators::RsaKeyPair& deploymentKey() {
  static const tarnwell::emulators::RsaKeyPair* keys = [] {
    auto* k = new tarnwell::emulators::RsaKeyPair();
    EXPECT_TRUE(tarnwell::emulators::MakeRsaKeyPair(k));
    return k;
  }();
  return *keys;
}

// The key file beside agent.conf, private, so that the start-up has nothing to say of it.
void writeKey(const std::string& dir) {
  ReplaceFile(dir + "/rsa_private_key.pem", deploymentKey().private_pkcs8_pem, 0600);
}

TEST(AgentMainProgram, HelpAndVersion) {
  TempDir dir;
  Program help(dir.path(), {"-h", "-v", "-c", dir / "absent"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_EQ(help.Out(), "");
  EXPECT_NE(help.Err().find("root path of config file (default \"../conf\")"), std::string::npos);
  EXPECT_NE(help.Err().find("to show help"), std::string::npos);
  EXPECT_NE(help.Err().find("to show version of agent"), std::string::npos);

  Program version(dir.path(), {"-v", "-c", dir / "absent"});
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.Out().rfind("tarnwell agent v1.3.3 from ", 0), 0u);
  EXPECT_EQ(version.Out().back(), '\n');
  EXPECT_EQ(version.Out().find('\n'), version.Out().size() - 1);

  Program bad(dir.path(), {"-q"});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Err().find("flag provided but not defined: -q"), std::string::npos);
}

// Each failed start prints one line and ends with status 1 after a second. The runs overlap so
// the test takes that second once.
TEST(AgentMainProgram, StartUpFailures) {
  TempDir dir;
  ClosedPort refusing;
  const std::string closedPort = std::to_string(refusing.Port());
  struct Case {
    const char* name;
    std::string file;  // agent.conf, or empty for none
    std::string out;   // exact standard output
  };
  const std::string missing = dir / "missing";
  const Case cases[] = {
      {"missing file", "",
       "main():err in loadConfigure:open " + missing + "/agent.conf: No such file or directory\n"},
      {"bad key", conf(dir, "Bogus = sk-never-shown\n"),
       "main():err in loadConfigure:%DIR%/agent.conf:11: unknown key \"Bogus\" in section "
       "\"Agent\"\n"},
      {"bad integer", conf(dir, "MaxCpus = many\n"),
       "main():err in loadConfigure:%DIR%/agent.conf:11: invalid value for Agent.MaxCpus: not an "
       "integer\n"},
      {"type in other case", conf(dir, "Type = Agent\n"),
       "agent.type Agent not valid, it's must be agent or worker.\n"
       "main():err in check configure:conf check failed\n"},
      {"no dispatch consumers", conf(dir, "DispatchConcurrency = 0\n"),
       "main():err in check configure:\"DispatchConcurrency\" must be at least 1, it is 0\n"},
      {"worker without its agent",
       conf(dir, "Type = worker\nMaxCpus = 4\nRPCServerListenPort = " + closedPort + "\n") +
           workerSection(),
       "agent-worker init failed, dial tcp 127.0.0.1:" + closedPort +
           ": connect: Connection refused\n"},
  };
  std::vector<std::unique_ptr<Program>> runs;
  std::vector<std::string> dirs;
  for (const Case& c : cases) {
    std::string d = missing;
    if (!c.file.empty()) {
      d = dir / ("case" + std::to_string(runs.size()));
      fs::create_directories(d);
      ReplaceFile(d + "/agent.conf", c.file);
      writeKey(d);
    }
    dirs.push_back(d);
    runs.push_back(std::make_unique<Program>(dir.path(), std::vector<std::string>{"-c", d}));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runs[i]->Wait(), 1);
    std::string want = cases[i].out;
    if (size_t at = want.find("%DIR%"); at != std::string::npos) want.replace(at, 5, dirs[i]);
    EXPECT_EQ(runs[i]->Out(), want);
    EXPECT_GE(runs[i]->Elapsed(), std::chrono::milliseconds(990));
    EXPECT_EQ(runs[i]->Out().find("sk-never-shown"), std::string::npos);
  }
  // The worker's log files were set up before the unreachable agent stopped the start, and its
  // line went there too.
  EXPECT_TRUE(fs::exists(dir / "log/worker.log.wf"));
  EXPECT_NE(ReadFile(dir / "log/worker.log.wf").find("agent-worker init failed, dial tcp "),
            std::string::npos);
}

// A worker of its own makes its DataPath (the MD5's spool), mode 0700, with missing parents; one
// it cannot make, or a link planted at the name, turns the spool off, said once at start-up on
// standard output and in worker.log.wf, and nothing is made through the link. (No agent listens:
// the start then ends at the dial, after the spool's step.)
TEST(AgentMainProgram, AWorkerMakesItsDataPath) {
  TempDir dir;
  ClosedPort refusing;
  const std::string closedPort = std::to_string(refusing.Port());
  ReplaceFile(dir / "file", "not a directory");
  fs::create_symlink(dir / "elsewhere", dir / "planted");
  struct Case {
    const char* name;
    std::string dataPath;
    std::string why;  // the start-up line's reason; empty: made, no line
  } cases[] = {
      {"missing, with a missing parent", dir / "spool/data", ""},
      {"a file on the way", dir / "file/data", "stat " + (dir / "file/data") + ": Not a directory"},
      {"a dangling link at the name", dir / "planted",
       "stat " + (dir / "planted") + ": No such file or directory"},
  };
  const std::string dial = "agent-worker init failed, dial tcp 127.0.0.1:" + closedPort +
                           ": connect: Connection refused\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = dir / ("case-" + std::to_string(&c - cases));
    fs::create_directories(d);
    std::string file =
        conf(dir, "Type = worker\nMaxCpus = 4\nRPCServerListenPort = " + closedPort + "\n") +
        workerSection();
    const std::string shipped = "DataPath = " + (dir / "data");
    file.replace(file.find(shipped), shipped.size(), "DataPath = " + c.dataPath);
    file.replace(file.find("LogPath = " + (dir / "log")), ("LogPath = " + (dir / "log")).size(),
                 "LogPath = " + (d + "/log"));
    ReplaceFile(d + "/agent.conf", file);
    writeKey(d);
    Program p(dir.path(), {"-c", d});
    EXPECT_EQ(p.Wait(), 1);
    const std::string line = "no spool for the md5 under \"" + c.dataPath + "\": " + c.why +
                             "; bytes beyond the memory bound wait for room or are read again "
                             "after the upload";
    const std::string wf = ReadFile(d + "/log/worker.log.wf");
    if (c.why.empty()) {
      EXPECT_EQ(p.Out(), dial);
      struct stat st {};
      ASSERT_EQ(::lstat(c.dataPath.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(wf.find("no spool"), std::string::npos) << wf;
    } else {
      EXPECT_EQ(p.Out(), line + "\n" + dial);
      const size_t at = wf.find(") " + line + "\n");
      ASSERT_NE(at, std::string::npos) << wf;
      const size_t from = wf.rfind('\n', at) + 1;  // npos + 1: the first line
      EXPECT_NE(wf.substr(from, at - from).find("[WARN] ("), std::string::npos) << wf;
      EXPECT_EQ(wf.find("no spool", at + line.size()), std::string::npos) << wf;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// A sign-in the control server refuses fails the start with its text, before "agent start
// success", on standard output and in agent.log (which a supervisor's operator reads).
TEST(AgentMainProgram, RefusedSignInFailsTheStart) {
  TempDir dir;
  ReplaceFile(dir / "agent.conf",
              conf(dir, "", "QPS = 10\nBandWidth = 8\nFlowControlInterval = 1\n", "ak-unknown"));
  Program p(dir.path(), {"-c", dir.path()});
  EXPECT_EQ(p.Wait(), 1);
  const std::string out = p.Out();
  EXPECT_NE(out.find("\nagent static variable init err: query server init agent error: [Code: "
                     "InvalidAccessKeyId; "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("sk-never-shown"), std::string::npos);
  const std::string log = ReadFile(dir / "log/agent.log");
  EXPECT_EQ(log.find("agent start success"), std::string::npos);
  EXPECT_NE(log.find("[EROR] agent static variable init err: query server init agent error: "
                     "[Code: InvalidAccessKeyId; "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("sk-never-shown"), std::string::npos);
}

// The signal mask of each thread of a process but the one named `skip`.
std::vector<uint64_t> blockedSignals(pid_t pid, const std::string& skip, int* skipped) {
  std::vector<uint64_t> out;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string status = ReadFile(t.path() / "status");
    size_t at = status.find("SigBlk:");
    if (at == std::string::npos) continue;  // the thread ended meanwhile
    if (status.find("Name:\t" + skip + "\n") != std::string::npos) {
      ++*skipped;
      continue;
    }
    out.push_back(std::stoull(status.substr(at + 7), nullptr, 16));
  }
  return out;
}

TEST(AgentMainProgram, AgentRoleStartsAndStopsOnSignal) {
  TempDir dir;
  ReplaceFile(dir / "agent.conf", conf(dir), 0644);
  // The deployment's key file is looked for beside agent.conf, not in the working directory.
  ReplaceFile(dir / "rsa_private_key.pem", deploymentKey().private_pkcs8_pem, 0640);
  Program p(dir.path(), {"-c", dir.path()});
  FileText log(dir / "log/agent.log");
  ASSERT_TRUE(log.WaitFor("agent start success")) << p.Out();
  // The reload thread's line comes after the task service has started: the start-up is over, so
  // the signal below is a shutdown and not a stopped start-up.
  ASSERT_TRUE(log.WaitFor("not auto reload conf")) << p.Out();
  EXPECT_TRUE(fs::is_directory(dir / "data"));
  // Standard output is a file here: the warnings are there while the program runs.
  const std::string warning =
      "warning: " + (dir / "agent.conf") + " is readable by group or others";
  const std::string key_warning = "warning: " + (dir / "rsa_private_key.pem") +
                                  " is readable by group or others but holds the deployment's "
                                  "RSA private key; restrict it with chmod 600";
  EXPECT_EQ(p.Out().rfind(warning, 0), 0u) << p.Out();
  EXPECT_NE(p.Out().find("\n" + key_warning + "\n"), std::string::npos) << p.Out();
  // Every thread blocks the stop signals, the main one and those that libraries start before
  // main included: only the watcher's sigwait takes them (while it waits the kernel shows them
  // unblocked there), so a signal reaches the orderly shutdown and nothing else.
  int threads = 0;
  int watchers = 0;
  for (uint64_t blocked : blockedSignals(p.Pid(), "stop-signals", &watchers)) {
    for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
      EXPECT_TRUE(blocked & (uint64_t{1} << (sig - 1))) << "signal " << sig;
    }
    ++threads;
  }
  EXPECT_GT(threads, 1);
  EXPECT_EQ(watchers, 1);
  // Signed in at start-up; the shutdown quits with the token of that sign-in.
  const auto inits = controlServer().Calls("initialization");
  ASSERT_FALSE(inits.empty());
  const size_t quits = controlServer().Calls("quit").size();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_GE(p.Elapsed(), std::chrono::seconds(1));
  const auto quit = controlServer().Calls("quit");
  ASSERT_EQ(quit.size(), quits + 1);
  EXPECT_EQ(quit.back().access_key, "ak-test");
  EXPECT_FALSE(quit.back().agent_token.empty());
  std::string text = log.Text();
  EXPECT_NE(text.find("[INFO] there has no task to migrate, agent master init success"),
            std::string::npos)
      << text;
  EXPECT_LT(text.find("agent query server quit success"), text.find("agent shutdown success"));
  EXPECT_NE(
      text.find("[INFO] configure auto load interval less equal than 0, not auto reload conf"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("[INFO] agent shutdown success"), std::string::npos) << text;
  EXPECT_LT(text.find("agent start success"), text.find("agent shutdown success"));
  // Each readable file is reported once on standard output and once in the log.
  EXPECT_EQ(p.Out().find(warning, 1), std::string::npos) << p.Out();
  EXPECT_EQ(p.Out().find(key_warning, p.Out().find(key_warning) + 1), std::string::npos);
  EXPECT_NE(text.find("[WARN] " + warning), std::string::npos) << text;
  EXPECT_NE(text.find("[WARN] " + key_warning), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-never-shown"), std::string::npos);
  // The default empty token leaves the task service open, which the agent says.
  EXPECT_NE(text.find("[WARN] Agent.SecurityToken is empty: the task service on port 0 is open"),
            std::string::npos)
      << text;
}

// The key file is read once at start-up: one that cannot serve (the traditional PEM form,
// garbage, none, a FIFO that would hold a plain open) is said at Warn on standard output and in
// the log with the form it must have, and the start goes on. Its contents are never shown.
TEST(AgentMainProgram, TheKeyFileIsCheckedAtStartUp) {
  const std::string form =
      "; the key must be an RSA private key in PKCS#8 PEM form (\"-----BEGIN PRIVATE KEY-----\")";
  const std::string head = "warning: the deployment's RSA private key cannot be used: ";
  const std::string tail =
      "; until it is mended every task whose keys it decrypts fails with \"ak/sk decrypt "
      "failed\" (a key of the traditional form converts with: openssl pkcs8 -topk8 -nocrypt -in "
      "old.pem -out rsa_private_key.pem)\n";
  struct Case {
    const char* name;
    std::string key;      // the file's text; "-" for no file, "|" for a FIFO
    std::string warning;  // after head, before tail; empty for none
  };
  const auto& keys = deploymentKey();
  const Case cases[] = {
      {"PKCS#8", keys.private_pkcs8_pem, ""},
      {"traditional", keys.private_traditional_pem,
       "parse private key failed: not a PKCS#8 private key (\"-----BEGIN RSA PRIVATE KEY-----\" "
       "is the traditional RSA form)" +
           form},
      {"garbage", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "parse private key failed: not a PKCS#8 private key" + form},
      {"no PEM block", "not a key\n", "private key error" + form},
      {"missing", "-", "open private key file %KEY% failed: No such file or directory" + form},
      {"FIFO", "|", "private key file %KEY% is not a regular file" + form},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Program>> runs;
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    const TempDir& dir = *dirs.emplace_back(std::make_unique<TempDir>());
    const std::string d = dir.path();
    ReplaceFile(d + "/agent.conf", conf(dir));
    const std::string key = d + "/rsa_private_key.pem";
    if (c.key == "|") {
      ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
    } else if (c.key != "-") {
      ReplaceFile(key, c.key, 0600);
    }
    paths.push_back(key);
    runs.push_back(std::make_unique<Program>(d, std::vector<std::string>{"-c", d}));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    FileText log(*dirs[i] / "log/agent.log");
    ASSERT_TRUE(log.WaitFor("agent start success")) << runs[i]->Out() << log.Text();
    runs[i]->Signal(SIGTERM);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Program& p = *runs[i];
    EXPECT_EQ(p.Wait(), 1);
    FileText log(*dirs[i] / "log/agent.log");
    std::string want = cases[i].warning;
    if (size_t at = want.find("%KEY%"); at != std::string::npos) want.replace(at, 5, paths[i]);
    const std::string out = p.Out();
    if (want.empty()) {
      EXPECT_EQ(out.find("warning:"), std::string::npos) << out;
      continue;
    }
    const std::string line = head + want + tail;
    EXPECT_EQ(out.rfind(line, 0), 0u) << out;
    std::string text = log.Text();
    EXPECT_NE(text.find("[WARN] " + line.substr(0, line.size() - 1)), std::string::npos) << text;
    // Not a line of the key's Base64 body reaches either.
    const std::string body = cases[i].key.substr(cases[i].key.find('\n') + 1, 40);
    if (body.size() == 40) {
      EXPECT_EQ(out.find(body), std::string::npos);
      EXPECT_EQ(text.find(body), std::string::npos);
    }
  }
}

// After "agent start success" the agent serves its task service on every interface at
// RPCServerListenPort (0 here: a port the system picks, which the log names).
TEST(AgentMainProgram, AgentRoleServesTheTaskService) {
  TempDir dir;
  ReplaceFile(dir / "agent.conf",
              conf(dir, "SecurityToken = tok-never-shown\nOnlineTaskMaxNum = 5\n"));
  writeKey(dir.path());
  Program p(dir.path(), {"-c", dir.path()});
  FileText log(dir / "log/agent.log");
  const std::string listening = "task service listening on port ";
  ASSERT_TRUE(log.WaitFor(listening)) << p.Out() << log.Text();
  std::string text = log.Text();
  EXPECT_LT(text.find("agent start success"), text.find(listening));
  const int port = std::stoi(text.substr(text.find(listening) + listening.size()));
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  auto [w, err] = tarnwell::common::TaskServiceClient::Dial(addr, "tok-never-shown");
  ASSERT_FALSE(err) << err.Text();
  auto [reply, gerr] = w->GetTask({10, "tok-never-shown", "127.0.0.1"});
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_TRUE(reply.Tasks.empty());
  EXPECT_EQ(w->GetTask({1, "other", ""}).err.Text(), "invalid token");
  EXPECT_TRUE(tarnwell::common::TaskServiceClient::Dial(addr, "other").err);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Out(), "type 0 max task num: 10\n");
  // The worker's connection goes with the agent.
  EXPECT_EQ(w->GetTask({1, "tok-never-shown", ""}).err.Text(), "connection is shut down");
  text = log.Text();
  EXPECT_EQ(text.find("is open"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-never-shown"), std::string::npos);
}

TEST(AgentMainProgram, TaskServicePortInUseFailsTheStart) {
  TempDir dir;
  auto [busy, lerr] = tarnwell::rpc::internal::Listen(":0");
  ASSERT_FALSE(lerr) << lerr.Text();
  const int port = tarnwell::rpc::internal::LocalPort(busy);
  ReplaceFile(dir / "agent.conf",
              conf(dir, "RPCServerListenPort = " + std::to_string(port) + "\n"));
  Program p(dir.path(), {"-c", dir.path()});
  EXPECT_EQ(p.Wait(), 1);
  const std::string out = p.Out();
  EXPECT_NE(out.find("start task serve failed: start task error:listen tcp :" +
                     std::to_string(port) + ": "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Address already in use"), std::string::npos) << out;
  EXPECT_NE(out.back(), '\n');  // the line has no end of its own
}

TEST(AgentMainProgram, ReloadChangesTheQuota) {
  TempDir dir;
  const std::string path = dir / "agent.conf";
  // The loops' own intervals are set, so that the test does not lean on what their defaults do.
  const std::string agent =
      "ConfAutoLoadInterval = 1\nRequestTaskInterval = 1\nUpdateTaskInterval = 1\n";
  ReplaceFile(path, conf(dir, agent));
  writeKey(dir.path());
  // One reload time unit is 20 ms instead of a second, the first pause 20 ms instead of 60 s.
  Program p(dir.path(), {"--test-reload-ms=20", "-c", dir.path()}, AGENT_MAIN_DRIVER);
  FileText log(dir / "log/agent.log");
  ASSERT_TRUE(
      log.WaitFor("task manager flow control configure not changed, now is: "
                  "common.QuotaCfg{QPS:10, Bandwidth:1048576, FlowcontrolInterval:1}"))
      << log.Text();
  ReplaceFile(path, conf(dir, agent + "TaskUpdateMaxFailedNum = 9\n",
                         "QPS = 25\nBandWidth = 16\nFlowControlInterval = 2\n"
                         "BucketFlowControl = b1:5:8:1\n"));
  EXPECT_TRUE(
      log.WaitFor("upload task manager flow control configure success, new "
                  "configure: agent.FlowControlConf{QPS:25, BandWidth:2097152, "
                  "FlowControlInterval:2, BucketFlowControl:[]string{}}"))
      << log.Text();
  EXPECT_TRUE(
      log.WaitFor("set bucket b1, quota:common.QuotaCfg{QPS:5, Bandwidth:1048576, "
                  "FlowcontrolInterval:1}"));
  EXPECT_TRUE(log.WaitFor("update TaskUpdateMaxFailedNum to 9"));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Out(), "type 0 max task num: 0\n");  // a private file draws no warning
}

// With MixWoker the worker runs beside the agent: it connects to the agent's task service, its
// bandwidth quota follows the reload, and a stop signal ends its fetch loop and waits for its
// running tasks (none here) before the agent stops.
TEST(AgentMainProgram, MixWokerRunsTheWorkerBesideTheAgent) {
  TempDir dir;
  const std::string path = dir / "agent.conf";
  const std::string agent =
      "ConfAutoLoadInterval = 1\nMixWoker = true\nTaskExpireTime = 600\nSecurityToken = tok\n"
      "RPCServerListenPort = 0\n";
  ReplaceFile(path, conf(dir, agent) + workerSection("MaxBandWidth = 8\n"));
  Program p(dir.path(), {"--test-reload-ms=20", "-c", dir.path()}, AGENT_MAIN_DRIVER);
  FileText wlog(dir / "log/worker.log.wf");
  ASSERT_TRUE(wlog.WaitFor(" agent-worker start\n")) << p.Out() << wlog.Text();
  ASSERT_TRUE(wlog.WaitFor("migration-worker request 4 tasks, get 0 tasks actually"));
  ReplaceFile(path, conf(dir, agent) + workerSection("MaxBandWidth = 16\n"));
  EXPECT_TRUE(wlog.WaitFor("client bandwidth is changed 1048576 to 2097152 success!"))
      << wlog.Text();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 1);
  std::string text = wlog.Text();
  const size_t waiting = text.find("now mig_worker concurrency chan len is: 0, waiting...");
  const size_t done = text.find("agent-worker shutdown success");
  EXPECT_NE(waiting, std::string::npos) << text;
  EXPECT_NE(done, std::string::npos) << text;
  EXPECT_LT(waiting, done);
  EXPECT_NE(ReadFile(dir / "log/agent.log").find("agent shutdown success"), std::string::npos);
  EXPECT_EQ(text.find("tok"), std::string::npos);
}

// A stop signal during start-up (here in the step where the agent signs in) ends the start-up
// at once: the step's context is cancelled, what started is stopped, and the status is 1.
TEST(AgentMainProgram, StopSignalDuringStartUp) {
  struct Case {
    int sig;
    const char* name;
  };
  const Case cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGQUIT, "SIGQUIT"}};
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Program>> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TempDir& dir = *dirs.emplace_back(std::make_unique<TempDir>());
    ReplaceFile(dir / "agent.conf", conf(dir));
    writeKey(dir.path());
    runs.push_back(std::make_unique<Program>(
        dir.path(), std::vector<std::string>{"--test-block-startup", "-c", dir.path()},
        AGENT_MAIN_DRIVER));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Program& p = *runs[i];
    FileText out(p.OutPath());
    ASSERT_TRUE(out.WaitFor("start-up waits\n")) << out.Text();
    p.Signal(cases[i].sig);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Program& p = *runs[i];
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Out(), std::string("type 0 max task num: 0\nstart-up waits\nstart-up stopped by ") +
                           cases[i].name + "\n");
    // The agent role was stopped as at a shutdown, without ever having started to serve.
    std::string text = ReadFile(*dirs[i] / "log/agent.log");
    EXPECT_NE(text.find(std::string("[INFO] start-up stopped by ") + cases[i].name),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[INFO] agent shutdown success"), std::string::npos) << text;
    EXPECT_LT(text.find("start-up stopped by"), text.find("agent shutdown success"));
    EXPECT_EQ(text.find("agent start success"), std::string::npos) << text;
  }
}

// Test seams live in the library and the test driver: the shipped program carries none.
TEST(AgentMainProgram, ShippedProgramHasNoTestSeams) {
  const std::string binary = ReadFile(AGENT_MAIN_BIN);
  ASSERT_GT(binary.size(), 1000u);
  for (const char* seam : {"TARNWELL_TEST", "--test-", "start-up waits"}) {
    EXPECT_EQ(binary.find(seam), std::string::npos) << seam;
  }
  EXPECT_NE(ReadFile(AGENT_MAIN_DRIVER).find("--test-reload-ms="), std::string::npos);
}

}  // namespace
