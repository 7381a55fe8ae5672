// PUT and GET of 64 MiB objects through the object requests to the object store emulator on
// loopback, each with its CRC-64 and without, in the same run against the same server:
//  - PUT with the CRC-64 tracker (PutObject: every byte sent enters the digest, compared with the
//    store's answer) against the same request sent through the request layer without the tracker;
//  - GET read through a running CRC-64 (what a copy that verifies its source does) against the
//    same GET read into a buffer alone.
// The store keeps objects in files and computes its own CRC-64 for every upload in both cases;
// its MD5 and the service emulator's body digest are off, and the client sends no MD5, so the
// difference between the pairs is the client's CRC-64. Throughput is body bytes per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "emulators/object_store/object_store_emulator.h"
#include "jex/body.h"
#include "services/ruk/api/object.h"
#include "util/crc.h"

namespace {

using namespace tarnwell;

constexpr int64_t kObjectSize = int64_t{64} << 20;

struct Fixture {
  emulators::ObjectStoreEmulator store{[] {
    emulators::ObjectStoreEmulator::Options o;
    o.service.digests = false;
    o.md5 = false;
    return o;
  }()};
  std::string data;
  std::shared_ptr<jex::JexClient> client;

  Fixture() {
    if (!store.Start()) {
      std::fprintf(stderr, "object store emulator did not start\n");
      std::exit(1);
    }
    store.Service().AddCredential("AK", "SK");
    data.resize(static_cast<size_t>(kObjectSize));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 7919);
    auto conf = std::make_shared<jex::JexClientConfiguration>();
    conf->Endpoint = store.Endpoint();
    conf->UserAgent = jex::DEFAULT_USER_AGENT;
    conf->Credentials =
        std::make_shared<auth::JexCredentials>(auth::JexCredentials{"AK", "SK", ""});
    conf->SignOption = auth::NewDefaultSignOptions();
    conf->Retry = ruk::api::DEFAULT_RUK_RETRY_POLICY;
    conf->ConnectionTimeoutInMillis = 1200000;
    auto [c, err] =
        jex::NewJexClientWithExclusiveHTTPClient(conf, std::make_shared<auth::JexV1Signer>());
    if (err) {
      std::fprintf(stderr, "client: %s\n", err.Text().c_str());
      std::exit(1);
    }
    client = c;
  }

  // A rewindable body over the bytes in place (no copy per iteration, no MD5).
  std::shared_ptr<jex::Body> Body() const {
    return std::make_shared<jex::Body>(jex::NewTeeReadNopCloser(io::BytesReader::View(data)),
                                       kObjectSize, "");
  }
};

Fixture* gFixture = nullptr;  // made by the first benchmark, removed (with its files) at the end

Fixture& F() {
  if (!gFixture) gFixture = new Fixture();
  return *gFixture;
}

void BM_Put(benchmark::State& state) {
  Fixture& f = F();
  bool crc = state.range(0) != 0;
  for (auto _ : state) {
    Error err;
    if (crc) {
      err = ruk::api::PutObject(*f.client, "bench", "object", f.Body(), nullptr, nullptr).Err;
    } else {
      // PutObject's request without the tracker.
      ruk::api::RukRequest req;
      ruk::api::RukResponse resp;
      req.SetUri(ruk::api::getObjectUri("bench", "object"));
      req.SetMethod("PUT");
      req.SetBucket("bench");
      req.SetBody(f.Body());
      req.SetHeader("Content-Type", ruk::api::getDefaultContentType("object"));
      err = ruk::api::SendRequest(*f.client, req, resp, ruk::api::newDefaultRukContext());
      if (!err && resp.Body()) (void)resp.Body()->Close();
    }
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectSize);
}

void BM_Get(benchmark::State& state) {
  Fixture& f = F();
  bool crc = state.range(0) != 0;
  if (!f.store.Object("bench", "read")) f.store.Seed("bench", "read", f.data);
  std::string buf(size_t{128} << 10, '\0');  // read pieces that stay in cache for the digest
  uint64_t sum = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    auto [got, err] = ruk::api::GetObject(*f.client, "bench", "read", nullptr, nullptr);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    util::Crc64 digest;
    int64_t total = 0;
    for (;;) {
      auto [n, rerr] = got->Body->Read(buf.data(), buf.size());
      if (crc) digest.Update(buf.data(), n);
      ++reads;
      total += static_cast<int64_t>(n);
      if (rerr) break;
    }
    (void)got->Body->Close();
    if (total != kObjectSize || (crc && digest.Sum64() != util::Crc64Checksum(f.data))) {
      state.SkipWithError("short or corrupted read");
      return;
    }
    sum += digest.Sum64();
  }
  benchmark::DoNotOptimize(sum);
  state.counters["reads_per_object"] =
      static_cast<double>(reads) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * kObjectSize);
}

// The digest alone over the object in memory, for scale.
void BM_Crc64Only(benchmark::State& state) {
  Fixture& f = F();
  uint64_t sum = 0;
  for (auto _ : state) sum += util::Crc64Checksum(f.data);
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(state.iterations() * kObjectSize);
}

BENCHMARK(BM_Crc64Only)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Put)->ArgName("crc64")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get)->ArgName("crc64")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete gFixture;  // stops the emulator and removes its objects
  return 0;
}
