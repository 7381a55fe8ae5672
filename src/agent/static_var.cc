#include "agent/static_var.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "agent/generator.h"
#include "base/filepath.h"
#include "log/log.h"

namespace tarnwell::agent {

common::TaskManager* DefaultTaskManager = nullptr;
common::FlowControl* DefaultFlowControl = nullptr;
common::LeaseRecord* DefaultLeaseRecord = nullptr;
PoolQuota* DefaultPoolQuota = nullptr;

namespace {

constexpr std::chrono::minutes kWaitLineEvery{1};

// While leasing waits for an earlier process's leases, agent.log says so once a minute: the Warns
// of the idle loops meanwhile ("get local task buffer front error ...") do not name the reason.
void sayWaiting(std::chrono::steady_clock::time_point until, std::string why) {
  std::thread([until, why = std::move(why)] {
    pthread_setname_np(pthread_self(), "lease-wait");
    for (;;) {
      const auto left = until - RealClock().Steady();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      RealClock().Sleep(std::min<std::chrono::nanoseconds>(left, kWaitLineEvery));
      const auto rest = std::chrono::ceil<std::chrono::seconds>(until - RealClock().Steady());
      if (rest.count() <= 0) break;
      const auto end = std::chrono::floor<std::chrono::milliseconds>(
          (RealClock().Now() + rest).time_since_epoch());
      log::Logger.Warn(
          "no task is leased for %d s more, until %s: a worker of the earlier process may still "
          "hold a lease (%s)",
          rest.count(), common::LeaseRecord::UtcText(end.count()), why);
    }
    log::Logger.Info("the wait for the leases of the earlier process is over, tasks are leased");
  }).detach();
}

}  // namespace

Error StaticVarInit(const Context& ctx) {
  common::QuotaCfg total;
  total.QPS = Cfg.FlowControl.QPS.Load();
  total.Bandwidth = Cfg.FlowControl.BandWidth.Load();
  total.FlowcontrolInterval = Cfg.FlowControl.FlowControlInterval.Load();
  // Process-wide and never destroyed: threads may use them until the process ends.
  DefaultTaskManager = common::NewTaskManager(Cfg.Agent.OnlineTaskMaxNum, total).release();
  DefaultTaskManager->SetTakeBackGrace(Cfg.Agent.TaskExpireGraceTime);
  for (const LeaseSettingNote& note : LeaseSettingNotes(Cfg)) {
    if (note.warn) {
      log::Logger.Warn("%s", note.text);
    } else {
      log::Logger.Info("%s", note.text);
    }
  }
  // Leases this process grants last TaskExpireTime past their last renewal, and the grace after
  // that covers a commit sent under them.
  constexpr int64_t kMaxSetting = common::LeaseRecord::kMaxSettingSeconds;
  const int64_t span = std::clamp<int64_t>(Cfg.Agent.TaskExpireTime, 0, kMaxSetting) +
                       std::clamp<int64_t>(Cfg.Agent.TaskExpireGraceTime, 0, kMaxSetting);
  DefaultLeaseRecord =
      new common::LeaseRecord(filepath::Join(Cfg.Agent.DataPath, common::LeaseRecord::kFileName),
                              std::chrono::seconds(span));
  DefaultTaskManager->SetLeaseEndHook(
      [record = DefaultLeaseRecord](const std::string& token,
                                    std::chrono::steady_clock::time_point settled) {
        record->Ended(token, settled);
      });
  const common::LeaseRecord::Earlier earlier = DefaultLeaseRecord->ReadEarlier();
  if (earlier.warn) {
    log::Logger.Warn("%s", earlier.line);
  } else {
    log::Logger.Info("%s", earlier.line);
  }
  const auto leaseFrom = RealClock().Steady() + earlier.wait;
  DefaultTaskManager->SetLeaseNotBefore(leaseFrom);
  if (earlier.wait > kWaitLineEvery) sayWaiting(leaseFrom, earlier.line);
  DefaultFlowControl = &DefaultTaskManager->flowControl();
  DefaultPoolQuota = new TaskManagerQuota(*DefaultTaskManager);
  for (const auto& [bucket, quota] : BucketFlowControlMap) {
    if (Error err = DefaultFlowControl->setBucketQuota(bucket, quota, 0)) return err;
  }
  DefaultHTTPClient = NewListHTTPClient();
  // The generator signs in to the control server here: a failed sign-in fails the start-up.
  DefaultAgentGenerator = new AgentGenerator(DefaultTaskManager, DefaultHTTPClient);
  return DefaultAgentGenerator->init(ctx);
}

}  // namespace tarnwell::agent
