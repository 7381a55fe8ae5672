#include "common/task_server.h"

#include <optional>

#include "base/errors.h"
#include "base/strfmt.h"
#include "log/log.h"

namespace tarnwell::common {

TaskInfo toTranstask(const TransferTask& t) {
  TaskInfo i;
  i.Type = t.Type;
  i.SrcType = t.SrcType;
  i.DstType = t.DstType;
  i.SrcAkEncrypt = t.SrcAkEncrypt;
  i.SrcSkEncrypt = t.SrcSkEncrypt;
  i.SrcStsTokenEncrypt = t.SrcStsTokenEncrypt;
  i.SrcEndpoint = t.SrcEndpoint;
  i.SrcBucketName = t.SrcBucketName;
  i.SrcObjectName = t.SrcObjectName;
  i.SrcRegion = t.SrcRegion;
  i.SrcStorageClass = t.SrcStorageClass;
  i.SrcPrefix = t.SrcPrefix;
  i.DstAkEncrypt = t.DstAkEncrypt;
  i.DstSkEncrypt = t.DstSkEncrypt;
  i.DstSessionToken = t.DstSessionToken;
  i.DstEndpoint = t.DstEndpoint;
  i.DstBucketName = t.DstBucketName;
  i.DstObjectName = t.DstObjectName;
  i.DstRegion = t.DstRegion;
  i.DstPrefix = t.DstPrefix;
  i.DstStorageClass = t.DstStorageClass;
  i.DstBucketStorageClass = t.DstBucketStorageClass;
  i.DstACL = t.DstACL;
  i.EncryptionType = t.EncryptionType;
  i.MigTaskInfoID = t.MigTaskInfoID;
  i.TaskID = t.TaskID;
  i.Strategy = t.Strategy;
  i.ObjectSize = t.ObjectSize;
  i.ListObjectCRC64 = t.ListObjectCRC64;
  i.ListObjectMD5 = t.ListObjectMD5;
  i.MTime = t.MTime;
  i.SrcObjectURL = t.SrcObjectURL;
  i.ErrTask = t.ErrTask;
  i.EnableCRC64ECMAValidation = t.EnableCRC64ECMAValidation;
  i.EnableMD5Validation = t.EnableMD5Validation;
  i.TaskExpiretime = t.TaskExpiretime;
  return i;
}

TaskServer::Covered TaskServer::cover(const rpc::CallInfo& call) {
  // The instant is taken before the record is covered, and the leases of the call count from
  // it: the record then reaches at least a span past it, however long the write took and
  // whether or not this call wrote (Cover writes only when the record falls short of now + the
  // span). A lease granted a moment after the cover is one that began a moment earlier.
  Covered c{taskManager.Steady(), ""};
  // An in-process worker's lease ends with the process: a restart need not wait for it.
  if (leases == nullptr || call.sameProcess) return c;
  Error err = leases->Cover();
  const auto now = taskManager.Steady();
  MutexLock l(outageMu_);
  if (!err) {
    if (out_) {
      out_ = false;
      log::Logger.Info(
          "lease record %s written again after %d s: leasing to workers of other processes "
          "resumes (%d calls refused since the last Warn)",
          leases->Path(), std::chrono::duration_cast<std::chrono::seconds>(now - outSince_).count(),
          refused_);
      refused_ = 0;
    }
    return c;
  }
  if (!out_) {
    out_ = true;
    outSince_ = now;
  }
  ++refused_;
  // Every call of every worker meets this while the disk is out: said once a minute at most.
  if (!everWarned_ || now - warned_ >= std::chrono::minutes(1)) {
    everWarned_ = true;
    warned_ = now;
    log::Logger.Warn(
        "leasing waits for DataPath: lease record %s cannot be written (%s); no task is leased to "
        "a worker of another process and none of their renewals is recorded until it can be, the "
        "tasks wait in the pool and no retry is counted for it (for %d s, %d calls refused since "
        "the last such line)",
        leases->Path(), err,
        std::chrono::duration_cast<std::chrono::seconds>(now - outSince_).count(), refused_);
    refused_ = 0;
  }
  c.failed = strfmt::Sprintf("lease record %s cannot be written: %s", leases->Path(), err);
  return c;
}

void TaskServer::settle() {
  if (leases == nullptr) return;
  if (Error err = leases->Settle()) {
    log::Logger.Warn(
        "lease record %s cannot be written as quiet (a restart waits the leases' span): %s",
        leases->Path(), err);
  }
}

Error TaskServer::GetTask(const GetTaskRequest* request, GetTaskResponse* reply,
                          const rpc::CallInfo& call) {
  if (request == nullptr || reply == nullptr) return errors::New("request/response nil");
  if (!rpc::TokenEqual(request->SecurityToken, securityToken)) {
    return errors::New("invalid token");
  }
  const int64_t n = request->TaskNum >= 2 ? request->TaskNum : 1;
  reply->Tasks.clear();
  reply->Code = 0;
  // The record says whether a worker of another process holds a lease: it learns of each one
  // before the reply goes.
  LeaseRecord* const remote = call.sameProcess ? nullptr : leases;
  {
    LeaseRecord::Handing handing(remote);
    // Covered before anything is leased: a lease the record cannot cover is never made, so no
    // task sits leased for a reply that does not go out (nor counts a retry when it expires).
    // The record is written only when there is a task to lease, not for every idle worker's
    // poll.
    std::optional<std::chrono::steady_clock::time_point> from;
    if (remote != nullptr && taskManager.Leasable()) {
      Covered c = cover(call);
      if (!c.failed.empty()) return {};
      from = c.from;
    }
    if (remote == nullptr || from) {
      taskManager.GetTask(
          n,
          [&](const TransferTask& t, const std::string& token) -> std::string {
            TaskInfo info = toTranstask(t);
            info.LeaseToken = token;
            // A worker's commit may count on it: no later lease exists before it has passed.
            info.TaskExpireGraceTime = taskManager.TakeBackGrace();
            // Such a task could never reach a worker, and would fail every batch it is leased
            // in.
            if (std::string field = InvalidTextField(info); !field.empty()) {
              return strfmt::Sprintf("%s is not valid UTF-8, the task cannot be sent to a worker",
                                     field);
            }
            reply->Tasks.push_back(std::move(info));
            if (remote != nullptr) remote->Opened(token);
            return "";
          },
          from);
      if (!reply->Tasks.empty()) return {};
    }
  }
  // An idle worker's ask is the moment to note a pool gone quiet.
  settle();
  return {};
}

Error TaskServer::NotifyTask(const CompleteTaskRequest* request, CompleteTaskResponse* reply,
                             const rpc::CallInfo&) {
  if (request == nullptr || reply == nullptr) return errors::New("request/response nil");
  auto [code, msg] = taskManager.CompleteTask(*request);
  settle();
  reply->Code = code;
  reply->ErrMsg = std::move(msg);
  return {};
}

Error TaskServer::RenewTask(const RenewTaskRequest* request, RenewTaskResponse* reply,
                            const rpc::CallInfo& call) {
  if (request == nullptr || reply == nullptr) return errors::New("request/response nil");
  // Covered first, for the same reason as a lease; the pool renews the lease even when the
  // record could not be written (its copy may go on and renew again once it can), but says so.
  Covered c = cover(call);
  auto [code, msg] = taskManager.RenewTask(request->TaskType, request->TaskID, request->LeaseToken,
                                           {c.from, std::move(c.failed)});
  reply->Code = code;
  reply->ErrMsg = std::move(msg);
  return {};
}

namespace {

// One method: decode the request record, run it, encode the reply record.
template <class Req, class Rep>
rpc::CallHandler method(TaskServer& server,
                        Error (TaskServer::*fn)(const Req*, Rep*, const rpc::CallInfo&)) {
  return [&server, fn](const rpc::CallInfo& call, std::string_view params,
                       std::string& result) -> Error {
    Req req;
    if (Error err = DecodeJson(params, req)) return errors::Errorf("bad request: %w", err);
    Rep rep;
    if (Error err = (server.*fn)(&req, &rep, call)) return err;
    if (Error err = AppendJson(result, rep)) {
      return errors::Errorf("reply cannot be encoded: %w", err);
    }
    return {};
  };
}

template <class Req, class Rep>
Result<Rep> call(rpc::Client& c, const char* name, const Req& req, const Context& ctx) {
  std::string params, result;
  if (Error err = AppendJson(params, req)) {
    return {{}, errors::Errorf("call %s cannot be encoded: %w", name, err)};
  }
  if (Error err = c.Call(name, params, result, ctx)) return {{}, err};
  Rep rep;
  if (Error err = DecodeJson(result, rep)) {
    return {{}, errors::Errorf("bad reply of %s: %w", name, err)};
  }
  return {std::move(rep), {}};
}

}  // namespace

void RegisterTaskServer(rpc::Server& s, TaskServer& server) {
  // Each is a few steps under the pool's lock and waits for nothing else, but for the lease
  // record's write, at most once a step of it (common/lease_record.h).
  s.Register(kTaskServiceName, "GetTask", method(server, &TaskServer::GetTask),
             rpc::CallMode::kInline);
  s.Register(kTaskServiceName, "NotifyTask", method(server, &TaskServer::NotifyTask),
             rpc::CallMode::kInline);
  s.Register(kTaskServiceName, "RenewTask", method(server, &TaskServer::RenewTask),
             rpc::CallMode::kInline);
}

Result<std::unique_ptr<TaskServiceClient>> TaskServiceClient::Dial(const std::string& addr,
                                                                   const std::string& token,
                                                                   const rpc::DialOptions& options) {
  rpc::DialOptions o = options;
  o.token = token;
  auto [c, err] = rpc::Client::Dial(addr, o);
  if (err) return {nullptr, err};
  return {std::make_unique<TaskServiceClient>(std::move(c)), {}};
}

Result<GetTaskResponse> TaskServiceClient::GetTask(const GetTaskRequest& request,
                                                   const Context& ctx) {
  return call<GetTaskRequest, GetTaskResponse>(*client_, "TaskServer.GetTask", request, ctx);
}

Result<CompleteTaskResponse> TaskServiceClient::NotifyTask(const CompleteTaskRequest& request,
                                                           const Context& ctx) {
  return call<CompleteTaskRequest, CompleteTaskResponse>(*client_, "TaskServer.NotifyTask",
                                                         request, ctx);
}

Result<RenewTaskResponse> TaskServiceClient::RenewTask(const RenewTaskRequest& request,
                                                       const Context& ctx) {
  return call<RenewTaskRequest, RenewTaskResponse>(*client_, "TaskServer.RenewTask", request, ctx);
}

}  // namespace tarnwell::common
