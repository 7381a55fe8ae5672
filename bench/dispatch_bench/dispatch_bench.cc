// Transfer tasks per second through the agent's whole road, in one process: the control emulator
// on loopback hands out migration tasks whose object lists together hold the given number of lines
// (one slice per migration task), the dispatch loop downloads and reads them into the task pool,
// the task service leases them over loopback to 8 fake workers (the worker's own client; nothing
// is copied: each task is reported done at once) and the progress loop reports the checkpoints
// until the emulator holds every object as finished.
//
//  BM_Road/<lines>/<tasks>/<online>
//                             pacing taken out: RequestTaskInterval 0, UpdateTaskInterval 1,
//                             DispatchConcurrency = migration tasks, LocalBufferTaskSize 10,000,
//                             OnlineTaskMaxNum <online> (completed tasks count until the pool's
//                             check, every 10 s), no admission quota; workers fetch 16 tasks at a
//                             time without pauses.
//  BM_RoadDefaults/<tasks>    the shipped agent.conf values (RequestTaskInterval 5,
//                             UpdateTaskInterval 10, DispatchConcurrency 4, LocalBufferTaskSize
//                             1000, OnlineTaskMaxNum 1000, QPS 1000, BandWidth 1000 Mbit/s over 1
//                             s) and the worker's (16 per fetch, 100 ms after a fetch with tasks,
//                             1000 ms after an empty one), measured for 30 s.
//  BM_QueuedTaskMemory        heap bytes per transfer task held by the agent (the generator's
//                             list and the pool's queue), from the allocator's own count.
// Counters: tasks/s (completions), peak_rss_mib above the process before the run, and the
// agent's memory per task. Objects are 1 KiB each in the list; every task carries its four keys
// RSA-encrypted (2048 bits), as the control server sends them.
// Run: TMPDIR=/dev/shm build-rel/bench/dispatch_bench/dispatch_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/conf/configure.h"
#include "agent/generator.h"
#include "common/task_server.h"
#include "emulators/control_emulator.h"
#include "mig_worker/worker.h"
#include "rpc/server.h"

