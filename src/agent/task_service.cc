#include "agent/task_service.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "agent/conf/configure.h"
#include "agent/static_var.h"
#include "base/errors.h"
#include "log/log.h"

namespace tarnwell::agent {

rpc::Server* DefaultTaskService = nullptr;

Error StartTaskServer(const TaskServiceLimits& limits) {
  if (DefaultTaskManager == nullptr) return errors::New("start task error:no task manager");
  if (Cfg.Agent.SecurityToken.empty()) {
    log::Logger.Warn(
        "Agent.SecurityToken is empty: the task service on port %d is open to any peer that "
        "reaches it, which can lease transfer tasks and report them done",
        Cfg.Agent.RPCServerListenPort);
  }
  rpc::ServerOptions options;
  options.token = Cfg.Agent.SecurityToken;
  options.max_pending = limits.max_pending;
  options.handshake_timeout = limits.handshake_timeout;
  // A worker that holds leases renews them well within TaskExpireTime; only a worker that holds
  // none and has stopped fetching stays silent this long.
  const int64_t expire = std::clamp<int64_t>(Cfg.Agent.TaskExpireTime, 0, int64_t{1} << 30);
  options.idle_timeout =
      std::max<std::chrono::milliseconds>(std::chrono::minutes(10), std::chrono::seconds(2 * expire));
  // Process-wide and never destroyed: its threads serve until the process ends.
  auto* server =
      new common::TaskServer(Cfg.Agent.SecurityToken, *DefaultTaskManager, DefaultLeaseRecord);
  auto* service = new rpc::Server(options);
  common::RegisterTaskServer(*service, *server);
  if (Error err = service->Start(":" + std::to_string(Cfg.Agent.RPCServerListenPort))) {
    return errors::Errorf("start task error:%s", err);
  }
  DefaultTaskService = service;
  log::Logger.Info("task service listening on port %d", service->Port());
  return {};
}

}  // namespace tarnwell::agent
