#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/conf/log_capture.h"
#include "base/strfmt.h"
#include "common/task_manager.h"
#include "common/transfer_task.h"

namespace tarnwell::common {
namespace {

using std::chrono::seconds;

// Admission quotas high enough never to refuse.
constexpr QuotaCfg kOpen{int64_t{1} << 40, int64_t{1} << 60, 1};

class TaskPoolTest : public ::testing::Test {
 protected:
  FakeClock clock_{std::chrono::system_clock::time_point(seconds(1700000000))};

  std::unique_ptr<TaskManager> pool(int64_t max = 100, QuotaCfg quota = kOpen) {
    auto m = NewTaskManager(max, quota, &clock_, nullptr);
    m->UpdateMigrationMap({"m1", "m2"});
    return m;
  }

  static std::shared_ptr<TransferTask> task(const std::string& id, int64_t size = 1,
                                            const std::string& mig = "m1") {
    auto t = std::make_shared<TransferTask>();
    t->TaskID = id;
    t->MigTaskInfoID = mig;
    t->ObjectSize = size;
    t->TaskExpiretime = 60;
    t->MaxRetryTime = 2;
    return t;
  }

  static void fill(TaskManager& m, int n, const std::string& prefix = "t") {
    for (int i = 0; i < n; ++i) ASSERT_EQ(m.AddTask(task(prefix + std::to_string(i))).value, 0);
  }

  static std::vector<std::string> ids(const std::vector<std::shared_ptr<TransferTask>>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t->TaskID);
    return out;
  }

