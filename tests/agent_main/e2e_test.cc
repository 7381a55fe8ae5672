// A migration from end to end with the real program: agent_main with the agent and a worker in one
// process (MixWoker) and a second, worker-only process, against the control-server emulator and
// the object-store emulator on loopback. A generated data set (small and multipart-sized objects,
// a name that needs escaping, a listed object the source lacks, three slices, the last without a
// final newline) is copied from the source bucket to the destination bucket; then a second task
// under KEEP_DESTINATION over the same list finds every object there and skips it. Apart, the
// same list with every read damaged: nothing written, and every object counted as failed. And
// a worker stopped (SIGSTOP) inside its commit while the task is leased again: its retried
// completion is never sent. And the agent's DataPath read-only, then full, while a worker process
// copies: nothing given up, every object copied once the disk is back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>

#include "base/cleanup.h"
#include "common/lease_record.h"
#include "common/task_server.h"
#include "emulators/control_emulator.h"
#include "emulators/object_store/dataset.h"
#include "emulators/object_store/object_store_emulator.h"
#include "harness.h"
#include "support/tcp_relay.h"

namespace {

using namespace tarnwell::agent_main_test;
using tarnwell::emulators::ControlEmulator;
using tarnwell::emulators::DataSet;
using tarnwell::emulators::ObjectStoreEmulator;
using Json = nlohmann::json;

constexpr int64_t kThreshold = 100 * 1024;  // MultipartUploadThreshold
constexpr int64_t kBlock = 64 * 1024;       // BlockSize: a large object is 5 parts

ObjectStoreEmulator::Options storeOptions() {
  ObjectStoreEmulator::Options o;
  o.service.threads = 64;  // a connection per transfer in flight, both workers
  return o;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tarnwell::emulators::MakeRsaKeyPair(&keys_));
    store_.Service().AddCredential("src-ak", "src-sk-never-shown");
    store_.Service().AddCredential("dst-ak", "dst-sk-never-shown");
    ASSERT_TRUE(store_.Start());
    control_.AddAccount("agent-ak", "agent-sk-never-shown");
    control_.SetPublicKey(keys_.public_pem);
    ASSERT_TRUE(control_.Start());

