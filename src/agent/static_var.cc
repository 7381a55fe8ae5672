#include "agent/static_var.h"

#include <algorithm>
#include <chrono>

#include "agent/generator.h"
#include "base/filepath.h"
#include "log/log.h"

namespace tarnwell::agent {

common::TaskManager* DefaultTaskManager = nullptr;
common::FlowControl* DefaultFlowControl = nullptr;
common::LeaseRecord* DefaultLeaseRecord = nullptr;
PoolQuota* DefaultPoolQuota = nullptr;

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
  const int64_t span = std::clamp<int64_t>(Cfg.Agent.TaskExpireTime, 0, int64_t{1} << 30) +
                       std::clamp<int64_t>(Cfg.Agent.TaskExpireGraceTime, 0, int64_t{1} << 30);
  DefaultLeaseRecord =
      new common::LeaseRecord(filepath::Join(Cfg.Agent.DataPath, common::LeaseRecord::kFileName),
                              std::chrono::seconds(span));
  const common::LeaseRecord::Earlier earlier = DefaultLeaseRecord->ReadEarlier();
  if (earlier.warn) {
    log::Logger.Warn("%s", earlier.line);
  } else {
    log::Logger.Info("%s", earlier.line);
  }
  DefaultTaskManager->SetLeaseNotBefore(RealClock().Steady() + earlier.wait);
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
