#include "agent/static_var.h"

namespace tarnwell::agent {

common::FlowControl* DefaultFlowControl = nullptr;
PoolQuota* DefaultPoolQuota = nullptr;

common::QuotaCfg FlowControlQuota::GetFlowControl() {
  return fc_.getTotalQuota(0).value_or(common::QuotaCfg{});
}

Error FlowControlQuota::UploadFlowControl(const common::QuotaCfg& quota) {
  if (GetFlowControl() == quota) return {};
  return fc_.setTotalQuota(quota, 0);
}

Error FlowControlQuota::ClearBucketFlowControl() { return fc_.clearBucketQuota(0); }

Error FlowControlQuota::UploadBucketFlowControl(const std::string& bucket,
                                                const common::QuotaCfg& quota) {
  return fc_.setBucketQuota(bucket, quota, 0);
}

Error StaticVarInit(const Context& /*ctx*/) {
  common::QuotaCfg total;
  total.QPS = Cfg.FlowControl.QPS.Load();
  total.Bandwidth = Cfg.FlowControl.BandWidth.Load();
  total.FlowcontrolInterval = Cfg.FlowControl.FlowControlInterval.Load();
  // Process-wide and never destroyed: threads may use them until the process ends.
  DefaultFlowControl = common::NewFlowControl(total).release();
  DefaultPoolQuota = new FlowControlQuota(*DefaultFlowControl);
  for (const auto& [bucket, quota] : BucketFlowControlMap) {
    if (Error err = DefaultFlowControl->setBucketQuota(bucket, quota, 0)) return err;
  }
  return {};
}

}  // namespace tarnwell::agent