    tarnwell::emulators::DataSetPlan plan;
    plan.bucket = "src";
    plan.prefix = "e2e/";
    plan.small_count = 20;
    plan.small_size = 3000;
    plan.large_count = 2;
    plan.large_size = 4 * kBlock + 1234;
    plan.escaped_name = true;
    plan.missing = true;
    plan.slice_lines = 10;
    plan.unterminated_tail = true;
    std::string why;
    ASSERT_TRUE(tarnwell::emulators::GenerateDataSet(plan, store_, &set_, &why)) << why;
    ASSERT_EQ(set_.objects.size(), 24u);
    ASSERT_EQ(set_.slices.size(), 3u);
    ASSERT_NE(set_.slices.back().back(), '\n');
    seed_ = plan.seed;
  }

  // A migration task of the data set's source and destination, without slices.
  tarnwell::emulators::MigrationTaskScenario scenario(const std::string& id, int strategy) {
    tarnwell::emulators::MigrationTaskScenario t;
    t.task_id = id;
    t.src_ak = "src-ak";
    t.src_sk = "src-sk-never-shown";
    t.dst_ak = "dst-ak";
    t.dst_sk = "dst-sk-never-shown";
    Json item = {{"srcProvider", "RUK"},         {"srcBucket", "src"},
                 {"srcEndpoint", store_.Endpoint()}, {"dstBucket", "dst"},
                 {"dstEndpoint", store_.Endpoint()}, {"dstStorageClass", "STANDARD"},
                 {"strategy", strategy},         {"enableCRC64ECMAValidation", true}};
    t.item_json = item.dump();
    return t;
  }

  // A migration task over the data set's slices (or all of them as one slice).
  void addTask(const std::string& id, int strategy, bool one_slice) {
    tarnwell::emulators::MigrationTaskScenario t = scenario(id, strategy);
    if (one_slice) {
      std::string all;
      for (const auto& s : set_.slices) all += s;
      t.slices.push_back({id + "_0", all});
    } else {
      for (size_t i = 0; i < set_.slices.size(); ++i) {
        t.slices.push_back({id + "_" + std::to_string(i), set_.slices[i]});
      }
    }
    std::string why;
    ASSERT_TRUE(control_.AddTask(t, &why)) << why;
  }

  // A migration task of one object of the data set.
  void addObjectTask(const std::string& id, const tarnwell::emulators::DataSetObject& o) {
    tarnwell::emulators::MigrationTaskScenario t = scenario(id, 0);
    t.slices.push_back({id + "_0", o.list_name + ",STANDARD," + std::to_string(o.size) + "\n"});
    std::string why;
    ASSERT_TRUE(control_.AddTask(t, &why)) << why;
  }

  // task_id empty: the agent signs in for every task of the account.
  std::string agentConf(const std::string& dir, const std::string& type, int port,
                        const std::string& task_id) {
    return "[Account]\nAccessKeyID = agent-ak\nSecretAccessKey = agent-sk-never-shown\n"
           "[Log]\nLogPath = " +
           dir +
           "/log\nLogLevel = DEBUG\n"
           "[Server]\nHost = " +
           control_.Endpoint() +
           "\n"
           "[Agent]\nType = " +
           type + "\nMixWoker = " + (type == "agent" ? "true" : "false") +
           "\nMaxCpus = 4\nRPCServerListenPort = " + std::to_string(port) +
           "\nRequestTaskInterval = 1\nUpdateTaskInterval = 1\nDispatchConcurrency = 2\n"
           "LocalBufferTaskSize = 1000\nOnlineTaskMaxNum = 1000\nTaskExpireTime = 600\n"
           "DispatchMaxRetryTimes = 0\nSecurityToken = e2e-token-never-shown\n"
           "DataPath = " +
           dir + "/data\nTaskUpdateMaxFailedNum = 1000\nStopGenWhenMaxRetry = 20\n" +
           (task_id.empty() ? "" : "MigrationTaskList = " + task_id + "\n") +
           "[Worker]\nAgentServer = 127.0.0.1\nShutdownTimeout = 5\nRenewTaskInterval = 60\n"
           "RPCRequestInterval = 20\nRPCFreeRequestInterval = 50\nMaxConcurrency = 4\n"
           "RPCRequestMaxTasks = 3\nMigrateMaxRetryTimes = 1\nMultiMaxConcurrency = 3\n"
           "MultipartUploadThreshold = " +
           std::to_string(kThreshold) + "\nBlockSize = " + std::to_string(kBlock) +
           "\nMaxMemUsed = 1\nMemUsedThreshHold = 1\n"
           "[FlowControl]\nQPS = 10000\nBandWidth = 10000\nFlowControlInterval = 1\n";
  }

  // Starts a process of the program on a configuration of its own under dir, with the
  // deployment key in PKCS#8 form unless another text is given.
  std::unique_ptr<Program> start(const std::string& dir, const std::string& conf,
                                 const std::string* key = nullptr) {
    fs::create_directories(dir);
    ReplaceFile(dir + "/agent.conf", conf);
    ReplaceFile(dir + "/rsa_private_key.pem", key ? *key : keys_.private_pkcs8_pem);
    return std::make_unique<Program>(dir, std::vector<std::string>{"-c", dir});
  }

  // Waits (bounded) until the control server has been told the task is done.
  bool waitDone(const std::string& id, std::chrono::seconds bound = std::chrono::seconds(60)) {
    return tarnwell::support::Eventually(
        [&] {
          Json state = Json::parse(control_.TaskState(id), nullptr, false);
          return state.is_object() && state.value("dispatchDone", false);
        },
        bound);
  }

  // The items of task `id` in every update call, in order.
  std::vector<Json> updates(const std::string& id) {
    std::vector<Json> out;
    for (const auto& c : control_.Calls("update")) {
      Json body = Json::parse(c.body, nullptr, false);
      for (const auto& item : body.value("taskUpdateInfo", Json::array())) {
        if (item.value("taskId", "") == id) out.push_back(item);
      }
    }
    return out;
  }

  // The access lines of the worker logs under the given directories, by source object.
  static std::map<std::string, std::vector<std::string>> accessLines(
      const std::vector<std::string>& dirs) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& d : dirs) {
      std::istringstream in(ReadFile(d + "/log/worker.log"));
      for (std::string line; std::getline(in, line);) {
        size_t at = line.find(" src_object=");
        size_t end = line.find(" src_endpoint=");
        if (at == std::string::npos || end == std::string::npos) continue;
        out[line.substr(at + 12, end - at - 12)].push_back(line);
      }
    }
    return out;
  }

  // The configuration with each `from` replaced by its `to`.
  static std::string edit(std::string conf,
                          const std::vector<std::pair<std::string, std::string>>& changes) {
    for (const auto& [from, to] : changes) {
      const size_t at = conf.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) conf.replace(at, from.size(), to);
    }
    return conf;
  }

  // The task service port an agent named in its log.
  static int servicePort(const std::string& log) {
    FileText text(log);
    if (!text.WaitFor("task service listening on port ")) return 0;
    std::smatch m;
    const std::string& all = text.Text();
    std::regex_search(all, m, std::regex("task service listening on port (\\d+)"));
    return m.empty() ? 0 : std::stoi(m[1]);
  }

  // Polls the agent's task service as a worker of another process would, until it leases a task;
  // the wall-clock time each poll was sent before the one that got a task (a lease happens after
  // its call is sent), or nullopt when none came within the bound.
  static std::optional<std::chrono::system_clock::time_point> firstLease(int port) {
    auto [client, err] = tarnwell::common::TaskServiceClient::Dial(
        "127.0.0.1:" + std::to_string(port), "e2e-token-never-shown");
    EXPECT_FALSE(err) << err.Text();
    if (err) return std::nullopt;
    std::optional<std::chrono::system_clock::time_point> at;
    tarnwell::support::Eventually(
        [&] {
          const auto sent = std::chrono::system_clock::now();
          auto [reply, gerr] = client->GetTask({1, "e2e-token-never-shown", "127.0.0.1"});
          EXPECT_FALSE(gerr) << gerr.Text();
          if (gerr || reply.Tasks.empty()) return false;
          at = sent;
          return true;
        },
        std::chrono::seconds(60));
    return at;
  }

  // Milliseconds on CLOCK_BOOTTIME, the lease record's clock.
  static int64_t bootNowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
  }

  // libfaketime's library for programs with threads; "" when it is not installed.
  static std::string fakeTimeLibrary() {
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                          "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                          "/usr/lib/faketime/libfaketimeMT.so.1"}) {
      if (::access(p, R_OK) == 0) return p;
    }
    return "";
  }

  // As start, with the program's wall clock stepped by `offset` seconds ("+3600") from its start;
  // its monotonic and boot clocks stay the machine's.
  std::unique_ptr<Program> startFaked(const std::string& dir, const std::string& conf,
                                      const std::string& library, const std::string& offset) {
    fs::create_directories(dir);
    ReplaceFile(dir + "/agent.conf", conf);
    ReplaceFile(dir + "/rsa_private_key.pem", keys_.private_pkcs8_pem);
    // Under AddressSanitizer the preloaded library comes before its runtime, which it refuses
    // unless told that the order is known.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string(asan != nullptr ? asan : "") +
                                    (asan != nullptr && *asan ? ":" : "") +
                                    "verify_asan_link_order=0";
    return std::make_unique<Program>(
        dir,
        std::vector<std::string>{"LD_PRELOAD=" + library, "FAKETIME=" + offset,
                                 "FAKETIME_DONT_FAKE_MONOTONIC=1", "FAKETIME_DONT_RESET=1",
                                 "ASAN_OPTIONS=" + asanOptions, AGENT_MAIN_BIN, "-c", dir},
        "/usr/bin/env");
  }

  const tarnwell::emulators::DataSetObject& missing() const {
    for (const auto& o : set_.objects) {
      if (!o.present) return o;
    }
    throw std::logic_error("no missing object");
  }

  tarnwell::emulators::RsaKeyPair keys_;
  ObjectStoreEmulator store_{storeOptions()};
  ControlEmulator control_;
  DataSet set_;
  uint64_t seed_ = 0;
  TempDir dir_;
};

