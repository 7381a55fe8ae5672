#include "mig_worker/worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "agent_main/waits.h"
#include "base/strings.h"
#include "common/task_server.h"
#include "emulators/object_store/object_store_emulator.h"
#include "emulators/origin_emulator.h"
#include "emulators/service_emulator.h"
#include "emulators/tavorix/tavorix_emulators.h"
#include "http/dial.h"
#include "mig_worker/access_capture.h"
#include "mig_worker/configure.h"
#include "mig_worker/destinations/ruk_destination.h"
#include "mig_worker/hooked_commit.h"
#include "mig_worker/kinds.h"
#include "mig_worker/log_capture.h"
#include "mig_worker/road_harness.h"
#include "mig_worker/safe_client_scope.h"
#include "mig_worker/scripted_kinds.h"
#include "mig_worker/sources/http_source.h"
#include "mig_worker/sources/oss_source.h"
#include "mig_worker/sources/tavorix_source.h"
#include "mig_worker/sources/vendor_source.h"
#include "mig_worker/static_var.h"
#include "rpc/server.h"
#include "support/eventually.h"
#include "support/recording_clock.h"
#include "support/tcp_relay.h"
#include "vendor_clients/common/request.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {
namespace {

using namespace std::chrono_literals;
using support::Eventually;
using support::RecordingClock;
using testing::kScriptedSrcType;
using testing::ScriptedKinds;

constexpr common::QuotaCfg kOpen{int64_t{1} << 40, int64_t{1} << 60, 1};

// A worker against the agent's real task service and pool on a loopback port, with the scripted
// source and destination kinds. The pool's clock is fake (lease times); the worker's pauses are
// real but a few milliseconds long.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another test may have left the address check on.
    savedCfg_ = Cfg;
    Cfg = Configure();
    savedSlots_ = MaxConcurrencyCh;
    savedFlow_ = DefaultFlowControl;
    savedRetry_ = MaxRetry;
    savedIP_ = ClientLocalIP;
    slots_ = std::make_unique<Chan<Empty>>(4);
    MaxConcurrencyCh = slots_.get();
    flow_ = std::make_unique<FlowControl>(int64_t{1} << 40, int64_t{1} << 40, int64_t{1} << 40);
    DefaultFlowControl = flow_.get();
    MaxRetry = 3;
    ClientLocalIP = "10.0.0.2";

    manager_ = common::NewTaskManager(10000, kOpen, &poolClock_, nullptr);
    manager_->UpdateMigrationMap({"m"});
    service_ = std::make_unique<common::TaskServer>("tok", *manager_);
    startServer(0);
  }

  void TearDown() override {
    stopWorker();
    server_.reset();
    MaxConcurrencyCh = savedSlots_;
    DefaultFlowControl = savedFlow_;
    MaxRetry = savedRetry_;
    ClientLocalIP = savedIP_;
    Cfg = savedCfg_;
  }

  void startServer(int port) {
    server_ = std::make_unique<rpc::Server>(rpc::ServerOptions{"tok"});
    common::RegisterTaskServer(*server_, *service_);
    ASSERT_FALSE(server_->Start("127.0.0.1:" + std::to_string(port)));
  }

  WorkerSettings settings() {
    WorkerSettings s;
    s.migrationServer = "127.0.0.1:" + std::to_string(server_->Port());
    s.securityToken = "tok";
    s.maxTasks = 5;
    s.renewTaskInterval = 2ms;
    s.rpcRequestInterval = 1ms;
    s.rpcFreeRequestInterval = 2ms;
    return s;
  }

  void startWorker(WorkerSettings s) {
    auto [w, err] = NewMigrationWorker(std::move(s));
    ASSERT_FALSE(err) << err.Text();
    worker_ = std::move(w);
    renewer_ = std::thread([this] { worker_->PreRenewTask(); });
    fetcher_ = std::thread([this] { worker_->Run(); });
  }
  void startWorker() { startWorker(settings()); }

  void stopWorker() {
    if (!worker_) return;
    worker_->Stop();
    if (fetcher_.joinable()) fetcher_.join();
    worker_->EndRenewals();
    if (renewer_.joinable()) renewer_.join();
    worker_->WaitTasks();
    worker_.reset();
  }

  std::shared_ptr<common::TransferTask> queue(int32_t srcType = kScriptedSrcType,
                                              int32_t strategy = 0) {
    auto t = std::make_shared<common::TransferTask>();
    t->TaskID = "t" + std::to_string(queued_++);
    t->MigTaskInfoID = "m";
    t->SrcType = srcType;
    t->DstType = 0;
    t->SrcBucketName = "src";
    t->SrcObjectName = "dir/a.txt";
    t->DstBucketName = "dst";
    t->DstObjectName = "dir/a.txt";
    t->DstAkEncrypt = "ak";  // EncryptionType 0: the keys travel as text
    t->DstSkEncrypt = "sk";
    t->Strategy = strategy;
    t->ObjectSize = 10;
    t->TaskExpiretime = 60;
    t->MaxRetryTime = 0;  // a counted retry ends the task
    EXPECT_EQ(manager_->AddTask(t).value, 0);
    return t;
  }

  static bool done(const std::shared_ptr<common::TransferTask>& t) {
    return t->Status.Load() == common::TASK_DONE;
  }

  // Calls of a method the task service answered, from its debug page.
  int64_t calls(const std::string& method) {
    std::smatch m;
    std::string page = server_->DebugPage();
    std::regex re("<td>TaskServer</td><td>" + method + "</td><td>([0-9]+)</td>");
    return std::regex_search(page, m, re) ? std::stoll(m[1]) : -1;
  }

  FakeClock poolClock_{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  std::unique_ptr<common::TaskManager> manager_;
  std::unique_ptr<common::TaskServer> service_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<Chan<Empty>> slots_;
  std::unique_ptr<FlowControl> flow_;
  ScriptedKinds kinds_;
  std::unique_ptr<MigrationWorker> worker_;
  std::thread renewer_, fetcher_;
  int queued_ = 0;

  Chan<Empty>* savedSlots_ = nullptr;
  FlowControl* savedFlow_ = nullptr;
  int64_t savedRetry_ = 0;
  std::string savedIP_;
  Configure savedCfg_;
};

TEST_F(WorkerTest, LeasesRunsAndReportsEveryTask) {
  std::vector<std::shared_ptr<common::TransferTask>> tasks;
  for (int i = 0; i < 7; ++i) tasks.push_back(queue());
  startWorker();
  for (auto& t : tasks) ASSERT_TRUE(Eventually([&] { return done(t); })) << t->TaskID;
  for (auto& t : tasks) {
    EXPECT_EQ(t->RetCode, 0) << t->TaskID;
    EXPECT_EQ(t->ErrorInfo, "success");
    EXPECT_EQ(t->IsSkipped, 0);
    // What the source wrote back travels in the report.
    EXPECT_EQ(t->ObjectCRC64, testing::kBodyCRC64);
    EXPECT_EQ(t->ObjectMD5, testing::kBodyMD5);
  }
  stopWorker();
  EXPECT_EQ(kinds_.dst->putCalls, 7);
  EXPECT_EQ(slots_->Len(), 0u);
  // Every share went back.
  EXPECT_EQ(flow_->AvailableBandWidth(), flow_->TotalBandWidth());
  EXPECT_EQ(flow_->AvailableMemUsed(), flow_->TotalMemUsed());
}

