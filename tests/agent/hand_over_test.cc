// A finished slice is handed over without waiting for the loops' ticks: the report that asks for
// the next slice goes as soon as the slice's last transfer task is done, the next slice is
// downloaded and read as soon as the reply names it, the first pass runs at start-up, and a full
// pool's refusal pause ends when the pool has room. The fake clock stays far from every tick.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/conf/configure.h"
#include "agent/generator.h"
#include "emulators/control_emulator.h"
#include "generator_peer.h"
#include "support/recording_clock.h"
#include "test_support.h"

namespace tarnwell::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::DoneTasks;
using testing::LocalTasks;
using testing::TempDir;
using Json = nlohmann::json;

constexpr std::chrono::seconds kBound{10};

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseControlServer(emu_, dir_.path());
    testing::UseDispatchSettings();
    // The shipped intervals: every wait below would take this long if it waited for a tick.
    Cfg.Agent.RequestTaskInterval = 5;
    Cfg.Agent.UpdateTaskInterval = 10;
    Cfg.Agent.DispatchConcurrency = 1;
    Cfg.Agent.DispatchMaxRetryTimes = 0;
    pool_ = testing::OpenPool();
    gen_ = std::make_unique<AgentGenerator>(pool_.get(), NewListHTTPClient());
  }

  void TearDown() override {
    AgentGeneratorTestPeer::SetStop(*gen_, true);
    clock_.Advance(std::chrono::hours(1));
    for (auto& th : loops_) th.join();
  }

  void AddTask(const std::string& id, std::vector<emulators::SliceFile> slices) {
    emulators::MigrationTaskScenario t;
    t.task_id = id;
    t.slices = std::move(slices);
    t.item_json = "{}";
    std::string why;
    ASSERT_TRUE(emu_.AddTask(t, &why)) << why;
  }

  size_t CompleteAll(int32_t code = 0) { return testing::CompleteAll(*pool_, code); }

  // A dispatch pass or step run by the test while the progress loop runs: its consumer's 50 ms
  // pause is the one other sleeper.
  void Step(const std::function<void()>& fn) {
    std::thread th(fn);
    ASSERT_TRUE(clock_.WaitForSleepers(2, kBound));
    clock_.Advance(milliseconds(50));
    th.join();
  }

  // Waits for the update call that follows `before` (the server's request count before what
  // triggers it) and for the progress loop to pause again after applying its reply; the last
  // update item.
  Json NextReport(size_t before) {
    EXPECT_TRUE(emu_.Server().WaitForRequests(before + 1, kBound));
    EXPECT_TRUE(clock_.WaitForSleepers(1, kBound));
    auto calls = emu_.Calls("update");
    return calls.empty() ? Json() : Json::parse(calls.back().body)["taskUpdateInfo"][0];
  }

  TempDir dir_;
  emulators::ControlEmulator emu_;
  std::unique_ptr<common::TaskManager> pool_;
  std::unique_ptr<AgentGenerator> gen_;
  support::FakeRecordingClock clock_;
  std::vector<std::thread> loops_;
};

// The progress loop alone runs; the test makes the dispatch passes. Each slice gets one report
// out of the rhythm: at once when its last transfer task is done (asking for the next slice when
// the checkpoint passed it all), never a second one before the tick.
TEST_F(HandOverTest, FinishedSliceIsReportedAtOnceAndOnlyOnce) {
  AddTask("t1", {{"t1_0", "a,STANDARD,1\nb,STANDARD,2\n"},
                 {"t1_1", "c,STANDARD,3\nd,STANDARD,4\ne,STANDARD,5\n"}});
  Cfg.Agent.TaskUpdateMaxFailedNum = 1;  // a walk passes two given-up objects at most
  ASSERT_FALSE(gen_->init());
  gen_->clock = &clock_;
  MigrationTaskInfo& t = *AgentGeneratorTestPeer::Map(*gen_).at("t1");
  const auto start = clock_.Steady();
  loops_.emplace_back([this] { gen_->TaskUpdateLoop(); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, kBound));  // the first report went at once
  ASSERT_EQ(emu_.Calls("update").size(), 1u);

  Step([this] { gen_->dispatchPass(); });  // the slice read to its end
  Step([this] { gen_->handOverStep(); });  // into the pool
  ASSERT_EQ(DoneTasks(t.TaskBuffer).size(), 2u);
  size_t before = emu_.Server().RequestCount();
  ASSERT_EQ(CompleteAll(0), 2u);
  Json item = NextReport(before);
  EXPECT_EQ(item["finishedCount"], 2);
  EXPECT_EQ(item["offset"], 26);
  EXPECT_EQ(item["sliceDispatchDone"], true);
  EXPECT_EQ(item["needUpdateListUrl"], true);
  // The reply's next slice is in place.
  EXPECT_EQ(t.LocalTaskFileName, "t1_1");
  EXPECT_FALSE(t.DispcheckPoint.CurrentSliceReadDone.load());
  EXPECT_EQ(emu_.Calls("update").size(), 2u);

  // The second slice: three objects given up, of which its report at once passes two, so the
  // slice is not done; the loop waits for its tick rather than reporting again.
  Step([this] { gen_->handOverStep(); });
  Step([this] { gen_->handOverStep(); });
  before = emu_.Server().RequestCount();
  ASSERT_EQ(CompleteAll(5), 3u);
  item = NextReport(before);
  EXPECT_EQ(item["failedTasks"].size(), 2u);
  EXPECT_EQ(item["sliceDispatchDone"], false);
  EXPECT_EQ(emu_.Calls("update").size(), 3u);  // paused again: no second report at once
  EXPECT_LT(clock_.Steady() - start, seconds(1));

  before = emu_.Server().RequestCount();
  clock_.Advance(seconds(10));
  item = NextReport(before);
  EXPECT_EQ(item["failedTasks"].size(), 1u);
  EXPECT_EQ(item["failedCount"], 3);
  EXPECT_EQ(item["dispatchDone"], true);
  EXPECT_EQ(emu_.Calls("update").size(), 4u);
}

