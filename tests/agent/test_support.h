// Helpers shared by the generator's tests: the control server and the dispatch settings (the
// agent log capture is agent/conf/log_capture.h; the temporary directory and the file helpers are
// the shared ones).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "agent/conf/configure.h"
#include "agent/conf/log_capture.h"
#include "common/task_manager.h"
#include "emulators/control_emulator.h"
#include "support/files.h"

namespace tarnwell::agent::testing {

using support::ReadFile;
using support::TempDir;
using support::WriteFile;

// A task buffer's lists for a test's checks between the calls it makes: no other thread runs
// then, which the thread-safety analysis cannot know, so they are read without the buffer's lock.
inline std::deque<std::shared_ptr<common::TransferTask>>& LocalTasks(common::TransferTaskBuffer& b)
    NO_THREAD_SAFETY_ANALYSIS {
  return b.LocalTaskBuffer;
}
inline std::deque<std::shared_ptr<common::TransferTask>>& DoneTasks(common::TransferTaskBuffer& b)
    NO_THREAD_SAFETY_ANALYSIS {
  return b.HasDoneTask;
}

// Starts the control emulator with account AK/SK and points the configuration at it, with
// DataPath = data_dir and no overrides.
inline void UseControlServer(emulators::ControlEmulator& emu, const std::string& data_dir) {
  emu.AddAccount("AK", "SK");
  ASSERT_TRUE(emu.Start());
  Cfg.Account.AccessKeyID = "AK";
  Cfg.Account.SecretAccessKey = "SK";
  Cfg.Server.Host = emu.Endpoint();
  Cfg.Server.Path = "/v1/agent";
  Cfg.Agent.DataPath = data_dir;
  Cfg.Agent.LocalBufferTaskSize = 10;
  Cfg.Agent.MigrationTaskList.clear();
  Cfg.Agent.SrcInternalEndpoint.clear();
  Cfg.Agent.DstInternalEndpoint.clear();
}

// The dispatch and progress settings of the generator's loop tests: two consumers, passes at
// once, reports every second, two retries per transfer task, no report of finished objects.
inline void UseDispatchSettings() {
  Cfg.Agent.DispatchConcurrency = 2;
  Cfg.Agent.RequestTaskInterval = 0;
  Cfg.Agent.UpdateTaskInterval = 1;
  Cfg.Agent.TaskExpireTime = 600;
  Cfg.Agent.DispatchMaxRetryTimes = 2;
  Cfg.Agent.TaskUpdateMaxFailedNum = 1000;
  Cfg.Agent.StopGenWhenMaxRetry = 20;
  Cfg.Agent.WriteReport = false;
}

// A task pool (not started) whose quota never refuses; max is Agent.OnlineTaskMaxNum.
inline std::unique_ptr<common::TaskManager> OpenPool(int64_t max = 100) {
  common::QuotaCfg quota;
  quota.QPS = 1000;
  quota.Bandwidth = int64_t{1} << 40;
  quota.FlowcontrolInterval = 1;
  return common::NewTaskManager(max, quota);
}

// Leases every queued transfer task of the pool (up to 100) and completes it with the code.
inline size_t CompleteAll(common::TaskManager& pool, int32_t code = 0) {
  auto leased = pool.GetTask(100);
  for (const auto& t : leased) {
    common::CompleteTaskRequest r;
    r.TaskID = t->TaskID;
    r.RetCode = code;
    pool.CompleteTask(r);
  }
  return leased.size();
}

}  // namespace tarnwell::agent::testing