TEST_F(WorkerTest, ResultCodesOfTheFrame) {
  struct Case {
    const char* name;
    int32_t srcType, strategy;
    void (*script)(ScriptedKinds&, common::TransferTask&);
    int32_t retCode;
    int32_t skipped;
    const char* errInfo;
    int32_t notWritten = 0;
  };
  const Case cases[] = {
      {"unknown source kind", 14, 0, [](ScriptedKinds&, common::TransferTask&) {}, 11, 0,
       "taskType: 14 not support"},
      {"keys that do not decrypt", kScriptedSrcType, 0,
       [](ScriptedKinds&, common::TransferTask& t) { t.EncryptionType = 1; }, 11, 0,
       "ak/sk decrypt failed"},
      {"existing target kept", kScriptedSrcType, 1,
       [](ScriptedKinds& k, common::TransferTask&) {
         k.dst->exist = {{{"Mon, 02 Jan 2006 15:04:05 GMT", true}, Error()}};
       },
       0, 1, "skipped"},
      {"a setting the destination kind needs is not set", kScriptedSrcType, 0,
       [](ScriptedKinds& k, common::TransferTask&) {
         k.dst->ctorErr = requireWorkerSetting("VordaLocateURL", Cfg.Worker.VordaLocateURL);
       },
       11, 0, "agent.conf Worker.VordaLocateURL is not set"},
      {"write fails every attempt", kScriptedSrcType, 0,
       [](ScriptedKinds& k, common::TransferTask&) {
         k.dst->put = {NewDestinationError(DEST_SINGLE_UPLOAD_ERROR, "RUK", errors::New("503"))};
       },
       DEST_SINGLE_UPLOAD_ERROR, 0, "Destination error, Message: [RUK] 503"},
      // A digest's difference says whether the target was written: refused before the commit
      // (nothing written), or found on the object the put left.
      {"refused before the commit", kScriptedSrcType, 0,
       [](ScriptedKinds& k, common::TransferTask& t) {
         k.src->crc64 = "42";
         k.dst->checkBeforeCommit = true;
         t.EnableCRC64ECMAValidation = true;
       },
       22, 0,
       "validate crc64-ecma failed, source declared crc64: 42, crc64 of the bytes read: "
       "2838902930144391966",
       1},
      {"the written object differs", kScriptedSrcType, 0,
       [](ScriptedKinds& k, common::TransferTask& t) {
         k.dst->crc64 = "crc-dst";
         k.dst->checkBeforeCommit = true;
         t.EnableCRC64ECMAValidation = true;
       },
       22, 0, "validate crc64-ecma failed, source crc64: 2838902930144391966, RUK crc64: crc-dst",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKinds kinds;
    std::shared_ptr<common::TransferTask> t = queue(c.srcType, c.strategy);
    c.script(kinds, *t);
    startWorker();
    ASSERT_TRUE(Eventually([&] { return done(t); }));
    EXPECT_EQ(t->RetCode, c.retCode);
    EXPECT_EQ(t->IsSkipped, c.skipped);
    EXPECT_EQ(t->ErrorInfo, c.errInfo);
    EXPECT_EQ(t->NotWritten, c.notWritten);
    stopWorker();
  }
}

// A source the agent could not work out (an HTTP line whose URL does not parse or names no file,
// a VORDA file whose download link it could not look up) comes marked ErrTask without a URL: the
// report carries code 11 and one text whatever the destination (docs/task-fields.md says so).
TEST_F(WorkerTest, SourcesTheAgentCouldNotWorkOutFailWithOneTextIntoEveryDestination) {
  struct Case {
    int32_t src;
    const char* name;
    bool addressCheck;
    const char* errInfo;
  };
  const char* wrong = "wrong url to migrate, please check again";
  const Case cases[] = {
      {9, "not a url", false, wrong},
      {9, "http://h/dir/", false, wrong},
      {12, "/docs/a.txt", false, wrong},
      // The address check comes first and refuses the empty URL.
      {9, "not a url", true,
       "check src endpoint:  failed, err: parse url failed: No host part in the URL"},
  };
  for (const Case& c : cases) {
    for (int32_t dst : {0, 1, 2}) {
      SCOPED_TRACE(std::string(c.name) + " into " + std::to_string(dst));
      Cfg.Worker.IsCheckInternalIP = c.addressCheck;
      std::shared_ptr<common::TransferTask> t = queue(c.src);
      t->DstType = dst;
      t->ErrTask = true;
      t->SrcObjectURL = "";
      t->SrcObjectName = c.name;
      t->DstObjectName = c.name;
      t->DstPrefix = "/tmp/none";
      t->DstSessionToken = "space-token";
      startWorker();
      ASSERT_TRUE(Eventually([&] { return done(t); }));
      stopWorker();
      EXPECT_EQ(t->RetCode, 11);
      EXPECT_EQ(t->ErrorInfo, c.errInfo);
    }
  }
  Cfg.Worker.IsCheckInternalIP = false;
}

// The MD5 comparison sees through the forms; the report and the access line carry the texts as
// the source and the destination gave them, and the MD5 of the bytes read where the source gave
// none.
TEST_F(WorkerTest, Md5FormsPassAndTravelAsReported) {
  testing::AccessCapture capture;
  const std::string b64 = "eB5eJF1ptWaXm4bijSPyxw==";  // MD5 of "0123456789"
  const std::string etag = "\"781e5e245d69b566979b86e28d23f2c7\"";
  const std::string multipart = "\"781e5e245d69b566979b86e28d23f2c7-3\"";
  struct Case {
    std::string src;
    std::string objectMD5, rukMD5;  // as reported
  };
  const Case cases[] = {
      {etag, etag, b64},
      // A multipart ETag declares no MD5: the MD5 of the bytes read stands for the source's.
      {multipart, b64, b64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    ScriptedKinds kinds;
    kinds.src->md5 = c.src;
    kinds.dst->md5 = b64;
    auto t = queue();
    t->EnableMD5Validation = true;
    startWorker();
    ASSERT_TRUE(Eventually([&] { return done(t); }));
    stopWorker();
    EXPECT_EQ(t->RetCode, 0);
    EXPECT_EQ(t->ErrorInfo, "success");
    EXPECT_EQ(t->ObjectMD5, c.objectMD5);
    EXPECT_EQ(t->RUKObjectMD5, c.rukMD5);
    auto lines = capture.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(strings::HasSuffix(lines.back(), " err_msg=success")) << lines.back();
  }
}

// A source object being restored is reported with code 19: the agent hands the task out again
// without counting a retry, and the next lease copies it.
TEST_F(WorkerTest, RestoringSourceIsHandedOutAgainWithoutARetry) {
  kinds_.src->ctorErrs = {
      errors::New("object is archived, restore started, resend to task service")};
  auto t = queue();
  startWorker();
  // The pool's check loop puts the waiting task back into the queue.
  ASSERT_TRUE(Eventually([&] {
    manager_->DoCheck();
    return done(t);
  }));
  EXPECT_EQ(t->RetCode, 0);
  EXPECT_EQ(t->CurRetryTime, 0);  // a counted retry would have ended it as failed (MaxRetryTime 0)
  stopWorker();
  EXPECT_EQ(kinds_.src->built, 2);
}

// An archived OSS object through the whole road, against an OSS emulator: the first lease asks
// for a restore of one day and reports 19, the agent hands the task out again without counting a
// retry, the next lease finds the restore running (19 again, no second request), and once the
// restore has finished the copy runs.
TEST_F(WorkerTest, ArchivedOssObjectIsRestoredAcrossLeasesWithoutARetry) {
  using emulators::Reply;
  using emulators::ServedRequest;
  emulators::ServiceEmulator::Options o;
  o.verify_auth = false;
  o.routes_answer_ranges = true;
  emulators::ServiceEmulator emu(o);
  ASSERT_TRUE(emu.Start());
  std::atomic<int> heads{0}, restores{0};
  const std::string finished = "ongoing-request=\"false\", expiry-date=\"" +
                               vendor_clients::common::FormatHTTPDate(nowUnixSeconds() + 86400) +
                               "\"";
  emu.Route("*", "^/dir/a\\.txt$", [&](const ServedRequest& r) {
    Reply rep;
    if (r.method == "POST") {
      restores++;
      rep.status = 202;
      return rep;
    }
    const int n = r.method == "HEAD" ? ++heads : heads.load();
    rep.headers = {{"x-oss-storage-class", "Archive"}};
    if (n == 2) rep.headers.push_back({"x-oss-restore", "ongoing-request=\"true\""});
    if (n >= 3) rep.headers.push_back({"x-oss-restore", finished});
    rep.content_type = "application/octet-stream";
    if (r.method == "HEAD") {
      rep.stream_length = 10;
      rep.stream = [](int64_t, int64_t, std::string*) { return true; };
    } else {
      rep.body = "0123456789";
    }
    return rep;
  });
  struct Restore {
    std::shared_ptr<http::Client> saved = HTTPClient;
    DataSourceConstructor old = RegisterDataSource(common::SourceKind::kOSS, NewOssDataSource);
    ~Restore() {
      HTTPClient = saved;
      RegisterDataSource(common::SourceKind::kOSS, old);
    }
  } restore;
  auto t2 = std::make_shared<http::Transport>();
  const std::string target = emu.Endpoint();
  t2->SetDialContext([target](const Context& ctx, const std::string& network, const std::string&) {
    return http::NetDialer{}.DialContext(ctx, network, target);
  });
  HTTPClient = std::make_shared<http::Client>();
  HTTPClient->Transport = t2;

  auto t = queue(2);
  t->SrcAkEncrypt = "AK-oss-resend-e2e";
  t->SrcSkEncrypt = "SK";
  t->SrcEndpoint = "http://oss-cn-hangzhou.aliyuncs.test:" + std::to_string(emu.Port());
  startWorker();
  ASSERT_TRUE(Eventually([&] {
    manager_->DoCheck();
    return done(t);
  }));
  stopWorker();
  EXPECT_EQ(t->RetCode, 0) << t->ErrorInfo;
  EXPECT_EQ(t->CurRetryTime, 0);  // a counted retry would have ended it as failed (MaxRetryTime 0)
  EXPECT_EQ(restores.load(), 1);
  EXPECT_EQ(heads.load(), 3);
  EXPECT_EQ(kinds_.dst->written, "0123456789");
}

// A running task renews its lease, so the pool's expiry (60 s) does not take it back although
// more time than that has passed since it was leased.
TEST_F(WorkerTest, RunningTaskRenewsItsLease) {
  auto gate = std::make_shared<Chan<Empty>>(1);
  kinds_.src->gate = gate;
  auto t = queue();
  startWorker();
  ASSERT_TRUE(Eventually([&] { return calls("RenewTask") >= 1; }));
  poolClock_.Advance(50s);
  int64_t before = calls("RenewTask");
  ASSERT_TRUE(Eventually([&] { return calls("RenewTask") > before + 1; }));  // renewed at +50 s
  poolClock_.Advance(50s);
  manager_->DoCheck();
  EXPECT_EQ(t->Status.Load(), common::TASK_LEASED);
  EXPECT_EQ(t->CurRetryTime, 0);
  gate->Close();
  ASSERT_TRUE(Eventually([&] { return done(t); }));
  EXPECT_EQ(t->RetCode, 0);
}

// A task of a batch that waits for its bandwidth share stays in the table of fetched tasks,
// whose leases the renewal loop keeps alive.
TEST_F(WorkerTest, TasksWaitingForTheirShareAreRenewedByTheRenewalLoop) {
  flow_ = std::make_unique<FlowControl>(10, 10, int64_t{1} << 40);  // one task's share at a time
  DefaultFlowControl = flow_.get();
  auto gate = std::make_shared<Chan<Empty>>(1);
  kinds_.src->gate = gate;
  auto first = queue();
  auto second = queue();
  auto third = queue();
  startWorker();
  // The first task runs (its renewals on the renewal thread's queue once its keys are decrypted,
  // which takes long under a sanitizer); the other two wait for their shares in the online table.
  ASSERT_TRUE(Eventually(
      [&] { return worker_->OnlineTasks() == 2 && worker_->RenewedTasks() == 1; }));
  poolClock_.Advance(50s);
  int64_t before = calls("RenewTask");
  ASSERT_TRUE(Eventually([&] { return calls("RenewTask") >= before + 20; }));
  poolClock_.Advance(50s);
  manager_->DoCheck();
  for (auto* t : {&first, &second, &third}) EXPECT_EQ((*t)->Status.Load(), common::TASK_LEASED);
  gate->Close();
  for (auto* t : {&first, &second, &third}) ASSERT_TRUE(Eventually([&] { return done(*t); }));
  EXPECT_EQ(worker_->OnlineTasks(), 0u);
}

// The fetch asks only for free slots: when a worker with 2 slots dies, only the 2 tasks it was
// running wait for their leases to expire; a second worker takes every other task at once.
TEST_F(WorkerTest, AKilledWorkerHeldLeasesOnlyOfTheTasksItWasRunning) {
  auto gate = std::make_shared<Chan<Empty>>(1);
  kinds_.src->gate = gate;
  std::vector<std::shared_ptr<common::TransferTask>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(queue());
    // One retry: an expired lease hands the task out again (without one it would be given up).
    tasks.back()->MaxRetryTime = 1;
  }

  Chan<Empty> twoSlots(2);
  WorkerSettings s = settings();
  s.slots = &twoSlots;
  auto [dying, err] = NewMigrationWorker(s);
  ASSERT_FALSE(err) << err.Text();
  std::thread dyingFetch([&] { dying->Run(); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(kinds_.src->mu);
    return kinds_.src->reads == 2;
  }));
  // The worker dies: no more fetches, no more renewals; its two tasks hang.
  dying->Stop();
  dyingFetch.join();
  dying->EndRenewals();
  {
    std::lock_guard lk(kinds_.src->mu);
    kinds_.src->gate = nullptr;  // the second worker's reads go through
  }

  startWorker();
  int runningOnTheDead = 0;
  ASSERT_TRUE(Eventually([&] {
    int leased = 0, finished = 0;
    for (auto& t : tasks) {
      leased += t->Status.Load() == common::TASK_LEASED;
      finished += done(t);
    }
    runningOnTheDead = leased;
    return finished == 6;
  }));
  EXPECT_EQ(runningOnTheDead, 2);
  EXPECT_EQ(kinds_.dst->putCalls, 8);  // the six, and the two hanging on the dead worker

  // Their leases expire (60 s) and the second worker takes them too.
  poolClock_.Advance(61s);
  manager_->DoCheck();
  for (auto& t : tasks) ASSERT_TRUE(Eventually([&] { return done(t); })) << t->TaskID;
  for (auto& t : tasks) EXPECT_EQ(t->RetCode, 0) << t->TaskID;
  EXPECT_EQ(kinds_.dst->putCalls, 10);
  gate->Close();  // the dead worker's threads end too
  dying.reset();
  EXPECT_EQ(twoSlots.Len(), 0u);
}

