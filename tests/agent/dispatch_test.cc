// The dispatch loop and the progress reports against the control-server emulator over loopback:
// slices downloaded, read into the pool, leased and completed, the checkpoint reported and the
// next slice taken from the reply; daily windows; the checkpoint walk; failing reports.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/conf/configure.h"
#include "agent/generator.h"
#include "agent/object_list.h"
#include "base/strfmt.h"
#include "emulators/control_emulator.h"
#include "generator_peer.h"
#include "jex/response.h"
#include "support/recording_clock.h"
#include "test_support.h"
#include "utils/file_helpers.h"

namespace tarnwell::agent {
namespace {

using emulators::ControlEmulator;
using emulators::MigrationTaskScenario;
using emulators::Reply;
using testing::DoneTasks;
using testing::LocalTasks;
using testing::LogCapture;
using testing::TempDir;
using Json = nlohmann::json;

TEST(DailyWindow, MinutesOfTheDay) {
  struct Case {
    int64_t m, start, end;
    bool in;
  };
  const Case cases[] = {
      {480, 480, 1200, true},   {1200, 480, 1200, true},  {479, 480, 1200, false},
      {1201, 480, 1200, false}, {1380, -120, 360, true},  {300, -120, 360, true},
      {1260, -120, 360, false}, {1320, 1320, 1800, true}, {1439, 1320, 1800, true},
      {60, 1320, 1800, false},  {600, 900, 300, false},   {0, 0, 0, true},
      {1, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InDailyWindow(c.m, c.start, c.end), c.in) << c.m << " " << c.start << "-" << c.end;
  }
}

using support::FakeRecordingClock;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseControlServer(emu_, dir_.path());
    testing::UseDispatchSettings();
    pool_ = testing::OpenPool();
    gen_ = std::make_unique<AgentGenerator>(pool_.get(), NewListHTTPClient());
  }

  void AddTask(const std::string& id, std::vector<emulators::SliceFile> slices,
               const std::string& item = "{}") {
    MigrationTaskScenario t;
    t.task_id = id;
    t.slices = std::move(slices);
    t.item_json = item;
    std::string why;
    ASSERT_TRUE(emu_.AddTask(t, &why)) << why;
  }

  size_t CompleteAll(int32_t code = 0) { return testing::CompleteAll(*pool_, code); }

  Json LastUpdate() {
    auto calls = emu_.Calls("update");
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? Json() : Json::parse(calls.back().body);
  }

  TempDir dir_;
  ControlEmulator emu_;
  std::unique_ptr<common::TaskManager> pool_;
  std::unique_ptr<AgentGenerator> gen_;
};