// The dispatch loop alone runs; the test makes the reports. Start-up's pass and the reply's next
// slice are downloaded and read without the clock moving, and their lines are handed to the
// pool by a step that follows the consumer's 50 ms, without a task-list call.
TEST_F(HandOverTest, NextSliceIsDownloadedAndReadAtOnce) {
  AddTask("t1", {{"t1_0", "a,STANDARD,1\nb,STANDARD,2\n"}, {"t1_1", "c,STANDARD,3\n"}});
  ASSERT_FALSE(gen_->init());
  gen_->clock = &clock_;
  MigrationTaskInfo& t = *AgentGeneratorTestPeer::Map(*gen_).at("t1");
  loops_.emplace_back([this] { gen_->TaskGeneratorLoop(); });

  // Start-up: the first pass lists, downloads and reads at once.
  auto asked = clock_.WaitForSleeps(1, 1);
  EXPECT_EQ(asked.at(0), milliseconds(50));
  EXPECT_EQ(emu_.Calls("listTask").size(), 1u);
  EXPECT_EQ(LocalTasks(t.TaskBuffer).size(), 2u);
  clock_.Advance(milliseconds(50));
  asked = clock_.WaitForSleeps(2, 1);
  EXPECT_EQ(asked.at(1), milliseconds(50));
  EXPECT_TRUE(LocalTasks(t.TaskBuffer).empty());
  EXPECT_EQ(DoneTasks(t.TaskBuffer).size(), 2u);
  clock_.Advance(milliseconds(50));
  // The rest of the pass's pause (it handed nothing over itself).
  asked = clock_.WaitForSleeps(3, 1);
  EXPECT_EQ(asked.at(2), seconds(5) - milliseconds(50));

  ASSERT_EQ(CompleteAll(0), 2u);
  ASSERT_EQ(gen_->updatePass(), seconds(10));
  EXPECT_EQ(t.LocalTaskFileName, "t1_1");
  // The reply woke the loop: the next slice is downloaded and read with the clock where it was.
  asked = clock_.WaitForSleeps(4, 1);
  EXPECT_EQ(asked.at(3), milliseconds(50));
  EXPECT_TRUE(t.DispcheckPoint.CurrentSliceReadDone.load());
  EXPECT_EQ(LocalTasks(t.TaskBuffer).size(), 1u);
  clock_.Advance(milliseconds(50));
  asked = clock_.WaitForSleeps(5, 1);
  EXPECT_EQ(asked.at(4), milliseconds(50));
  EXPECT_EQ(DoneTasks(t.TaskBuffer).size(), 1u);
  EXPECT_TRUE(LocalTasks(t.TaskBuffer).empty());
  // No call to the control server beyond the first pass's task list and the one report.
  EXPECT_EQ(emu_.Calls("listTask").size(), 1u);
  EXPECT_EQ(emu_.Calls("update").size(), 1u);
}