// Many tasks through few slots: the task threads are kept and never outnumber the slots, and the
// renewal queue is empty once every task has ended.
TEST_F(WorkerTest, TaskThreadsAreKeptAndBoundedByTheSlots) {
  std::vector<std::shared_ptr<common::TransferTask>> tasks;
  for (int i = 0; i < 40; ++i) tasks.push_back(queue());
  startWorker();
  for (auto& t : tasks) ASSERT_TRUE(Eventually([&] { return done(t); })) << t->TaskID;
  ASSERT_TRUE(Eventually([&] { return slots_->Len() == 0; }));
  EXPECT_GE(worker_->TaskThreads(), 1u);
  EXPECT_LE(worker_->TaskThreads(), slots_->Cap());
  EXPECT_EQ(worker_->RenewedTasks(), 0u);
  EXPECT_EQ(kinds_.dst->putCalls, 40);
}

// One slot and room for one bandwidth share: an HTTP task holds the slot while it waits for its
// share, so the fetch loop must not hold the share while it waits for the slot.
TEST_F(WorkerTest, HttpTaskAndTheNextOneShareOneSlotAndOneShare) {
  slots_ = std::make_unique<Chan<Empty>>(1);
  MaxConcurrencyCh = slots_.get();
  flow_ = std::make_unique<FlowControl>(10, 10, int64_t{1} << 40);
  DefaultFlowControl = flow_.get();
  kinds_.sourceAs(common::SourceKind::kHTTP);
  std::vector<std::shared_ptr<common::TransferTask>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(queue(i % 2 == 0 ? 9 : kScriptedSrcType));
  startWorker();
  for (auto& t : tasks) ASSERT_TRUE(Eventually([&] { return done(t); })) << t->TaskID;
  for (auto& t : tasks) EXPECT_EQ(t->RetCode, 0);
  stopWorker();
  EXPECT_EQ(flow_->AvailableBandWidth(), 10);
}