TEST_F(DispatchTest, SlicesThroughThePoolToTheReport) {
  AddTask("t1", {{"t1_0", "a,STANDARD,1\nb,STANDARD,2\n"}, {"t1_1", "c,STANDARD,3\n"}});
  Cfg.Agent.DispatchMaxRetryTimes = 0;
  ASSERT_FALSE(gen_->init());
  MigrationTaskInfo& t = *AgentGeneratorTestPeer::Map(*gen_).at("t1");

  // Pass 1: the slice is downloaded and read into the buffer, then removed at its end.
  gen_->dispatchPass();
  EXPECT_EQ(LocalTasks(t.TaskBuffer).size(), 2u);
  EXPECT_TRUE(t.DispcheckPoint.CurrentSliceReadDone.load());
  EXPECT_EQ(t.LocalTaskFileSize, 26);
  EXPECT_FALSE(utils::FileExists(dir_ / "t1_0"));
  // Pass 2: the buffer goes to the pool; the slice is not done while its tasks are unfinished.
  gen_->dispatchPass();
  EXPECT_TRUE(LocalTasks(t.TaskBuffer).empty());
  EXPECT_EQ(DoneTasks(t.TaskBuffer).size(), 2u);
  EXPECT_EQ(CompleteAll(), 2u);

  // The checkpoint passes the slice's last transfer task: the slice is done, and the same report
  // asks for the next one, which the reply hands out.
  ASSERT_FALSE(gen_->taskUpdate(gen_->updateDispatchCheckPoint()));
  Json item = LastUpdate()["taskUpdateInfo"][0];
  EXPECT_EQ(item["finishedCount"], 2);
  EXPECT_EQ(item["offset"], 26);
  EXPECT_EQ(item["failedTasks"], Json::array());
  EXPECT_EQ(LastUpdate()["agentToken"], gen_->AgentToken());
  EXPECT_EQ(item["sliceDispatchDone"], true);
  EXPECT_EQ(item["needUpdateListUrl"], true);
  EXPECT_EQ(t.LocalTaskFileName, "t1_1");
  EXPECT_FALSE(t.DispcheckPoint.CurrentSliceDispatchDone.load());
  EXPECT_FALSE(t.DispcheckPoint.CurrentSliceReadDone.load());
  EXPECT_EQ(t.DispcheckPoint.Offset.load(), 0);

  // The second slice: read, sent, completed (one given up), and the task is done.
  gen_->dispatchPass();
  gen_->dispatchPass();
  ASSERT_EQ(CompleteAll(5), 1u);  // given up at once: no retries
  ASSERT_FALSE(gen_->taskUpdate(gen_->updateDispatchCheckPoint()));
  item = LastUpdate()["taskUpdateInfo"][0];
  EXPECT_EQ(item["finishedCount"], 2);
  EXPECT_EQ(item["failedCount"], 1);
  EXPECT_EQ(item["offset"], 13);
  EXPECT_EQ(item["dispatchDone"], true);
  ASSERT_EQ(item["failedTasks"].size(), 1u);
  EXPECT_EQ(item["failedTasks"][0]["objectName"], "c");
  EXPECT_EQ(item["failedTasks"][0]["result"], -1);
  EXPECT_EQ(item["failedTasks"][0]["retCode"], 5);

  // A token that expires mid-run: the next pass signs in again.
  const std::string before = gen_->AgentToken();
  emu_.ExpireTokens();
  gen_->dispatchPass();
  EXPECT_NE(gen_->AgentToken(), before);
  EXPECT_EQ(emu_.Calls("initialization").size(), 2u);
}

TEST_F(DispatchTest, TaskListMerge) {
  AddTask("t1", {{"t1_0", "a,STANDARD,1\n"}});
  AddTask("t2", {{"t2_0", "a,STANDARD,1\n"}});
  ASSERT_FALSE(gen_->init());
  testing::WriteFile(dir_ / "t2_0", "stale\n");
  ASSERT_TRUE(emu_.RemoveTask("t2"));
  ASSERT_TRUE(emu_.SetTaskField("t1", "runningStatus", "3"));
  auto log = LogCapture::Install();
  ASSERT_FALSE(gen_->updateDispatchTasks());
  ASSERT_EQ(AgentGeneratorTestPeer::Map(*gen_).count("t2"), 0u);
  EXPECT_FALSE(utils::FileExists(dir_ / "t2_0"));
  EXPECT_TRUE(log->Has("[task:t2] has not in running task maps, now delete it"));
  MigrationTaskInfo& t1 = *AgentGeneratorTestPeer::Map(*gen_).at("t1");
  EXPECT_EQ(t1.RunningStatus, 3);
  EXPECT_FALSE(AgentGenerator::ready(t1));  // paused
  EXPECT_EQ(gen_->dispatchPass(), std::chrono::seconds(5));  // nothing ready
  EXPECT_TRUE(log->Has("local has 0 tasks ready for dispatch"));

  // A server-side refusal of the list is the pass's error with its 5 s pause.
  emu_.Server().Script("/v1/agent", {Reply::Error(403, "AccessDenied", "no")});
  EXPECT_EQ(gen_->dispatchPass(), std::chrono::seconds(5));
  EXPECT_TRUE(log->Has("update dispatch tasks err: "));
}