// The dispatch loop runs against a pool whose leases are all out (OnlineTaskMaxNum 1, two leased):
// the step that hands the slice's lines over is refused, and the first lease to end with a
// final result ends the refusal's pause and the loop's pause after it; the lines go into the pool
// with the clock where it was (only the consumers' 50 ms pauses pass).
TEST_F(HandOverTest, RefusedStepRunsAgainWhenALeaseEnds) {
  pool_ = testing::OpenPool(1);
  gen_ = std::make_unique<AgentGenerator>(pool_.get(), NewListHTTPClient());
  AddTask("t1", {{"t1_0", "a,STANDARD,1\nb,STANDARD,2\nc,STANDARD,3\n"}});
  ASSERT_FALSE(gen_->init());
  gen_->clock = &clock_;
  MigrationTaskInfo& t = *AgentGeneratorTestPeer::Map(*gen_).at("t1");
  pool_->UpdateMigrationMap({"x"});
  std::vector<std::shared_ptr<common::TransferTask>> out;
  for (const char* id : {"x0", "x1"}) {
    auto x = std::make_shared<common::TransferTask>();
    x->TaskID = id;
    x->MigTaskInfoID = "x";
    x->TaskExpiretime = 600;
    ASSERT_EQ(pool_->AddTask(x).value, 0);
    out.push_back(x);
  }
  ASSERT_EQ(pool_->GetTask(2).size(), 2u);
  const auto start = clock_.Steady();
  loops_.emplace_back([this] { gen_->TaskGeneratorLoop(); });

  auto asked = clock_.WaitForSleeps(1, 1);  // the first pass read the slice
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(LocalTasks(t.TaskBuffer).size(), 3u);
  clock_.Advance(milliseconds(50));
  asked = clock_.WaitForSleeps(2, 1);  // the step's refusal waits for room
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], seconds(2));
  EXPECT_EQ(LocalTasks(t.TaskBuffer).size(), 3u);

  common::CompleteTaskRequest r;
  r.TaskID = "x0";
  ASSERT_EQ(pool_->CompleteTask(r).first, 0);
  asked = clock_.WaitForSleeps(3, 1);  // the refused step's consumer ends
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2], milliseconds(50));
  clock_.Advance(milliseconds(50));
  asked = clock_.WaitForSleeps(4, 1);  // the next step, at once, handed the lines over
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[3], milliseconds(50));
  EXPECT_TRUE(LocalTasks(t.TaskBuffer).empty());
  EXPECT_EQ(pool_->GetTaskPoolInfo(),
            "task queue len is 3, task queue cap is 6, online tasks len is 1, online tasks cap is "
            "0, and the online task max num is 1");
  EXPECT_EQ(clock_.Steady() - start, milliseconds(100));
  EXPECT_EQ(emu_.Calls("listTask").size(), 1u);
}

// A pool full of queued tasks refuses the next one with 450; the consumer's pause (under the
// task's lock) ends as soon as a lease makes room, with the clock where it was.
TEST(HandOverRoom, FullPoolEndsThePauseWhenItHasRoom) {
  auto pool = testing::OpenPool(1);  // three queued at most: the fourth is refused
  AgentGenerator gen(pool.get(), NewListHTTPClient());
  FakeClock clock;
  gen.clock = &clock;
  MigrationTaskInfo m;
  m.TaskID = "m1";
  m.TaskBuffer.LocalBufferTaskSize = 10;
  {
    MutexLock lk(m.TaskBuffer.Mu);
    for (int i = 0; i < 5; ++i) {
      auto t = std::make_shared<common::TransferTask>();
      t->MigTaskInfoID = "m1";
      t->SrcBucketName = "b";
      t->SrcObjectName = "o" + std::to_string(i);
      t->ObjectSize = 1;
      t->GenTransferID();
      ASSERT_FALSE(m.TaskBuffer.Add(t));
    }
  }
  pool->UpdateMigrationMap({"m1"});
  int32_t code = -1;
  std::thread send([&] { code = gen.sendTaskTotaskManager(m); });
  ASSERT_TRUE(clock.WaitForSleepers(1, kBound));
  EXPECT_EQ(LocalTasks(m.TaskBuffer).size(), 2u);
  // A lease that leaves the pool still full does not end it; the next one does.
  ASSERT_EQ(pool->GetTask(0).size(), 0u);
  ASSERT_EQ(pool->GetTask(1).size(), 1u);
  send.join();
  EXPECT_EQ(code, common::CODE_TASK_POOL_FULL);
  EXPECT_EQ(LocalTasks(m.TaskBuffer).size(), 2u);
  // The next send fills the pool again; without room the pause lasts its 2 s.
  std::thread again([&] { code = gen.sendTaskTotaskManager(m); });
  ASSERT_TRUE(clock.WaitForSleepers(1, kBound));
  EXPECT_EQ(LocalTasks(m.TaskBuffer).size(), 1u);
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  again.join();
  EXPECT_EQ(code, common::CODE_TASK_POOL_FULL);
}

}  // namespace
}  // namespace tarnwell::agent