// One bit of the first source read flipped on the way: the written object fails its CRC-64
// check, the worker copies it again within its attempts, and the agent is told once, of success.
TEST_F(WorkerTest, ACopyThatFailsItsDigestCheckOnceIsCopiedAgainAndReportedOnce) {
  emulators::ObjectStoreEmulator store;
  ASSERT_TRUE(store.Start());
  store.Service().AddCredential("WSRC", "WSK");
  store.Service().AddCredential("WDST", "WDK");
  // In parts: a single put carries the source's Content-Md5, which the service checks itself.
  std::string content(300'000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(store.Seed("src", "dir/a.txt", content));
  store.FlipBitOnce("src", "dir/a.txt");
  const int64_t saved[] = {MultipartUploadThreshold, BlockSize, MultiMaxConcurrency};
  MultipartUploadThreshold = 0;
  BlockSize = 100 * 1024;
  MultiMaxConcurrency = 2;
  RegisterKinds();  // the RUK source and destination in place of the scripted ones
  auto t = queue(8);
  t->SrcAkEncrypt = "WSRC";
  t->SrcSkEncrypt = "WSK";
  t->SrcEndpoint = store.Endpoint();
  t->DstAkEncrypt = "WDST";
  t->DstSkEncrypt = "WDK";
  t->DstEndpoint = store.Endpoint();
  t->DstStorageClass = "SAME_AS_SOURCE";
  t->ObjectSize = static_cast<int64_t>(content.size());
  t->EnableCRC64ECMAValidation = true;
  startWorker();
  ASSERT_TRUE(Eventually([&] { return done(t); }));
  stopWorker();
  MultipartUploadThreshold = saved[0];
  BlockSize = saved[1];
  MultiMaxConcurrency = saved[2];
  EXPECT_EQ(t->RetCode, 0) << t->ErrorInfo;
  EXPECT_EQ(t->ErrorInfo, "success");
  EXPECT_EQ(t->CurRetryTime, 0);
  // The digests the successful attempt compared, not the first attempt's difference.
  EXPECT_EQ(t->RUKObjectCRC64, std::to_string(store.Object("src", "dir/a.txt")->crc64));
  EXPECT_EQ(calls("NotifyTask"), 1);
  EXPECT_EQ(store.Content("dst", "dir/a.txt"), content);
}

// The agent takes back a lease the worker renews too rarely (the roles run apart): the next
// renewal is refused with 459, and the copy stops at its next read, aborts its multipart upload
// and says so at Warn with the task's id.
TEST_F(WorkerTest, ARenewalRefusedAsTakenBackStopsTheCopyAndAbortsItsUpload) {
  testing::RoadSettingsScope road;
  Cfg.Worker.IsCheckInternalIP = false;
  emulators::ObjectStoreEmulator store;
  ASSERT_TRUE(store.Start());
  store.Service().AddCredential("WDST", "WDK");
  MultipartUploadThreshold = 0;
  BlockSize = 100 * 1024;
  MultiMaxConcurrency = 1;
  const auto oldDst = RegisterDataDestination(common::DestinationKind::kRUK, NewRUKDataDestination);
  kinds_.src->body = testing::Pattern(300'000);
  kinds_.src->crc64.clear();
  kinds_.src->md5.clear();
  auto gate = std::make_shared<Chan<Empty>>(1);
  kinds_.src->gate = gate;
  auto t = queue();
  t->DstAkEncrypt = "WDST";
  t->DstSkEncrypt = "WDK";
  t->DstEndpoint = store.Endpoint();
  t->DstStorageClass = "STANDARD";
  t->ObjectSize = 300'000;
  testing::LoggerCapture log(worker_log::Logger, worker_log::filterlog::WARNING);
  startWorker();
  ASSERT_TRUE(gate->Send(Empty{}));  // the first part; the second waits at the gate
  auto reads = [&] {
    std::lock_guard lk(kinds_.src->mu);
    return kinds_.src->reads;
  };
  ASSERT_TRUE(Eventually([&] { return reads() == 2; }));
  ASSERT_EQ(store.UploadsInProgress(), 1u);
  // The lease runs out on the agent's clock (a renewal between the two steps extends it, so
  // they are repeated until one falls after none).
  ASSERT_TRUE(Eventually([&] {
    poolClock_.Advance(61s);
    manager_->DoCheck();
    return t->Status.Load() != common::TASK_LEASED;
  }));
  ASSERT_TRUE(
      Eventually([&] { return !log.Matching("the agent has taken the task back").empty(); }));
  gate->Close();  // the waiting read ends; its bytes are not sent, and no read follows
  stopWorker();   // before the capture goes: the worker's threads log until they end
  RegisterDataDestination(common::DestinationKind::kRUK, oldDst);
  EXPECT_EQ(reads(), 2);
  EXPECT_EQ(store.UploadsInProgress(), 0u);
  EXPECT_FALSE(store.Object("dst", "dir/a.txt"));
  auto said = log.Matching("[taskid:" + t->TaskID + "] the agent has taken the task back");
  EXPECT_EQ(said.size(), 1u) << ::testing::PrintToString(log.Lines());
  EXPECT_FALSE(log.Matching("the copy stops, no read of it starts again: the agent has taken the "
                            "task back: renew task of " +
                            t->TaskID + " refused")
                   .empty())
      << ::testing::PrintToString(log.Lines());
}

// A fetched task that waits for its bandwidth share while the agent takes its lease back is
// not renewed again and reads nothing of its source when its turn comes.
TEST_F(WorkerTest, ATaskTakenBackWhileItWaitsForItsShareReadsNothing) {
  flow_ = std::make_unique<FlowControl>(10, 10, int64_t{1} << 40);  // one task's share at a time
  DefaultFlowControl = flow_.get();
  auto gate = std::make_shared<Chan<Empty>>(1);
  kinds_.src->gate = gate;
  auto first = queue();
  auto second = queue();
  testing::LoggerCapture log(worker_log::Logger, worker_log::filterlog::WARNING);
  startWorker();
  ASSERT_TRUE(
      Eventually([&] { return worker_->OnlineTasks() == 1 && worker_->RenewedTasks() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    poolClock_.Advance(61s);
    manager_->DoCheck();
    return second->Status.Load() != common::TASK_LEASED;
  }));
  ASSERT_TRUE(Eventually([&] {
    return !log.Matching("[taskid:" + second->TaskID + "] the agent has taken the task back")
                .empty();
  }));
  gate->Close();
  worker_->Stop();
  worker_->WaitTasks();
  EXPECT_EQ(worker_->OnlineTasks(), 0u);
  stopWorker();  // before the capture goes: the worker's threads log until they end
  std::lock_guard lk(kinds_.src->mu);
  EXPECT_EQ(kinds_.src->reads, 1);  // the first task's
  EXPECT_EQ(kinds_.src->built, 1);
}

// The worker's side of the task service, paused at will as a stopped process would be: a call
// made while paused waits (before it is sent) until the pause ends, and a pause begins once the
// calls under way have been answered, so that none reaches the agent during it.
class PausableClient : public MigrationClient {
 public:
  explicit PausableClient(std::unique_ptr<MigrationClient> inner) : inner_(std::move(inner)) {}
  void Pause(bool on) {
    std::unique_lock lk(mu_);
    paused_ = on;
    cv_.notify_all();
    if (on) cv_.wait(lk, [&] { return calls_ == 0; });
  }
  std::vector<common::TaskInfo> getTask(int64_t n) override {
    Call c(*this);
    return inner_->getTask(n);
  }
  Error notifyTask(const common::CompleteTaskRequest& request, common::CompleteTaskResponse& reply,
                   const Context& ctx) override {
    Call c(*this);
    Error err = inner_->notifyTask(request, reply, ctx);
    std::lock_guard lk(mu_);
    reports_.push_back({request.RetCode, reply.Code});
    return err;
  }
  Error renewTask(common::TaskType type, const std::string& id,
                  const std::string& lease) override {
    Call c(*this);
    return inner_->renewTask(type, id, lease);
  }
  std::vector<std::pair<int32_t, int32_t>> Reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }

 private:
  // One call under way: it starts outside a pause and is counted until it returns.
  struct Call {
    explicit Call(PausableClient& c) : c(c) {
      std::unique_lock lk(c.mu_);
      c.cv_.wait(lk, [&] { return !c.paused_; });
      ++c.calls_;
    }
    ~Call() {
      std::lock_guard lk(c.mu_);
      --c.calls_;
      c.cv_.notify_all();
    }
    PausableClient& c;
  };
  std::unique_ptr<MigrationClient> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  int calls_ = 0;
  std::vector<std::pair<int32_t, int32_t>> reports_;  // (result sent, reply code)
};

// A copy into the object store whose lease the agent takes back while the worker is paused:
// the next lease is out before the paused worker's stale renewal arrives. That renewal is
// refused, so the stale copy stops and never commits beside the live lease; its report is
// refused and counts nothing, so the live lease is not given up (one retry left, already spent
// by the expiry).
class WorkerLeaseTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    Cfg.Worker.IsCheckInternalIP = false;
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("WDST", "WDK");
    MultipartUploadThreshold = 0;
    BlockSize = 100 * 1024;
    MultiMaxConcurrency = 1;
    oldDst_ = RegisterDataDestination(common::DestinationKind::kRUK, NewRUKDataDestination);
    kinds_.src->body = testing::Pattern(300'000, 1);
    kinds_.src->crc64.clear();
    kinds_.src->md5.clear();
  }
  void TearDown() override {
    // A test that ended early may have left the worker paused, or a read at the gate.
    if (worker_ && pausable_) pausable_->Pause(false);
    {
      std::lock_guard lk(kinds_.src->mu);
      if (kinds_.src->gate) kinds_.src->gate->Close();
    }
    stopWorker();
    RegisterDataDestination(common::DestinationKind::kRUK, oldDst_);
    WorkerTest::TearDown();
  }
  std::shared_ptr<common::TransferTask> storeTask() {
    auto t = queue();
    t->DstAkEncrypt = "WDST";
    t->DstSkEncrypt = "WDK";
    t->DstEndpoint = store_.Endpoint();
    t->DstStorageClass = "STANDARD";
    t->ObjectSize = 300'000;
    t->MaxRetryTime = 1;
    return t;
  }
  PausableClient* startPausable() {
    auto [inner, err] = NewMigrationClient(settings().migrationServer, "tok");
    EXPECT_FALSE(err);
    auto client = std::make_unique<PausableClient>(std::move(inner));
    PausableClient* p = pausable_ = client.get();
    worker_ = std::make_unique<MigrationWorker>(settings(), std::move(client));
    renewer_ = std::thread([this] { worker_->PreRenewTask(); });
    fetcher_ = std::thread([this] { worker_->Run(); });
    return p;
  }
  // Completions of multipart uploads the store answered.
  size_t completions() {
    size_t n = 0;
    for (const auto& r : store_.Service().Requests()) {
      n += r.method == "POST" && r.raw_query.find("uploadId=") != std::string::npos &&
           r.status == 200;
    }
    return n;
  }
  int reads() {
    std::lock_guard lk(kinds_.src->mu);
    return kinds_.src->reads;
  }
  // Takes the lease back on the agent's clock.
  void expire(const std::shared_ptr<common::TransferTask>& t) {
    poolClock_.Advance(61s);
    manager_->DoCheck();
    ASSERT_EQ(t->Status.Load(), common::TASK_WAITING);
  }

  testing::RoadSettingsScope road_;
  emulators::ObjectStoreEmulator store_;
  DataDestinationConstructor oldDst_;
  PausableClient* pausable_ = nullptr;  // the worker's, while it lives
};

