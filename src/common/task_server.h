// The task service: TaskServer answers GetTask, NotifyTask and RenewTask of the workers over the
// call layer as a thin layer over the task pool (token check, batch size, conversion of leased
// transfer tasks into TaskInfo records under the pool's lock). TaskServiceClient is the worker's
// typed end of the same calls. TaskServer keeps no state beyond its token; its methods run on
// many threads at once and meet at the pool's lock. A client may be shared by any threads.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error_value.h"
#include "common/lease_record.h"
#include "common/task_manager.h"
#include "common/task_records.h"
#include "rpc/client.h"
#include "rpc/server.h"

namespace tarnwell::common {

// The name the service's methods are registered under ("TaskServer.GetTask", ...).
inline constexpr const char* kTaskServiceName = "TaskServer";

// A new TaskInfo with the fields the agent sends copied from the transfer task (plain keys, the
// worker's read-backs, UserID and RequestID stay empty).
TaskInfo toTranstask(const TransferTask& task);

class TaskServer {
 public:
  // leases, when given, records the leases granted and renewed for workers of other processes
  // before their replies go (a restarted agent waits them out).
  TaskServer(std::string securityToken, TaskManager& taskManager, LeaseRecord* leases = nullptr)
      : securityToken(std::move(securityToken)), taskManager(taskManager), leases(leases) {}

  // Leases max(TaskNum, 1) tasks; "request/response nil", "invalid token" (nothing leased). call
  // tells whether the worker runs in this process.
  Error GetTask(const GetTaskRequest* request, GetTaskResponse* reply,
                const rpc::CallInfo& call = {});
  // The pool's code and message in the reply; the call itself fails only without records.
  Error NotifyTask(const CompleteTaskRequest* request, CompleteTaskResponse* reply,
                   const rpc::CallInfo& call = {});
  // As NotifyTask; a renewal the lease record cannot cover fails the call (not renewed).
  Error RenewTask(const RenewTaskRequest* request, RenewTaskResponse* reply,
                  const rpc::CallInfo& call = {});

 private:
  // Whether a lease granted or renewed now on the call may be answered: recorded unless its
  // worker runs in this process.
  Error cover(const rpc::CallInfo& call);
  // Lets the record say no lease is open, once none is (at most once a step of it).
  void settle();

  const std::string securityToken;
  TaskManager& taskManager;
  LeaseRecord* const leases;
};

// Registers the three methods of server on s.
void RegisterTaskServer(rpc::Server& s, TaskServer& server);

// The worker's calls of the task service on one connection.
class TaskServiceClient {
 public:
  // Dials addr and opens the call connection with token (the agent's SecurityToken).
  static Result<std::unique_ptr<TaskServiceClient>> Dial(const std::string& addr,
                                                         const std::string& token,
                                                         const rpc::DialOptions& options = {});
  explicit TaskServiceClient(std::unique_ptr<rpc::Client> client) : client_(std::move(client)) {}

  // Each fails with the server's error text, a decoding error, or rpc::ErrShutdown
  // ("connection is shut down") once the connection is gone.
  Result<GetTaskResponse> GetTask(const GetTaskRequest& request, const Context& ctx = Context());
  Result<CompleteTaskResponse> NotifyTask(const CompleteTaskRequest& request,
                                          const Context& ctx = Context());
  Result<RenewTaskResponse> RenewTask(const RenewTaskRequest& request,
                                      const Context& ctx = Context());

  void Close() { client_->Close(); }
  rpc::Client& connection() { return *client_; }

 private:
  std::unique_ptr<rpc::Client> client_;
};

}  // namespace tarnwell::common
