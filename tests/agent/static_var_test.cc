// The agent role's process-wide objects against the control-server emulator over loopback: the
// task pool built with the configured quotas and the view of it that the reload changes.
#include "agent/static_var.h"

#include <gtest/gtest.h>

#include "agent/conf/configure.h"
#include "agent/generator.h"
#include "common/flow_control.h"
#include "emulators/control_emulator.h"
#include "test_support.h"

namespace tarnwell::agent {
namespace {

TEST(AgentStaticVarInit, BuildsPoolQuotaWithBucketQuotas) {
  Cfg.FlowControl.QPS = 3;
  Cfg.FlowControl.BandWidth = 131072;
  Cfg.FlowControl.FlowControlInterval = 10;
  ASSERT_FALSE(LoadBucketFowControl({"b:1:1:1"}));
  // The generator signs in as part of StaticVarInit.
  emulators::ControlEmulator control;
  testing::TempDir dir;
  testing::UseControlServer(control, dir.path());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_FALSE(StaticVarInit());
  ASSERT_NE(DefaultAgentGenerator, nullptr);
  EXPECT_NE(DefaultHTTPClient, nullptr);
  EXPECT_FALSE(DefaultAgentGenerator->AgentToken().empty());
  EXPECT_EQ(control.Calls("initialization").size(), 1u);
  EXPECT_EQ(DefaultPoolQuota->GetFlowControl(), (common::QuotaCfg{3, 131072, 10}));
  EXPECT_EQ(DefaultFlowControl->getBucketQuota("b", 0), (common::QuotaCfg{1, 131072, 1}));
  EXPECT_FALSE(DefaultPoolQuota->UploadFlowControl({4, 1, 1}));
  EXPECT_EQ(DefaultFlowControl->getTotalQuota(0), (common::QuotaCfg{4, 1, 1}));
}

}  // namespace
}  // namespace tarnwell::agent