TEST_F(WorkerLeaseTest, APausedLeasePastItsExpiryStopsAndNeverEndsTheLiveLease) {
  auto gate = std::make_shared<Chan<Empty>>(1);
  kinds_.src->gate = gate;
  auto t = storeTask();
  // Before the worker's threads start: they log from then on.
  testing::LoggerCapture log(worker_log::Logger, worker_log::filterlog::WARNING);
  PausableClient* client = startPausable();
  ASSERT_TRUE(gate->Send(Empty{}));  // the first part; the second waits at the gate
  ASSERT_TRUE(Eventually([&] { return reads() == 2; }));
  const std::string stale = manager_->LeaseToken(*t);
  ASSERT_FALSE(stale.empty());
  client->Pause(true);
  // The renewal under way when the pause began may still land; then nothing does.
  ASSERT_TRUE(Eventually([&] {
    expire(t);
    return t->CurRetryTime == 1;
  }));
  // The next lease, to another worker, before the paused one renews.
  auto [other, derr] = common::TaskServiceClient::Dial(settings().migrationServer, "tok");
  ASSERT_FALSE(derr) << derr.Text();
  auto [leased, lerr] = other->GetTask({1, "tok", "10.0.0.3"});
  ASSERT_FALSE(lerr) << lerr.Text();
  ASSERT_EQ(leased.Tasks.size(), 1u);
  const std::string live = leased.Tasks[0].LeaseToken;
  ASSERT_NE(live, stale);

  client->Pause(false);
  ASSERT_TRUE(Eventually([&] {
    return !log.Matching("[taskid:" + t->TaskID + "] the agent has taken the task back").empty();
  }));
  gate->Close();  // every read may go on now: only the stop keeps the stale copy from the end
  ASSERT_TRUE(Eventually([&] { return client->Reports().size() == 1; }));
  const auto reports = client->Reports();
  stopWorker();  // before the capture goes (and the client with the worker)
  // The stale copy stopped and was refused; nothing of it reached the target.
  EXPECT_EQ(reports[0],
            std::make_pair(static_cast<int32_t>(DEST_UPLOAD_PART_ERROR),
                           static_cast<int32_t>(common::CODE_INVALID_TASK_ID)));
  EXPECT_EQ(completions(), 0u);
  EXPECT_FALSE(store_.Object("dst", "dir/a.txt"));
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
  // The live lease runs on, its retries as the expiry left them, and its report counts.
  EXPECT_EQ(t->Status.Load(), common::TASK_LEASED);
  EXPECT_EQ(t->CurRetryTime, 1);
  EXPECT_EQ(manager_->LeaseToken(*t), live);
  EXPECT_EQ(other->RenewTask({0, t->TaskID, live}).value.Code, 0);
  common::CompleteTaskRequest done;
  done.TaskID = t->TaskID;
  done.LeaseToken = live;
  EXPECT_EQ(other->NotifyTask(done).value.Code, 0);
  EXPECT_EQ(t->Status.Load(), common::TASK_DONE);
  EXPECT_EQ(t->RetCode, 0);
  EXPECT_EQ(t->CurRetryTime, 1);
}

