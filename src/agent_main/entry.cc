#include "agent_main/entry.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/generator.h"
#include "agent/static_var.h"
#include "agent/task_service.h"
#include "agent_main/flags.h"
#include "agent_main/stop_signals.h"
#include "agent_main/system.h"
#include "agent_main/waits.h"
#include "base/strfmt.h"
#include "filterlog/filterlog.h"
#include "log/log.h"
#include "mig_worker/configure.h"
#include "mig_worker/digest_spool.h"
#include "mig_worker/flow_control.h"
#include "mig_worker/kinds.h"
#include "mig_worker/static_var.h"
#include "mig_worker/worker.h"
#include "utils/crypto_util/rsa.h"
#include "worker_log/filterlog/filterlog.h"
#include "worker_log/worker_log.h"

namespace tarnwell::agent_main {
namespace {

using agent::Cfg;

// Standard output is often a file or a pipe, where it is fully buffered: each message is
// flushed at once so that a warning is seen while the program runs, not when it ends.
template <class... A>
void say(std::string_view format, const A&... args) {
  std::fputs(strfmt::Sprintf(format, args...).c_str(), stdout);
  std::fflush(stdout);
}

// Ends the process after start-up failed or after the shutdown: a one-second pause, the log
// files flushed (for a bounded time: a stuck disk must not keep the process alive), then status
// 1 without running static destructors under threads that still run.
[[noreturn]] void abnormalExit() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> flushed = done->get_future();
  std::thread([done] {
    log::Logger.Sync();
    worker_log::Logger.Sync();
    worker_log::AccessLogger.Sync();
    worker_log::AccessWfLogger.Sync();
    done->set_value();
  }).detach();
  flushed.wait_for(std::chrono::seconds(5));
  std::_Exit(1);
}

// The backup count as the log set-up takes it.
int backups() {
  int64_t n = Cfg.Log.LogSave;
  return n > INT32_MAX ? INT32_MAX : (n < INT32_MIN ? INT32_MIN : static_cast<int>(n));
}

// What the start-up has brought up so far. A stop signal during start-up stops exactly this, in
// the shutdown order; each step sets its flag once it has finished.
struct Started {
  bool agent_role = false;     // the agent-side logger is set up
  bool agent_objects = false;  // StaticVarInit ran: the agent's process-wide objects exist
  bool signed_in = false;      // the generator signed in (its Stop quits and removes list files)
  bool pool = false;           // the task pool's check loop runs
  bool generator_loops = false;  // the dispatch and progress-report threads run
  bool worker_role = false;  // the worker-side logger is set up
  bool worker = false;       // the worker's fetch loop runs
};

class Entry {
 public:
  Entry(const EntryOptions& options, StopWatcher& stop, std::string conf_dir)
      : options_(options),
        stop_(stop),
        conf_dir_(std::move(conf_dir)),
        conf_path_(ConfPath(conf_dir_)) {}

  [[noreturn]] void Run() {
    loadConfiguration();
    setUpKeyFile();
    if (Error err = SetMaxCpus(Cfg.Agent.MaxCpus)) say("MaxCpus not applied: %s\n", err);
    stopIfSignalled();
    agent_role_ = Cfg.Agent.Type == "agent";
    worker_role_ = Cfg.Agent.Type == "worker" || Cfg.Agent.MixWoker;
    if (agent_role_) startAgentRole();
    if (worker_role_) startWorkerRole();
    startReload();
    stop_.Wait();
    shutdown();
  }

 private:
  // Steps 2 and 3: agent.conf read and checked; the checks' messages go to standard output.
  void loadConfiguration() {
    if (Error err = Cfg.Load(conf_path_)) fail("main():err in loadConfigure:%s\n", err);
    warn(PermissionWarning(conf_path_, "the account's secret key and the task-service token"));
    Error check_err = Cfg.CheckValid();
    std::fflush(stdout);  // the defaults it filled in were printed
    if (check_err) fail("main():err in check configure:%s\n", check_err);
    stopIfSignalled();
  }

  // The deployment's key file lies beside agent.conf, wherever the program was started from.
  // It is read once here: a key that cannot serve fails every task whose keys it decrypts, so it
  // is said before the first one (the program goes on: the file may be mended while it runs).
  void setUpKeyFile() {
    std::string key = KeyFilePath(conf_dir_);
    utils::crypto_util::SetPrivateKeyPath(key);
    warn(PermissionWarning(key, "the deployment's RSA private key"));
    if (Error err = utils::crypto_util::LoadPrivateKey()) warn(KeyFileWarning(err));
  }

