#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "common/lease_record.h"
#include "common/task_server.h"
#include "rpc/net.h"
#include "support/files.h"

namespace tarnwell::common {
namespace {

using std::chrono::seconds;

constexpr QuotaCfg kOpen{int64_t{1} << 40, int64_t{1} << 60, 1};

class TaskServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = NewTaskManager(10000, kOpen, &clock_, nullptr);
    manager_->UpdateMigrationMap({"m"});
    service_ = std::make_unique<TaskServer>("tok", *manager_);
    startServer(0);
  }

  void startServer(int port) {
    server_ = std::make_unique<rpc::Server>(rpc::ServerOptions{"tok"});
    RegisterTaskServer(*server_, *service_);
    ASSERT_FALSE(server_->Start("127.0.0.1:" + std::to_string(port)));
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

  std::unique_ptr<TaskServiceClient> worker(const std::string& token = "tok") {
    auto [c, err] = TaskServiceClient::Dial(addr(), token);
    EXPECT_FALSE(err) << err.Text();
    return std::move(c);
  }

  std::vector<std::shared_ptr<TransferTask>> queue(int n) {
    std::vector<std::shared_ptr<TransferTask>> out;
    for (int i = 0; i < n; ++i) {
      auto t = std::make_shared<TransferTask>();
      t->TaskID = "t" + std::to_string(queued_++);
      t->MigTaskInfoID = "m";
      t->ObjectSize = 10;
      t->TaskExpiretime = 60;
      t->MaxRetryTime = 3;
      EXPECT_EQ(manager_->AddTask(t).value, 0);
      out.push_back(t);
    }
    return out;
  }

  static std::vector<std::string> ids(const GetTaskResponse& r) {
    std::vector<std::string> out;
    for (const auto& t : r.Tasks) out.push_back(t.TaskID);
    return out;
  }

  FakeClock clock_{std::chrono::system_clock::time_point(seconds(1700000000))};
  std::unique_ptr<TaskManager> manager_;
  std::unique_ptr<TaskServer> service_;
  std::unique_ptr<rpc::Server> server_;
  int queued_ = 0;
};

TEST_F(TaskServiceTest, TaskNumSetsTheBatch) {
  queue(20);
  auto w = worker();
  struct Case {
    int64_t num;
    size_t got;
  } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {2, 2}, {50, 15}, {50, 0}};
  for (const Case& c : cases) {
    auto [reply, err] = w->GetTask({c.num, "tok", "10.0.0.2"});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.Tasks.size(), c.got) << c.num;
    EXPECT_EQ(reply.Code, 0);
  }
}

