// The agent role's process-wide objects, built once by StaticVarInit after CheckValid and never
// destroyed: the task pool with its admission quota (total and per bucket) and the view of that
// quota that the configuration reload changes; the lease record; the list-download client and the
// task generator (declared in agent/generator.h).
// StaticVarInit runs on the main thread before other threads start; afterwards the quota is
// safe to use from any thread (it has its own lock).
#pragma once

#include <memory>
#include <string>

#include "agent/conf/configure.h"
#include "base/context.h"
#include "base/error_value.h"
#include "common/flow_control.h"
#include "common/lease_record.h"
#include "common/task_manager.h"

namespace tarnwell::agent {

// PoolQuota over the task pool: what the reload changes, on task kind 0 of its flow control.
class TaskManagerQuota : public PoolQuota {
 public:
  explicit TaskManagerQuota(common::TaskManager& m) : m_(m) {}
  // The total quota of kind 0, or zeros.
  common::QuotaCfg GetFlowControl() override { return m_.GetFlowControl(); }
  // Replaces the total quota unless it is already the same.
  Error UploadFlowControl(const common::QuotaCfg& quota) override {
    return m_.UploadFlowControl(quota);
  }
  Error ClearBucketFlowControl() override { return m_.ClearBucketFlowControl(); }
  Error UploadBucketFlowControl(const std::string& bucket, const common::QuotaCfg& quota) override {
    return m_.UploadBucketFlowControl(bucket, quota);
  }

 private:
  common::TaskManager& m_;
};

// The task pool: Agent.OnlineTaskMaxNum and the admission quota {FlowControl.QPS,
// FlowControl.BandWidth (bytes per second), FlowControl.FlowControlInterval} with the bucket
// quotas of BucketFlowControlMap. Its check loop starts with the agent role.
extern common::TaskManager* DefaultTaskManager;
// The pool's own admission quota.
extern common::FlowControl* DefaultFlowControl;
// The reload's view of it.
extern PoolQuota* DefaultPoolQuota;
// The durable record of the leases the task service grants to workers of other processes, under
// Agent.DataPath; StaticVarInit reads what an earlier process left there and holds the pool's
// leasing back until those leases may have ended.
extern common::LeaseRecord* DefaultLeaseRecord;

// The list-download client (DefaultHTTPClient) and the task generator (DefaultAgentGenerator)
// are declared in agent/generator.h; StaticVarInit builds them after the pool, and the
// generator's init signs in.

// Builds the objects above from Cfg. Call once, after Cfg.CheckValid(). `ctx` is the start-up's
// context: a stop signal cancels it, and steps that wait (the sign-in with its retries) end then.
Error StaticVarInit(const Context& ctx = Context());

}  // namespace tarnwell::agent
