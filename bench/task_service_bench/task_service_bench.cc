// The task service through the real call layer on loopback, against its physical reference in
// the same run:
//  (a) 100,000 queued transfer tasks drained by 1, 8 or 32 concurrent workers, each on its own
//      connection: GetTask with 16 tasks (the default RPCRequestMaxTasks), then one NotifyTask per
//      task. Reported: leases and completions per second, and the peak number of the agent's
//      service threads (accept, one per connection, one per running call, the pool's check loop).
//  (b) the same exchanges as raw frames of the same sizes over plain loopback TCP (one server
//      thread per connection, no JSON, no pool): what the connection itself allows.
// Run: build/bench/task_service_bench/task_service_bench --benchmark_repetitions=3
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/task_server.h"
#include "rpc/net.h"

namespace {

using namespace tarnwell;
using namespace tarnwell::common;

// Divides evenly by kBatch: 100000 / 16 = 6250 full batches, so the reference run covers exactly
// the same number of tasks.
constexpr int kTasks = 100000;
constexpr int kBatch = 16;

// Only the object name depends on i. The other fields are filled to realistic lengths because
// realSizes measures the JSON made from these same tasks.
std::shared_ptr<TransferTask> typicalTask(int i) {
  auto t = std::make_shared<TransferTask>();
  t->SrcType = 6;
  t->SrcAkEncrypt = std::string(256, 'a');  // RSA-2048 ciphertexts
  t->SrcSkEncrypt = std::string(256, 'b');
  t->DstAkEncrypt = std::string(256, 'c');
  t->DstSkEncrypt = std::string(256, 'd');
  t->SrcEndpoint = "https://s3.eu-west-1.amazonaws.com";
  t->SrcBucketName = "source-bucket";
  t->SrcObjectName = "data/2024/06/part-" + std::to_string(i) + ".parquet";
  t->SrcRegion = "eu-west-1";
  t->DstEndpoint = "ruk.example.internal";
  t->DstBucketName = "destination-bucket";
  t->DstRegion = "region-1";
  t->DstPrefix = "migrated/";
  t->EncryptionType = 1;
  t->MigTaskInfoID = "mig-0001";
  t->TaskCreatetime = 1700000000;
  t->GenTransferID();
  t->TaskExpiretime = 600;
  t->MaxRetryTime = 3;
  t->ObjectSize = 1 << 20;
  t->ListObjectMD5 = "9e107d9d372bb6826bd81d3542a419d6";
  return t;
}

// The agent's service threads now alive, by the names they carry.
int serviceThreads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the directory read and this open; name then stays empty and the
    // thread is not counted.
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind("rpc-", 0) == 0 || name == "task-check") ++n;
  }
  closedir(d);
  return n;
}