// The lease is taken back while its commit is on its way and the source is replaced meanwhile:
// the task is not leased again until the grace has passed, so the late commit lands first and
// the next lease's copy of the new version is what the destination keeps, and what is reported.
TEST_F(WorkerLeaseTest, ACommitOnItsWayLandsBeforeTheNextLeaseCommits) {
  manager_->SetTakeBackGrace(100);
  auto holding = std::make_shared<Chan<Empty>>(1);  // an item: the first commit is held
  auto release = std::make_shared<Chan<Empty>>(1);
  auto first = std::make_shared<std::atomic<bool>>(true);
  // The real destination, its first commit request held once the fence has let it go: on its
  // way, as far as the agent can tell (the worker paused past its last look).
  RegisterDataDestination(
      common::DestinationKind::kRUK,
      testing::HookedCommit::Wrap(NewRUKDataDestination, {{}, {}, [=] {
                                                            if (!first->exchange(false)) return;
                                                            holding->Send(Empty{});
                                                            release->Recv();
                                                          }}));
  const std::string before = kinds_.src->body;
  const std::string after = testing::Pattern(300'000, 2);
  auto t = storeTask();
  startWorker();
  ASSERT_TRUE(holding->Recv().has_value());
  // The worker is paused with its commit on the way; the agent takes the lease back.
  expire(t);
  {
    std::lock_guard lk(kinds_.src->mu);
    kinds_.src->body = after;
  }
  // Within the grace nobody gets the task.
  auto [other, derr] = common::TaskServiceClient::Dial(settings().migrationServer, "tok");
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_TRUE(other->GetTask({1, "tok", "10.0.0.3"}).value.Tasks.empty());
  const int64_t reported = calls("NotifyTask");
  release->Close();  // the late commit lands; its report is refused
  ASSERT_TRUE(Eventually([&] { return calls("NotifyTask") == reported + 1; }));
  EXPECT_EQ(store_.Content("dst", "dir/a.txt"), before);
  EXPECT_EQ(t->Status.Load(), common::TASK_WAITING);
  EXPECT_EQ(t->RetCode, 0);
  // After the grace the next lease copies the new version.
  poolClock_.Advance(100s);
  manager_->DoCheck();
  ASSERT_TRUE(Eventually([&] { return done(t); }));
  stopWorker();
  EXPECT_EQ(t->RetCode, 0);
  EXPECT_EQ(t->CurRetryTime, 1);
  EXPECT_EQ(store_.Content("dst", "dir/a.txt"), after);
  EXPECT_EQ(completions(), 2u);
}

// An agent of an earlier version gives no lease length (TaskExpiretime 0): the worker renews
// right before each commit and commits, a single put and in parts, whatever its request bound.
TEST_F(WorkerLeaseTest, LeasesOfUnknownLengthCommit) {
  for (bool parts : {true, false}) {
    SCOPED_TRACE(parts ? "in parts" : "single put");
    MultipartUploadThreshold = parts ? 0 : int64_t{1} << 40;
    auto t = storeTask();
    t->TaskExpiretime = 0;
    t->DstObjectName = parts ? "parts" : "single";
    WorkerSettings s = settings();
    s.commitBound = 100s;
    const int64_t renewals = calls("RenewTask");
    startWorker(s);
    ASSERT_TRUE(Eventually([&] { return done(t); }));
    stopWorker();
    EXPECT_EQ(t->RetCode, 0) << t->ErrorInfo;
    EXPECT_EQ(store_.Content("dst", t->DstObjectName), kinds_.src->body);
    EXPECT_GT(calls("RenewTask"), renewals);  // the renewal before the commit
  }
}

// A commit may take a new connection, its handshake and the wait for the answer's head.
TEST(WorkerSettingsOf, TheCommitBoundIsTheCommitCallsTimeOuts) {
  Configure c;
  c.HTTP.ConnectTimeout = 30;
  c.HTTP.TLSHandshakeTimeout = 10;
  c.HTTP.ResponseHeaderTimeout = 60;
  c.HTTP.LowSpeedTimeout = 120;  // a stall of the body, not of the commit's answer
  EXPECT_EQ(workerSettingsOf(c).commitBound, 100s);
  EXPECT_EQ(workerSettingsOf(Configure()).commitBound, 0s);
}

TEST_F(WorkerTest, DialsAgainAfterTheAgentRestarts) {
  auto before = queue();
  startWorker();
  ASSERT_TRUE(Eventually([&] { return done(before); }));
  int port = server_->Port();
  server_->Stop();
  startServer(port);  // the agent is back on its port
  auto after = queue();
  ASSERT_TRUE(Eventually([&] { return done(after); }));
  EXPECT_EQ(after->RetCode, 0);
  EXPECT_EQ(server_->Connections(), 1u);
}

// The connection to the agent breaks at the report: lost on its way (the agent never sees it)
// or after the agent took it (its answer is lost). Either way the report is sent again on a new
// connection with its lease token, and the agent counts the result once: the object is copied
// once, done, with no retry counted.
TEST_F(WorkerTest, AReportLostWithItsConnectionIsSentAgainAndCountedOnce) {
  struct Case {
    support::TcpRelay::Cut cut;
    int64_t reportsTheAgentSaw;
    const char* line;
  } cases[] = {
      {support::TcpRelay::Cut::kCall, 1, "reached the agent on attempt 2"},
      {support::TcpRelay::Cut::kReply, 2, "the report had reached the agent before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    support::TcpRelay relay(server_->Port());
    ASSERT_TRUE(relay.Start());
    relay.CutAt("TaskServer.NotifyTask", c.cut);
    const int64_t before = calls("NotifyTask");
    const int putsBefore = kinds_.dst->putCalls;
    testing::LoggerCapture log(worker_log::Logger, worker_log::filterlog::INFO);
    auto t = queue();
    WorkerSettings s = settings();
    s.migrationServer = "127.0.0.1:" + std::to_string(relay.Port());
    startWorker(s);
    ASSERT_TRUE(Eventually([&] { return done(t); }));
    ASSERT_TRUE(Eventually([&] { return !log.Matching(c.line).empty(); }));
    stopWorker();  // before the capture goes
    EXPECT_EQ(relay.Cuts(), 1);
    EXPECT_GE(relay.Accepted(), 2);  // the report went again on a new connection
    EXPECT_EQ(t->RetCode, 0);
    EXPECT_EQ(t->CurRetryTime, 0);
    EXPECT_EQ(kinds_.dst->putCalls - putsBefore, 1);
    EXPECT_EQ(calls("NotifyTask") - before, c.reportsTheAgentSaw);
    EXPECT_EQ(log.Matching("notify task error: connection is shut down").size(), 1u);
  }
}

// A report that never gets through is sent again only while the lease may hold: once for a lease
// of unknown length, within TaskExpiretime of the last renewal otherwise; then the worker gives
// it up at Warn and the task waits at the agent for its lease to run out.
TEST_F(WorkerTest, AReportThatNeverGetsThroughIsGivenUpWhenTheLeaseMayHaveEnded) {
  struct Case {
    int64_t expire;
    bool once;
  } cases[] = {{0, true}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expire);
    support::TcpRelay relay(server_->Port());
    ASSERT_TRUE(relay.Start());
    relay.CutAt("TaskServer.NotifyTask", support::TcpRelay::Cut::kCall, 1000);
    testing::LoggerCapture log(worker_log::Logger, worker_log::filterlog::WARNING);
    auto t = queue();
    t->TaskExpiretime = c.expire;
    WorkerSettings s = settings();
    s.migrationServer = "127.0.0.1:" + std::to_string(relay.Port());
    startWorker(s);
    ASSERT_TRUE(Eventually([&] {
      return !log.Matching("[taskid:" + t->TaskID + "] the report is given up").empty();
    }));
    stopWorker();  // before the capture goes
    if (c.once) {
      EXPECT_EQ(relay.Cuts(), 2);
      EXPECT_EQ(log.Matching("the report is given up after 2 attempts").size(), 1u);
    } else {
      EXPECT_GE(relay.Cuts(), 2);  // sent again with back-off while the lease may hold
    }
    EXPECT_EQ(t->Status.Load(), common::TASK_LEASED);
    EXPECT_EQ(calls("NotifyTask"), 0);
  }
}

TEST_F(WorkerTest, StartFailsWithoutTheTaskService) {
  WorkerSettings s = settings();
  s.securityToken = "wrong";
  EXPECT_TRUE(NewMigrationWorker(s).err);
  server_->Stop();
  EXPECT_TRUE(NewMigrationWorker(settings()).err);
}

// The process's shutdown wait on the worker's slots: after Stop the running task goes on, and the
// wait ends once its slot is free or the time-out has passed, looking once per (fake) second.
TEST_F(WorkerTest, ShutdownWaitsForRunningTasksAtMostTheTimeOut) {
  auto gate = std::make_shared<Chan<Empty>>(1);
  kinds_.src->gate = gate;
  auto t = queue();
  startWorker();
  ASSERT_TRUE(Eventually([&] { return slots_->Len() == 1; }));
  worker_->Stop();
  fetcher_.join();

  FakeClock clock;
  auto wait = [&](std::chrono::seconds timeout, std::atomic<bool>& ended) {
    agent_main::WaitRunningTasks(
        timeout, [&] { return static_cast<int64_t>(slots_->Len()); }, worker_log::Logger, &clock);
    ended = true;
  };
  // Time-out first: it looks once per second and gives up with the task still running.
  std::atomic<bool> ended{false};
  std::thread first([&] { wait(3s, ended); });
  ASSERT_TRUE(Eventually([&] {
    if (clock.Sleepers() > 0) clock.Advance(1s);
    return ended.load();
  }));
  first.join();
  EXPECT_FALSE(done(t));
  EXPECT_EQ(slots_->Len(), 1u);

  // Then the task ends while the wait looks: its next look sees the slot free.
  ended = false;
  std::thread second([&] { wait(30s, ended); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 20000ms));
  gate->Close();
  ASSERT_TRUE(Eventually([&] { return slots_->Len() == 0; }));
  EXPECT_TRUE(done(t));
  EXPECT_FALSE(ended.load());  // still pausing
  clock.Advance(1s);
  second.join();  // ends at its next look, long before its time-out
}

// After a fetch that brought tasks the loop pauses RPCRequestInterval, after an empty one
// RPCFreeRequestInterval.
TEST_F(WorkerTest, FetchPauseDependsOnWhetherTasksCame) {
  queue();
  queue();
  RecordingClock clock(1ms);  // the loop must not spin
  WorkerSettings s = settings();
  s.rpcRequestInterval = 7s;
  s.rpcFreeRequestInterval = 11s;
  s.renewTaskInterval = 60s;
  s.clock = &clock;
  startWorker(s);
  // Only the fetch loop pauses for 7 or 11 s.
  auto fetchPauses = [&] {
    std::vector<std::chrono::nanoseconds> out;
    for (auto d : clock.Sleeps()) {
      if (d == 7s || d == 11s) out.push_back(d);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return fetchPauses().size() >= 3; }));
  stopWorker();
  auto pauses = fetchPauses();
  EXPECT_EQ(pauses[0], 7s);  // both tasks came with the first fetch
  for (size_t i = 1; i < pauses.size(); ++i) EXPECT_EQ(pauses[i], 11s) << i;
}

