// Throughput of the project's running digests (CRC-64, CRC-32C, CRC-32, MD5) over a 4 KiB and a
// 64 MiB buffer, with memcpy over the same buffer as the physical reference. After the usual
// Google Benchmark output it prints, per size, each digest's rate and how many times slower than
// memcpy it is, because absolute rates drift on a shared machine and the ratio does not. A plain
// byte-table CRC-64 (the library's portable fallback) is measured too, to show what the folding
// code is worth.
#include <benchmark/benchmark.h>
#include <isa-l/crc64.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "util/crc.h"
#include "util/md5.h"

namespace {

using tarnwell::util::Crc32;
using tarnwell::util::Crc32c;
using tarnwell::util::Crc64;
using tarnwell::util::Md5;

// 64-byte aligned, so that memcpy's rate does not depend on where the allocator put a buffer.
struct Buffer {
  explicit Buffer(size_t n)
      : data(static_cast<char*>(std::aligned_alloc(64, (n + 63) / 64 * 64))), size(n) {}
  ~Buffer() { std::free(data); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  char* data;
  size_t size;
};

// The same random bytes for every benchmark of one size.
const Buffer& source(size_t n) {
  static std::map<size_t, std::unique_ptr<Buffer>> buffers;
  auto& b = buffers[n];
  if (!b) {
    b = std::make_unique<Buffer>(n);
    std::mt19937_64 rng(n);
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = rng();
      std::memcpy(b->data + i, &v, std::min<size_t>(8, n - i));
    }
  }
  return *b;
}

void memcpyBench(benchmark::State& state, size_t n) {
  const Buffer& src = source(n);
  Buffer dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data, src.data, n);
    benchmark::DoNotOptimize(dst.data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// Each iteration digests the buffer from a fresh state through the io::Writer interface, as a
// body's sink sees it.
template <class H>
void hashBench(benchmark::State& state, size_t n) {
  const Buffer& src = source(n);
  H h;
  for (auto _ : state) {
    h.Reset();
    tarnwell::io::Writer& w = h;
    auto r = w.Write(src.data, n);
    benchmark::DoNotOptimize(r);
    if constexpr (std::is_same_v<H, Md5>) {
      auto sum = h.Sum();
      benchmark::DoNotOptimize(sum);
    } else if constexpr (std::is_same_v<H, Crc64>) {
      benchmark::DoNotOptimize(h.Sum64());
    } else {
      benchmark::DoNotOptimize(h.Sum32());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void tableCrc64Bench(benchmark::State& state, size_t n) {
  const Buffer& src = source(n);
  for (auto _ : state) {
    uint64_t crc = crc64_ecma_refl_base(0, reinterpret_cast<const unsigned char*>(src.data), n);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

struct Size {
  const char* label;
  size_t bytes;
};
constexpr Size kSizes[] = {{"4KiB", 4096}, {"64MiB", size_t{64} << 20}};
constexpr const char* kDigests[] = {"crc64", "crc32c", "crc32", "md5", "crc64-table"};

// Prints the normal console output and remembers each run's rate for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      rates_[r.benchmark_name()].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    std::printf("\n| digest | buffer | digest GiB/s | memcpy GiB/s | memcpy / digest |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const auto& size : kSizes) {
      double ref = rate(std::string("memcpy/") + size.label);
      for (const char* d : kDigests) {
        double r = rate(std::string(d) + "/" + size.label);
        if (r <= 0 || ref <= 0) continue;
        std::printf("| %s | %s | %.2f | %.2f | %.2fx |\n", d, size.label, r / kGiB, ref / kGiB,
                    ref / r);
      }
    }
  }

 private:
  // The median over repetitions (--benchmark_repetitions), 0 when the benchmark did not run.
  double rate(const std::string& name) const {
    auto it = rates_.find(name);
    if (it == rates_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& size : kSizes) {
    const size_t n = size.bytes;
    const std::string s = size.label;
    benchmark::RegisterBenchmark(("memcpy/" + s).c_str(), memcpyBench, n);
    benchmark::RegisterBenchmark(("crc64/" + s).c_str(), hashBench<Crc64>, n);
    benchmark::RegisterBenchmark(("crc32c/" + s).c_str(), hashBench<Crc32c>, n);
    benchmark::RegisterBenchmark(("crc32/" + s).c_str(), hashBench<Crc32>, n);
    benchmark::RegisterBenchmark(("md5/" + s).c_str(), hashBench<Md5>, n);
    benchmark::RegisterBenchmark(("crc64-table/" + s).c_str(), tableCrc64Bench, n);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