TEST_F(TaskServiceTest, ConcurrentWorkersNeverShareATask) {
  constexpr int kTasks = 3000;
  queue(kTasks);
  constexpr int kWorkers = 4;
  std::vector<std::vector<std::string>> got(kWorkers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) {
    threads.emplace_back([&, i] {
      auto w = worker();
      for (;;) {
        auto [reply, err] = w->GetTask({7, "tok", ""});
        if (err || reply.Tasks.empty()) return;
        for (auto& t : reply.Tasks) got[i].push_back(t.TaskID);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  size_t total = 0;
  for (const auto& g : got) {
    total += g.size();
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(total, static_cast<size_t>(kTasks));
  EXPECT_EQ(all.size(), static_cast<size_t>(kTasks));
}

TEST_F(TaskServiceTest, WrongTokenLeasesNothingAndChangesNothing) {
  auto tasks = queue(3);
  const std::string before = manager_->GetTaskPoolInfo();
  // Refused at the handshake...
  auto [none, derr] = TaskServiceClient::Dial(addr(), "tok2");
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(derr.Text().find("refused: 403 invalid token"), std::string::npos) << derr.Text();
  // ...and, on a good connection, by GetTask's own check.
  auto w = worker();
  for (const char* token : {"", "to", "tok ", "TOK"}) {
    auto [reply, err] = w->GetTask({5, token, ""});
    EXPECT_EQ(err.Text(), "invalid token") << token;
    EXPECT_TRUE(reply.Tasks.empty());
  }
  EXPECT_EQ(manager_->GetTaskPoolInfo(), before);
  for (const auto& t : tasks) EXPECT_EQ(t->Status.Load(), TASK_WAITING);
  EXPECT_EQ(w->GetTask({5, "tok", ""}).value.Tasks.size(), 3u);
}

TEST_F(TaskServiceTest, NotifyOnAConnectionWithAWrongTokenIsRefused) {
  auto tasks = queue(1);
  auto w = worker();
  ASSERT_EQ(w->GetTask({1, "tok", ""}).value.Tasks.size(), 1u);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  nlohmann::json params;
  ToJson(CompleteTaskRequest{0, "t0", 0, "success", "", 10, 0, "", "", "", ""}, params);
  std::string bytes =
      "GET /tarnwell/rpc HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: tarnwell-rpc/1\r\n"
      "Security-Token: forged\r\n\r\n" +
      rpc::internal::Frame(
          nlohmann::json{{"seq", 1}, {"method", "TaskServer.NotifyTask"}, {"params", params}}
              .dump());
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  std::string got;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("invalid token"), std::string::npos);
  EXPECT_EQ(tasks[0]->Status.Load(), TASK_LEASED);
  EXPECT_EQ(tasks[0]->ErrorInfo, "");

  // The worker's own connection still reports the task.
  auto [reply, err] = w->NotifyTask({0, "t0", 0, "success", "", 10, 0, "", "", "", ""});
  ASSERT_FALSE(err);
  EXPECT_EQ(reply.Code, 0);
  EXPECT_EQ(tasks[0]->Status.Load(), TASK_DONE);
}

TEST_F(TaskServiceTest, NotifyAndRenewAnswerInTheReply) {
  auto tasks = queue(1);
  auto w = worker();
  ASSERT_EQ(w->GetTask({1, "tok", ""}).value.Tasks.size(), 1u);
  clock_.Advance(seconds(30));
  auto [renew, rerr] = w->RenewTask({0, "t0"});
  ASSERT_FALSE(rerr);
  EXPECT_EQ(renew.Code, 0);
  EXPECT_EQ(tasks[0]->TaskLastestSendTime, 1700000030);
  auto [bad, berr] = w->RenewTask({1, "t0"});
  ASSERT_FALSE(berr);
  EXPECT_EQ(bad.Code, CODE_INVALID_TASK_TYPE);
  EXPECT_EQ(bad.ErrMsg, "task type 1 invalid in renew task");

  auto [unknown, uerr] = w->NotifyTask({0, "nope", 0, "", "10.0.0.9", 0, 0, "", "", "", ""});
  ASSERT_FALSE(uerr);
  EXPECT_EQ(unknown.Code, CODE_INVALID_TASK_ID);
  EXPECT_EQ(unknown.ErrMsg, "transfer_id: nope not found in online task from client: 10.0.0.9");
}

TEST_F(TaskServiceTest, RestoringResultHandsOutAgainWithoutARetry) {
  auto tasks = queue(1);
  auto w = worker();
  for (int round = 0; round < 3; ++round) {
    auto [reply, err] = w->GetTask({1, "tok", ""});
    ASSERT_EQ(ids(reply), std::vector<std::string>{"t0"}) << round;
    auto [done, derr] = w->NotifyTask({0, "t0", 19, "resend to task service", "", 0, 0, "", "",
                                       "", ""});
    ASSERT_FALSE(derr);
    EXPECT_EQ(done.Code, 0);
    manager_->DoCheck();
  }
  EXPECT_EQ(tasks[0]->CurRetryTime, 0);
  EXPECT_EQ(tasks[0]->RetCode, 19);
}

TEST_F(TaskServiceTest, ExpiredLeaseIsHandedOutAgainByTheCheckLoop) {
  auto tasks = queue(2);
  auto first = worker();
  auto second = worker();
  ASSERT_EQ(ids(first->GetTask({1, "tok", ""}).value), std::vector<std::string>{"t0"});
  manager_->Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(10)));
  const uint64_t checks = manager_->Checks();
  clock_.Advance(seconds(61));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (manager_->Checks() == checks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // Back at the front of the queue: the other worker gets it before the one never leased.
  EXPECT_EQ(ids(second->GetTask({2, "tok", ""}).value), (std::vector<std::string>{"t0", "t1"}));
  EXPECT_EQ(tasks[0]->CurRetryTime, 1);
  // The first worker's late result still finishes the task (same id).
  EXPECT_EQ(first->NotifyTask({0, "t0", 0, "success", "", 0, 0, "", "", "", ""}).value.Code, 0);
  EXPECT_EQ(tasks[0]->Status.Load(), TASK_DONE);
  manager_->Stop();
}

TEST_F(TaskServiceTest, TaskInfoCarriesWhatTheAgentSends) {
  auto t = std::make_shared<TransferTask>();
  t->SrcType = 9;
  t->DstType = 1;
  t->SrcAkEncrypt = std::string("\x01\x02\x00\xff", 4);
  t->SrcSkEncrypt = "sk";
  t->DstAkEncrypt = "dak";
  t->DstSkEncrypt = "dsk";
  t->DstSessionToken = "session";
  t->SrcEndpoint = "http://src";
  t->SrcBucketName = "sb";
  t->SrcObjectName = "a/b.txt";
  t->SrcRegion = "r1";
  t->SrcStorageClass = "COLD";
  t->SrcPrefix = "a/";
  t->SrcObjectURL = "http://src/a/b.txt";
  t->DstEndpoint = "dst";
  t->DstBucketName = "db";
  t->DstObjectName = "x/b.txt";
  t->DstRegion = "r2";
  t->DstPrefix = "x/";
  t->DstStorageClass = "STANDARD";
  t->DstBucketStorageClass = "STANDARD_IA";
  t->DstACL = "private";
  t->EncryptionType = 1;
  t->MigTaskInfoID = "m";
  t->TaskID = "id1";
  t->Strategy = 2;
  t->ObjectSize = 123;
  t->ListObjectCRC64 = "111";
  t->ListObjectMD5 = "md5";
  t->MTime = "Mon, 01 Jan 2024 00:00:00 GMT";
  t->ErrTask = true;
  t->EnableCRC64ECMAValidation = true;
  t->EnableMD5Validation = true;
  // Results of an earlier attempt stay at the agent.
  t->ObjectCRC64 = "earlier";
  t->RUKObjectMD5 = "earlier";
  t->TaskExpiretime = 600;
  manager_->SetTakeBackGrace(100);
  ASSERT_EQ(manager_->AddTask(t).value, 0);

  auto [reply, err] = worker()->GetTask({1, "tok", ""});
  ASSERT_FALSE(err);
  ASSERT_EQ(reply.Tasks.size(), 1u);
  TaskInfo want;
  want.SrcType = 9;
  want.DstType = 1;
  want.SrcAkEncrypt = t->SrcAkEncrypt;
  want.SrcSkEncrypt = "sk";
  want.DstAkEncrypt = "dak";
  want.DstSkEncrypt = "dsk";
  want.DstSessionToken = "session";
  want.SrcEndpoint = "http://src";
  want.SrcBucketName = "sb";
  want.SrcObjectName = "a/b.txt";
  want.SrcRegion = "r1";
  want.SrcStorageClass = "COLD";
  want.SrcPrefix = "a/";
  want.SrcObjectURL = "http://src/a/b.txt";
  want.DstEndpoint = "dst";
  want.DstBucketName = "db";
  want.DstObjectName = "x/b.txt";
  want.DstRegion = "r2";
  want.DstPrefix = "x/";
  want.DstStorageClass = "STANDARD";
  want.DstBucketStorageClass = "STANDARD_IA";
  want.DstACL = "private";
  want.EncryptionType = 1;
  want.MigTaskInfoID = "m";
  want.TaskID = "id1";
  want.Strategy = 2;
  want.ObjectSize = 123;
  want.ListObjectCRC64 = "111";
  want.ListObjectMD5 = "md5";
  want.MTime = "Mon, 01 Jan 2024 00:00:00 GMT";
  want.ErrTask = true;
  want.EnableCRC64ECMAValidation = true;
  want.EnableMD5Validation = true;
  // The lease's own token, how long the lease lasts without a renewal and how long after it no
  // other lease exists.
  EXPECT_FALSE(manager_->LeaseToken(*t).empty());
  want.LeaseToken = manager_->LeaseToken(*t);
  want.TaskExpiretime = 600;
  want.TaskExpireGraceTime = 100;
  EXPECT_EQ(reply.Tasks[0], want) << reply.Tasks[0].Fields();
}

TEST_F(TaskServiceTest, ATaskThatCannotTravelIsGivenUpNotTheBatch) {
  auto tasks = queue(3);
  tasks[1]->SrcObjectName = "name-\xff";
  auto [reply, err] = worker()->GetTask({3, "tok", ""});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ids(reply), (std::vector<std::string>{"t0", "t2"}));
  EXPECT_EQ(tasks[1]->Status.Load(), TASK_DONE);
  EXPECT_EQ(tasks[1]->CurRetryTime, tasks[1]->MaxRetryTime + 1);
  EXPECT_EQ(tasks[1]->ErrorInfo,
            "SrcObjectName is not valid UTF-8, the task cannot be sent to a worker");
}

TEST_F(TaskServiceTest, AgentRestartShutsTheConnectionDownAndTheRedialWorks) {
  queue(2);
  auto w = worker();
  ASSERT_EQ(w->GetTask({1, "tok", ""}).value.Tasks.size(), 1u);
  const int port = server_->Port();
  server_->Stop();
  auto [reply, err] = w->GetTask({1, "tok", ""});
  EXPECT_EQ(err.Text(), "connection is shut down");
  startServer(port);
  auto again = worker();
  EXPECT_EQ(ids(again->GetTask({1, "tok", ""}).value), std::vector<std::string>{"t1"});
}

// An agent process and its successor on the same DataPath, on one fake clock: the pool of each is
// held back by what the previous one's lease record says, as the agent's start-up does.
class AgentRestartTest : public ::testing::Test {
 protected:
  static constexpr int64_t kExpire = 60, kGrace = 10;  // span 70 s, step 7 s

  struct Agent {
    std::unique_ptr<TaskManager> pool;
    std::unique_ptr<LeaseRecord> record;
    std::unique_ptr<TaskServer> service;
    LeaseRecord::Earlier earlier;
  };
  Agent start(const std::string& recordPath = "") {
    Agent a;
    a.pool = NewTaskManager(100, kOpen, &clock_, nullptr);
    a.pool->SetTakeBackGrace(kGrace);
    a.pool->UpdateMigrationMap({"m"});
    a.record = std::make_unique<LeaseRecord>(
        recordPath.empty() ? dir_ / LeaseRecord::kFileName : recordPath, seconds(kExpire + kGrace),
        &clock_, &boot_);
    a.pool->SetLeaseEndHook([r = a.record.get()](const std::string& token,
                                                 std::chrono::steady_clock::time_point settled) {
      r->Ended(token, settled);
    });
    a.earlier = a.record->ReadEarlier();
    a.pool->SetLeaseNotBefore(clock_.Steady() + a.earlier.wait);
    a.service = std::make_unique<TaskServer>("tok", *a.pool, a.record.get());
    return a;
  }
  // The tasks the generator makes again from the checkpoint: admitted at once.
  void remake(Agent& a, int n) {
    for (int i = 0; i < n; ++i) {
      auto t = std::make_shared<TransferTask>();
      t->TaskID = "t" + std::to_string(made_++);
      t->MigTaskInfoID = "m";
      t->TaskExpiretime = kExpire;
      t->MaxRetryTime = 3;
      ASSERT_EQ(a.pool->AddTask(t).value, 0);
    }
  }
  static Result<GetTaskResponse> lease(Agent& a, bool inProcess) {
    GetTaskRequest req{1, "tok", ""};
    GetTaskResponse rep;
    Error err = a.service->GetTask(&req, &rep, rpc::CallInfo{inProcess});
    return {rep, err};
  }
  static Error renew(Agent& a, const std::string& id, const std::string& token, bool inProcess) {
    RenewTaskRequest req{0, id, token};
    RenewTaskResponse rep;
    if (Error err = a.service->RenewTask(&req, &rep, rpc::CallInfo{inProcess})) return err;
    return rep.Code == 0 ? Error() : errors::New(rep.ErrMsg);
  }

  static Error report(Agent& a, const TaskInfo& t, int32_t code) {
    CompleteTaskRequest req;
    req.TaskID = t.TaskID;
    req.RetCode = code;
    req.LeaseToken = t.LeaseToken;
    CompleteTaskResponse rep;
    if (Error err = a.service->NotifyTask(&req, &rep, rpc::CallInfo{false})) return err;
    return rep.Code == 0 ? Error() : errors::New(rep.ErrMsg);
  }

  support::TempDir dir_;
  FakeClock clock_{std::chrono::system_clock::time_point(seconds(1700000000))};
  SteadyBootClock boot_{clock_, "5b1d0c2e-7f0a-4c11-9d2e-3a4b5c6d7e8f"};
  int made_ = 0;
};

TEST_F(AgentRestartTest, NoTaskIsLeasedBeforeTheEarlierLeasesCanHaveEnded) {
  Agent first = start();
  EXPECT_EQ(first.earlier.wait, std::chrono::milliseconds(0)) << first.earlier.line;
  remake(first, 1);
  auto [got, err] = lease(first, false);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(got.Tasks.size(), 1u);
  clock_.Advance(seconds(30));
  ASSERT_FALSE(renew(first, got.Tasks[0].TaskID, got.Tasks[0].LeaseToken, false));
  // Its worker may commit until 30 + 60 + 10 s from the start: the process dies 5 s after the
  // renewal, and the next one starts at once.
  clock_.Advance(seconds(5));
  const auto end = clock_.Steady() + seconds(kExpire + kGrace - 5);
  Agent second = start();
  EXPECT_FALSE(second.earlier.warn) << second.earlier.line;
  remake(second, 2);
  EXPECT_EQ(second.pool->GetTaskPoolInfo().find("task queue len is 2,"), 0u);
  while (clock_.Steady() < end) {
    auto [none, nerr] = lease(second, false);
    ASSERT_FALSE(nerr) << nerr.Text();
    ASSERT_TRUE(none.Tasks.empty()) << "leased " << (end - clock_.Steady()).count() << " early";
    ASSERT_TRUE(lease(second, true).value.Tasks.empty());
    clock_.Advance(std::chrono::milliseconds(500));
  }
  // Within a step of the record past that end, the tasks go out.
  clock_.Advance(seconds(7));
  EXPECT_EQ(lease(second, false).value.Tasks.size(), 1u);
  EXPECT_EQ(lease(second, true).value.Tasks.size(), 1u);
  // The earlier lease is unknown to it: its renewal is refused.
  EXPECT_TRUE(renew(second, got.Tasks[0].TaskID, got.Tasks[0].LeaseToken, false));
}

TEST_F(AgentRestartTest, NothingToWaitForWhenNoLeaseCanBeLive) {
  struct Case {
    const char* name;
    bool inProcess;  // the earlier process's only worker ran inside it
    seconds stop;    // from the last renewal to the new start
  } cases[] = {
      {"only an in-process worker", true, seconds(1)},
      // A lease and the record's step ahead (a tenth of the span).
      {"a stop longer than a lease", false, seconds(kExpire + kGrace + 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ / LeaseRecord::kFileName).c_str());
    Agent first = start();
    remake(first, 1);
    auto [got, err] = lease(first, c.inProcess);
    ASSERT_EQ(got.Tasks.size(), 1u);
    ASSERT_FALSE(renew(first, got.Tasks[0].TaskID, got.Tasks[0].LeaseToken, c.inProcess));
    EXPECT_EQ(first.record->Writes(), c.inProcess ? 0u : 1u);
    clock_.Advance(c.stop);
    Agent second = start();
    EXPECT_EQ(second.earlier.wait, std::chrono::milliseconds(0)) << second.earlier.line;
    remake(second, 1);
    EXPECT_EQ(lease(second, false).value.Tasks.size(), 1u);
  }
}

// Once every lease of a worker of another process has ended (a final report, or taken back at
// the end of its grace; a result to be leased again counts its grace too), the record says so
// and a restart leases at once; while one is open, or any of its requests may still land, a
// restart waits.
TEST_F(AgentRestartTest, ARestartAfterEveryRemoteLeaseEndedLeasesAtOnce) {
  auto waitOfNext = [&] { return start().earlier.wait; };
  auto idleAsk = [&](Agent& a) { ASSERT_TRUE(lease(a, false).value.Tasks.empty()); };
  Agent first = start();
  remake(first, 2);
  auto [one, err1] = lease(first, false);
  auto [two, err2] = lease(first, false);
  ASSERT_EQ(one.Tasks.size(), 1u);
  ASSERT_EQ(two.Tasks.size(), 1u);
  ASSERT_FALSE(report(first, one.Tasks[0], 0));
  EXPECT_EQ(waitOfNext(), seconds(kExpire + kGrace));  // the second is out
  // Sent back to be leased again: the worker gave it up, its requests may land for the grace.
  ASSERT_FALSE(report(first, two.Tasks[0], 5));
  // In-process leases are not waited for.
  GetTaskResponse mine = lease(first, true).value;
  ASSERT_EQ(mine.Tasks.size(), 1u);
  idleAsk(first);
  EXPECT_EQ(waitOfNext(), seconds(kExpire + kGrace));
  clock_.Advance(seconds(kGrace));
  idleAsk(first);  // an idle ask notes the quiet moment
  EXPECT_EQ(waitOfNext(), seconds(0));
  ASSERT_FALSE(report(first, mine.Tasks[0], 0));

  // A lease after it is covered again before it goes out; taken back by the check, its grace is
  // waited for too.
  remake(first, 1);
  auto [three, err3] = lease(first, false);
  ASSERT_EQ(three.Tasks.size(), 1u) << err3.Text();
  EXPECT_EQ(waitOfNext(), seconds(kExpire + kGrace));
  clock_.Advance(seconds(kExpire + 1));
  first.pool->DoCheck();
  idleAsk(first);
  EXPECT_GT(waitOfNext(), seconds(0));
  clock_.Advance(seconds(kGrace));
  first.pool->DoCheck();
  ASSERT_EQ(lease(first, true).value.Tasks.size(), 1u);
  idleAsk(first);
  EXPECT_EQ(waitOfNext(), seconds(0));
}

// Without the record on disk a lease for another process's worker would be one that a restart
// cannot see: it is not handed out (the call fails, the task comes back when its lease expires),
// nor a renewal answered; the in-process worker is served as before.
TEST_F(AgentRestartTest, ALeaseTheRecordCannotCoverIsNotHandedOut) {
  Agent a = start(dir_ / "gone/" + LeaseRecord::kFileName);
  remake(a, 2);
  auto [refused, err] = lease(a, false);
  EXPECT_NE(err.Text().find("cannot be written, the lease is not handed out"), std::string::npos)
      << err.Text();
  EXPECT_TRUE(refused.Tasks.empty());
  auto [mine, merr] = lease(a, true);
  ASSERT_FALSE(merr) << merr.Text();
  ASSERT_EQ(mine.Tasks.size(), 1u);
  EXPECT_FALSE(renew(a, mine.Tasks[0].TaskID, mine.Tasks[0].LeaseToken, true));
  EXPECT_NE(renew(a, mine.Tasks[0].TaskID, mine.Tasks[0].LeaseToken, false)
                .Text()
                .find("cannot be written"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwell::common