// A sign-in or task list that would decode into more memory than its bytes allow (empty records
// up to the byte bound of a reply) is a failed call: the sign-in fails and can be made again, the
// pass logs the call's Error line and keeps its tasks, and the next pass lists as usual.
TEST_F(DispatchTest, OversizedTaskListsAreFailedCalls) {
  AddTask("t1", {{"t1_0", "a,STANDARD,1\n"}});
  std::string hostile = R"({"statusCode":1,"message":"","totalCount":1,"result":[{})";
  while (hostile.size() + 5 < static_cast<size_t>(jex::kMaxJsonReplyBytes)) hostile += ",{}";
  hostile += "]}";
  const std::string refusal = strfmt::Sprintf(
      "json: reply decodes into more than %d bytes of records at \"result\" (4 bytes for each "
      "byte of the reply, at least 4194304): no reply of the control server's takes that much, "
      "check that Server.Host names the control server",
      4 * hostile.size());

  emu_.Server().Script("/v1/agent", {Reply::Ok(hostile)});
  Error err = gen_->init();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "query server init agent error: " + refusal);
  ASSERT_FALSE(gen_->init());
  ASSERT_EQ(AgentGeneratorTestPeer::Map(*gen_).size(), 1u);

  auto log = LogCapture::Install();
  emu_.Server().Script("/v1/agent", {Reply::Ok(hostile)});
  EXPECT_EQ(gen_->dispatchPass(), std::chrono::seconds(5));
  EXPECT_TRUE(log->Has("query server get task list err: " + refusal));
  EXPECT_EQ(AgentGeneratorTestPeer::Map(*gen_).count("t1"), 1u);
  ASSERT_TRUE(emu_.SetTaskField("t1", "runningStatus", "3"));
  ASSERT_FALSE(gen_->updateDispatchTasks());
  EXPECT_EQ(AgentGeneratorTestPeer::Map(*gen_).at("t1")->RunningStatus, 3);
}

