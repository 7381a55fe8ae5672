// The whole road of a migration task with both generator loops running on their threads: the
// control emulator hands out the task and its slices, the dispatch loop feeds the pool inside the
// task's daily window, a test worker leases, renews and reports each transfer task through the
// worker's own client of the task service over loopback, and the progress loop reports to the
// emulator until the task is done. Time is a FakeClock that moves only while the loops wait.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/conf/configure.h"
#include "agent/generator.h"
#include "common/task_server.h"
#include "emulators/control_emulator.h"
#include "mig_worker/worker.h"
#include "rpc/server.h"
#include "test_support.h"

namespace tarnwell::agent {
namespace {

using emulators::ControlEmulator;
using emulators::Reply;
using testing::LogCapture;
using testing::TempDir;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kToken[] = "road-token";

// Today at hh:mm:ss local time.
std::chrono::system_clock::time_point LocalTime(int h, int m, int s) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class DispatchRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseControlServer(emu_, dir_.path());
    testing::UseDispatchSettings();
    Cfg.Agent.RequestTaskInterval = 1;
    Cfg.Agent.DispatchMaxRetryTimes = 0;  // a failure is final
    // Two transfer tasks per read: each slice goes to the pool over several passes.
    Cfg.Agent.LocalBufferTaskSize = 1;
    clock_.Set(LocalTime(7, 59, 0));
    common::QuotaCfg quota;
    quota.QPS = 1000;
    quota.Bandwidth = int64_t{1} << 40;
    quota.FlowcontrolInterval = 1;
    // Two leased (or completed and not yet checked) tasks fill the pool until its next check,
    // 10 s later.
    pool_ = common::NewTaskManager(1, quota, &clock_, nullptr);
    service_ = std::make_unique<common::TaskServer>(kToken, *pool_);
    common::RegisterTaskServer(server_, *service_);
    ASSERT_FALSE(server_.Start("127.0.0.1:0"));
    auto [client, err] =
        mig_worker::NewMigrationClient("127.0.0.1:" + std::to_string(server_.Port()), kToken);
    ASSERT_FALSE(err);
    worker_ = std::move(client);
    gen_ = std::make_unique<AgentGenerator>(pool_.get(), NewListHTTPClient());
    gen_->clock = &clock_;
  }

  void TearDown() override {
    if (gen_) (void)gen_->Stop();
    for (auto& t : loops_) t.join();
    pool_->Stop();
    server_.Stop();
  }

  void StartLoops() {
    pool_->Start();
    loops_.emplace_back([this] { gen_->TaskGeneratorLoop(); });
    loops_.emplace_back([this] { gen_->TaskUpdateLoop(); });
  }

  // One round of the test worker: up to 4 leases, each renewed and reported ("bad" fails with
  // code 5, the rest succeed). Reports the pool refuses are counted.
  void WorkerRound() {
    for (const common::TaskInfo& t : worker_->getTask(4)) Finish(t);
  }

  void Finish(const common::TaskInfo& t) {
    ++leased_;
    const bool bad = t.SrcObjectName == "bad";
    common::CompleteTaskRequest r;
    r.TaskType = t.Type;
    r.TaskID = t.TaskID;
    r.RetCode = bad ? 5 : 0;
    r.ErrInfo = bad ? "source object is unreadable" : "success";
    r.ClientIP = "127.0.0.1";
    r.ObjectSize = t.ObjectSize;
    common::CompleteTaskResponse reply;
    if (worker_->renewTask(t.Type, t.TaskID) || worker_->notifyTask(r, reply)) ++refused_;
  }

  // Runs worker rounds and moves time by 1 s whenever one of the generator's threads waits
  // beside the pool's check (the progress loop may wait for the task's lock while a consumer
  // pauses holding it), until done or 30 s of real time.
  bool Drive(const std::function<bool()>& done, bool work = true) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (work) WorkerRound();
      if (clock_.WaitForSleepers(2, 100ms)) clock_.Advance(1s);
    }
    return true;
  }

  // The update bodies the emulator accepted, in order.
  std::vector<Json> Accepted() {
    std::vector<Json> out;
    for (const auto& c : emu_.Calls("update")) {
      if (c.status_code == 1) out.push_back(Json::parse(c.body));
    }
    return out;
  }

  static Json Item(const Json& body) { return body["taskUpdateInfo"][0]; }

  TempDir dir_;
  ControlEmulator emu_;
  FakeClock clock_;
  std::unique_ptr<common::TaskManager> pool_;
  std::unique_ptr<common::TaskServer> service_;
  rpc::Server server_{rpc::ServerOptions{kToken}};
  std::unique_ptr<mig_worker::MigrationClient> worker_;
  std::unique_ptr<AgentGenerator> gen_;
  std::vector<std::thread> loops_;
  int leased_ = 0;
  int refused_ = 0;
};