TEST_F(EndToEnd, MigratesThenKeepsTheDestination) {
  addTask("t1", 0, false);
  const std::string agent_dir = dir_ / "agent", worker_dir = dir_ / "worker";
  auto agent = start(agent_dir, agentConf(agent_dir, "agent", 0, "t1"));
  const int port = servicePort(agent_dir + "/log/agent.log");
  ASSERT_GT(port, 0) << agent->Out();
  auto worker = start(worker_dir, agentConf(worker_dir, "worker", port, "t1"));
  ASSERT_TRUE(waitDone("t1")) << control_.Progress() << agent->Out() << worker->Out();
  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(), 1) << worker->Out();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 1) << agent->Out();

  // The destination holds every present object, byte for byte, and not the missing one; the
  // large ones went in parts.
  int64_t multipart = 0;
  for (const auto& o : set_.objects) {
    SCOPED_TRACE(o.key);
    auto info = store_.Object("dst", o.key);
    if (!o.present) {
      EXPECT_FALSE(info);
      continue;
    }
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, o.size);
    EXPECT_EQ(info->crc64, o.crc64);
    EXPECT_EQ(info->multipart, o.size > kThreshold);
    multipart += info->multipart;
    EXPECT_TRUE(store_.Content("dst", o.key) ==
                tarnwell::emulators::DataSetBytes(seed_, o.index, o.size));
  }
  EXPECT_EQ(multipart, 2);

  // The reports: each slice's end offset was committed with its slice done (the last one with the
  // whole task done), the counters reached the whole list, and the missing object was reported
  // once with its code.
  std::vector<Json> items = updates("t1");
  ASSERT_FALSE(items.empty());
  for (const auto& slice : set_.slices) {
    bool committed = false;
    for (const auto& it : items) {
      committed |= (it.value("sliceDispatchDone", false) || it.value("dispatchDone", false)) &&
                   it.value("offset", int64_t{-1}) == static_cast<int64_t>(slice.size());
    }
    EXPECT_TRUE(committed) << "no report ends a slice at offset " << slice.size() << "\n"
                           << Json(items).dump();
  }
  const Json& last = items.back();
  EXPECT_EQ(last.value("finishedCount", 0), 23) << last.dump();
  EXPECT_EQ(last.value("failedCount", 0), 1);
  EXPECT_EQ(last.value("totalFinishedBytes", int64_t{0}), set_.present_bytes);
  EXPECT_EQ(last.value("realFinishedBytes", int64_t{0}), set_.present_bytes);
  EXPECT_EQ(last.value("totalValidationFinishedCount", 0), 23);
  EXPECT_TRUE(last.value("dispatchDone", false));
  std::vector<Json> failed;
  for (const auto& it : items) {
    for (const auto& f : it.value("failedTasks", Json::array())) failed.push_back(f);
  }
  ASSERT_EQ(failed.size(), 1u) << Json(failed).dump();
  EXPECT_EQ(failed[0].value("objectName", ""), missing().key);
  EXPECT_EQ(failed[0].value("result", 0), -1);
  EXPECT_EQ(failed[0].value("retCode", 0), 11);
  EXPECT_NE(failed[0].value("errInfo", "").find("404"), std::string::npos) << failed[0].dump();

  // One access line per object, across both workers; the escaped name arrived unescaped. How
  // the objects split between the two depends on the machine's speed: the in-process worker
  // leases without the lease record's write that a worker of another process waits for.
  auto lines = accessLines({agent_dir, worker_dir});
  EXPECT_EQ(lines.size(), set_.objects.size());
  for (const auto& o : set_.objects) {
    SCOPED_TRACE(o.key);
    ASSERT_EQ(lines[o.key].size(), 1u);
    EXPECT_NE(lines[o.key][0].find(o.present ? "status=RUK_OK" : "status=INIT_TASK_INSTANCE_ERROR"),
              std::string::npos)
        << lines[o.key][0];
  }

  // The list files are gone (the lease record of the worker process's leases stays), the agent
  // signed off, and no secret reached a log.
  EXPECT_EQ(tarnwell::support::List(agent_dir + "/data"),
            std::vector<std::string>{tarnwell::common::LeaseRecord::kFileName});
  auto quits = control_.Calls("quit");
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(quits[0].status_code, 1);
  EXPECT_EQ(quits[0].access_key, "agent-ak");
  for (const auto& d : {agent_dir, worker_dir}) {
    for (const auto& f : fs::directory_iterator(d + "/log")) {
      std::string text = ReadFile(f.path());
      EXPECT_EQ(text.find("never-shown"), std::string::npos) << f.path();
    }
  }

  // The same list again under KEEP_DESTINATION: nothing is written, every present object is
  // skipped, the missing one fails again.
  addTask("t2", 1, true);
  const size_t before = store_.Service().RequestCount();
  const std::string again = dir_ / "again";
  auto second = start(again, agentConf(again, "agent", 0, "t2"));
  ASSERT_TRUE(waitDone("t2")) << control_.Progress() << second->Out();
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 1);
  auto requests = store_.Service().Requests();
  for (size_t i = before; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].method, "PUT") << requests[i].raw_path;
    EXPECT_NE(requests[i].method, "POST") << requests[i].raw_path;
  }
  std::vector<Json> kept = updates("t2");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().value("finishedCount", 0), 23) << kept.back().dump();
  EXPECT_EQ(kept.back().value("failedCount", 0), 1);
  EXPECT_EQ(kept.back().value("totalFinishedBytes", int64_t{0}), set_.present_bytes);
  EXPECT_EQ(kept.back().value("realFinishedBytes", int64_t{0}), 0);
  auto skipped = accessLines({again});
  EXPECT_EQ(skipped.size(), set_.objects.size());
  for (const auto& o : set_.objects) {
    SCOPED_TRACE(o.key);
    ASSERT_EQ(skipped[o.key].size(), 1u);
    EXPECT_NE(skipped[o.key][0].find(o.present ? "skipped=true" : "skipped=false"),
              std::string::npos)
        << skipped[o.key][0];
  }
}

