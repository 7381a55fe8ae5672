#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/conf/log_capture.h"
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
  remake(first, 1);
  GetTaskResponse mine = lease(first, true).value;
  ASSERT_EQ(mine.Tasks.size(), 1u);
  idleAsk(first);
  EXPECT_EQ(waitOfNext(), seconds(kExpire + kGrace));
  clock_.Advance(seconds(kGrace));
  idleAsk(first);  // an idle ask notes the quiet moment
  EXPECT_EQ(waitOfNext(), seconds(0));
  ASSERT_FALSE(report(first, mine.Tasks[0], 0));
  // The one sent back is leased again once its grace has passed (here to the in-process worker).
  first.pool->DoCheck();
  GetTaskResponse again = lease(first, true).value;
  ASSERT_EQ(again.Tasks.size(), 1u);
  EXPECT_EQ(again.Tasks[0].TaskID, two.Tasks[0].TaskID);
  ASSERT_FALSE(report(first, again.Tasks[0], 0));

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

// A worker of another process on a real connection: the handshake without this process's
// nonce, then one call at a time in frames.
class ForeignWorker {
 public:
  explicit ForeignWorker(int port) {
    auto [s, err] =
        rpc::internal::Dial("127.0.0.1:" + std::to_string(port), std::chrono::seconds(10));
    EXPECT_FALSE(err) << err.Text();
    sock_ = std::move(s);
    EXPECT_FALSE(
        sock_.WriteAll("GET /tarnwell/rpc HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                       "Upgrade: tarnwell-rpc/1\r\nSecurity-Token: tok\r\n\r\n"));
    rpc::internal::Head head;
    EXPECT_FALSE(rpc::internal::ReadHead(sock_, buf_, 16384,
                                         std::chrono::steady_clock::now() + seconds(10), head));
    EXPECT_EQ(head.line.rfind("HTTP/1.1 101", 0), 0u) << head.line;
  }

  Result<GetTaskResponse> GetTask(int64_t n) {
    return call<GetTaskResponse>("TaskServer.GetTask", GetTaskRequest{n, "tok", ""});
  }
  Result<RenewTaskResponse> RenewTask(const TaskInfo& t) {
    return call<RenewTaskResponse>("TaskServer.RenewTask",
                                   RenewTaskRequest{0, t.TaskID, t.LeaseToken});
  }
  Result<CompleteTaskResponse> NotifyTask(const TaskInfo& t, int32_t code) {
    CompleteTaskRequest r;
    r.TaskID = t.TaskID;
    r.RetCode = code;
    r.LeaseToken = t.LeaseToken;
    return call<CompleteTaskResponse>("TaskServer.NotifyTask", r);
  }

 private:
  template <class Rep, class Req>
  Result<Rep> call(const char* method, const Req& req) {
    nlohmann::json params;
    ToJson(req, params);
    const uint64_t seq = ++seq_;
    if (Error err = sock_.WriteAll(rpc::internal::Frame(
            nlohmann::json{{"seq", seq}, {"method", method}, {"params", params}}.dump()))) {
      return {{}, err};
    }
    std::string payload;
    if (Error err = rpc::internal::ReadFrame(sock_, buf_, size_t{64} << 20, seconds(10), payload)) {
      return {{}, err};
    }
    rpc::internal::Reply reply;
    if (!rpc::internal::ParseReply(payload, reply) || reply.seq != seq) {
      return {{}, errors::New("not the reply: " + payload)};
    }
    if (reply.failed) return {{}, errors::New(reply.error)};
    Rep rep;
    if (Error err = DecodeJson(reply.result, rep)) return {{}, err};
    return {std::move(rep), {}};
  }

  rpc::internal::Socket sock_;
  rpc::internal::Buffer buf_;
  uint64_t seq_ = 0;
};

// The task service with its lease record under a DataPath that a test takes away (a missing
// directory: root writes through a read-only mode) and gives back, over real connections.
class RecordOutageTest : public ::testing::Test {
 protected:
  static constexpr int64_t kExpire = 60, kGrace = 10;

  void SetUp() override {
    log_ = agent::testing::LogCapture::Install();
    pool_ = NewTaskManager(100, kOpen, &clock_, nullptr);
    pool_->SetTakeBackGrace(kGrace);
    pool_->UpdateMigrationMap({"m"});
    record_ = std::make_unique<LeaseRecord>(data_ + "/" + LeaseRecord::kFileName,
                                            seconds(kExpire + kGrace), &clock_, &boot_);
    service_ = std::make_unique<TaskServer>("tok", *pool_, record_.get());
    server_ = std::make_unique<rpc::Server>(rpc::ServerOptions{"tok"});
    RegisterTaskServer(*server_, *service_);
    ASSERT_FALSE(server_->Start("127.0.0.1:0"));
  }

  std::vector<std::shared_ptr<TransferTask>> queue(int n) {
    std::vector<std::shared_ptr<TransferTask>> out;
    for (int i = 0; i < n; ++i) {
      auto t = std::make_shared<TransferTask>();
      t->TaskID = "t" + std::to_string(i);
      t->MigTaskInfoID = "m";
      t->TaskExpiretime = kExpire;
      t->MaxRetryTime = 0;  // any retry counted would give the task up
      EXPECT_EQ(pool_->AddTask(t).value, 0);
      out.push_back(t);
    }
    return out;
  }
  void diskOut() { ASSERT_EQ(::rename(data_.c_str(), (data_ + ".away").c_str()), 0); }
  void diskBack() { ASSERT_EQ(::rename((data_ + ".away").c_str(), data_.c_str()), 0); }

  support::TempDir dir_;
  const std::string data_ = dir_ / "data";
  FakeClock clock_{std::chrono::system_clock::time_point(seconds(1700000000))};
  SteadyBootClock boot_{clock_, "0d9f6c1a-2b3e-4f50-8a61-7c8d9e0f1a2b"};
  std::shared_ptr<agent::testing::LogCapture> log_;
  std::unique_ptr<TaskManager> pool_;
  std::unique_ptr<LeaseRecord> record_;
  std::unique_ptr<TaskServer> service_;
  std::unique_ptr<rpc::Server> server_;
};

constexpr const char* kWaits = "leasing waits for DataPath";
constexpr std::chrono::seconds kLogBound{20};

// While the record cannot be written a worker of another process gets no task, and nothing is
// leased for it in the pool: no lease expires, no retry is counted, nothing is given up, however
// long it lasts. The agent says so once a minute at most; the in-process worker is served as
// before; once the record can be written leasing resumes at the next call.
TEST_F(RecordOutageTest, LeasingWaitsForTheRecordAndCountsNothing) {
  auto tasks = queue(4);
  ForeignWorker w(server_->Port());
  for (int i = 0; i < 6; ++i) {
    auto [reply, err] = w.GetTask(3);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(reply.Tasks.empty());
    EXPECT_EQ(reply.Code, 0);
    clock_.Advance(seconds(kExpire + kGrace + 11));  // a lease and more per call
    pool_->DoCheck();
  }
  for (const auto& t : tasks) {
    EXPECT_EQ(t->Status.Load(), TASK_WAITING) << t->TaskID;
    EXPECT_EQ(t->CurRetryTime, 0) << t->TaskID;
  }
  EXPECT_EQ(pool_->GetTaskPoolInfo().find("task queue len is 4,"), 0u);
  // A line per minute of the outage at most (each call above came 81 s after the last), with the
  // path and the system's reason.
  ASSERT_TRUE(log_->WaitFor(kWaits, 6, kLogBound)) << log_->All();
  EXPECT_TRUE(log_->Has(filterlog::WARNING, "lease record " + data_ + "/.lease-record"));
  EXPECT_TRUE(log_->Has(filterlog::WARNING, "No such file or directory"));
  // Calls closer together share a line.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.GetTask(3).value.Tasks.empty());
  clock_.Advance(seconds(59));
  ASSERT_TRUE(w.GetTask(3).value.Tasks.empty());
  clock_.Advance(seconds(1));
  ASSERT_TRUE(w.GetTask(3).value.Tasks.empty());
  ASSERT_TRUE(log_->WaitFor(kWaits, 8, kLogBound));
  EXPECT_EQ(log_->Count(kWaits), 8u) << log_->All();

  // The in-process worker's leases need no record.
  auto [mine, merr] =
      TaskServiceClient::Dial("127.0.0.1:" + std::to_string(server_->Port()), "tok");
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_EQ(mine->GetTask({1, "tok", ""}).value.Tasks.size(), 1u);

  ASSERT_TRUE(support::MakeDirs(data_));
  auto [got, err] = w.GetTask(3);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.Tasks.size(), 3u);
  EXPECT_TRUE(support::Exists(data_ + "/.lease-record"));
  EXPECT_TRUE(log_->WaitFor("written again after", 1, kLogBound)) << log_->All();
  for (const auto& t : tasks) EXPECT_EQ(t->CurRetryTime, 0) << t->TaskID;
}

// A renewal the record cannot cover is answered so (not as a taken-back lease, which would stop
// the copy at once): the worker must not commit on it. The failure its copy then reports, or the
// lease's expiry, counts no retry, and the task is copied again once the record can be written.
TEST_F(RecordOutageTest, ARenewalTheRecordCannotCoverSpendsNoRetry) {
  ASSERT_TRUE(support::MakeDirs(data_));
  auto tasks = queue(2);
  ForeignWorker w(server_->Port());
  auto [leased, err] = w.GetTask(2);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(leased.Tasks.size(), 2u);
  diskOut();
  // Past the record's step, so that the renewals must write it.
  clock_.Advance(seconds(30));
  for (const auto& t : leased.Tasks) {
    auto [renewed, rerr] = w.RenewTask(t);
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(renewed.Code, CODE_LEASE_NOT_RECORDED);
    EXPECT_NE(renewed.ErrMsg.find("No such file or directory"), std::string::npos)
        << renewed.ErrMsg;
  }
  // The first one's copy stops before its commit and says so; the second's worker goes quiet.
  auto [reported, nerr] = w.NotifyTask(leased.Tasks[0], 28);
  ASSERT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(reported.Code, 0);
  clock_.Advance(seconds(kExpire + 1));
  pool_->DoCheck();
  for (const auto& t : tasks) {
    EXPECT_EQ(t->Status.Load(), TASK_WAITING) << t->TaskID;
    EXPECT_EQ(t->CurRetryTime, 0) << t->TaskID;
  }
  clock_.Advance(seconds(kGrace));
  pool_->DoCheck();
  EXPECT_TRUE(w.GetTask(2).value.Tasks.empty());
  diskBack();
  auto [again, aerr] = w.GetTask(2);
  ASSERT_FALSE(aerr) << aerr.Text();
  ASSERT_EQ(again.Tasks.size(), 2u);
  for (const auto& t : again.Tasks) {
    EXPECT_EQ(w.RenewTask(t).value.Code, 0);
    EXPECT_EQ(w.NotifyTask(t, 0).value.Code, 0);
  }
  for (const auto& t : tasks) {
    EXPECT_EQ(t->Status.Load(), TASK_DONE) << t->TaskID;
    EXPECT_EQ(t->CurRetryTime, 0) << t->TaskID;
    EXPECT_EQ(t->RetCode, 0) << t->TaskID;
  }
}

}  // namespace
}  // namespace tarnwell::common