// A task list the server made before it heard of the agent's "dispatch done" does not undo it,
// whether its reply comes after the report was answered or while the report waits for its
// answer; a list asked for once the report was answered says what the server holds, and a
// reopened task is reopened.
TEST_F(DispatchTest, ADoneReportedStaysDoneAgainstTaskListsMadeBeforeIt) {
  AddTask("t1", {{"t1_0", "a,STANDARD,1\n"}});
  AddTask("t2", {{"t2_0", "b,STANDARD,1\n"}});
  ASSERT_FALSE(gen_->init());
  MigrationTaskInfo& t1 = *AgentGeneratorTestPeer::Map(*gen_).at("t1");
  MigrationTaskInfo& t2 = *AgentGeneratorTestPeer::Map(*gen_).at("t2");
  gen_->dispatchPass();
  gen_->dispatchPass();
  auto leased = pool_->GetTask(2);
  ASSERT_EQ(leased.size(), 2u);
  auto complete = [&](const std::string& migration) {
    for (const auto& t : leased) {
      if (t->MigTaskInfoID != migration) continue;
      common::CompleteTaskRequest r;
      r.TaskID = t->TaskID;
      pool_->CompleteTask(r);
    }
  };
  auto reported = [&](const std::string& id) {
    const Json body = LastUpdate();
    for (const Json& item : body["taskUpdateInfo"]) {
      if (item["taskId"] == id) return item["dispatchDone"].get<bool>();
    }
    ADD_FAILURE() << id << " not reported";
    return false;
  };
  constexpr auto kBound = std::chrono::seconds(20);
  auto log = LogCapture::Install();

  // t1: the list is made, then the done report goes and is answered, then the list's reply
  // arrives.
  complete("t1");
  emu_.HoldReplies("listTask");
  std::thread list([&] { EXPECT_FALSE(gen_->updateDispatchTasks()); });
  ASSERT_TRUE(emu_.WaitHeldReplies("listTask", 1, kBound));
  ASSERT_FALSE(gen_->taskUpdate(gen_->updateDispatchCheckPoint()));
  EXPECT_TRUE(reported("t1"));
  emu_.ReleaseReplies("listTask");
  list.join();
  EXPECT_TRUE(t1.SnapShotCheckPoint.DispatchDone);
  EXPECT_TRUE(t1.DispcheckPoint.DispatchDone.load());
  EXPECT_TRUE(
      log->Has("[task:t1] the task list says dispatch not done, but it was asked for "
               "before the server answered the agent's report of dispatch done"));

  // t2: the list is made, the done report reaches the server, and the list's reply arrives
  // before the report's answer.
  complete("t2");
  emu_.HoldReplies("listTask");
  list = std::thread([&] { EXPECT_FALSE(gen_->updateDispatchTasks()); });
  ASSERT_TRUE(emu_.WaitHeldReplies("listTask", 1, kBound));
  emu_.HoldReplies("update");
  std::thread update([&] { EXPECT_FALSE(gen_->taskUpdate(gen_->updateDispatchCheckPoint())); });
  ASSERT_TRUE(emu_.WaitHeldReplies("update", 1, kBound));
  emu_.ReleaseReplies("listTask");
  list.join();
  emu_.ReleaseReplies("update");
  update.join();
  EXPECT_TRUE(t2.SnapShotCheckPoint.DispatchDone);
  ASSERT_FALSE(gen_->taskUpdate(gen_->updateDispatchCheckPoint()));
  EXPECT_TRUE(reported("t1"));
  EXPECT_TRUE(reported("t2"));

  // The server reopens t1: a list asked for now is taken, and so is the next done.
  ASSERT_TRUE(emu_.SetTaskField("t1", "dispatchDone", "false"));
  ASSERT_FALSE(gen_->updateDispatchTasks());
  EXPECT_FALSE(t1.SnapShotCheckPoint.DispatchDone);
  EXPECT_FALSE(t1.DispcheckPoint.DispatchDone.load());
  EXPECT_TRUE(t2.SnapShotCheckPoint.DispatchDone);
  ASSERT_FALSE(gen_->taskUpdate(gen_->updateDispatchCheckPoint()));
  EXPECT_FALSE(reported("t1"));
  EXPECT_TRUE(reported("t2"));
}

TEST_F(DispatchTest, CheckpointWalk) {
  AddTask("t1", {{"t1_0", ""}}, R"({"totalCount":100})");
  ASSERT_FALSE(gen_->init());
  MigrationTaskInfo& m = *AgentGeneratorTestPeer::Map(*gen_).at("t1");
  auto add = [&](int64_t offset, common::TaskStatus status, int32_t retry, int32_t ret,
                 bool md5 = false) {
    auto t = std::make_shared<common::TransferTask>();
    t->SrcObjectName = "o" + std::to_string(offset);
    t->ObjectSize = 10;
    t->Offset = offset;
    t->Status = status;
    t->MaxRetryTime = 2;
    t->CurRetryTime = retry;
    t->RetCode = ret;
    t->EnableMD5Validation = md5;
    DoneTasks(m.TaskBuffer).push_back(t);
  };
  add(13, common::TASK_DONE, 0, 0);        // finished
  add(26, common::TASK_DONE, 3, 23, true);  // given up, MD5 check: finished and failed check
  add(39, common::TASK_DONE, 3, 5);         // given up: failed
  add(52, common::TASK_LEASED, 0, 0);       // blocks the walk
  add(65, common::TASK_DONE, 0, 0);
  auto log = LogCapture::Install();
  auto report = gen_->updateDispatchCheckPoint();
  ASSERT_EQ(report.size(), 1u);
  const UpdateTaskReqItem& it = report[0];
  EXPECT_EQ(it.FinishedCount, 2);
  EXPECT_EQ(it.FailedCount, 1);
  EXPECT_EQ(it.TotalValidationFailedCount, 1);
  EXPECT_EQ(it.TotalValidationFinishedCount, 1);
  EXPECT_EQ(it.TotalBytes, 30);
  EXPECT_EQ(it.Offset, 39);
  ASSERT_EQ(it.FailedTasks.size(), 2u);
  EXPECT_EQ(it.FailedTasks[0].RetCode, 23);
  EXPECT_EQ(it.FailedTasks[0].Result, -1);
  EXPECT_EQ(DoneTasks(m.TaskBuffer).size(), 2u);
  EXPECT_TRUE(log->Has("[task:t1] dispatch checkpoint blocked by unfinished task, object:o52"));

  // At most TaskUpdateMaxFailedNum + 1 object items per pass.
  DoneTasks(m.TaskBuffer).clear();
  Cfg.Agent.TaskUpdateMaxFailedNum = 2;
  for (int i = 1; i <= 5; ++i) add(100 + i, common::TASK_DONE, 3, 5);
  EXPECT_EQ(gen_->updateDispatchCheckPoint()[0].FailedTasks.size(), 3u);
  EXPECT_EQ(gen_->updateDispatchCheckPoint()[0].FailedTasks.size(), 2u);
  EXPECT_TRUE(DoneTasks(m.TaskBuffer).empty());
}