// An account with thousands of paused migration tasks beside the running one, as many as a reply
// of the control server holds or fewer with the credentials of a 4096-bit deployment key and
// 2 KB session tokens: the agent signs in, lists them in every pass and copies the running task.
TEST_F(EndToEnd, AnAccountOfThousandsOfTasksSignsInAndCopies) {
  struct Case {
    const char* what;
    size_t tasks;  // paused ones; 0: as many as the byte bound of a reply admits
    size_t key_chars, token_chars;
  } cases[] = {
      {"as many as a reply holds", 0, 0, 0},
      {"1500 tasks, 4096-bit keys and 2 KB tokens", 1499, 684, 2048},
  };
  control_.SetRecordedBodyLimit(1024);   // an update names every task
  const size_t kMax = size_t{16} << 20;  // the byte bound of a control server's reply
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = c.tasks == 0 ? "most" : "long";
    addTask(id, 0, true);
    auto filler = [&](size_t i) {
      std::string n = std::to_string(i);
      return tarnwell::emulators::PausedFillerTask(id + std::string(7 - n.size(), '0') + n,
                                                   c.key_chars, c.token_chars);
    };
    size_t count = c.tasks;
    if (count == 0) {
      // The emulator's items are the same size whatever their index: the reply of the running
      // task and one filler, then as many more fillers as fit under the bound.
      ASSERT_TRUE(control_.AddTask(filler(0)));
      const size_t item = control_.TaskState(filler(0).task_id).size() + 1;
      const size_t base = control_.TaskState(id).size() + 256;
      count = (kMax - base) / item;
    }
    for (size_t i = 0; i < count; ++i) ASSERT_TRUE(control_.AddTask(filler(i)));

    const std::string dir = dir_ / id;
    auto agent = start(dir, agentConf(dir, "agent", 0, ""));
    // Every pass lists the whole account, 16 MiB a list: a slow machine takes its time.
    ASSERT_TRUE(waitDone(id, std::chrono::seconds(180))) << control_.TaskState(id) << agent->Out();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 1) << agent->Out();

    const std::string signIn = control_.LastReply("initialization");
    EXPECT_LE(signIn.size(), kMax);
    if (c.tasks == 0) {
      EXPECT_GT(signIn.size(), kMax - (size_t{64} << 10));
    }
    const std::string log = ReadFile(dir + "/log/agent.log");
    EXPECT_NE(log.find("total get " + std::to_string(count + 1) + " tasks"), std::string::npos);
    EXPECT_FALSE(control_.Calls("listTask").empty());
    for (const auto& call : control_.Calls("listTask")) {
      EXPECT_EQ(call.status_code, 1);
    }
    Json state = Json::parse(control_.TaskState(id));
    EXPECT_EQ(state.value("finishedCount", 0), 23) << state.dump();
    for (const auto& o : set_.objects) {
      EXPECT_EQ(static_cast<bool>(store_.Object("dst", o.key)), o.present) << o.key;
    }
    // The next case starts from an empty account and an empty destination.
    for (size_t i = 0; i < count; ++i) control_.RemoveTask(filler(i).task_id);
    control_.RemoveTask(id);
    for (const auto& o : set_.objects) store_.Remove("dst", o.key);
  }
}

// Every present object's first read damaged on the way (one bit), with one attempt per lease:
// each copy is refused before its commit against the source's CRC-64, so nothing is written, and
// the progress reports count every object as failed and as a failed validation, none as
// finished and no bytes as moved.
TEST_F(EndToEnd, CopiesRefusedBeforeTheirCommitAreCountedAsFailed) {
  addTask("t1", 0, true);
  for (const auto& o : set_.objects) {
    if (o.present) store_.FlipBitOnce("src", o.key);
  }
  const std::string dir = dir_ / "refused";
  auto agent = start(dir, agentConf(dir, "agent", 0, "t1"));
  ASSERT_TRUE(waitDone("t1")) << control_.Progress() << agent->Out();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 1) << agent->Out();

  for (const auto& o : set_.objects) EXPECT_FALSE(store_.Object("dst", o.key)) << o.key;
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
  std::vector<Json> items = updates("t1");
  ASSERT_FALSE(items.empty());
  const Json& last = items.back();
  EXPECT_EQ(last.value("finishedCount", -1), 0) << last.dump();
  EXPECT_EQ(last.value("failedCount", 0), 24);
  EXPECT_EQ(last.value("totalFinishedBytes", int64_t{-1}), 0);
  EXPECT_EQ(last.value("realFinishedBytes", int64_t{-1}), 0);
  EXPECT_EQ(last.value("totalValidationFailedCount", 0), 23);
  EXPECT_EQ(last.value("totalValidationFinishedCount", -1), 0);
  EXPECT_TRUE(last.value("dispatchDone", false));
  int refused = 0;
  for (const auto& it : items) {
    for (const auto& f : it.value("failedTasks", Json::array())) {
      refused += f.value("retCode", 0) == 22 && f.value("result", 0) == -1;
    }
  }
  EXPECT_EQ(refused, 23);
}

// The same key in the traditional PEM form: the start-up says so, and every copy fails with
// code 11 whose text names the form the key must have; nothing is written.
TEST_F(EndToEnd, AKeyOfTheOtherPemFormFailsEachCopyNamingTheForm) {
  addTask("t1", 0, true);
  const std::string dir = dir_ / "traditional";
  auto agent = start(dir, agentConf(dir, "agent", 0, "t1"), &keys_.private_traditional_pem);
  ASSERT_TRUE(waitDone("t1")) << control_.Progress() << agent->Out();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 1) << agent->Out();
  const std::string form =
      "\"-----BEGIN RSA PRIVATE KEY-----\" is the traditional RSA form); the key must be an RSA "
      "private key in PKCS#8 PEM form (\"-----BEGIN PRIVATE KEY-----\")";
  EXPECT_NE(agent->Out().find("warning: the deployment's RSA private key cannot be used: "),
            std::string::npos)
      << agent->Out();

  for (const auto& o : set_.objects) EXPECT_FALSE(store_.Object("dst", o.key)) << o.key;
  std::vector<Json> failed;
  for (const auto& it : updates("t1")) {
    for (const auto& f : it.value("failedTasks", Json::array())) failed.push_back(f);
  }
  ASSERT_EQ(failed.size(), set_.objects.size()) << Json(failed).dump();
  for (const Json& f : failed) {
    EXPECT_EQ(f.value("retCode", 0), 11);
    const std::string info = f.value("errInfo", "");
    EXPECT_EQ(info.rfind("ak/sk decrypt failed: ", 0), 0u) << info;
    EXPECT_NE(info.find(form), std::string::npos) << info;
  }
  // The access lines say it too, and neither they nor the log hold the key's body.
  const std::string body = keys_.private_traditional_pem.substr(32, 40);
  auto lines = accessLines({dir});
  ASSERT_FALSE(lines.empty());
  for (const auto& [key, ls] : lines) {
    for (const auto& l : ls) EXPECT_NE(l.find(form), std::string::npos) << l;
  }
  for (const char* file : {"/log/worker.log", "/log/worker.log.wf", "/log/agent.log"}) {
    EXPECT_EQ(ReadFile(dir + file).find(body), std::string::npos) << file;
  }
}

