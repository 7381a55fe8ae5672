#include "agent/static_var.h"

#include "agent/generator.h"

namespace tarnwell::agent {

common::TaskManager* DefaultTaskManager = nullptr;
common::FlowControl* DefaultFlowControl = nullptr;
PoolQuota* DefaultPoolQuota = nullptr;

Error StaticVarInit(const Context& ctx) {
  common::QuotaCfg total;
  total.QPS = Cfg.FlowControl.QPS.Load();
  total.Bandwidth = Cfg.FlowControl.BandWidth.Load();
  total.FlowcontrolInterval = Cfg.FlowControl.FlowControlInterval.Load();
  // Process-wide and never destroyed: threads may use them until the process ends.
  DefaultTaskManager = common::NewTaskManager(Cfg.Agent.OnlineTaskMaxNum, total).release();
  DefaultTaskManager->SetTakeBackGrace(Cfg.Agent.TaskExpireGraceTime);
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