TEST_F(DispatchRoad, SlicesThroughTheTaskServiceToDone) {
  const std::string slice0 = "a,STANDARD,1\nb,STANDARD,2\nbad,STANDARD,3\nc,STANDARD,4\n";
  const std::string slice1 = "d,STANDARD,5\ne,STANDARD,6\nf,STANDARD,7\ng,STANDARD,8\n";
  emulators::MigrationTaskScenario task;
  task.task_id = "t1";
  task.slices = {{"t1_0", slice0}, {"t1_1", slice1}};
  task.item_json = R"({"dailyStartTime":480,"dailyEndTime":1200})";
  std::string why;
  ASSERT_TRUE(emu_.AddTask(task, &why)) << why;
  ASSERT_FALSE(gen_->init());
  auto log = LogCapture::Install();
  StartLoops();

  // 07:59: the first pass finds the task outside its window; nothing reaches the pool.
  ASSERT_TRUE(clock_.WaitForSleepers(3, 10s));
  EXPECT_TRUE(log->Has("[task:t1] now: [479 or -961] not in migrate section: [480, 1200]"));
  EXPECT_TRUE(worker_->getTask(4).empty());

  // 08:00: dispatched two at a time. With no worker yet the pool's queue fills (more than two
  // queued) and it refuses; the consumer pauses and the buffer waits.
  clock_.Set(LocalTime(8, 0, 0));
  ASSERT_TRUE(Drive(
      [&] { return log->Has("[task:t1] add to task manger failed due to flow control, ret: "); },
      false));

  // The worker leases and reports; the pool still refuses while more than one lease is out
  // (done ones count until its check, every 10 s).
  ASSERT_TRUE(Drive([&] {
    auto bodies = Accepted();
    return !bodies.empty() && Item(bodies.back())["finishedCount"] >= 3;
  })) << log->All();

  // The agent token expires mid-run: the dispatch loop signs in again, the pool forgets what
  // it held, and the new record resumes at the offset the server last accepted.
  const size_t accepted = Accepted().size();
  const std::vector<common::TaskInfo> held = worker_->getTask(4);
  emu_.ExpireTokens();
  ASSERT_TRUE(Drive([&] { return emu_.Calls("initialization").size() == 2; }));
  for (const common::TaskInfo& t : held) {
    common::CompleteTaskRequest r;
    r.TaskID = t.TaskID;
    common::CompleteTaskResponse reply;
    EXPECT_TRUE(worker_->notifyTask(r, reply)) << t.SrcObjectName;  // no longer in the pool
  }
  // Until the first report that says the task is done (a task list fetched before the server
  // took that report may still say otherwise for a pass).
  size_t doneAt = 0;
  auto bodies = Accepted();
  ASSERT_TRUE(Drive([&] {
    bodies = Accepted();
    for (doneAt = accepted; doneAt < bodies.size(); ++doneAt) {
      if (Item(bodies[doneAt])["dispatchDone"] == true) return true;
    }
    return false;
  })) << log->All();
  bodies.resize(doneAt + 1);
  EXPECT_EQ(bodies.back()["agentToken"], gen_->AgentToken());
  const Json last = Item(bodies.back());
  // Every object counted once across the new sign-in: 7 copied, 1 failed.
  EXPECT_EQ(last["finishedCount"], 7);
  EXPECT_EQ(last["failedCount"], 1);
  EXPECT_EQ(last["totalBytes"], 36);
  EXPECT_EQ(last["offset"], static_cast<int64_t>(slice1.size()));  // past the last line
  EXPECT_EQ(last["dispatchDone"], true);
  // The first slice was reported done (asking for the next), with the offset past its end.
  bool sliceDone = false;
  std::vector<Json> failed;
  for (const Json& b : bodies) {
    const Json it = Item(b);
    if (it["sliceDispatchDone"] == true && it["offset"] == static_cast<int64_t>(slice0.size())) {
      sliceDone = true;
      EXPECT_EQ(it["needUpdateListUrl"], true);
    }
    for (const Json& f : it["failedTasks"]) failed.push_back(f);
  }
  EXPECT_TRUE(sliceDone);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["objectName"], "bad");
  EXPECT_EQ(failed[0]["retCode"], 5);
  EXPECT_EQ(failed[0]["result"], -1);
  EXPECT_EQ(failed[0]["errInfo"], "source object is unreadable");
  EXPECT_EQ(failed[0]["size"], 3);
  EXPECT_EQ(Json::parse(emu_.TaskState("t1"))["runningStatus"], 6);  // finished, partly failed
  EXPECT_GE(leased_, 8);
}

// A report made before the agent signed in again describes records that no longer exist: it is
// dropped instead of being resent with the new token.
TEST_F(DispatchRoad, ReportBeforeANewSignInIsDropped) {
  emulators::MigrationTaskScenario task;
  task.task_id = "t1";
  task.slices = {{"t1_0", "a,STANDARD,1\n"}};
  std::string why;
  ASSERT_TRUE(emu_.AddTask(task, &why)) << why;
  ASSERT_FALSE(gen_->init());
  emu_.Server().Script("/v1/agent", {Reply::Error(403, "AccessDenied", "no")});
  auto log = LogCapture::Install();
  std::thread pass([&] { gen_->updatePass(); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, 10s));  // the refused send's 1 s pause
  emu_.ExpireTokens();
  ASSERT_FALSE(gen_->reLoadTaskList());
  clock_.Advance(1s);
  pass.join();
  EXPECT_TRUE(emu_.Calls("update").empty());
  EXPECT_TRUE(log->Has("the report is dropped"));
  // The next pass reports the new records.
  gen_->updatePass();
  ASSERT_EQ(emu_.Calls("update").size(), 1u);
  EXPECT_EQ(Json::parse(emu_.Calls("update")[0].body)["agentToken"], gen_->AgentToken());
}

}  // namespace
}  // namespace tarnwell::agent