  void startAgentRole() {
    filterlog::LogBufferLength = 10240;
    filterlog::LogWithBlocking = false;
    filterlog::LogFormat = "[%t %d] [%L] %M";
    if (Error err = log::Init("agent", Cfg.Log.LogLevel, Cfg.Log.LogPath, false, "H", backups())) {
      fail("agent-master: err in log.Init():%s\n", err);
    }
    started_.agent_role = true;
    for (const std::string& w : warnings_) log::Logger.Warn("%s", w);
    stopIfSignalled();

    // The agent's process-wide objects: the task pool with its quota, the list-download client
    // and the generator, which signs in to the control server.
    if (Error err = agent::StaticVarInit(stop_.Ctx())) {
      fail("agent static variable init err: %s\n", err);
    }
    started_.agent_objects = true;
    started_.signed_in = true;
    stopIfSignalled();
    if (options_.agent_startup_step) {
      if (Error err = options_.agent_startup_step(stop_.Ctx())) {
        fail("agent start-up step failed: %s\n", err);
      }
      stopIfSignalled();
    }

    agent::DefaultTaskManager->Start();
    started_.pool = true;
    // The generator's two loops; its Stop (at shutdown) ends them.
    std::thread([] { agent::DefaultAgentGenerator->TaskGeneratorLoop(); }).detach();
    std::thread([] { agent::DefaultAgentGenerator->TaskUpdateLoop(); }).detach();
    started_.generator_loops = true;
    log::Logger.Info("agent start success");
    if (Error err = agent::StartTaskServer()) fail("start task serve failed: %s", err);
    // Port 0 takes any free port: the in-process worker dials the one the service was given.
    if (Cfg.Agent.RPCServerListenPort == 0 && agent::DefaultTaskService != nullptr) {
      Cfg.Agent.RPCServerListenPort = agent::DefaultTaskService->Port();
    }
    stopIfSignalled();
  }

  void startWorkerRole() {
    mig_worker::Cfg = mig_worker::agentCfg2WorkerCfg(Cfg);
    Error check_err = mig_worker::Cfg.CheckValid();
    std::fflush(stdout);
    if (check_err) fail("agent-worker: err in conf.Init():%s\n", check_err);
    worker_log::filterlog::LogBufferLength = 10240;
    worker_log::filterlog::LogWithBlocking = false;
    if (Error err =
            worker_log::Init("worker", Cfg.Log.LogLevel, Cfg.Log.LogPath, false, "H", backups())) {
      fail("agent-worker: err in log.Init():%s\n", err);
    }
    started_.worker_role = true;
    if (!agent_role_) {
      for (const std::string& w : warnings_) worker_log::Logger.Warn("%s", w);
    }
    // The MD5's spool lives in DataPath: a worker of its own makes it, as the agent does.
    if (Error off = mig_worker::PrepareSpoolDir(mig_worker::Cfg.Worker.DataPath)) {
      say("%s\n", off);
      worker_log::Logger.Warn("%s", off);
    }
    stopIfSignalled();

    // The quotas, the slots of running tasks, the transport and clients, the reported address.
    mig_worker::StaticVarInit();
    mig_worker::RegisterKinds();
    auto [worker, err] = mig_worker::NewMigrationWorker();
    if (err) fail("agent-worker init failed, %s\n", err);
    worker_ = worker.release();  // process-wide: its threads run until the process ends
    stopIfSignalled();
    std::thread([w = worker_] { w->PreRenewTask(); }).detach();
    worker_log::Logger.Info("agent-worker start");
    std::thread([] {
      MemWatchdog watchdog;
      watchdog.total_available = &mig_worker::TotalAvailableMem;
      watchdog.threshold = mig_worker::Cfg.Worker.MemUsedThreshHold;
      AutoGcWhenMemFull(watchdog, worker_log::Logger);
    }).detach();
    std::thread([w = worker_] { w->Run(); }).detach();
    started_.worker = true;
  }

  void startReload() {
    agent::ReloadTargets targets;
    if (agent_role_) targets.pool = agent::DefaultPoolQuota;
    if (worker_role_) targets.worker = mig_worker::DefaultFlowControl;
    std::thread([path = conf_path_, targets, timing = options_.reload] {
      Cfg.AutoLoad(path, targets, timing);
    }).detach();
  }

  void warn(const std::string& warning) {
    if (warning.empty()) return;
    say("%s\n", warning);
    warnings_.push_back(warning);
  }

