// Logging throughput and caller-side cost: our worker-side file writer against spdlog's
// asynchronous file logger, with the same line layout, queue length and messages.
//
//   File throughput: records per second from Info calls to bytes in the file (drain included).
//   Caller cost: Info calls while the queue has room (bursts of 1000 per thread, smaller than the
//   queue, timed by hand; the drain between bursts is not timed), 1 and 8 threads. Time is per
//   burst; items_per_second counts calls of all threads.
//   Filtered: a call below every filter's level.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "worker_log/filterlog/filterlog.h"
#include "worker_log/filterlog/time_file_writer.h"

namespace {

namespace wf = tarnwell::worker_log::filterlog;

constexpr int kQueue = 10240;
constexpr int kBurst = 1000;  // per thread; 8 threads stay below the queue length

std::string tempDir() {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "log_bench.XXXXXX").string();
    return std::string(mkdtemp(tmpl.data()));
  }();
  return dir;
}

const std::string kObject = "bucket-a/prefix/object-000123.dat";

// ---- ours ----

struct Ours {
  wf::Logger logger;
  std::shared_ptr<wf::TimeFileLogWriter> writer;
  Ours() {
    wf::LogBufferLength = kQueue;
    wf::LogWithBlocking = true;
    std::string path = tempDir() + "/ours.log";
    std::filesystem::remove(path);
    writer = wf::NewTimeFileLogWriter(path, "H", 0);
    writer->SetFormat("[%D %T] [%L] (%S) %M");
    logger.Set("log_wf", wf::Filter{wf::INFO, writer});
  }
  static Ours& Get() {
    static Ours* o = new Ours();
    return *o;
  }
};

// ---- spdlog ----

// spdlog's own file sink (formatter and file helper, as basic_file_sink_mt does it) that also
// counts what it has written, so a benchmark can wait for the queue to drain.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  CountingSink(const std::string& path, bool truncate) { file_.open(path, truncate); }
  std::atomic<int64_t> written{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    file_.write(formatted);
    written.fetch_add(1, std::memory_order_release);
  }
  void flush_() override { file_.flush(); }

 private:
  spdlog::details::file_helper file_;
};

struct Peer {
  std::shared_ptr<CountingSink> sink;
  std::shared_ptr<spdlog::async_logger> logger;
  std::atomic<int64_t> sent{0};
  Peer() {
    std::string path = tempDir() + "/spdlog.log";
    std::filesystem::remove(path);
    spdlog::init_thread_pool(kQueue, 1);
    sink = std::make_shared<CountingSink>(path, true);
    logger = std::make_shared<spdlog::async_logger>("peer", sink, spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::block);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] (%s:%#) %v");
    logger->set_level(spdlog::level::info);
  }
  void Drain(int64_t upto) {
    while (sink->written.load(std::memory_order_acquire) < upto) std::this_thread::yield();
  }
  static Peer& Get() {
    static Peer* p = new Peer();
    return *p;
  }
};

#define PEER_INFO(...) SPDLOG_LOGGER_CALL(Peer::Get().logger, spdlog::level::info, __VA_ARGS__)
#define PEER_DEBUG(...) SPDLOG_LOGGER_CALL(Peer::Get().logger, spdlog::level::debug, __VA_ARGS__)

// ---- file throughput ----

void BM_File_Ours(benchmark::State& state) {
  Ours& o = Ours::Get();
  int i = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBurst; ++k) o.logger.Info("task %d finished: %s", ++i, kObject);
    o.writer->Sync();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_File_Spdlog(benchmark::State& state) {
  Peer& p = Peer::Get();
  int i = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBurst; ++k) PEER_INFO("task {} finished: {}", ++i, kObject);
    p.Drain(p.sent.fetch_add(kBurst) + kBurst);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

// ---- caller cost ----

void BM_Call_Ours(benchmark::State& state) {
  Ours& o = Ours::Get();
  int i = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kBurst; ++k) o.logger.Info("task %d finished: %s", ++i, kObject);
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    o.writer->Sync();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_Call_Spdlog(benchmark::State& state) {
  Peer& p = Peer::Get();
  int i = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kBurst; ++k) PEER_INFO("task {} finished: {}", ++i, kObject);
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    p.Drain(p.sent.fetch_add(kBurst) + kBurst);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

// ---- filtered out ----

void BM_Filtered_Ours(benchmark::State& state) {
  Ours& o = Ours::Get();
  int i = 0;
  for (auto _ : state) o.logger.Debug("task %d finished: %s", ++i, kObject);
  benchmark::DoNotOptimize(i);
}

void BM_Filtered_Spdlog(benchmark::State& state) {
  Peer::Get();
  int i = 0;
  for (auto _ : state) PEER_DEBUG("task {} finished: {}", ++i, kObject);
  benchmark::DoNotOptimize(i);
}

BENCHMARK(BM_File_Ours)->UseRealTime();
BENCHMARK(BM_File_Spdlog)->UseRealTime();
BENCHMARK(BM_Call_Ours)->UseManualTime();
BENCHMARK(BM_Call_Spdlog)->UseManualTime();
BENCHMARK(BM_Call_Ours)->UseManualTime()->Threads(8);
BENCHMARK(BM_Call_Spdlog)->UseManualTime()->Threads(8);
BENCHMARK(BM_Filtered_Ours);
BENCHMARK(BM_Filtered_Spdlog);

}  // namespace

// The log files of a run take gigabytes: they go with the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(tempDir(), ec);
  std::_Exit(0);
}