// An agent killed while a worker process holds leases, and a new agent on the same DataPath and
// control server: it makes the tasks again from the checkpoint, but leases none before every
// lease the killed agent may have granted has expired and its grace passed, as its lease record
// says.
// The restart's wait is on the boot clock: a wall clock set forward between the kill and the
// new start (the new agent runs under libfaketime, its monotonic clocks left alone) shortens
// nothing.
TEST_F(EndToEnd, ARestartedAgentWaitsOutTheLeasesOfTheKilledOne) {
  addTask("t1", 0, true);
  store_.HoldTransfers();  // the worker's reads of the large objects wait: it holds their leases
  // Also when an assertion ends the test early: the store's stop waits for the held reads.
  auto release = tarnwell::MakeCleanup([&] { store_.ReleaseTransfers(); });
  constexpr int64_t kSpan = 6 + 2;  // TaskExpireTime + TaskExpireGraceTime
  const std::vector<std::pair<std::string, std::string>> leases = {
      {"MixWoker = true", "MixWoker = false"},
      {"TaskExpireTime = 600\n", "TaskExpireTime = 6\nTaskExpireGraceTime = 2\n"},
      {"RenewTaskInterval = 60", "RenewTaskInterval = 1"}};
  const std::string faketime = fakeTimeLibrary();
  for (const char* step : {"", "+3600"}) {
    SCOPED_TRACE(std::string("wall clock stepped by ") + step);
    if (*step != '\0' && faketime.empty()) {
      ADD_FAILURE() << "libfaketime is not installed (scripts/setup installs it)";
      continue;
    }
    const std::string dir = dir_ / ("restart" + std::string(step)),
                      worker_dir = dir_ / ("restart-worker" + std::string(step));
    auto first = start(dir, edit(agentConf(dir, "agent", 0, "t1"), leases));
    const int port = servicePort(dir + "/log/agent.log");
    ASSERT_GT(port, 0) << first->Out();
    auto worker = start(worker_dir,
                        edit(agentConf(worker_dir, "worker", port, "t1"), {leases[1], leases[2]}));
    ASSERT_TRUE(store_.WaitHeld(1, std::chrono::seconds(30))) << worker->Out();
    // Renewals of the held leases pass through the record too.
    ASSERT_TRUE(FileText(worker_dir + "/log/worker.log.wf").WaitFor("renew task success"));
    first->Signal(SIGKILL);
    EXPECT_EQ(first->Wait(), 128 + SIGKILL);

    const std::string record = ReadFile(dir + "/data/" + tarnwell::common::LeaseRecord::kFileName);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        record, m,
        std::regex("^lease-record 2 boot=[-0-9a-f]+ until=(\\d+) span=(\\d+) leases=open ")))
        << record;
    EXPECT_EQ(m[2], std::to_string(kSpan));
    const auto started = std::chrono::system_clock::now();
    const auto until = started + std::chrono::milliseconds(std::stoll(m[1]) - bootNowMs());
    auto conf = edit(agentConf(dir, "agent", 0, "t1"),
                     {leases[0], leases[1], {dir + "/log", dir + "/log2"}});
    auto second = *step == '\0' ? start(dir, conf) : startFaked(dir, conf, faketime, step);
    const int again = servicePort(dir + "/log2/agent.log");
    ASSERT_GT(again, 0) << second->Out();
    // It waits for what the record says, and no longer than a lease of the killed agent could
    // last from when it was killed.
    FileText log(dir + "/log2/agent.log");
    ASSERT_TRUE(log.WaitFor("may hold a lease until"));
    // The line names the end on the agent's own wall clock: an hour ahead when it was stepped.
    std::smatch end;
    ASSERT_TRUE(std::regex_search(log.Text(), end,
                                  std::regex("may hold a lease until (\\d+)-(\\d+)-(\\d+)T(\\d+):("
                                             "\\d+):(\\d+)Z")));
    std::tm tm{};
    tm.tm_year = std::stoi(end[1]) - 1900;
    tm.tm_mon = std::stoi(end[2]) - 1;
    tm.tm_mday = std::stoi(end[3]);
    tm.tm_hour = std::stoi(end[4]);
    tm.tm_min = std::stoi(end[5]);
    tm.tm_sec = std::stoi(end[6]);
    const auto named = std::chrono::system_clock::from_time_t(::timegm(&tm));
    EXPECT_EQ(named > started + std::chrono::minutes(30), *step != '\0') << end[0];
    const auto leased = firstLease(again);
    ASSERT_TRUE(leased) << second->Out();
    EXPECT_GE(*leased, std::min(until, started + std::chrono::seconds(kSpan)))
        << "leased "
        << std::chrono::duration_cast<std::chrono::milliseconds>(until - *leased).count()
        << " ms before the record's end";
    worker->Signal(SIGKILL);
    second->Signal(SIGKILL);
    EXPECT_EQ(second->Wait(), 128 + SIGKILL);
  }
}