// A digest's difference is counted by what the worker says of the target: refused before the
// commit (nothing written) it is a failed object and a failed validation, with no finished count
// and no bytes finished; found on the object the put left (or told by a worker that does not say)
// it is a finished object that failed its validation. The reports go through the pool as a
// worker's do, and the migration task's counters through the update call.
TEST_F(DispatchTest, DigestFailuresAreCountedByWhetherTheTargetWasWritten) {
  AddTask("t1", {{"t1_0", ""}}, R"({"totalCount":100})");
  ASSERT_FALSE(gen_->init());
  MigrationTaskInfo& m = *AgentGeneratorTestPeer::Map(*gen_).at("t1");
  pool_->UpdateMigrationMap({"t1"});
  struct Case {
    const char* name;
    int32_t code, notWritten;
    bool crc, md5, skipped;
    int64_t finished, failed, finishedBytes, realBytes, validationFailed, validationFinished;
  };
  const Case cases[] = {
      {"crc64 refused before the commit", 22, 1, true, false, false, 0, 1, 0, 0, 1, 0},
      {"md5 refused before the commit", 23, 1, false, true, false, 0, 1, 0, 0, 1, 0},
      {"crc64 of the written object", 22, 0, true, false, false, 1, 0, 1000, 1000, 1, 0},
      {"md5 of the written object", 23, 0, true, true, false, 1, 0, 1000, 1000, 1, 0},
      // A declared CRC-64 is checked also when the task validates nothing: a plain failure.
      {"declared crc64, no validation, refused", 22, 1, false, false, false, 0, 1, 0, 0, 0, 0},
      {"declared crc64, no validation, written", 22, 0, false, false, false, 0, 1, 0, 0, 0, 0},
      {"success, with the key set all the same", 0, 1, true, false, false, 1, 0, 1000, 1000, 0, 1},
      {"skipped", 0, 0, true, false, true, 1, 0, 1000, 0, 0, 1},
  };
  int64_t offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.DispcheckPoint.DispatchProcessedCount = {};
    std::vector<std::shared_ptr<common::TransferTask>> tasks;
    // Every object of the slice ends the same way, as in a task whose copies are all refused.
    for (int i = 0; i < 3; ++i) {
      auto t = std::make_shared<common::TransferTask>();
      t->MigTaskInfoID = "t1";
      t->TaskID = "x" + std::to_string(++offset);
      t->SrcObjectName = "o" + std::to_string(offset);
      t->ObjectSize = 1000;
      t->Offset = offset;
      t->MaxRetryTime = 2;
      t->EnableCRC64ECMAValidation = c.crc;
      t->EnableMD5Validation = c.md5;
      ASSERT_EQ(pool_->AddTask(t).value, 0);
      DoneTasks(m.TaskBuffer).push_back(t);
      tasks.push_back(t);
    }
    ASSERT_EQ(pool_->GetTask(10).size(), tasks.size());
    for (const auto& t : tasks) {
      common::CompleteTaskRequest r;
      r.TaskID = t->TaskID;
      r.RetCode = c.code;
      r.ErrInfo = "e";
      r.IsSkipped = c.skipped ? 1 : 0;
      r.NotWritten = c.notWritten;
      ASSERT_EQ(pool_->CompleteTask(r).first, 0);
    }
    pool_->DoCheck();
    ASSERT_FALSE(gen_->taskUpdate(gen_->updateDispatchCheckPoint()));
    EXPECT_TRUE(DoneTasks(m.TaskBuffer).empty());
    Json item = LastUpdate()["taskUpdateInfo"][0];
    EXPECT_EQ(item["finishedCount"], 3 * c.finished) << item.dump();
    EXPECT_EQ(item["failedCount"], 3 * c.failed);
    EXPECT_EQ(item["totalBytes"], 3000);
    EXPECT_EQ(item["totalFinishedBytes"], 3 * c.finishedBytes);
    EXPECT_EQ(item["realFinishedBytes"], 3 * c.realBytes);
    EXPECT_EQ(item["totalValidationFailedCount"], 3 * c.validationFailed);
    EXPECT_EQ(item["totalValidationFinishedCount"], 3 * c.validationFinished);
    EXPECT_EQ(item["totalValidationFinishedBytes"], 3 * 1000 * c.validationFinished);
    // A given-up object is reported with its code either way.
    if (c.code == 0) continue;
    ASSERT_EQ(item["failedTasks"].size(), 3u);
    EXPECT_EQ(item["failedTasks"][0]["result"], -1);
    EXPECT_EQ(item["failedTasks"][0]["retCode"], c.code);
  }
}

