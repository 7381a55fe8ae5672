// The task service as the agent starts it (StartTaskServer), over loopback connections: the guard
// on connections that have not shown the token yet, with raw sockets and the worker's own client.
// StartTaskServer sets process-wide state: every TEST here runs in its own process under ctest.
#include "agent/task_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/conf/configure.h"
#include "agent/static_var.h"
#include "common/task_server.h"
#include "http/server/raw_client.h"
#include "support/eventually.h"
#include "test_support.h"

namespace tarnwell::agent {
namespace {

using std::chrono::milliseconds;

using Peer = tarnwell::testing::RawClient;

class AgentTaskService : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::LogCapture::Install();
    // The service is never destroyed, so neither is the pool it serves.
    DefaultTaskManager =
        common::NewTaskManager(100, {int64_t{1} << 20, int64_t{1} << 40, 1}, &RealClock(), nullptr)
            .release();
    DefaultTaskManager->UpdateMigrationMap({"m"});
    Cfg.Agent.SecurityToken = "tok";
    Cfg.Agent.RPCServerListenPort = 0;
  }
  void start(TaskServiceLimits limits) {
    ASSERT_FALSE(StartTaskServer(limits));
    port_ = DefaultTaskService->Port();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  bool waitPending(size_t n) {
    return support::Eventually([&] { return DefaultTaskService->PendingConnections() == n; });
  }
  void queue(const std::string& id) {
    auto t = std::make_shared<common::TransferTask>();
    t->TaskID = id;
    t->MigTaskInfoID = "m";
    t->ObjectSize = 1;
    t->TaskExpiretime = 60;
    t->MaxRetryTime = 1;
    ASSERT_EQ(DefaultTaskManager->AddTask(t).value, 0);
  }

  std::shared_ptr<testing::LogCapture> log_;
  int port_ = 0;
};

// Silent peers take the pending slots; one more is closed on arrival, a worker that comes while
// the slots are full is refused, and once one frees the worker's handshake succeeds. Workers
// that have shown the token do not count, so more of them than slots work side by side.
TEST_F(AgentTaskService, PendingConnectionsAreCappedAndWorkersStillGetIn) {
  TaskServiceLimits limits;
  limits.max_pending = 2;
  limits.handshake_timeout = std::chrono::minutes(1);  // the silent peers stay meanwhile
  start(limits);
  auto first = std::make_unique<Peer>(port_);
  Peer second(port_);
  ASSERT_TRUE(waitPending(2));
  {
    Peer over(port_);
    EXPECT_EQ(over.readToEnd(), "");  // closed at once, nothing read or answered
  }
  auto [refused, rerr] = common::TaskServiceClient::Dial(addr(), "tok");
  EXPECT_EQ(refused, nullptr);
  EXPECT_TRUE(rerr);
  EXPECT_EQ(DefaultTaskService->RefusedConnections(), 2u);

  first.reset();
  ASSERT_TRUE(waitPending(1));
  std::vector<std::unique_ptr<common::TaskServiceClient>> workers;
  for (int i = 0; i < 4; ++i) {
    auto [w, err] = common::TaskServiceClient::Dial(addr(), "tok");
    ASSERT_FALSE(err) << i << ": " << err.Text();
    workers.push_back(std::move(w));
  }
  for (int i = 0; i < 4; ++i) queue("t" + std::to_string(i));
  for (auto& w : workers) {
    auto [reply, err] = w->GetTask({1, "tok", ""});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.Tasks.size(), 1u);
  }
  EXPECT_EQ(DefaultTaskService->Connections(), 4u);
  EXPECT_EQ(DefaultTaskService->PendingConnections(), 1u);
}

// A peer that never sends its request is closed at the (here shortened) handshake deadline and
// gives its slot back; a worker's handshake fits well within it.
TEST_F(AgentTaskService, SilentConnectionIsClosedAtTheHandshakeDeadline) {
  TaskServiceLimits limits;
  limits.max_pending = 1;
  limits.handshake_timeout = milliseconds(300);
  start(limits);
  const auto begin = std::chrono::steady_clock::now();
  Peer silent(port_);
  EXPECT_EQ(silent.readToEnd(), "");  // the agent's close, well before the read bound
  EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(300));
  ASSERT_TRUE(waitPending(0));
  auto [w, err] = common::TaskServiceClient::Dial(addr(), "tok");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(w->GetTask({1, "tok", ""}).err);
}

TEST(AgentTaskServiceLimits, DefaultsBoundThreadsAndTime) {
  TaskServiceLimits limits;
  EXPECT_EQ(limits.max_pending, 256u);
  EXPECT_EQ(limits.handshake_timeout, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tarnwell::agent