  static CompleteTaskRequest result(const std::string& id, int32_t code) {
    CompleteTaskRequest r;
    r.TaskID = id;
    r.RetCode = code;
    r.ClientIP = "10.1.1.1";
    return r;
  }
};

TEST(TransferTaskTest, GenTransferIDAndBuffer) {
  TransferTask t;
  t.SrcBucketName = "b";
  t.SrcObjectName = "dir/o";
  t.TaskCreatetime = 1700000000;
  t.GenTransferID();
  EXPECT_TRUE(std::regex_match(
      t.TaskID, std::regex("_b_dir/o_1700000000_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                           "[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << t.TaskID;

  // The buffer takes LocalBufferTaskSize + 1 tasks.
  for (int64_t size : {0, 2}) {
    TransferTaskBuffer buf;
    MutexLock lk(buf.Mu);  // its callers hold it
    buf.LocalBufferTaskSize = size;
    EXPECT_EQ(buf.Next().err.Text(), "the buffer is empty");
    for (int64_t i = 0; i <= size; ++i) EXPECT_FALSE(buf.Add(std::make_shared<TransferTask>()));
    EXPECT_EQ(buf.Add(std::make_shared<TransferTask>()).Text(), "the task buffer is full");
    auto [front, err] = buf.Next();
    EXPECT_FALSE(err);
    EXPECT_EQ(front, buf.LocalTaskBuffer.front());
    EXPECT_EQ(buf.LocalTaskBuffer.size(), static_cast<size_t>(size + 1));
    EXPECT_EQ(buf.HasDoneTask.size(), static_cast<size_t>(size + 1));
  }
}

TEST_F(TaskPoolTest, AdmissionThresholds) {
  auto m = pool(10);
  fill(*m, 10, "a");
  ASSERT_EQ(m->GetTask(10).size(), 10u);
  EXPECT_EQ(m->AddTask(task("x0")).value, 0);  // 10 leased: still admitted
  ASSERT_EQ(m->GetTask(1).size(), 1u);         // 11 leased
  auto [code, err] = m->AddTask(task("x1"));
  EXPECT_EQ(code, CODE_TASK_POOL_FULL);
  EXPECT_EQ(err.Text(), "task poll full, online tasks num: 11, max task num: 10");

  // The queue takes 2 × max + 1; the refusal comes after the flow control counted the task.
  auto q = pool(10, {22, int64_t{1} << 40, 100});
  fill(*q, 21);
  auto [qcode, qerr] = q->AddTask(task("over"));
  EXPECT_EQ(qcode, CODE_TASK_POOL_FULL);
  EXPECT_EQ(qerr.Text(), "task pool queue size is bigger than 20");
  EXPECT_EQ(q->AddTask(task("over2")).err.Text(), "task qps reach quota");

  // With a maximum of 0 the queue holds one task.
  auto zero = pool(0);
  EXPECT_EQ(zero->AddTask(task("z0")).value, 0);
  EXPECT_EQ(zero->AddTask(task("z1")).value, CODE_TASK_POOL_FULL);

  auto refused = pool(10, {0, 1, 1});
  auto [rcode, rerr] = refused->AddTask(task("r"));
  EXPECT_EQ(rcode, CODE_TASK_QUOTA_REACHED);
  EXPECT_EQ(rerr.Text(), "reach quota");
}

TEST_F(TaskPoolTest, LeaseSkipsStoppedMigrationsAndKeepsQueueOrder) {
  auto m = pool();
  for (const char* id : {"d0", "d1"}) ASSERT_EQ(m->AddTask(task(id, 5, "gone")).value, 0);
  fill(*m, 3);
  auto stale0 = m->GetTask(0);  // n below 1 leases nothing here: the service raises it to 1
  EXPECT_TRUE(stale0.empty());
  auto got = m->GetTask(3);
  EXPECT_EQ(ids(got), (std::vector<std::string>{"t0", "t1", "t2"}));
  for (const auto& t : got) {
    EXPECT_EQ(t->Status.Load(), TASK_LEASED);
    EXPECT_EQ(t->TaskSendtime, 1700000000);
    EXPECT_EQ(t->TaskLastestSendTime, 1700000000);
  }
  EXPECT_EQ(m->GetTaskPoolInfo(),
            "task queue len is 0, task queue cap is 0, online tasks len is 3, online tasks cap is "
            "3, and the online task max num is 100");
}

TEST_F(TaskPoolTest, GivenUpWhenMigrationStopped) {
  auto m = pool();
  auto gone = task("d0", 5, "gone");
  ASSERT_EQ(m->AddTask(gone).value, 0);
  EXPECT_TRUE(m->GetTask(5).empty());
  EXPECT_EQ(gone->Status.Load(), TASK_DONE);
  EXPECT_EQ(gone->CurRetryTime, gone->MaxRetryTime + 1);
  EXPECT_EQ(gone->ErrorInfo, "the migrate task has been deleted");
}

// What one result does to a task leased with MaxRetryTime 2 and one retry already counted.
TEST_F(TaskPoolTest, ResultCodes) {
  struct Case {
    int32_t code;
    TaskStatus status;
    int32_t retries;
    int32_t notWritten = 0;  // as reported
    int32_t kept = 0;        // as the task keeps it: for 22 and 23 only, which give up at once
  } cases[] = {
      {0, TASK_DONE, 1},          {19, TASK_WAITING, 1},    {22, TASK_DONE, 3},
      {23, TASK_DONE, 3},         {5, TASK_WAITING, 2},     {20, TASK_WAITING, 2},
      {22, TASK_DONE, 3, 1, 1},   {23, TASK_DONE, 3, 1, 1}, {0, TASK_DONE, 1, 1, 0},
      {5, TASK_WAITING, 2, 1, 0}, {23, TASK_DONE, 3, 7, 0},
  };
  for (const Case& c : cases) {
    auto m = pool();
    auto t = task("t");
    t->CurRetryTime = 1;
    ASSERT_EQ(m->AddTask(t).value, 0);
    ASSERT_EQ(m->GetTask(1).size(), 1u);
    auto req = result("t", c.code);
    req.ErrInfo = "e";
    req.NotWritten = c.notWritten;
    EXPECT_EQ(m->CompleteTask(req), std::make_pair(0, std::string())) << c.code;
    EXPECT_EQ(t->Status.Load(), c.status) << c.code;
    EXPECT_EQ(t->CurRetryTime, c.retries) << c.code;
    EXPECT_EQ(t->NotWritten, c.kept) << c.code << " " << c.notWritten;
    EXPECT_EQ(t->RetCode, c.code);
    EXPECT_EQ(t->ErrorInfo, "e");
    // A waiting task goes back to the front of the queue at the next check, a done one leaves.
    m->DoCheck();
    auto again = m->GetTask(1);
    EXPECT_EQ(again.size(), c.status == TASK_WAITING ? 1u : 0u) << c.code;
  }

  // The last retry used up: given up.
  auto m = pool();
  auto t = task("t");
  t->CurRetryTime = 2;
  ASSERT_EQ(m->AddTask(t).value, 0);
  ASSERT_EQ(m->GetTask(1).size(), 1u);
  m->CompleteTask(result("t", 7));
  EXPECT_EQ(t->Status.Load(), TASK_DONE);
  EXPECT_EQ(t->CurRetryTime, 3);
}

TEST_F(TaskPoolTest, RestoringNeverCountsARetry) {
  auto m = pool();
  auto t = task("t");
  t->MaxRetryTime = 0;
  ASSERT_EQ(m->AddTask(t).value, 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(m->GetTask(1).size(), 1u) << i;
    clock_.Advance(seconds(30));
    m->CompleteTask(result("t", 19));
    m->DoCheck();
  }
  EXPECT_EQ(t->CurRetryTime, 0);
  EXPECT_EQ(t->Status.Load(), TASK_WAITING);
  // While no retry is counted every lease is a send time.
  EXPECT_EQ(t->TaskSendtime, 1700000000 + 4 * 30);
  EXPECT_EQ(t->TaskLastestSendTime, 1700000000 + 4 * 30);
}

TEST_F(TaskPoolTest, CompletionAndRenewalRefusals) {
  auto m = pool();
  fill(*m, 1);
  ASSERT_EQ(m->GetTask(1).size(), 1u);

  auto typed = result("t0", 0);
  typed.TaskType = 1;
  EXPECT_EQ(m->CompleteTask(typed),
            std::make_pair(CODE_INVALID_TASK_TYPE,
                           std::string("tranfer_id: t0 type: 1 invalid in complete task from "
                                       "client: 10.1.1.1")));
  EXPECT_EQ(m->RenewTask(1, "t0"),
            std::make_pair(CODE_INVALID_TASK_TYPE, std::string("task type 1 invalid in renew task")));
  EXPECT_EQ(m->RenewTask(0, "nope"),
            std::make_pair(CODE_INVALID_TASK_ID,
                           std::string("tranfer_id nope not found in online task")));

  EXPECT_EQ(m->CompleteTask(result("t0", 0)).first, 0);
  EXPECT_EQ(m->CompleteTask(result("t0", 0)),
            std::make_pair(CODE_INVALID_TASK_ID, std::string("tranfer_id: t0 already complete")));
  EXPECT_EQ(m->RenewTask(0, "t0").first, 0);  // a done task is still renewed until the check
  m->DoCheck();
  EXPECT_EQ(m->CompleteTask(result("t0", 0)),
            std::make_pair(CODE_INVALID_TASK_ID,
                           std::string("transfer_id: t0 not found in online task from client: "
                                       "10.1.1.1")));
  EXPECT_EQ(m->RenewTask(0, "t0").first, CODE_INVALID_TASK_ID);
}

TEST_F(TaskPoolTest, FirstReportedDigestsStayAndHttpSizeIsTaken) {
  auto m = pool();
  auto t = task("t", 0);
  t->SrcType = KindCode(SourceKind::kHTTP);
  t->ObjectCRC64 = "listed";
  ASSERT_EQ(m->AddTask(t).value, 0);
  ASSERT_EQ(m->GetTask(1).size(), 1u);
  auto first = result("t", 5);
  first.ObjectCRC64 = "c1";
  first.RUKObjectCRC64 = "r1";
  first.ObjectMD5 = "m1";
  first.ObjectSize = 4096;
  m->CompleteTask(first);
  EXPECT_EQ(t->ObjectSize, 4096);
  m->DoCheck();
  ASSERT_EQ(m->GetTask(1).size(), 1u);
  auto second = result("t", 0);
  second.ObjectCRC64 = "c2";
  second.RUKObjectCRC64 = "r2";
  second.ObjectMD5 = "m2";
  second.RUKObjectMD5 = "rm2";
  second.ObjectSize = 4096;
  m->CompleteTask(second);
  EXPECT_EQ(t->ObjectCRC64, "listed");
  EXPECT_EQ(t->RUKObjectCRC64, "r1");
  EXPECT_EQ(t->ObjectMD5, "m1");
  EXPECT_EQ(t->RUKObjectMD5, "rm2");
  // The byte sums lose exactly what they gained although the size changed meanwhile.
  m->DoCheck();
  EXPECT_EQ(m->GetTaskPoolInfo(),
            "task queue len is 0, task queue cap is 0, online tasks len is 0, online tasks cap is "
            "0, and the online task max num is 100");
}

TEST_F(TaskPoolTest, ExpiredLeaseIsRequeuedAtTheFront) {
  auto m = pool();
  fill(*m, 3);
  auto leased = m->GetTask(1);
  ASSERT_EQ(ids(leased), std::vector<std::string>{"t0"});
  clock_.Advance(seconds(60));  // not yet longer than TaskExpiretime
  m->DoCheck();
  EXPECT_EQ(leased[0]->Status.Load(), TASK_LEASED);
  EXPECT_EQ(m->RenewTask(0, "t0").first, 0);
  clock_.Advance(seconds(60));
  m->DoCheck();
  EXPECT_EQ(leased[0]->Status.Load(), TASK_LEASED);  // the renewal counted
  clock_.Advance(seconds(61));
  m->DoCheck();
  EXPECT_EQ(leased[0]->Status.Load(), TASK_WAITING);
  EXPECT_EQ(leased[0]->CurRetryTime, 1);
  EXPECT_EQ(ids(m->GetTask(3)), (std::vector<std::string>{"t0", "t1", "t2"}));
  // A lease after a counted retry keeps the send time of the first one.
  EXPECT_EQ(leased[0]->TaskSendtime, 1700000000);
  EXPECT_EQ(leased[0]->TaskLastestSendTime, 1700000000 + 181);

  // Without retries left an expired lease is given up.
  auto once = task("once");
  once->MaxRetryTime = 0;
  ASSERT_EQ(m->AddTask(once).value, 0);
  ASSERT_EQ(m->GetTask(1).size(), 1u);
  clock_.Advance(seconds(61));
  m->DoCheck();
  EXPECT_EQ(once->Status.Load(), TASK_DONE);
  EXPECT_EQ(once->ErrorInfo, "the migrate task has expired");
  // Given up with a code that says why (a 0 would read as a copy that succeeded).
  EXPECT_EQ(once->RetCode, CODE_TASK_LEASE_EXPIRED);
  EXPECT_EQ(StatusCodeMap[once->RetCode], "CODE_TASK_LEASE_EXPIRED");
  // The worker's success that comes after it is turned away.
  m->DoCheck();
  EXPECT_EQ(m->CompleteTask(result("once", 0)).first, CODE_INVALID_TASK_ID);
  EXPECT_EQ(once->RetCode, CODE_TASK_LEASE_EXPIRED);

  // A lease that expires after a failed attempt: the code is the expiry's, the text the attempt's.
  auto p = pool();
  auto again = task("again");
  again->MaxRetryTime = 1;
  ASSERT_EQ(p->AddTask(again).value, 0);
  ASSERT_EQ(p->GetTask(1).size(), 1u);
  CompleteTaskRequest failed = result("again", 11);
  failed.ErrInfo = "init failed";
  EXPECT_EQ(p->CompleteTask(failed).first, 0);
  p->DoCheck();
  ASSERT_EQ(p->GetTask(1).size(), 1u);
  clock_.Advance(seconds(61));
  p->DoCheck();
  EXPECT_EQ(again->Status.Load(), TASK_DONE);
  EXPECT_EQ(again->CurRetryTime, 2);
  EXPECT_EQ(again->RetCode, CODE_TASK_LEASE_EXPIRED);
  EXPECT_EQ(again->ErrorInfo, "init failed");
}

// Admission counts the leases still out: a final result ends its lease at once, before any
// check, and its size leaves the online sum; a result to be leased again puts the task back at
// the front of the queue at once; a restore waits for the check. What repeated reports and
// renewals get is as before.
TEST_F(TaskPoolTest, AFinalResultMakesRoomAtOnce) {
  auto m = pool(10);
  std::vector<std::shared_ptr<TransferTask>> ts;
  for (int i = 0; i < 11; ++i) {
    ts.push_back(task("a" + std::to_string(i), 100 + i));
    ASSERT_EQ(m->AddTask(ts.back()).value, 0);
  }
  ASSERT_EQ(m->GetTask(11).size(), 11u);
  const auto info = [](int queued, int queuedCap, int online, int onlineCap) {
    return strfmt::Sprintf(
        "task queue len is %d, task queue cap is %d, online tasks len is %d, online tasks cap is "
        "%d, and the online task max num is 10",
        queued, queuedCap, online, onlineCap);
  };
  const int leasedCap = 11 * 100 + 55;
  EXPECT_EQ(m->GetTaskPoolInfo(), info(0, 0, 11, leasedCap));
  EXPECT_EQ(m->AddTask(task("x", 7)).err.Text(),
            "task poll full, online tasks num: 11, max task num: 10");
  const uint64_t room = m->Room().Seq();
  const auto ok = std::make_pair(0, std::string());

  // Finished: the eleventh task is admitted with no check between.
  auto done = result("a0", 0);
  done.LeaseToken = m->LeaseToken(*ts[0]);
  EXPECT_EQ(m->CompleteTask(done), ok);
  EXPECT_GT(m->Room().Seq(), room);
  EXPECT_EQ(m->GetTaskPoolInfo(), info(0, 0, 10, leasedCap - 100));
  EXPECT_EQ(m->AddTask(task("x", 7)).value, 0);
  EXPECT_EQ(m->GetTaskPoolInfo(), info(1, 7, 10, leasedCap - 100));

  // Given up (a digest mismatch ends it whatever the retries).
  EXPECT_EQ(m->CompleteTask(result("a1", 22)), ok);
  EXPECT_EQ(m->GetTaskPoolInfo(), info(1, 7, 9, leasedCap - 201));

  // To be leased again: at the queue's front at once, one retry counted.
  EXPECT_EQ(m->CompleteTask(result("a2", 5)), ok);
  EXPECT_EQ(m->GetTaskPoolInfo(), info(2, 109, 8, leasedCap - 303));
  EXPECT_EQ(ts[2]->Status.Load(), TASK_WAITING);
  // Its lease is over: a repeated report counts nothing more.
  EXPECT_EQ(m->CompleteTask(result("a2", 5)).first, CODE_INVALID_TASK_ID);
  EXPECT_EQ(ts[2]->CurRetryTime, 1);
  EXPECT_EQ(ids(m->GetTask(1)), std::vector<std::string>{"a2"});
  EXPECT_EQ(m->GetTaskPoolInfo(), info(1, 7, 9, leasedCap - 201));

  // A restore: the task waits for the check, still counted, and then goes to the front.
  EXPECT_EQ(m->CompleteTask(result("a3", 19)), ok);
  EXPECT_EQ(m->GetTaskPoolInfo(), info(1, 7, 9, leasedCap - 201));

  // A finished lease answers as before until the check: its report again is "already
  // complete", its renewal is answered, another lease's token finds nothing.
  const auto already =
      std::make_pair(CODE_INVALID_TASK_ID, std::string("tranfer_id: a0 already complete"));
  EXPECT_EQ(m->CompleteTask(done), already);
  EXPECT_EQ(m->CompleteTask(result("a0", 0)), already);  // by the id alone
  EXPECT_EQ(m->CompleteTask(result("a1", 0)).second, "tranfer_id: a1 already complete");
  EXPECT_EQ(m->RenewTask(0, "a0", done.LeaseToken), ok);
  auto stale = done;
  stale.LeaseToken = m->LeaseToken(*ts[1]);
  EXPECT_EQ(m->CompleteTask(stale),
            std::make_pair(CODE_INVALID_TASK_ID,
                           std::string("transfer_id: a0 not found in online task from client: "
                                       "10.1.1.1")));
  EXPECT_EQ(m->RenewTask(0, "a0", stale.LeaseToken).first, CODE_INVALID_TASK_ID);
  EXPECT_EQ(ts[0]->RetCode, 0);
  EXPECT_EQ(ts[1]->RetCode, 22);

  m->DoCheck();
  EXPECT_EQ(m->GetTaskPoolInfo(), info(2, 110, 8, leasedCap - 304));
  EXPECT_EQ(ids(m->GetTask(1)), std::vector<std::string>{"a3"});
  EXPECT_EQ(m->CompleteTask(done),
            std::make_pair(CODE_INVALID_TASK_ID,
                           std::string("transfer_id: a0 not found in online task from client: "
                                       "10.1.1.1")));
  EXPECT_EQ(m->RenewTask(0, "a0").first, CODE_INVALID_TASK_ID);
  EXPECT_EQ(m->RenewTask(0, "a1").first, CODE_INVALID_TASK_ID);

  // Every lease ended: the sums are back to what is queued.
  for (int i = 4; i < 11; ++i) EXPECT_EQ(m->CompleteTask(result(ts[i]->TaskID, 0)), ok);
  EXPECT_EQ(m->CompleteTask(result("a2", 0)), ok);
  EXPECT_EQ(m->CompleteTask(result("a3", 0)), ok);
  EXPECT_EQ(m->GetTaskPoolInfo(), info(1, 7, 0, 0));
}

// A step of the wall clock either way neither shortens nor lengthens a lease, nor the grace of
// one taken back; a lease lasts TaskExpiretime on the steady clock, to the nanosecond.
TEST_F(TaskPoolTest, LeasesCountOnTheSteadyClock) {
  for (const auto step : {std::chrono::hours(24), -std::chrono::hours(24)}) {
    SCOPED_TRACE(step.count());
    auto m = pool();
    m->SetTakeBackGrace(100);
    auto t = task("t");
    ASSERT_EQ(m->AddTask(t).value, 0);
    ASSERT_EQ(m->GetTask(1).size(), 1u);
    clock_.StepWall(step);
    m->DoCheck();
    EXPECT_EQ(t->Status.Load(), TASK_LEASED);
    clock_.Advance(seconds(60));
    m->DoCheck();
    EXPECT_EQ(t->Status.Load(), TASK_LEASED);
    EXPECT_EQ(m->RenewTask(0, "t").first, 0);
    clock_.StepWall(-step);
    clock_.Advance(seconds(60));
    m->DoCheck();
    EXPECT_EQ(t->Status.Load(), TASK_LEASED);
    clock_.Advance(std::chrono::nanoseconds(1));
    m->DoCheck();
    EXPECT_EQ(t->Status.Load(), TASK_WAITING);
    EXPECT_EQ(t->CurRetryTime, 1);
    // The grace counts from the lease's end (a nanosecond before the check that found it).
    clock_.StepWall(step);
    clock_.Advance(seconds(100) - std::chrono::nanoseconds(2));
    m->DoCheck();
    EXPECT_TRUE(m->GetTask(1).empty());
    clock_.Advance(std::chrono::nanoseconds(1));
    m->DoCheck();
    EXPECT_EQ(m->GetTask(1).size(), 1u);
  }
  // A lease time of any size (no overflow on the way to nanoseconds).
  auto m = pool();
  auto forever = task("forever");
  forever->TaskExpiretime = std::numeric_limits<int64_t>::max();
  ASSERT_EQ(m->AddTask(forever).value, 0);
  ASSERT_EQ(m->GetTask(1).size(), 1u);
  clock_.Advance(std::chrono::hours(24 * 365 * 100));
  m->DoCheck();
  EXPECT_EQ(forever->Status.Load(), TASK_LEASED);
}

// Every lease of a transfer id is its own: a renewal or a report of an earlier lease (taken back
// while its worker was paused) is refused as one of a task no longer leased, whichever comes
// first of it and the next lease, and never counts.
TEST_F(TaskPoolTest, RenewalsOfAnEarlierLeaseAreRefusedWhateverTheOrder) {
  for (const bool fetchFirst : {true, false}) {
    SCOPED_TRACE(fetchFirst ? "the next lease is fetched before the stale renewal"
                            : "the stale renewal comes before the next lease");
    auto m = pool();
    auto t = task("t");
    ASSERT_EQ(m->AddTask(t).value, 0);
    ASSERT_EQ(m->GetTask(1).size(), 1u);
    const std::string first = m->LeaseToken(*t);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(m->RenewTask(0, "t", first).first, 0);
    clock_.Advance(seconds(61));
    m->DoCheck();  // taken back
    const auto refused = std::make_pair(CODE_INVALID_TASK_ID,
                                        std::string("tranfer_id t not found in online task"));
    if (!fetchFirst) {
      EXPECT_EQ(m->RenewTask(0, "t", first), refused);
    }
    ASSERT_EQ(m->GetTask(1).size(), 1u);
    const std::string second = m->LeaseToken(*t);
    EXPECT_NE(second, first);
    EXPECT_EQ(m->RenewTask(0, "t", first), refused);
    const int64_t renewed = t->TaskLastestSendTime;
    clock_.Advance(seconds(30));
    EXPECT_EQ(m->RenewTask(0, "t", first), refused);
    EXPECT_EQ(t->TaskLastestSendTime, renewed);  // the stale one renewed nothing
    EXPECT_EQ(m->RenewTask(0, "t", second).first, 0);
    EXPECT_EQ(t->TaskLastestSendTime, renewed + 30);
  }
}

TEST_F(TaskPoolTest, ReportsOfAnEarlierLeaseAreRefusedAndNeverCounted) {
  auto log = agent::testing::LogCapture::Install();
  auto m = pool();
  auto t = task("t");
  t->MaxRetryTime = 1;  // one stale failure counted would give the task up
  ASSERT_EQ(m->AddTask(t).value, 0);
  ASSERT_EQ(m->GetTask(1).size(), 1u);
  const std::string first = m->LeaseToken(*t);
  clock_.Advance(seconds(61));
  m->DoCheck();
  ASSERT_EQ(t->CurRetryTime, 1);  // the expiry's
  const auto stale = [&] {
    auto r = result("t", 28);
    r.ErrInfo = "the copy was stopped: the agent has taken the task back";
    r.LeaseToken = first;
    return r;
  }();
  const auto refused = std::make_pair(
      CODE_INVALID_TASK_ID,
      std::string("transfer_id: t not found in online task from client: 10.1.1.1"));
  // Before the next lease: the task waits in the queue.
  EXPECT_EQ(m->CompleteTask(stale), refused);
  ASSERT_EQ(m->GetTask(1).size(), 1u);
  const std::string second = m->LeaseToken(*t);
  // During the next lease.
  EXPECT_EQ(m->CompleteTask(stale), refused);
  EXPECT_EQ(t->Status.Load(), TASK_LEASED);
  EXPECT_EQ(t->CurRetryTime, 1);
  EXPECT_EQ(t->RetCode, 0);
  EXPECT_TRUE(log->Has(filterlog::WARNING, "report of lease " + first)) << log->All();
  EXPECT_TRUE(log->Has(filterlog::WARNING, "the task's lease is " + second)) << log->All();
  // The live lease's report counts, once.
  auto live = result("t", 0);
  live.LeaseToken = second;
  EXPECT_EQ(m->CompleteTask(live).first, 0);
  EXPECT_EQ(t->Status.Load(), TASK_DONE);
  EXPECT_EQ(m->CompleteTask(live),
            std::make_pair(CODE_INVALID_TASK_ID, std::string("tranfer_id: t already complete")));
  // After it.
  EXPECT_EQ(m->CompleteTask(stale), refused);
  EXPECT_EQ(t->RetCode, 0);
  EXPECT_EQ(t->CurRetryTime, 1);
  EXPECT_EQ(t->ErrorInfo, "");
}

// A worker sends a report again when it got no answer, also when the first one arrived: the
// same report of the same lease counts once, whatever its result, before and after the check.
TEST_F(TaskPoolTest, AReportSentAgainCountsNothingMore) {
  struct Case {
    int32_t code;
    TaskStatus status;  // after the first report
    int32_t retries;
    std::pair<MigrationErrorCodeType, std::string> again;  // the answer to the second
  } cases[] = {
      {0, TASK_DONE, 0, {CODE_INVALID_TASK_ID, "tranfer_id: t already complete"}},
      {5,
       TASK_WAITING,
       1,
       {CODE_INVALID_TASK_ID, "transfer_id: t not found in online task from client: 10.1.1.1"}},
      {23, TASK_DONE, 3, {CODE_INVALID_TASK_ID, "tranfer_id: t already complete"}},
      {kRetRestoring, TASK_WAITING, 0, {0, ""}},  // the lease holds until the check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto m = pool();
    auto t = task("t");
    ASSERT_EQ(m->AddTask(t).value, 0);
    ASSERT_EQ(m->GetTask(1).size(), 1u);
    auto r = result("t", c.code);
    r.LeaseToken = m->LeaseToken(*t);
    ASSERT_EQ(m->CompleteTask(r).first, 0);
    EXPECT_EQ(t->Status.Load(), c.status);
    EXPECT_EQ(t->CurRetryTime, c.retries);
    EXPECT_EQ(m->CompleteTask(r), c.again);
    EXPECT_EQ(t->Status.Load(), c.status);
    EXPECT_EQ(t->CurRetryTime, c.retries);
    m->DoCheck();
    EXPECT_EQ(m->CompleteTask(r).first, CODE_INVALID_TASK_ID);
    EXPECT_EQ(t->CurRetryTime, c.retries);
  }
}

// A lease taken back is refused at once, but its task is leased again only after the grace, so
// that a commit its worker had sent before the pause lands before the next lease can commit.
TEST_F(TaskPoolTest, ATakenBackTaskIsLeasedAgainOnlyAfterTheGrace) {
  auto m = pool();
  m->SetTakeBackGrace(100);
  auto t = task("t");
  ASSERT_EQ(m->AddTask(t).value, 0);
  ASSERT_EQ(m->GetTask(1).size(), 1u);
  const std::string first = m->LeaseToken(*t);
  clock_.Advance(seconds(61));
  m->DoCheck();
  EXPECT_EQ(t->Status.Load(), TASK_WAITING);
  EXPECT_EQ(t->CurRetryTime, 1);
  EXPECT_EQ(m->RenewTask(0, "t", first).first, CODE_INVALID_TASK_ID);
  EXPECT_EQ(m->RenewTask(0, "t").first, CODE_INVALID_TASK_ID);  // nor by the id alone
  auto late = result("t", 0);
  late.LeaseToken = first;
  EXPECT_EQ(m->CompleteTask(late).first, CODE_INVALID_TASK_ID);
  EXPECT_EQ(t->RetCode, 0);
  EXPECT_TRUE(m->GetTask(1).empty());
  // The grace counts from the lease's end at 60 s, not from the check that found it at 61 s.
  clock_.Advance(seconds(98));
  m->DoCheck();
  EXPECT_TRUE(m->GetTask(1).empty());
  EXPECT_EQ(t->CurRetryTime, 1);  // waiting out the grace counts no retry
  clock_.Advance(seconds(1));
  m->DoCheck();
  ASSERT_EQ(m->GetTask(1).size(), 1u);
  EXPECT_NE(m->LeaseToken(*t), first);
  EXPECT_EQ(t->CurRetryTime, 1);
  // A lease given up past its retries needs no grace: it is never leased again.
  auto once = task("once");
  once->MaxRetryTime = 0;
  ASSERT_EQ(m->AddTask(once).value, 0);
  ASSERT_EQ(m->GetTask(1).size(), 1u);
  clock_.Advance(seconds(61));
  m->DoCheck();
  EXPECT_EQ(once->Status.Load(), TASK_DONE);
  EXPECT_EQ(once->RetCode, CODE_TASK_LEASE_EXPIRED);
}

// A result to be leased again ends its lease at once, but the task waits out the grace as one
// taken back: a request its worker gave up on may still be on its way to the store. One its
// worker could not build (11) sent nothing and goes back at once; a restore keeps its pace of
// the check.
TEST_F(TaskPoolTest, AResultToBeLeasedAgainWaitsOutTheGrace) {
  auto m = pool();
  m->SetTakeBackGrace(100);
  auto t = task("t");
  auto r = task("r");
  auto b = task("b");
  for (const auto& x : {t, r, b}) ASSERT_EQ(m->AddTask(x).value, 0);
  ASSERT_EQ(m->GetTask(3).size(), 3u);
  const std::string lease = m->LeaseToken(*t);
  clock_.Advance(seconds(10));
  EXPECT_EQ(m->CompleteTask(result("b", 11)).first, 0);
  EXPECT_EQ(ids(m->GetTask(3)), std::vector<std::string>{"b"});
  auto failed = result("t", 28);
  failed.LeaseToken = lease;
  EXPECT_EQ(m->CompleteTask(failed).first, 0);
  EXPECT_EQ(m->CompleteTask(result("r", 19)).first, 0);
  EXPECT_EQ(t->Status.Load(), TASK_WAITING);
  EXPECT_EQ(t->CurRetryTime, 1);
  // Its lease is over: a renewal or a repeated report of it is refused and counts nothing.
  EXPECT_EQ(m->RenewTask(0, "t", lease).first, CODE_INVALID_TASK_ID);
  EXPECT_EQ(m->CompleteTask(failed).first, CODE_INVALID_TASK_ID);
  EXPECT_EQ(t->CurRetryTime, 1);
  m->DoCheck();
  EXPECT_EQ(ids(m->GetTask(2)), std::vector<std::string>{"r"});
  clock_.Advance(seconds(99));
  m->DoCheck();
  EXPECT_TRUE(m->GetTask(1).empty());
  clock_.Advance(seconds(1));
  m->DoCheck();
  EXPECT_EQ(ids(m->GetTask(1)), std::vector<std::string>{"t"});
  EXPECT_EQ(t->CurRetryTime, 1);
}

// A renewal the lease record could not cover renews the lease (its copy may go on) but says so,
// and the lease's end that follows, a failure or an expiry, is the agent's own: no retry is
// counted, even with none left, and the task comes back after the grace. A success still ends
// it, and a digest mismatch still gives it up.
TEST_F(TaskPoolTest, AfterARenewalTheRecordCouldNotCoverNoRetryIsCounted) {
  struct Case {
    const char* what;
    int32_t code;  // -1: no report, the lease expires
    TaskStatus status;
    int32_t retries;
  } cases[] = {
      {"a failure", 28, TASK_WAITING, 0},
      {"an expiry", -1, TASK_WAITING, 0},
      {"a success", 0, TASK_DONE, 0},
      {"a digest mismatch", 22, TASK_DONE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = pool();
    m->SetTakeBackGrace(10);
    auto t = task("t");
    t->MaxRetryTime = 0;
    ASSERT_EQ(m->AddTask(t).value, 0);
    ASSERT_EQ(m->GetTask(1).size(), 1u);
    const std::string lease = m->LeaseToken(*t);
    clock_.Advance(seconds(50));
    auto [code, msg] = m->RenewTask(0, "t", lease, {std::nullopt, "the disk is out"});
    EXPECT_EQ(code, CODE_LEASE_NOT_RECORDED);
    EXPECT_NE(msg.find("the disk is out"), std::string::npos) << msg;
    // Renewed all the same: not expired 61 s after the lease.
    clock_.Advance(seconds(11));
    m->DoCheck();
    EXPECT_EQ(t->Status.Load(), TASK_LEASED);
    if (c.code >= 0) {
      auto r = result("t", c.code);
      r.LeaseToken = lease;
      EXPECT_EQ(m->CompleteTask(r).first, 0);
    } else {
      clock_.Advance(seconds(50));
      m->DoCheck();
    }
    EXPECT_EQ(t->Status.Load(), c.status);
    EXPECT_EQ(t->CurRetryTime, c.retries);
    clock_.Advance(seconds(10));
    m->DoCheck();
    EXPECT_EQ(m->GetTask(1).size(), c.status == TASK_WAITING ? 1u : 0u);
    // The next lease starts clean: its expiry counts (and, with no retry left, gives it up).
    if (c.status == TASK_WAITING) {
      clock_.Advance(seconds(61));
      m->DoCheck();
      EXPECT_EQ(t->RetCode, CODE_TASK_LEASE_EXPIRED);
      EXPECT_EQ(t->CurRetryTime, 1);
    }
  }
}

// The task service dates a lease or renewal from the instant before it covered the record: the
// lease counts from then, and a renewal dated before one already taken does not move it back.
TEST_F(TaskPoolTest, LeasesAndRenewalsCountFromTheInstantGiven) {
  auto m = pool();
  auto t = task("t");
  ASSERT_EQ(m->AddTask(t).value, 0);
  const auto start = m->Steady();
  clock_.Advance(seconds(5));
  ASSERT_EQ(m->GetTask(1, {}, start).size(), 1u);
  clock_.Advance(seconds(56));  // 61 s after the instant given
  m->DoCheck();
  EXPECT_EQ(t->Status.Load(), TASK_WAITING);

  ASSERT_EQ(m->GetTask(1).size(), 1u);
  const auto leased = m->Steady();
  clock_.Advance(seconds(30));
  const auto renewed = m->Steady();
  EXPECT_EQ(m->RenewTask(0, "t", "", {renewed, ""}).first, 0);
  EXPECT_EQ(m->RenewTask(0, "t", "", {leased, ""}).first, 0);
  clock_.Advance(seconds(60));
  m->DoCheck();
  EXPECT_EQ(t->Status.Load(), TASK_LEASED);
  clock_.Advance(seconds(1));
  m->DoCheck();
  EXPECT_EQ(t->Status.Load(), TASK_WAITING);
}

// A worker of an earlier version sends no token: served by the id as before, said once.
TEST_F(TaskPoolTest, AWorkerWithoutTokensIsMatchedByTheId) {
  auto log = agent::testing::LogCapture::Install();
  auto m = pool();
  fill(*m, 2);
  ASSERT_EQ(m->GetTask(2).size(), 2u);
  EXPECT_EQ(m->RenewTask(0, "t0").first, 0);
  EXPECT_EQ(m->RenewTask(0, "t1").first, 0);
  EXPECT_EQ(m->CompleteTask(result("t0", 0)).first, 0);
  EXPECT_EQ(m->CompleteTask(result("t1", 0)).first, 0);
  EXPECT_EQ(log->Count("came without a lease token"), 1u) << log->All();
  EXPECT_TRUE(log->Has(filterlog::WARNING, "came without a lease token"));
}

TEST_F(TaskPoolTest, CheckLoopRunsOnTheClock) {
  auto m = pool();
  fill(*m, 1);
  auto leased = m->GetTask(1);
  ASSERT_EQ(leased.size(), 1u);
  m->Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(10)));
  const uint64_t before = m->Checks();
  EXPECT_GE(before, 1u);
  clock_.Advance(seconds(61));  // the lease expires and the pause ends
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m->Checks() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_GT(m->Checks(), before);
  EXPECT_EQ(leased[0]->Status.Load(), TASK_WAITING);
  EXPECT_EQ(m->GetTask(1).size(), 1u);
  m->Stop();  // the destructor then joins the loop without waiting for the clock
}

TEST_F(TaskPoolTest, ClearTasksForgetsWithoutChanging) {
  auto m = pool();
  fill(*m, 3);
  auto leased = m->GetTask(1);
  m->ClearTasks();
  EXPECT_EQ(leased[0]->Status.Load(), TASK_LEASED);
  EXPECT_EQ(m->GetTaskPoolInfo(),
            "task queue len is 0, task queue cap is 0, online tasks len is 0, online tasks cap is "
            "0, and the online task max num is 100");
  // The running migrations are forgotten too: a new task is given up when leased.
  clock_.Advance(seconds(61));
  ASSERT_EQ(m->AddTask(task("late")).value, 0);
  EXPECT_TRUE(m->GetTask(1).empty());
}

// A sign-in again (an expired agent token) forgets the pool's leases while their workers still
// copy: the tasks made again are admitted, but none is leased before the last forgotten lease
// could have been taken back and its grace passed.
TEST_F(TaskPoolTest, ClearTasksLeasesNothingBeforeTheForgottenLeasesEnd) {
  auto m = pool();
  m->SetTakeBackGrace(10);
  fill(*m, 2);
  auto early = m->GetTask(1);  // at 0: taken back at 61, leased again from 71
  clock_.Advance(seconds(30));
  auto late = m->GetTask(1);  // at 30: from 101
  clock_.Advance(seconds(20));
  m->ClearTasks();
  m->UpdateMigrationMap({"m1"});
  fill(*m, 2, "again");
  for (int s = 50; s < 101; ++s) {
    ASSERT_TRUE(m->GetTask(1).empty()) << s;
    clock_.Advance(seconds(1));
  }
  EXPECT_EQ(ids(m->GetTask(2)), (std::vector<std::string>{"again0", "again1"}));

  // Nothing leased: nothing to wait for.
  auto idle = pool();
  fill(*idle, 1);
  idle->ClearTasks();
  idle->UpdateMigrationMap({"m1"});
  fill(*idle, 1, "again");
  EXPECT_EQ(idle->GetTask(1).size(), 1u);
}

TEST_F(TaskPoolTest, QuotaSetters) {
  auto m = pool(10, {5, 100, 10});
  EXPECT_EQ(m->GetFlowControl(), (QuotaCfg{5, 100, 10}));
  EXPECT_FALSE(m->UploadFlowControl({6, 200, 10}));
  EXPECT_EQ(m->GetFlowControl(), (QuotaCfg{6, 200, 10}));
  EXPECT_FALSE(m->UploadBucketFlowControl("b", {1, 2, 3}));
  EXPECT_EQ(m->GetBucketFlowControl("b"), std::make_pair(QuotaCfg{1, 2, 3}, true));
  EXPECT_FALSE(m->ClearBucketFlowControl());
  EXPECT_EQ(m->GetBucketFlowControl("b"), std::make_pair(QuotaCfg{}, false));
}

TEST(TaskManagerCreation, PrintsTheQueueBound) {
  char buf[128] = {};
  std::FILE* out = fmemopen(buf, sizeof buf, "w");
  auto m = NewTaskManager(7, kOpen, &RealClock(), out);
  std::fclose(out);
  EXPECT_STREQ(buf, "type 0 max task num: 14\n");
}

}  // namespace
}  // namespace tarnwell::common