// With UpdateTaskInterval 0 a pass that sent a report is followed by the next at once, and one
// with nothing to send (no migration task) pauses a second: an idle agent does not spin.
TEST_F(DispatchTest, IdleProgressPassesArePaced) {
  using std::chrono::seconds;
  Cfg.Agent.UpdateTaskInterval = 0;
  ASSERT_FALSE(gen_->init());
  ASSERT_TRUE(AgentGeneratorTestPeer::Map(*gen_).empty());
  // Checked before any loop runs, so that a loop that spins is never started.
  ASSERT_EQ(gen_->updatePass(), seconds(1));
  FakeRecordingClock clock;
  gen_->clock = &clock;
  auto log = LogCapture::Install();
  std::thread loop([&] { gen_->TaskUpdateLoop(); });
  auto asked = clock.WaitForSleeps(1, 1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], seconds(1));
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  asked = clock.WaitForSleeps(2, 1);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], seconds(1));
  EXPECT_EQ(log->Count("end of a round of update tasks in "), 2u);
  EXPECT_TRUE(emu_.Calls("update").empty());
  AgentGeneratorTestPeer::SetStop(*gen_, true);
  clock.Advance(seconds(1));
  loop.join();
}

TEST_F(DispatchTest, WorkingProgressPassesFollowAtOnce) {
  AddTask("t1", {{"t1_0", "a,STANDARD,1\n"}});
  Cfg.Agent.UpdateTaskInterval = 0;
  ASSERT_FALSE(gen_->init());
  FakeRecordingClock clock;
  gen_->clock = &clock;
  std::thread loop([&] { gen_->TaskUpdateLoop(); });
  // Time never moves: reports that follow each other cannot have paused in between.
  const size_t before = emu_.Server().RequestCount();
  EXPECT_TRUE(emu_.Server().WaitForRequests(before + 3, std::chrono::seconds(10)));
  AgentGeneratorTestPeer::SetStop(*gen_, true);
  clock.Advance(std::chrono::hours(1));  // ends a pause, were one taken
  loop.join();
  EXPECT_GE(emu_.Calls("update").size(), 3u);
  EXPECT_TRUE(clock.Sleeps().empty());
}

