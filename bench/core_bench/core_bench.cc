// Uploads through the core client against curl, in one run against the same local server (the
// service emulator with digests and signature checks off, so the server costs the same for all):
//  - curl -T of a 256 MiB file (the reference);
//  - SendRequest with a file body (NewBodyFromFileV2): retries replay from the file itself;
//  - SendRequest with the same file behind a stream that cannot seek: the body is copied into
//    memory while it is sent (the replay copy);
//  - SendRequestV2 with the file body: rewound, never copied.
// Throughput is bytes per second of body. Peak memory needs one process per case: run.sh runs
// each case under /usr/bin/time -v and prints the table.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "emulators/service_emulator.h"
#include "jex/client.h"

extern char** environ;

namespace {

using namespace tarnwell;

constexpr int64_t kBodySize = int64_t{256} << 20;

struct Fixture {
  emulators::ServiceEmulator emu{[] {
    emulators::ServiceEmulator::Options o;
    o.verify_auth = false;
    o.digests = false;
    o.keep_bodies = false;
    return o;
  }()};
  std::string file;
  std::shared_ptr<jex::JexClient> client;

  Fixture() {
    if (!emu.Start()) {
      std::fprintf(stderr, "emulator did not start\n");
      std::exit(1);
    }
    const char* dir = std::getenv("CORE_BENCH_DIR");
    file = std::string(dir ? dir : "/tmp") + "/core_bench_body_" + std::to_string(getpid());
    auto [f, err] = io::File::Create(file);
    if (err) {
      std::fprintf(stderr, "create %s: %s\n", file.c_str(), err.Text().c_str());
      std::exit(1);
    }
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (int64_t done = 0; done < kBodySize; done += static_cast<int64_t>(chunk.size())) {
      if (auto [n, werr] = f->Write(chunk.data(), chunk.size()); werr) {
        std::fprintf(stderr, "write %s: %s\n", file.c_str(), werr.Text().c_str());
        unlink(file.c_str());
        std::exit(1);
      }
    }
    (void)f->Close();

    auto conf = std::make_shared<jex::JexClientConfiguration>();
    conf->Endpoint = emu.Endpoint();
    conf->UserAgent = jex::DEFAULT_USER_AGENT;
    conf->Credentials =
        std::make_shared<auth::JexCredentials>(auth::JexCredentials{"AK", "SK", ""});
    conf->SignOption = auth::NewDefaultSignOptions();
    conf->Retry = jex::DEFAULT_RETRY_POLICY;  // retries possible: SendRequest keeps its replay
    conf->ConnectionTimeoutInMillis = 1200000;
    auto [c, cerr] =
        jex::NewJexClientWithExclusiveHTTPClient(conf, std::make_shared<auth::JexV1Signer>());
    if (cerr) {
      std::fprintf(stderr, "client: %s\n", cerr.Text().c_str());
      unlink(file.c_str());
      std::exit(1);
    }
    client = c;
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// The file read through a stream that cannot seek, so SendRequest has to copy it.
class unseekableFile : public io::ReadCloser {
 public:
  explicit unseekableFile(std::shared_ptr<io::File> f) : f_(std::move(f)) {}
  Result<size_t> Read(char* p, size_t n) override { return f_->Read(p, n); }
  Error Close() override { return f_->Close(); }

 private:
  std::shared_ptr<io::File> f_;
};

enum class mode { kFile, kStreamCopy, kV2File };

void sendOnce(benchmark::State& state, mode m) {
  Fixture& fx = fixture();
  std::shared_ptr<jex::Body> body;
  if (m == mode::kStreamCopy) {
    auto [f, err] = io::File::Open(fx.file);
    if (err) return state.SkipWithError(err.Text().c_str());
    body = std::make_shared<jex::Body>(std::make_shared<unseekableFile>(f), kBodySize, "");
  } else {
    auto [b, err] = jex::NewBodyFromFileV2(fx.file, false);
    if (err) return state.SkipWithError(err.Text().c_str());
    body = b;
  }
  jex::JexRequest req;
  req.SetMethod("PUT");
  req.SetUri("/bench/object");
  req.SetBody(body);
  jex::JexResponse resp;
  Error err =
      m == mode::kV2File ? fx.client->SendRequestV2(req, resp) : fx.client->SendRequest(req, resp);
  if (err) return state.SkipWithError(err.Text().c_str());
  (void)resp.Body()->Close();
}

void BM_SendRequestFile(benchmark::State& state) {
  for (auto _ : state) sendOnce(state, mode::kFile);
  state.SetBytesProcessed(state.iterations() * kBodySize);
}
void BM_SendRequestStreamCopy(benchmark::State& state) {
  for (auto _ : state) sendOnce(state, mode::kStreamCopy);
  state.SetBytesProcessed(state.iterations() * kBodySize);
}
void BM_SendRequestV2File(benchmark::State& state) {
  for (auto _ : state) sendOnce(state, mode::kV2File);
  state.SetBytesProcessed(state.iterations() * kBodySize);
}

// curl -T of the same file to the same server; its own peak memory comes from wait4.
void BM_CurlUpload(benchmark::State& state) {
  Fixture& fx = fixture();
  std::string url = "http://" + fx.emu.Endpoint() + "/bench/object";
  long maxrss_kib = 0;
  for (auto _ : state) {
    const char* argv[] = {"curl", "-sS",           "-o",        "/dev/null",
                          "-T",   fx.file.c_str(), url.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      return state.SkipWithError("curl could not be started");
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return state.SkipWithError("curl failed");
    }
    maxrss_kib = std::max(maxrss_kib, ru.ru_maxrss);
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
  state.counters["curl_peak_rss_MiB"] = static_cast<double>(maxrss_kib) / 1024.0;
}

BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_SendRequestFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_SendRequestStreamCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_SendRequestV2File)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture& fx = fixture();  // the body file and the server exist before the first case is timed
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(fx.file.c_str());  // _Exit runs no destructors
  std::_Exit(0);
}
