// The agent role's process-wide objects, built once by StaticVarInit after CheckValid and never
// destroyed. Today that is the task pool's admission quota (total and per bucket) and the view
// of it that the configuration reload changes; the task pool, the list-download client and the
// task generator join here as they are built.
// StaticVarInit runs on the main thread before other threads start; afterwards the quota is
// safe to use from any thread (it has its own lock).
#pragma once

#include <memory>
#include <string>

#include "agent/configure.h"
#include "base/context.h"
#include "base/error_value.h"
#include "common/flow_control.h"

namespace tarnwell::agent {

// PoolQuota over a flow control: what the reload changes, on task kind 0.
class FlowControlQuota : public PoolQuota {
 public:
  explicit FlowControlQuota(common::FlowControl& fc) : fc_(fc) {}
  // The total quota of kind 0, or zeros.
  common::QuotaCfg GetFlowControl() override;
  // Replaces the total quota unless it is already the same.
  Error UploadFlowControl(const common::QuotaCfg& quota) override;
  Error ClearBucketFlowControl() override;
  Error UploadBucketFlowControl(const std::string& bucket, const common::QuotaCfg& quota) override;

 private:
  common::FlowControl& fc_;
};

// The admission quota of the task pool: {FlowControl.QPS, FlowControl.BandWidth (bytes per
// second), FlowControl.FlowControlInterval} with the bucket quotas of BucketFlowControlMap.
extern common::FlowControl* DefaultFlowControl;
// The reload's view of it.
extern PoolQuota* DefaultPoolQuota;

// Builds the objects above from Cfg. Call once, after Cfg.CheckValid(). `ctx` is the start-up's
// context: a stop signal cancels it, and steps that wait (the sign-in with its retries) end then.
Error StaticVarInit(const Context& ctx = Context());

}  // namespace tarnwell::agent