// Once the worker of another process has reported every lease, the record says no lease is open:
// an agent killed then and started again leases at once.
TEST_F(EndToEnd, ARestartAfterEveryRemoteLeaseEndedLeasesAtOnce) {
  addTask("t1", 0, false);
  const std::vector<std::pair<std::string, std::string>> leases = {
      {"MixWoker = true", "MixWoker = false"},
      {"TaskExpireTime = 600\n", "TaskExpireTime = 6\nTaskExpireGraceTime = 2\n"},
      {"RenewTaskInterval = 60", "RenewTaskInterval = 1"}};
  const std::string dir = dir_ / "quiet", worker_dir = dir_ / "quiet-worker";
  auto first = start(dir, edit(agentConf(dir, "agent", 0, "t1"), leases));
  const int port = servicePort(dir + "/log/agent.log");
  ASSERT_GT(port, 0) << first->Out();
  auto worker =
      start(worker_dir, edit(agentConf(worker_dir, "worker", port, "t1"), {leases[1], leases[2]}));
  ASSERT_TRUE(waitDone("t1")) << control_.Progress() << worker->Out();
  const std::string path = dir + "/data/" + tarnwell::common::LeaseRecord::kFileName;
  // The worker's next ask after its last report notes the quiet moment.
  ASSERT_TRUE(tarnwell::support::Eventually(
      [&] { return ReadFile(path).find(" leases=none ") != std::string::npos; },
      std::chrono::seconds(60)))
      << ReadFile(path);
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);
  auto second = start(dir, edit(agentConf(dir, "agent", 0, "t1"),
                                {leases[0], leases[1], {dir + "/log", dir + "/log2"}}));
  FileText log(dir + "/log2/agent.log");
  EXPECT_TRUE(log.WaitFor("no worker of another process held a lease")) << second->Out();
  EXPECT_NE(log.Text().find("none to wait for"), std::string::npos);
  worker->Signal(SIGKILL);
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 1);
}

// A FIFO planted at the record's name neither hangs the start-up nor is believed: the agent waits
// its own span, says so at Warn, and a stop signal during the wait ends it at once.
TEST_F(EndToEnd, AStopSignalEndsTheWaitOfAPlantedRecord) {
  addTask("t1", 0, true);
  const std::string dir = dir_ / "planted";
  fs::create_directories(dir + "/data");
  ASSERT_EQ(::mkfifo((dir + "/data/" + tarnwell::common::LeaseRecord::kFileName).c_str(), 0644), 0);
  auto agent =
      start(dir, edit(agentConf(dir, "agent", 0, "t1"), {{"MixWoker = true", "MixWoker = false"}}));
  FileText log(dir + "/log/agent.log");
  ASSERT_TRUE(log.WaitFor("is a FIFO, not trusted: no task is leased for 600 s")) << agent->Out();
  ASSERT_GT(servicePort(dir + "/log/agent.log"), 0) << agent->Out();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 1) << agent->Out();
}

// Worker A's completion reaches the store, which stops A (SIGSTOP) and holds the request while
// A's lease expires, the source object is replaced (same size) and worker B copies the new
// version; then the store resets A's connection and A goes on. A's retry of the completion would
// put the old version over the new one: the fence holds it back (its lease was last renewed long
// before), so the store sees A's completion once, and the destination keeps what B reported.
TEST_F(EndToEnd, AStoppedWorkersRetriedCompletionIsNeverSent) {
  const tarnwell::emulators::DataSetObject* large = nullptr;
  for (const auto& o : set_.objects) {
    if (o.present && o.size > kThreshold) large = &o;
  }
  ASSERT_NE(large, nullptr);
  const std::string key = large->key;
  const std::string v2(large->size, 'v');
  addObjectTask("t1", *large);

  // The first completion of the object is A's: the store stops A and holds it until the
  // destination holds B's version, then resets A's connection.
  struct Held {
    std::mutex mu;
    pid_t a = -1;
    int completions = 0;
    bool claimed = false;  // of the completion asked about last
    std::atomic<bool> stopped{false}, released{false};
  };
  auto held = std::make_shared<Held>();
  store_.Extend(
      {[held, key](const tarnwell::emulators::ServedRequest& r) {
         if (r.method != "POST" || !r.params.count("uploadId") || r.path != "/dst/" + key) {
           return false;
         }
         std::lock_guard lk(held->mu);
         // The store asks with the head alone, then again with the body taken in.
         if (!r.sink) held->claimed = ++held->completions == 1;
         return held->claimed;
       },
       [held, key, v2, this](const tarnwell::emulators::ServedRequest&, const std::string&) {
         pid_t a;
         {
           std::lock_guard lk(held->mu);
           a = held->a;
         }
         ::kill(a, SIGSTOP);
         held->stopped = true;
         (void)tarnwell::support::Eventually([&] { return store_.Content("dst", key) == v2; },
                                             std::chrono::seconds(90));
         held->released = true;
         return tarnwell::emulators::Reply::CutBeforeResponse();
       }});

  auto conf = [&](const std::string& dir, const std::string& type, int port) {
    std::string c = agentConf(dir, type, port, "t1");
    auto set = [&](const std::string& from, const std::string& to) {
      size_t at = c.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      c.replace(at, from.size(), to);
    };
    if (type == "agent") set("MixWoker = true", "MixWoker = false");  // the workers are A and B
    // A request's bound is 4 s: the lease and its grace leave A's commit 6 s after its last
    // renewal, room enough on a busy machine, and end long before A is let go again.
    set("TaskExpireTime = 600\n", "TaskExpireTime = 6\nTaskExpireGraceTime = 4\n");
    set("DispatchMaxRetryTimes = 0", "DispatchMaxRetryTimes = 3");
    set("RenewTaskInterval = 60\n",
        "RenewTaskInterval = 1\nConnectTimeout = 1\nTLSHandshakeTimeout = 1\n"
        "ResponseHeaderTimeout = 2\n");
    return c;
  };
  const std::string agentDir = dir_ / "agent", aDir = dir_ / "a", bDir = dir_ / "b";
  auto agent = start(agentDir, conf(agentDir, "agent", 0));
  const int port = servicePort(agentDir + "/log/agent.log");
  ASSERT_GT(port, 0) << agent->Out();
  auto a = start(aDir, conf(aDir, "worker", port));
  {
    std::lock_guard lk(held->mu);
    held->a = a->Pid();
  }
  ASSERT_TRUE(
      tarnwell::support::Eventually([&] { return held->stopped.load(); }, std::chrono::seconds(60)))
      << ReadFile(aDir + "/log/worker.log");
  ASSERT_TRUE(store_.Seed("src", key, v2));
  auto b = start(bDir, conf(bDir, "worker", port));
  ASSERT_TRUE(tarnwell::support::Eventually([&] { return held->released.load(); },
                                            std::chrono::seconds(100)))
      << ReadFile(bDir + "/log/worker.log");
  ASSERT_TRUE(waitDone("t1")) << control_.Progress();
  a->Signal(SIGCONT);
  // A ends its copy: the fence (or its refused renewal) stops it, and its report is refused.
  FileText aLog(aDir + "/log/worker.log");
  EXPECT_TRUE(aLog.WaitFor(" src_object=", std::chrono::seconds(60))) << aLog.Text();
  FileText aWarnings(aDir + "/log/worker.log.wf");
  EXPECT_TRUE(aWarnings.WaitFor("the copy stops")) << aWarnings.Text();
  EXPECT_EQ(store_.Content("dst", key), v2);
  {
    std::lock_guard lk(held->mu);
    EXPECT_EQ(held->completions, 2);  // A's, which was lost, and B's
  }
  for (auto* p : {a.get(), b.get(), agent.get()}) p->Signal(SIGTERM);
  for (auto* p : {a.get(), b.get(), agent.get()}) EXPECT_EQ(p->Wait(), 1);
}