// HTTP tasks end to end: an origin's file copied into the object store through the registered
// kinds, an origin without a length reported with -1 and failed before any read, and links whose
// query is a credential: neither the completion report nor the access line shows that query.
TEST_F(WorkerTest, HttpSourceIntoTheObjectStoreKeepsLinkQueriesOutOfTheReports) {
  testing::AccessCapture access;
  testing::LogCapture log(worker_log::Logger, worker_log::filterlog::FINEST);
  emulators::OriginEmulator origin;
  ASSERT_TRUE(origin.Start());
  emulators::ObjectStoreEmulator store;
  ASSERT_TRUE(store.Start());
  store.Service().AddCredential("DSTAK", "DSTSK");
  emulators::OriginFile chunked("0123456789");
  chunked.chunked = true;
  origin.Put("/m/a.bin", emulators::OriginFile("0123456789"));
  origin.Put("/m/chunked.bin", chunked);
  emulators::OriginEmulator closed;
  ASSERT_TRUE(closed.Start());
  const std::string dead = closed.Url("/gone?sig=SECRET-C");
  closed.Stop();

  auto savedTransport = DefaultTransport;
  auto savedHTTP = HTTPClient;
  auto savedSafe = SafeHTTPClient;
  TransportSettings ts;
  ts.LowSpeedTimeout = 5s;
  DefaultTransport = newWorkerTransport(ts);
  HTTPClient = std::make_shared<http::Client>();
  HTTPClient->Transport = DefaultTransport;
  SafeHTTPClient = newSafeClient(DefaultTransport, *HTTPClient, ts);
  auto prevSrc = RegisterDataSource(common::SourceKind::kHTTP, NewHTTPDataSource);
  auto prevDst = RegisterDataDestination(common::DestinationKind::kRUK, NewRUKDataDestination);

  auto httpTask = [&](const std::string& url, const std::string& name) {
    auto t = queue(common::KindCode(common::SourceKind::kHTTP));
    t->SrcBucketName.clear();
    t->SrcObjectName = name;
    t->SrcObjectURL = url;
    t->DstEndpoint = store.Endpoint();
    t->DstAkEncrypt = "DSTAK";
    t->DstSkEncrypt = "DSTSK";
    t->DstObjectName = name;
    t->DstStorageClass = "STANDARD";
    return t;
  };
  auto good = httpTask(origin.Url("/m/a.bin?sig=SECRET-A&Expires=1"), "a.bin");
  auto noLength = httpTask(origin.Url("/m/chunked.bin?sig=SECRET-B"), "chunked.bin");
  auto unreachable = httpTask(dead, "gone");
  startWorker();
  for (auto* t : {&good, &noLength, &unreachable}) {
    ASSERT_TRUE(Eventually([&] { return done(*t); }));
  }
  stopWorker();
  RegisterDataSource(common::SourceKind::kHTTP, prevSrc);
  RegisterDataDestination(common::DestinationKind::kRUK, prevDst);
  DefaultTransport = savedTransport;
  HTTPClient = savedHTTP;
  SafeHTTPClient = savedSafe;

  EXPECT_EQ(good->RetCode, 0) << good->ErrorInfo;
  EXPECT_EQ(store.Content("dst", "a.bin"), "0123456789");
  EXPECT_EQ(good->ObjectSize, 10);
  EXPECT_EQ(noLength->RetCode, DEST_GET_SOURCE_ERROR);
  EXPECT_EQ(noLength->ObjectSize, -1);
  EXPECT_EQ(noLength->ErrorInfo,
            "Destination error, Message: [RUK] get source object failed: init bodyStream error: "
            "the object's size is unknown");
  EXPECT_EQ(origin.Service().RequestCount(), 3u);  // two constructors and one read
  EXPECT_EQ(unreachable->RetCode, INIT_TASK_INSTANCE_ERROR);
  EXPECT_TRUE(strings::HasPrefix(unreachable->ErrorInfo, "Get \"" + closed.Url("/gone") + "\": "))
      << unreachable->ErrorInfo;
  std::string all;
  for (const auto& l : access.Lines()) all += l + "\n";
  EXPECT_EQ(access.Lines().size(), 3u);
  for (const auto& l : log.Lines()) all += l + "\n";
  for (auto* t : {&good, &noLength, &unreachable}) all += (*t)->ErrorInfo + "\n";
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
}