// A dispatch pass that read lines is followed at once by a hand-over step (no task-list call)
// that moves them into the pool; a pass that handed none over pauses a second, whatever
// RequestTaskInterval (0 here) says.
TEST_F(DispatchTest, IdleDispatchPassesArePaced) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  AddTask("t1", {{"t1_0", "a,STANDARD,1\nb,STANDARD,2\n"}});
  Cfg.Agent.DispatchConcurrency = 1;
  ASSERT_FALSE(gen_->init());
  FakeRecordingClock clock;
  gen_->clock = &clock;
  std::thread loop([&] { gen_->TaskGeneratorLoop(); });
  // Pass 1 reads the slice into the buffer and hands nothing over: its consumer's 50 ms, then
  // the step's consumer's 50 ms (the step hands both tasks over), then the rest of the second.
  auto asked = clock.WaitForSleeps(1, 1);
  EXPECT_EQ(asked.at(0), milliseconds(50));
  clock.Advance(milliseconds(50));
  asked = clock.WaitForSleeps(2, 1);
  EXPECT_EQ(asked.at(1), milliseconds(50));
  EXPECT_EQ(DoneTasks(AgentGeneratorTestPeer::Map(*gen_).at("t1")->TaskBuffer).size(), 2u);
  EXPECT_TRUE(LocalTasks(AgentGeneratorTestPeer::Map(*gen_).at("t1")->TaskBuffer).empty());
  clock.Advance(milliseconds(50));
  asked = clock.WaitForSleeps(3, 1);
  EXPECT_EQ(asked.at(2), milliseconds(950));
  EXPECT_EQ(emu_.Calls("listTask").size(), 1u);
  // Pass 2 has nothing to hand over: paced again.
  clock.Advance(milliseconds(950));
  asked = clock.WaitForSleeps(4, 1);
  EXPECT_EQ(asked.at(3), milliseconds(50));
  clock.Advance(milliseconds(50));
  asked = clock.WaitForSleeps(5, 1);
  EXPECT_EQ(asked.at(4), seconds(1));
  AgentGeneratorTestPeer::SetStop(*gen_, true);
  clock.Advance(seconds(1));
  loop.join();
  EXPECT_EQ(emu_.Calls("listTask").size(), 2u);
}

// The walk reads a blocked head's result fields while a worker's reports replace them: one thread
// completes the leased head over and over with result 19 (it stays leased) and texts of two
// lengths, the other builds checkpoints. Every blocked line carries one whole text.
TEST_F(DispatchTest, CheckpointReadsTheBlockedHeadUnderThePoolLock) {
  AddTask("t1", {{"t1_0", ""}}, R"({"totalCount":100})");
  ASSERT_FALSE(gen_->init());
  MigrationTaskInfo& m = *AgentGeneratorTestPeer::Map(*gen_).at("t1");
  auto head = std::make_shared<common::TransferTask>();
  head->MigTaskInfoID = "t1";
  head->SrcBucketName = "b";
  head->SrcObjectName = "o";
  head->ObjectSize = 1;
  head->MaxRetryTime = 2;
  head->GenTransferID();
  ASSERT_EQ(pool_->AddTask(head).value, 0);
  ASSERT_EQ(pool_->GetTask(1).size(), 1u);
  DoneTasks(m.TaskBuffer).push_back(head);

  const std::string texts[] = {"short", std::string(300, 'L') + " resend to task service"};
  auto log = LogCapture::Install();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 20000; ++i) {
      common::CompleteTaskRequest r;
      r.TaskID = head->TaskID;
      r.RetCode = common::kRetRestoring;
      r.ErrInfo = texts[i % 2];
      EXPECT_EQ(pool_->CompleteTask(r).first, 0);
    }
    done = true;
  });
  int walks = 0;
  while (!done.load() || walks < 100) {
    gen_->updateDispatchCheckPoint();
    ++walks;
  }
  worker.join();

  const std::string from = ", ret:19, err:", to = ", local_buffer_len:";
  int blocked = 0;
  for (const std::string& line : log->Lines()) {
    if (line.find("dispatch checkpoint blocked by unfinished task") == std::string::npos) continue;
    ++blocked;
    size_t at = line.find(from);
    if (at == std::string::npos) continue;  // before the first report
    at += from.size();
    const std::string err = line.substr(at, line.find(to, at) - at);
    ASSERT_TRUE(err == texts[0] || err == texts[1]) << "a torn text of " << err.size() << " bytes";
  }
  EXPECT_GT(blocked, 0);
  EXPECT_EQ(DoneTasks(m.TaskBuffer).size(), 1u);
}

