// The task service: TaskServer answers GetTask, NotifyTask and RenewTask of the workers over the
// call layer as a thin layer over the task pool (token check, batch size, conversion of leased
// transfer tasks into TaskInfo records under the pool's lock). TaskServiceClient is the worker's
// typed end of the same calls. TaskServer keeps no state beyond its token and what its log
// lines say of the lease record; its methods run on many threads at once and meet at the pool's
// lock (and, for the record's outage, at a lock of its own, taken under no other). A client may
// be shared by any threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error_value.h"
#include "base/mutex.h"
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
  // tells whether the worker runs in this process. While the lease record cannot be written a
  // worker of another process gets no task (the tasks stay queued).
  Error GetTask(const GetTaskRequest* request, GetTaskResponse* reply,
                const rpc::CallInfo& call = {});
  // The pool's code and message in the reply; the call itself fails only without records.
  Error NotifyTask(const CompleteTaskRequest* request, CompleteTaskResponse* reply,
                   const rpc::CallInfo& call = {});
  // As NotifyTask; a renewal the lease record cannot cover is answered CODE_LEASE_NOT_RECORDED.
  Error RenewTask(const RenewTaskRequest* request, RenewTaskResponse* reply,
                  const rpc::CallInfo& call = {});

 private:
  // For a lease granted or renewed on the call: the instant it is to count from, and why the
  // lease record does not cover it (empty: it does, or need not, its worker running in this
  // process).
  struct Covered {
    std::chrono::steady_clock::time_point from;
    std::string failed;
  };
  Covered cover(const rpc::CallInfo& call);
  // Lets the record say no lease is open, once none is (at most once a step of it).
  void settle();

  const std::string securityToken;
  TaskManager& taskManager;
  LeaseRecord* const leases;

  // The record's outage as the log tells it: a Warn at most once a minute while it lasts, a line
  // when it ends.
  Mutex outageMu_;
  bool out_ GUARDED_BY(outageMu_) = false;
  std::chrono::steady_clock::time_point outSince_ GUARDED_BY(outageMu_){};
  std::chrono::steady_clock::time_point warned_ GUARDED_BY(outageMu_){};
  bool everWarned_ GUARDED_BY(outageMu_) = false;
  uint64_t refused_ GUARDED_BY(outageMu_) = 0;  // calls refused since the last Warn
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