namespace {

using namespace tarnwell;
using namespace std::chrono_literals;
using agent::Cfg;

constexpr char kToken[] = "bench-token";
constexpr int kWorkers = 8;
constexpr int64_t kBatch = 16;

int64_t rssBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t pages = 0, rss = 0;
  in >> pages >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

int64_t heapBytes() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// Samples the resident size until stopped; keeps the peak.
class PeakRss {
 public:
  PeakRss()
      : t_([this] {
          while (!stop_.load()) {
            peak_ = std::max(peak_.load(), rssBytes());
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  int64_t Stop() {
    stop_ = true;
    t_.join();
    return std::max(peak_.load(), rssBytes());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{0};
  std::thread t_;
};

struct Settings {
  int64_t requestTaskInterval = 0, updateTaskInterval = 1, dispatchConcurrency = 8;
  int64_t localBufferTaskSize = 10000, onlineTaskMaxNum = 250000;
  common::QuotaCfg quota{int64_t{1} << 40, int64_t{1} << 60, 1};
  std::chrono::milliseconds workerPause{0}, workerIdlePause{1};
};

Settings shippedDefaults() {
  Settings s;
  s.requestTaskInterval = 5;
  s.updateTaskInterval = 10;
  s.dispatchConcurrency = 4;
  s.localBufferTaskSize = 1000;
  s.onlineTaskMaxNum = 1000;
  s.quota = {1000, 1000 * 131072, 1};
  s.workerPause = 100ms;
  s.workerIdlePause = 1000ms;
  return s;
}

// The agent's side of one run: emulator, pool, task service and generator, in their start order.
class Road {
 public:
  Road(int64_t lines, int tasks, const Settings& s) : settings_(s) {
    const char* tmp = getenv("TMPDIR");
    dir_ = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
           ("dispatch_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    emu_.AddAccount("AK", "SK");
    // Every transfer task carries the four RSA-2048 ciphertexts of its keys, as in production.
    static const emulators::RsaKeyPair keys = [] {
      emulators::RsaKeyPair k;
      if (!emulators::MakeRsaKeyPair(&k, 2048)) std::abort();
      return k;
    }();
    emu_.SetPublicKey(keys.public_pem);
    if (!emu_.Start()) std::abort();
    for (int k = 0; k < tasks; ++k) {
      const int64_t n = lines / tasks + (k < lines % tasks ? 1 : 0);
      emulators::MigrationTaskScenario t;
      t.task_id = "mig" + std::to_string(k);
      t.src_ak = "source-access-key-id";
      t.src_sk = "source-secret-access-key-0123456789";
      t.dst_ak = "destination-access-key-id";
      t.dst_sk = "destination-secret-access-key-0123456789";
      std::string content;
      content.reserve(static_cast<size_t>(n) * 40);
      for (int64_t i = 0; i < n; ++i) {
        content += "data/part-" + std::to_string(k) + "-" + std::to_string(i) + ",STANDARD,1024\n";
      }
      t.slices = {{t.task_id + "_0", std::move(content)}};
      std::string why;
      if (!emu_.AddTask(t, &why)) std::abort();
      ids_.push_back(t.task_id);
    }
    total_ = lines;

    Cfg.Account.AccessKeyID = "AK";
    Cfg.Account.SecretAccessKey = "SK";
    Cfg.Server.Host = emu_.Endpoint();
    Cfg.Server.Path = "/v1/agent";
    Cfg.Agent.DataPath = dir_.string();
    Cfg.Agent.MigrationTaskList.clear();
    Cfg.Agent.SrcInternalEndpoint.clear();
    Cfg.Agent.DstInternalEndpoint.clear();
    Cfg.Agent.RequestTaskInterval = s.requestTaskInterval;
    Cfg.Agent.UpdateTaskInterval = s.updateTaskInterval;
    Cfg.Agent.DispatchConcurrency = s.dispatchConcurrency;
    Cfg.Agent.LocalBufferTaskSize = s.localBufferTaskSize;
    Cfg.Agent.OnlineTaskMaxNum = s.onlineTaskMaxNum;
    Cfg.Agent.TaskExpireTime = 600;
    Cfg.Agent.DispatchMaxRetryTimes = 3;
    Cfg.Agent.TaskUpdateMaxFailedNum = 1000;
    Cfg.Agent.StopGenWhenMaxRetry = 20;
    Cfg.Agent.WriteReport = false;

    pool_ = common::NewTaskManager(s.onlineTaskMaxNum, s.quota, &RealClock(), nullptr);
    service_ = std::make_unique<common::TaskServer>(kToken, *pool_);
    common::RegisterTaskServer(server_, *service_);
    if (server_.Start("127.0.0.1:0")) std::abort();
    gen_ = std::make_unique<agent::AgentGenerator>(pool_.get(), agent::NewListHTTPClient());
    if (gen_->init()) std::abort();
  }

  ~Road() {
    (void)gen_->Stop();
    for (auto& t : threads_) t.join();
    pool_->Stop();
    server_.Stop();
    emu_.Stop();
    std::filesystem::remove_all(dir_);
  }

  void StartAgent() {
    pool_->Start();
    threads_.emplace_back([this] { gen_->TaskGeneratorLoop(); });
    threads_.emplace_back([this] { gen_->TaskUpdateLoop(); });
  }

  // Fake workers until every object is reported finished to the server or the time is up.
  // Returns the completions the pool accepted.
  int64_t RunWorkers(std::chrono::seconds limit) {
    std::atomic<int64_t> done{0};
    std::atomic<bool> end{false};
    const std::string addr = "127.0.0.1:" + std::to_string(server_.Port());
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        auto [client, err] = mig_worker::NewMigrationClient(addr, kToken);
        if (err) std::abort();
        while (!end.load()) {
          std::vector<common::TaskInfo> tasks = client->getTask(kBatch);
          for (const common::TaskInfo& t : tasks) {
            common::CompleteTaskRequest r{0, t.TaskID, 0,  "success", "127.0.0.1", t.ObjectSize,
                                          0, "",       "", "",        ""};
            common::CompleteTaskResponse reply;
            if (!client->notifyTask(r, reply)) done.fetch_add(1);
          }
          auto pause = tasks.empty() ? settings_.workerIdlePause : settings_.workerPause;
          if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
      });
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !AllReported()) {
      std::this_thread::sleep_for(20ms);
    }
    end = true;
    for (auto& t : workers) t.join();
    return done.load();
  }

  // Whether the emulator holds every object of every migration task as finished.
  bool AllReported() {
    int64_t finished = 0;
    for (const auto& id : ids_) {
      auto state = nlohmann::json::parse(emu_.TaskState(id), nullptr, false);
      if (state.is_discarded()) return false;
      finished += state.value("finishedCount", int64_t{0});
    }
    return finished >= total_;
  }

  common::TaskManager& pool() { return *pool_; }

  // Transfer tasks the generator holds (every one made from a slice is in its migration task's
  // list until the checkpoint passes it).
  int64_t Held() {
    int64_t n = 0;
    for (const agent::MigrationTaskPtr& t : gen_->Tasks()) {
      MutexLock bl(t->TaskBuffer.Mu);
      n += static_cast<int64_t>(t->TaskBuffer.HasDoneTask.size());
    }
    return n;
  }

 private:
  Settings settings_;
  std::filesystem::path dir_;
  emulators::ControlEmulator emu_;
  std::vector<std::string> ids_;
  int64_t total_ = 0;
  std::unique_ptr<common::TaskManager> pool_;
  std::unique_ptr<common::TaskServer> service_;
  rpc::Server server_{rpc::ServerOptions{kToken}};
  std::unique_ptr<agent::AgentGenerator> gen_;
  std::vector<std::thread> threads_;
};

// One run: the agent starts, the workers drain it until every object is reported or the limit.
struct RunResult {
  double seconds = 0;
  int64_t done = 0, peakRss = 0;
};

RunResult runRoad(int64_t lines, int tasks, const Settings& s, std::chrono::seconds limit) {
  Road road(lines, tasks, s);
  const int64_t base = rssBytes();
  PeakRss sampler;
  auto start = std::chrono::steady_clock::now();
  road.StartAgent();
  RunResult r;
  r.done = road.RunWorkers(limit);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakRss = sampler.Stop() - base;
  return r;
}

void report(benchmark::State& state, const RunResult& r) {
  state.SetIterationTime(r.seconds);
  state.counters["tasks/s"] = static_cast<double>(r.done) / r.seconds;
  state.counters["completed"] = static_cast<double>(r.done);
  state.counters["peak_rss_mib"] = static_cast<double>(r.peakRss) / (1 << 20);
}

// Arguments: list lines, migration tasks (and consumers), OnlineTaskMaxNum.
void BM_Road(benchmark::State& state) {
  Settings s;
  s.dispatchConcurrency = state.range(1);
  s.onlineTaskMaxNum = state.range(2);
  for (auto _ : state) {
    report(state, runRoad(state.range(0), static_cast<int>(state.range(1)), s, 600s));
  }
}
BENCHMARK(BM_Road)
    ->Args({500000, 8, 100000})
    ->Args({1000000, 8, 100000})
    ->Args({2000000, 8, 100000})
    ->Args({1000000, 1, 100000})
    ->Args({1000000, 8, 250000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Argument: migration tasks.
void BM_RoadDefaults(benchmark::State& state) {
  for (auto _ : state) {
    report(state, runRoad(1000000, static_cast<int>(state.range(0)), shippedDefaults(), 30s));
  }
}
BENCHMARK(BM_RoadDefaults)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// No workers: the dispatch loop fills the pool's queue (up to twice OnlineTaskMaxNum) and each
// task is held by its migration task's list and the queue.
void BM_QueuedTaskMemory(benchmark::State& state) {
  constexpr int64_t kQueued = 200000;
  Settings s;
  s.onlineTaskMaxNum = kQueued / 2;
  double perTask = 0;
  for (auto _ : state) {
    Road road(kQueued * 2, 8, s);
    malloc_trim(0);
    const int64_t heap = heapBytes();
    road.StartAgent();
    auto deadline = std::chrono::steady_clock::now() + 120s;
    int64_t queued = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string info = road.pool().GetTaskPoolInfo();
      queued = std::stoll(info.substr(info.find("len is ") + 7));
      if (queued > kQueued) break;
      std::this_thread::sleep_for(20ms);
    }
    const int64_t held = road.Held();
    perTask = static_cast<double>(heapBytes() - heap) / static_cast<double>(held);
    state.counters["queued"] = static_cast<double>(queued);
    state.counters["held"] = static_cast<double>(held);
  }
  state.counters["heap_bytes_per_task"] = perTask;
}
BENCHMARK(BM_QueuedTaskMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