// Samples serviceThreads() until stopped; keeps the peak.
class PeakThreads {
 public:
  PeakThreads() : t_([this] {
      while (!stop_.load()) {
        // Only the sampling thread stores to peak_, so a separate load and store lose no update. A
        // burst of threads shorter than the 1 ms pause can go unseen.
        peak_ = std::max(peak_.load(), serviceThreads());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  // Has to be called once before the object is destroyed, since destroying a std::thread that is
  // still joinable terminates the process.
  int Stop() {
    stop_ = true;
    t_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  // Declared last because members are initialised in order: the thread reads stop_ and peak_ as
  // soon as it starts.
  std::thread t_;
};

// The whole service side of one iteration. The order of the members matters: service is built on
// *pool, so pool has to be constructed first and destroyed last.
struct Agent {
  std::unique_ptr<TaskManager> pool =
      NewTaskManager(kTasks, {int64_t{1} << 40, int64_t{1} << 60, 1}, &RealClock(), nullptr);
  TaskServer service{"bench-token", *pool};
  rpc::Server server{rpc::ServerOptions{"bench-token"}};

  Agent() {
    pool->UpdateMigrationMap({"mig-0001"});
    // The queue is filled before the server starts, so the workers find all the tasks waiting and
    // the timed part holds no task creation. The id in the migration map above is the one
    // typicalTask gives each task.
    for (int i = 0; i < kTasks; ++i) (void)pool->AddTask(typicalTask(i));
    RegisterTaskServer(server, service);
    if (Error err = server.Start("127.0.0.1:0")) std::abort();
    pool->Start();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(server.Port()); }
};

// Each iteration drains a fresh Agent. The clock is read by hand around the workers alone, which
// keeps building the agent and its 100,000 tasks out of the result; connecting is inside the timed
// part.
void BM_TaskService(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  int64_t leases = 0, completions = 0;
  int peak = 0;
  double seconds = 0;
  for (auto _ : state) {
    Agent agent;
    std::atomic<int64_t> leased{0}, done{0};
    PeakThreads sampler;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        auto [c, err] = TaskServiceClient::Dial(agent.addr(), "bench-token");
        if (err) std::abort();
        for (;;) {
          auto [reply, gerr] = c->GetTask({kBatch, "bench-token", "127.0.0.1"});
          // An empty reply is how a worker learns that the queue is drained; a failed call ends it
          // too, and then the counters show fewer leases.
          if (gerr || reply.Tasks.empty()) return;
          leased.fetch_add(static_cast<int64_t>(reply.Tasks.size()));
          for (const TaskInfo& t : reply.Tasks) {
            CompleteTaskRequest r{0, t.TaskID, 0, "success", "127.0.0.1", t.ObjectSize, 0,
                                  "12345678901234567890", "12345678901234567890",
                                  "9e107d9d372bb6826bd81d3542a419d6",
                                  "9e107d9d372bb6826bd81d3542a419d6"};
            auto [rep, nerr] = c->NotifyTask(r);
            // Counts only the completions the service accepted, so completions/s falls below
            // leases/s if some are refused.
            if (!nerr && rep.Code == 0) done.fetch_add(1);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    // The sampler is stopped after the workers have joined but before the pool stops, so its
    // samples span the whole drain.
    peak = std::max(peak, sampler.Stop());
    seconds += s;
    leases += leased.load();
    completions += done.load();
    agent.pool->Stop();
  }
  // seconds is wall time, not a sum over workers, so the rates are those of the service as a
  // whole.
  state.counters["leases/s"] = static_cast<double>(leases) / seconds;
  state.counters["completions/s"] = static_cast<double>(completions) / seconds;
  // GetTask calls are derived from the leases, rounded up: 100000 leases give 6250 calls, 106250
  // with the completions. The empty reply that ends each worker is not counted.
  state.counters["calls/s"] =
      static_cast<double>(completions + (leases + kBatch - 1) / kBatch) / seconds;
  state.counters["agent_threads_peak"] = peak;
}
BENCHMARK(BM_TaskService)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Reference: the same exchanges as raw frames over loopback TCP ----

// The sizes of the real frames' payloads.
struct Sizes {
  size_t get_req, get_rep, notify_req, notify_rep;
};

// Serialises one example of each request and reply inside a seq/method/params or seq/result
// envelope and keeps only the lengths. The GetTask reply holds a full batch of 16 tasks, which
// makes it the largest of the four.
Sizes realSizes() {
  using nlohmann::json;
  auto frame = [](const char* method, const json& params) {
    return json{{"seq", 123456}, {"method", method}, {"params", params}}.dump().size();
  };
  auto reply = [](const json& result) { return json{{"seq", 123456}, {"result", result}}.dump().size(); };
  json j;
  Sizes s{};
  ToJson(GetTaskRequest{kBatch, "bench-token", "127.0.0.1"}, j);
  s.get_req = frame("TaskServer.GetTask", j);
  GetTaskResponse rep;
  for (int i = 0; i < kBatch; ++i) rep.Tasks.push_back(toTranstask(*typicalTask(i)));
  ToJson(rep, j);
  s.get_rep = reply(j);
  ToJson(CompleteTaskRequest{0, rep.Tasks[0].TaskID, 0, "success", "127.0.0.1", 1 << 20, 0,
                             "12345678901234567890", "12345678901234567890",
                             "9e107d9d372bb6826bd81d3542a419d6", "9e107d9d372bb6826bd81d3542a419d6"},
         j);
  s.notify_req = frame("TaskServer.NotifyTask", j);
  ToJson(CompleteTaskResponse{0, ""}, j);
  s.notify_rep = reply(j);
  return s;
}

bool readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    // recv may return fewer bytes than asked for, hence the loop. Zero means the peer closed the
    // connection, which counts as failure here because bytes are still owed.
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the benchmark.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A request frame names, in its first 4 payload bytes, the payload size of its reply.
class EchoServer {
 public:
  // The accept thread is detached and uses this, so the object has to outlive the runs that
  // connect to it.
  EchoServer() {
    auto [sock, err] = rpc::internal::Listen("127.0.0.1:0");
    if (err) std::abort();
    port_ = rpc::internal::LocalPort(sock);
    listener_ = std::move(sock);
    std::thread([this] {
      for (;;) {
        int c = ::accept(listener_.fd(), nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] { serve(c); }).detach();
      }
    }).detach();
  }
  int port() const { return port_; }

 private:
  static void serve(int c) {
    int one = 1;
    // Sends small replies at once instead of letting Nagle's algorithm hold them back.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in, out;
    for (;;) {
      uint32_t n;
      if (!readFull(c, reinterpret_cast<char*>(&n), 4)) break;
      in.resize(ntohl(n));
      if (!readFull(c, in.data(), in.size())) break;
      uint32_t want;
      // Copied without a byte swap, unlike the frame length, because exchange writes it in host
      // order within the same process.
      std::memcpy(&want, in.data(), 4);
      out.assign(4 + want, 'r');
      uint32_t be = htonl(want);
      std::memcpy(out.data(), &be, 4);
      if (!writeFull(c, out.data(), out.size())) break;
    }
    ::close(c);
  }
  rpc::internal::Socket listener_;
  int port_;
};

// One exchange on a raw connection: a request payload of req bytes, a reply of rep bytes.
bool exchange(int fd, std::string& buf, size_t req, size_t rep) {
  // For req = 100 this sends 104 bytes: the length 100 in bytes 0 to 3, the wanted reply size in
  // bytes 4 to 7, then filler. req must be at least 4 to hold that size. buf is then reused for
  // the reply, which saves an allocation per exchange.
  buf.assign(4 + req, 'q');
  uint32_t be = htonl(static_cast<uint32_t>(req));
  uint32_t want = static_cast<uint32_t>(rep);
  std::memcpy(buf.data(), &be, 4);
  std::memcpy(buf.data() + 4, &want, 4);
  if (!writeFull(fd, buf.data(), buf.size())) return false;
  uint32_t n;
  if (!readFull(fd, reinterpret_cast<char*>(&n), 4)) return false;
  buf.resize(ntohl(n));
  return readFull(fd, buf.data(), buf.size());
}

void BM_LoopbackReference(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  // Static, so a single server and port serve all the worker counts.
  static EchoServer echo;
  const Sizes sizes = realSizes();
  const int batches = kTasks / kBatch;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<int> next{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        auto [sock, err] = rpc::internal::Dial("127.0.0.1:" + std::to_string(echo.port()),
                                               std::chrono::seconds(10));
        if (err) std::abort();
        rpc::internal::TuneConnection(sock, std::nullopt);
        const int fd = sock.fd();
        std::string buf;
        // The shared counter hands out batches 0 to 6249; each worker stops at its first number
        // past the end, so no batch is run twice.
        while (next.fetch_add(1) < batches) {
          exchange(fd, buf, sizes.get_req, sizes.get_rep);
          for (int i = 0; i < kBatch; ++i) exchange(fd, buf, sizes.notify_req, sizes.notify_rep);
        }
      });
    }
    for (auto& t : threads) t.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    seconds += s;
  }
  const double tasks = static_cast<double>(batches) * kBatch * state.iterations();
  state.counters["leases/s"] = tasks / seconds;
  state.counters["completions/s"] = tasks / seconds;
  // Each task costs one notify plus a sixteenth of a get, 1.0625 calls, which for 100000 tasks is
  // the same 106250 as in BM_TaskService.
  state.counters["calls/s"] = tasks * (1.0 + 1.0 / kBatch) / seconds;
  state.counters["get_reply_bytes"] = static_cast<double>(sizes.get_rep);
}
// The same worker counts as BM_TaskService, so the rows can be compared pair by pair.
BENCHMARK(BM_LoopbackReference)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