// The worker's connection to the agent breaks at the report of a copy that landed: the report
// is lost on its way, or the agent takes it and its answer is lost. The worker sends it again on
// a new connection, at once, and the agent counts it once: the object is committed once and
// counted once, although the lease is short enough that a lost report would have it copied
// again under the next lease.
TEST_F(EndToEnd, AReportCutOffFromTheAgentIsSentAgainAndCountedOnce) {
  const tarnwell::emulators::DataSetObject* small = nullptr;
  for (const auto& o : set_.objects) {
    if (o.present && o.size < kThreshold && !small) small = &o;
  }
  ASSERT_NE(small, nullptr);
  const std::vector<std::pair<std::string, std::string>> leases = {
      {"TaskExpireTime = 600\n", "TaskExpireTime = 6\nTaskExpireGraceTime = 2\n"},
      {"DispatchMaxRetryTimes = 0", "DispatchMaxRetryTimes = 3"},
      {"RenewTaskInterval = 60", "RenewTaskInterval = 1"}};
  struct Case {
    const char* id;
    tarnwell::support::TcpRelay::Cut cut;
    const char* line;  // of the worker's, once the agent has the report
  } cases[] = {
      {"lost", tarnwell::support::TcpRelay::Cut::kCall, "reached the agent on attempt 2"},
      {"unanswered", tarnwell::support::TcpRelay::Cut::kReply,
       "the report had reached the agent before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    addObjectTask(c.id, *small);
    const std::string agentDir = dir_ / (std::string(c.id) + "-agent");
    const std::string workerDir = dir_ / (std::string(c.id) + "-worker");
    std::vector<std::pair<std::string, std::string>> agentEdits = leases;
    agentEdits.push_back({"MixWoker = true", "MixWoker = false"});
    auto agent = start(agentDir, edit(agentConf(agentDir, "agent", 0, c.id), agentEdits));
    const int port = servicePort(agentDir + "/log/agent.log");
    ASSERT_GT(port, 0) << agent->Out();
    tarnwell::support::TcpRelay relay(port);
    ASSERT_TRUE(relay.Start());
    relay.CutAt("TaskServer.NotifyTask", c.cut);
    store_.Service().ClearRequests();
    auto worker =
        start(workerDir, edit(agentConf(workerDir, "worker", relay.Port(), c.id), leases));
    ASSERT_TRUE(waitDone(c.id)) << control_.Progress() << ReadFile(workerDir + "/log/worker.log");
    FileText log(workerDir + "/log/worker.log.wf");
    EXPECT_TRUE(log.WaitFor(c.line)) << log.Text();
    EXPECT_EQ(relay.Cuts(), 1);
    EXPECT_TRUE(log.Text().find("notify task error: connection is shut down") != std::string::npos);

    int puts = 0;
    for (const auto& r : store_.Service().Requests()) {
      if (r.method == "PUT" && r.path == "/dst/" + small->key) ++puts;
    }
    EXPECT_EQ(puts, 1);
    EXPECT_EQ(store_.Content("dst", small->key)->size(), static_cast<size_t>(small->size));
    const std::vector<Json> items = updates(c.id);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().value("finishedCount", -1), 1);
    EXPECT_EQ(items.back().value("failedCount", -1), 0);
    // One access line: the copy was made once. It is written after the report's last line.
    EXPECT_TRUE(tarnwell::support::Eventually(
        [&] { return !accessLines({workerDir})[small->key].empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(accessLines({workerDir})[small->key].size(), 1u);
    for (auto* p : {worker.get(), agent.get()}) p->Signal(SIGTERM);
    for (auto* p : {worker.get(), agent.get()}) EXPECT_EQ(p->Wait(), 1);
  }
}

// The agent's DataPath read-only and then full while a worker process copies: the lease record
// cannot be written, so nothing is leased and no renewal recorded meanwhile, but nothing is given
// up and no retry is spent for it (each task may be tried once only): the two copies in flight
// stop before their commits and are copied again, the rest wait in the pool, and every object is
// copied once after the disk is back. DataPath is a tmpfs of the test's own (as root); where the
// system refuses the mount, a DataPath renamed away stands in for both phases.
TEST_F(EndToEnd, ARecordThatCannotBeWrittenCostsTimeNeverAnObject) {
  std::vector<const tarnwell::emulators::DataSetObject*> order;
  for (const auto& o : set_.objects) {
    if (o.present && o.size > kThreshold) order.push_back(&o);
  }
  ASSERT_EQ(order.size(), 2u);
  for (const auto& o : set_.objects) {
    if (o.present && o.size <= kThreshold) order.push_back(&o);
  }
  // The two large objects first: they take both of the worker's slots and hold them.
  tarnwell::emulators::MigrationTaskScenario task = scenario("t1", 0);
  task.slices.push_back({"t1_0", ""});
  for (const auto* o : order) {
    task.slices[0].content += o->list_name + ",STANDARD," + std::to_string(o->size) + "\n";
  }
  std::string why;
  ASSERT_TRUE(control_.AddTask(task, &why)) << why;

  const std::string dir = dir_ / "outage", worker_dir = dir_ / "outage-worker";
  const std::string data = dir + "/data";
  struct Tmpfs {
    std::string path;
    bool mounted = false;
    explicit Tmpfs(std::string p) : path(std::move(p)) {
      fs::create_directories(path);
      mounted = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0;
    }
    bool Remount(bool readOnly) const {
      return ::mount("tmpfs", path.c_str(), "tmpfs",
                     MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0),
                     "size=1m") == 0;
    }
    // After the programs (declared later, ended first).
    ~Tmpfs() {
      if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
  } disk(data);
  if (!disk.mounted) {
    std::cout << "mount refused (" << std::strerror(errno)
              << "): a DataPath renamed away stands in for the read-only and the full one\n";
  }

  // A lease of 6 s and a grace of 20 s: the time-outs below (22 s for one request) leave a commit
  // 4 s after its renewal, and a held read stays within its 20 s for a response.
  const std::vector<std::pair<std::string, std::string>> leases = {
      {"TaskExpireTime = 600\n", "TaskExpireTime = 6\nTaskExpireGraceTime = 20\n"},
      {"RenewTaskInterval = 60\n",
       "RenewTaskInterval = 1\nConnectTimeout = 1\nTLSHandshakeTimeout = 1\n"
       "ResponseHeaderTimeout = 20\n"},
      {"MaxConcurrency = 4", "MaxConcurrency = 2"}};
  store_.HoldTransfers();
  auto agent = start(dir, edit(agentConf(dir, "agent", 0, "t1"),
                               {{"MixWoker = true", "MixWoker = false"}, leases[0], leases[1]}));
  const int port = servicePort(dir + "/log/agent.log");
  ASSERT_GT(port, 0) << agent->Out();
  auto worker = start(worker_dir, edit(agentConf(worker_dir, "worker", port, "t1"), leases));
  FileText workerLog(worker_dir + "/log/worker.log.wf");
  FileText agentLog(dir + "/log/agent.log");
  ASSERT_TRUE(store_.WaitHeld(2, std::chrono::seconds(30))) << worker->Out();
  ASSERT_TRUE(workerLog.WaitFor("renew task success")) << workerLog.Text();

  // How often `text` is in the worker's log past `from` bytes reaches n (bounded).
  const auto seen = [&](size_t from, const std::string& text, int n) {
    return tarnwell::support::Eventually(
        [&] {
          const std::string& all = workerLog.Update();
          int count = 0;
          for (size_t at = all.find(text, from); at != std::string::npos;
               at = all.find(text, at + 1)) {
            ++count;
          }
          return count >= n;
        },
        std::chrono::seconds(60));
  };
  const std::string away = data + ".away";
  const auto out = [&](bool readOnly) {
    if (disk.mounted) return disk.Remount(readOnly);
    return ::rename(data.c_str(), away.c_str()) == 0;
  };

  // Read-only: the renewals of the two held copies are not recorded; released, each stops
  // before its commit. The worker then asks for tasks again and again, and gets none.
  // A remount finds the file system busy while the agent has the record open to write it.
  ASSERT_TRUE(tarnwell::support::Eventually([&] { return out(true); }, std::chrono::seconds(20)))
      << std::strerror(errno);
  ASSERT_TRUE(agentLog.WaitFor("leasing waits for DataPath")) << agentLog.Text();
  ASSERT_TRUE(seen(0, "renewed but not recorded", 2)) << workerLog.Text();
  store_.ReleaseTransfers();
  FileText access(worker_dir + "/log/worker.log");
  ASSERT_TRUE(tarnwell::support::Eventually([&] { return accessLines({worker_dir}).size() == 2; },
                                            std::chrono::seconds(60)))
      << access.Text();
  for (const auto& [key, lines] : accessLines({worker_dir})) {
    EXPECT_NE(lines[0].find("status=DEST_UPLOAD_PART_ERROR"), std::string::npos) << lines[0];
  }
  const std::string none = "get 0 tasks actually";
  ASSERT_TRUE(seen(workerLog.Update().size(), none, 20)) << workerLog.Text();

  // Full: the same.
  if (disk.mounted) {
    ASSERT_TRUE(disk.Remount(false)) << std::strerror(errno);
    const int fd = ::open((data + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(64 * 1024, 'f');
    for (size_t n = chunk.size(); n > 0; n /= 2) {
      while (::write(fd, chunk.data(), n) == static_cast<ssize_t>(n)) {
      }
    }
    ::close(fd);
    ASSERT_TRUE(seen(workerLog.Update().size(), none, 20)) << workerLog.Text();
    ASSERT_EQ(::unlink((data + "/fill").c_str()), 0);
  } else {
    ASSERT_EQ(::rename(away.c_str(), data.c_str()), 0);
  }

  // Back: every object copied, none given up.
  ASSERT_TRUE(waitDone("t1", std::chrono::seconds(120))) << control_.Progress() << agentLog.Text();
  const std::string agentText = agentLog.Update();
  EXPECT_NE(agentText.find(disk.mounted ? "Read-only file system" : "No such file or directory"),
            std::string::npos);
  EXPECT_NE(agentText.find("leasing to workers of other processes resumes"), std::string::npos);
  std::vector<Json> items = updates("t1");
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().value("finishedCount", 0), 23) << items.back().dump();
  EXPECT_EQ(items.back().value("failedCount", -1), 0);
  for (const auto& it : items) {
    EXPECT_TRUE(it.value("failedTasks", Json::array()).empty()) << it.dump();
  }
  // Each object's commit (a single put or a completion) reached the store once, after the disk
  // was back.
  std::map<std::string, int> commits;
  for (const auto& r : store_.Service().Requests()) {
    if (r.path.rfind("/dst/", 0) != 0 || r.status != 200) continue;
    const bool single = r.method == "PUT" && r.raw_query.empty();
    const bool completion = r.method == "POST" && r.raw_query.find("uploadId") != std::string::npos;
    if (single || completion) ++commits[r.path.substr(5)];
  }
  for (const auto* o : order) {
    SCOPED_TRACE(o->key);
    EXPECT_EQ(commits[o->key], 1);
    auto info = store_.Object("dst", o->key);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->crc64, o->crc64);
  }
  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(), 1) << worker->Out();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 1) << agent->Out();
}

}  // namespace
