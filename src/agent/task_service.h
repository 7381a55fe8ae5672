// The agent's task service on its port: StartTaskServer makes the TaskServer over
// DefaultTaskManager with Agent.SecurityToken and serves it, with the debug page, on every
// interface at Agent.RPCServerListenPort, on threads of its own until the process ends.
// Call it once, after StaticVarInit, from the start-up thread.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/error_value.h"
#include "common/task_server.h"
#include "rpc/server.h"

namespace tarnwell::agent {

// The running service (null before StartTaskServer succeeded); never destroyed.
extern rpc::Server* DefaultTaskService;

// The guard on connections that have not shown the token yet: how many may wait for their
// handshake at once (one more is closed on arrival) and how long each may take to send it.
// Tests shorten them; the agent runs with the defaults.
struct TaskServiceLimits {
  size_t max_pending = rpc::ServerOptions{}.max_pending;
  std::chrono::milliseconds handshake_timeout = rpc::ServerOptions{}.handshake_timeout;
};

// "start task error:%s" when the port cannot be listened on. An empty SecurityToken is allowed
// (it is the default) and logged as a warning: any peer that reaches the port may then lease and
// report tasks.
Error StartTaskServer(const TaskServiceLimits& limits = {});

}  // namespace tarnwell::agent