  // Ends the start-up when a stop signal came during the steps so far: one line on standard
  // output (and in the agent's log), then what has started is stopped as at a shutdown.
  void stopIfSignalled() {
    int sig = stop_.Received();
    if (sig == 0) return;
    say("start-up stopped by %s\n", SignalName(sig));
    if (started_.agent_role) log::Logger.Info("start-up stopped by %s", SignalName(sig));
    shutdown();
  }

  // A start-up step failed: its line on standard output and status 1 after a second; nothing
  // started before is stopped. A step that failed because a stop signal cancelled its context
  // is a stop instead.
  template <class... A>
  [[noreturn]] void fail(std::string_view format, const A&... args) {
    stopIfSignalled();
    const std::string line = strfmt::Sprintf(format, args...);
    say("%s", line);
    // A supervisor's operator reads the log files, not the standard output: once a logger is
    // set up the line goes to its file too (abnormalExit flushes it).
    std::string_view text = line;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (started_.agent_role) log::Logger.Error("%s", text);
    if (started_.worker_role) worker_log::Logger.Error("%s", text);
    abnormalExit();
  }

  void stopAgentRole() {
    // The generator's Stop goes first: the quit call, then the list files removed; its failure
    // is logged by Stop and the shutdown goes on.
    if (started_.signed_in) (void)agent::DefaultAgentGenerator->Stop();  // Stop logs it
    if (started_.pool) agent::DefaultTaskManager->Stop();
    log::Logger.Info("agent shutdown success");
  }

  [[noreturn]] void shutdown() {
    if (started_.worker) {
      worker_->Stop();  // the fetch loop ends; running tasks go on
    } else if (started_.agent_role) {
      stopAgentRole();
    }
    // Without a worker its configuration is empty, so the time-out is 0 and the wait ends at once.
    if (started_.worker) {
      WaitRunningTasks(
          std::chrono::seconds(mig_worker::Cfg.Worker.ShutdownTimeout),
          [] { return static_cast<int64_t>(mig_worker::MaxConcurrencyCh->Len()); },
          worker_log::Logger);
    } else {
      WaitRunningTasks(std::chrono::seconds(0), {}, worker_log::Logger);
    }
    if (started_.worker) {
      worker_log::Logger.Info("agent-worker shutdown success");
      if (started_.agent_role) stopAgentRole();
    }
    abnormalExit();
  }

  const EntryOptions& options_;
  StopWatcher& stop_;
  const std::string conf_dir_;
  const std::string conf_path_;
  bool agent_role_ = false;
  bool worker_role_ = false;
  mig_worker::MigrationWorker* worker_ = nullptr;  // never destroyed
  Started started_;
  std::vector<std::string> warnings_;  // printed at once, logged once a logger exists
};

}  // namespace

std::string PermissionWarning(const std::string& path, const std::string& what) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return "";
  return strfmt::Sprintf(
      "warning: %s is readable by group or others but holds %s; restrict it with chmod 600", path,
      what);
}

std::string KeyFileWarning(const Error& err) {
  return strfmt::Sprintf(
      "warning: the deployment's RSA private key cannot be used: %s; until it is mended every "
      "task whose keys it decrypts fails with \"ak/sk decrypt failed\" (a key of the traditional "
      "form converts with: %s)",
      err, utils::crypto_util::kPrivateKeyConvertCommand);
}

std::string KeyFilePath(const std::string& conf_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::absolute(conf_dir.empty() ? fs::path(".") : fs::path(conf_dir), ec);
  if (ec) dir = conf_dir;
  return (dir / utils::crypto_util::kPrivateKeyFileName).lexically_normal().string();
}

int Run(int argc, char** argv, const EntryOptions& options) {
  auto [flags, err] = ParseFlags(argc, argv);
  std::string program = argc > 0 ? argv[0] : "agent_main";
  if (err) {
    std::fprintf(stderr, "%s\n%s", err.Text().c_str(), FlagHelp(program).c_str());
    return 2;
  }
  if (flags.help) {
    std::fputs(FlagHelp(program).c_str(), stderr);
    return 0;
  }
  if (flags.version) {
    std::fputs(VersionLine().c_str(), stdout);
    return 0;
  }
  // From here on a stop signal is taken at once, also while the start-up runs.
  StopWatcher& stop = StopSignals();
  // Process-wide like what it starts: never destroyed.
  Entry& entry = *new Entry(options, stop, flags.conf_dir);
  entry.Run();
}

}  // namespace tarnwell::agent_main