TEST(WorkerLogid, ProcessIdInTheHighBitsFromOneGeneratorForAllThreads) {
  uint32_t pidBits = static_cast<uint32_t>(static_cast<uint64_t>(::getpid()) << 20);
  std::mutex mu;
  std::set<uint32_t> low;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 64; ++j) {
        uint32_t id = getNewLogid();
        EXPECT_EQ(id & pidBits, pidBits);
        std::lock_guard lk(mu);
        low.insert(id & 0xFFFFF);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(low.size(), 250u);  // 256 draws of 20 random bits: a repeat or two at most
}


// A TAVORIX object that vanished from the customer's service: done and skipped (code 0 sent,
// IsSkipped 1), the source's text as the report's and the access line's error; nothing written.
TEST_F(WorkerTest, VanishedTavorixObjectIsReportedSkipped) {
  emulators::TavorixObjectService svc;
  ASSERT_TRUE(svc.Start());
  testing::SafeClientScope safe(false);
  DataSourceConstructor old =
      RegisterDataSource(common::SourceKind::kTAVORIX, NewTAVORIXDataSource);
  testing::AccessCapture capture;
  auto t = std::make_shared<common::TransferTask>();
  t->TaskID = "tavorix-gone";
  t->MigTaskInfoID = "m";
  t->SrcType = 16;
  t->DstType = 0;
  t->SrcBucketName = "customer";
  t->SrcObjectName = "dir/gone.txt";
  t->SrcObjectURL = "http://" + svc.Endpoint() + "/dir/gone.txt?auth=BEARER";
  t->SrcEndpoint = "127.0.0.1";
  t->DstBucketName = "dst";
  t->DstObjectName = "dir/gone.txt";
  t->DstAkEncrypt = "ak";
  t->DstSkEncrypt = "sk";
  t->TaskExpiretime = 60;
  ASSERT_EQ(manager_->AddTask(t).value, 0);
  startWorker();
  ASSERT_TRUE(Eventually([&] { return done(t); }));
  stopWorker();
  RegisterDataSource(common::SourceKind::kTAVORIX, old);
  EXPECT_EQ(t->RetCode, 0);
  EXPECT_EQ(t->IsSkipped, 1);
  EXPECT_EQ(t->ErrorInfo, "source object: dir/gone.txt not exits");
  EXPECT_EQ(kinds_.dst->putCalls, 0);
  auto lines = capture.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(strings::HasSuffix(lines.back(), " err_msg=source object: dir/gone.txt not exits"))
      << lines.back();
  for (const auto& l : lines) EXPECT_EQ(l.find("BEARER"), std::string::npos) << l;
}

}  // namespace
}  // namespace tarnwell::mig_worker
