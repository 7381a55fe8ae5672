// The agent program: reads agent.conf, starts the roles it names, reloads its quotas, and stops
// on SIGINT, SIGQUIT or SIGTERM. Every start-up failure is one line on standard output and exit
// status 1 after a second; an orderly stop also ends with status 1.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "agent/configure.h"
#include "agent/static_var.h"
#include "agent_main/flags.h"
#include "agent_main/system.h"
#include "agent_main/waits.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "filterlog/filterlog.h"
#include "log/log.h"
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

// agent.conf holds the account's secret key and the task-service token.
std::string permissionWarning(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return "";
  return strfmt::Sprintf(
      "warning: %s is readable by group or others but holds the account's secret key and the "
      "task-service token; restrict it with chmod 600",
      path);
}

// Tests shorten the reload's first pause and its interval unit to this many milliseconds.
agent::ReloadTiming reloadTiming() {
  agent::ReloadTiming t;
  if (const char* ms = std::getenv("TARNWELL_TEST_RELOAD_MS"); ms != nullptr) {
    auto [v, err] = strings::ParseInt(ms);
    if (!err && v > 0) {
      t.first_pause = std::chrono::milliseconds(v);
      t.interval_unit = std::chrono::milliseconds(v);
    }
  }
  return t;
}

void startAgentRole(const std::string& warning) {
  filterlog::LogBufferLength = 10240;
  filterlog::LogWithBlocking = false;
  filterlog::LogFormat = "[%t %d] [%L] %M";
  if (Error err = log::Init("agent", Cfg.Log.LogLevel, Cfg.Log.LogPath, false, "H", backups())) {
    say("agent-master: err in log.Init():%s\n", err);
    abnormalExit();
  }
  if (!warning.empty()) log::Logger.Warn("%s", warning);
  if (Error err = agent::StaticVarInit()) {
    say("agent static variable init err: %s\n", err);
    abnormalExit();
  }
  // The task pool's check loop and the generator's dispatch and progress threads start here as
  // they are built; until then the agent role holds its admission quota and reloads it.
  log::Logger.Info("agent start success");
  // The task service starts after the success line, once it is built.
}

void stopAgentRole() {
  // The generator's quit call and the pool's stop go first, once they exist.
  log::Logger.Info("agent shutdown success");
}

void startWorkerRole(const std::string& warning, bool agent_role) {
  worker_log::filterlog::LogBufferLength = 10240;
  worker_log::filterlog::LogWithBlocking = false;
  if (Error err =
          worker_log::Init("worker", Cfg.Log.LogLevel, Cfg.Log.LogPath, false, "H", backups())) {
    say("agent-worker: err in log.Init():%s\n", err);
    abnormalExit();
  }
  if (!warning.empty() && !agent_role) worker_log::Logger.Warn("%s", warning);
  // The worker (its configuration check, process-wide state, connection to the task service,
  // lease renewal, memory watchdog and fetch loop) is not part of this build yet.
  say("agent-worker init failed, %s\n",
      "this build has no worker yet: run with Agent.Type = agent and MixWoker = false");
  abnormalExit();
}

[[noreturn]] void shutdown(bool agent_role, bool worker_role) {
  if (!worker_role && agent_role) stopAgentRole();
  // Without a worker its configuration is empty, so the time-out is 0 and the wait ends at once.
  WaitRunningTasks(std::chrono::seconds(0), {}, worker_log::Logger);
  if (worker_role) {
    worker_log::Logger.Info("agent-worker shutdown success");
    if (agent_role) stopAgentRole();
  }
  abnormalExit();
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The termination signals are blocked before any thread exists, so that every thread inherits the
// mask and only the final sigwait of the main thread takes them. Static initialisers of linked
// libraries may start threads before main, so this runs ahead of all ordinary initialisers.
__attribute__((constructor(101))) void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes its connection must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

int run(int argc, char** argv) {
  sigset_t stop_signals = stopSignals();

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

  const std::string path = ConfPath(flags.conf_dir);
  if (Error err = Cfg.Load(path)) {
    say("main():err in loadConfigure:%s\n", err);
    abnormalExit();
  }
  const std::string warning = permissionWarning(path);
  if (!warning.empty()) say("%s\n", warning);
  Error check_err = Cfg.CheckValid();
  std::fflush(stdout);  // the defaults it filled in were printed
  if (check_err) {
    say("main():err in check configure:%s\n", check_err);
    abnormalExit();
  }
  if (Error err = SetMaxCpus(Cfg.Agent.MaxCpus)) say("MaxCpus not applied: %s\n", err);

  const bool agent_role = Cfg.Agent.Type == "agent";
  const bool worker_role = Cfg.Agent.Type == "worker" || Cfg.Agent.MixWoker;
  if (agent_role) startAgentRole(warning);
  if (worker_role) startWorkerRole(warning, agent_role);

  agent::ReloadTargets targets;
  if (agent_role) targets.pool = agent::DefaultPoolQuota;
  std::thread([path, targets, timing = reloadTiming()] {
    Cfg.AutoLoad(path, targets, timing);
  }).detach();

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  shutdown(agent_role, worker_role);
}

}  // namespace
}  // namespace tarnwell::agent_main

int main(int argc, char** argv) { return tarnwell::agent_main::run(argc, argv); }