TEST_F(DispatchTest, FailingReportsPauseTheGenerator) {
  AddTask("t1", {{"t1_0", "a,STANDARD,1\n"}});
  ASSERT_FALSE(gen_->init());
  FakeClock clock;
  gen_->clock = &clock;
  Cfg.Agent.StopGenWhenMaxRetry = 2;
  // Three refusals in a row (not retried by the client), then the server answers again.
  std::vector<Reply> refusals(3, Reply::Error(403, "AccessDenied", "no"));
  emu_.Server().Script("/v1/agent", refusals);
  const size_t before = emu_.Server().RequestCount();
  std::thread pass([&] { gen_->updatePass(); });
  for (size_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(emu_.Server().WaitForRequests(before + k, std::chrono::seconds(10)));
    ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(10)));
    // The third failure in a row is more than StopGenWhenMaxRetry: dispatching pauses.
    EXPECT_EQ(AgentGeneratorTestPeer::GeneratorStopped(*gen_), k == 3) << k;
    clock.Advance(std::chrono::seconds(1));
  }
  pass.join();
  // The send that got through resumes it.
  EXPECT_FALSE(AgentGeneratorTestPeer::GeneratorStopped(*gen_));
  EXPECT_EQ(emu_.Calls("update").size(), 1u);
}

}  // namespace
}  // namespace tarnwell::agent

namespace tarnwell::agent {
namespace {

// A pool that refuses: the task keeps its buffer and the consumer pauses 2 s under the task's
// lock before it returns the code.
TEST(BufferSend, RefusalPausesAndKeepsTheBuffer) {
  auto pool = common::NewTaskManager(100, common::QuotaCfg{});  // a quota of nothing
  AgentGenerator gen(pool.get(), NewListHTTPClient());
  FakeClock clock;
  gen.clock = &clock;
  MigrationTaskInfo m;
  m.TaskID = "m1";
  m.TaskBuffer.LocalBufferTaskSize = 10;
  auto t = std::make_shared<common::TransferTask>();
  t->SrcBucketName = "b";
  t->ObjectSize = 1;
  t->GenTransferID();
  {
    MutexLock lk(m.TaskBuffer.Mu);
    ASSERT_FALSE(m.TaskBuffer.Add(t));
  }
  auto log = LogCapture::Install();
  int32_t code = -1;
  std::thread send([&] { code = gen.sendTaskTotaskManager(m); });
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(10)));
  EXPECT_FALSE(m.TaskBuffer.Mu.try_lock());  // the pause holds the task's lock
  clock.Advance(std::chrono::seconds(2));
  send.join();
  EXPECT_EQ(code, common::CODE_TASK_QUOTA_REACHED);
  EXPECT_EQ(LocalTasks(m.TaskBuffer).size(), 1u);
  EXPECT_TRUE(log->Has("[task:m1] add to task manger failed due to flow control, ret: "));
  EXPECT_TRUE(log->Has("[task:m1] actual send 0 tasks to taskManager"));
  // With an empty buffer the send is 0.
  LocalTasks(m.TaskBuffer).clear();
  EXPECT_EQ(gen.sendTaskTotaskManager(m), 0);
}

}  // namespace
}  // namespace tarnwell::agent
