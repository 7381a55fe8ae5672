// A 1 GiB multipart upload of a file with 8 parts in flight, against a single 1 GiB PUT of the same
// file, through the object storage client to the object store emulator on 127.0.0.1.
//
// The emulator runs in a child process (forked before any thread starts), so the peak resident
// memory this process reports is the client's own: parts are sent from file sections, never
// copied, so it should stay near a constant however large the parts are. The emulator keeps the
// objects in files under a temporary directory of TMPDIR (the upload's source file goes there
// too; TMPDIR=/dev/shm keeps the disk out of the measurement) and computes their CRC-64 and
// CRC-32C, MD5 off; completion copies nothing (the parts' files become the object's).
//
//   ruk_multipart_bench [single|multipart|both] [size MiB, default 1024] [parts in flight, 8]
//
// Each mode prints one line: mode, bytes, seconds, MiB/s and the process's peak RSS in MiB. Run
// each mode in its own process to see each one's peak memory (run.sh does).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "services/ruk/client.h"
#include "support/store_child.h"

using namespace tarnwell;

namespace {

std::chrono::steady_clock::time_point gStart;
double gPartsSeconds = 0;  // of the last multipart run: until every part was stored

Error Single(ruk::Client& client, const std::string& path) {
  return client.PutObjectFromFile("bench", "single", path, nullptr).err;
}

Error Multipart(ruk::Client& client, const std::string& path, int64_t size, int inFlight) {
  auto [file, ferr] = io::File::Open(path);
  if (ferr) return ferr;
  auto [init, ierr] = client.BasicInitiateMultipartUpload("bench", "multi");
  if (ierr) return ierr;
  const int64_t partSize = (size + inFlight - 1) / inFlight;
  const int parts = static_cast<int>((size + partSize - 1) / partSize);
  std::vector<std::string> etags(parts);
  std::vector<Error> errs(parts);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < inFlight; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < parts; i = next++) {
        int64_t off = i * partSize;
        int64_t n = std::min(partSize, size - off);
        auto r = client.UploadPartFromSectionFile("bench", "multi", init->UploadId, i + 1, file,
                                                  off, n, nullptr);
        etags[i] = r.value;
        errs[i] = r.err;
      }
    });
  }
  for (auto& t : workers) t.join();
  for (const auto& e : errs) {
    if (e) {
      (void)client.AbortMultipartUpload("bench", "multi", init->UploadId);
      return e;
    }
  }
  gPartsSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - gStart).count();
  ruk::api::CompleteMultipartUploadArgs args;
  for (int i = 0; i < parts; ++i) args.Parts.push_back({i + 1, etags[i]});
  return client.CompleteMultipartUploadFromStruct("bench", "multi", init->UploadId, &args).err;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "both";
  int64_t size = (argc > 2 ? std::atoll(argv[2]) : 1024) << 20;
  int inFlight = argc > 3 ? std::atoi(argv[3]) : 8;
  if (size <= 0 || inFlight <= 0) bench::Fail("bad arguments");
  const std::string& root = bench::BeginRun("ruk_multipart_bench");
  int port = bench::StartStore(root + "/store");
  std::string path = root + "/upload.bin";
  bench::MakePatternFile(path, size);

  auto config = ruk::NewRukClientConfig("AK", "SK", "127.0.0.1:" + std::to_string(port));
  auto [client, err] = ruk::NewClientWithConfig(config);
  if (err) bench::Fail(err.Text());

  int status = 0;
  for (const std::string& m : {std::string("single"), std::string("multipart")}) {
    if (mode != "both" && mode != m) continue;
    auto start = gStart = std::chrono::steady_clock::now();
    Error e = m == "single" ? Single(*client, path) : Multipart(*client, path, size, inFlight);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (e) {
      std::fprintf(stderr, "%s failed: %s\n", m.c_str(), e.Text().c_str());
      status = 1;
      continue;
    }
    std::printf("%-10s %lld bytes %.2f s %.1f MiB/s peak RSS %.1f MiB", m.c_str(),
                static_cast<long long>(size), secs, static_cast<double>(size) / (1 << 20) / secs,
                bench::PeakRssMiB());
    if (m == "multipart") {
      std::printf(" (%d parts in flight; parts stored after %.2f s)", inFlight, gPartsSeconds);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  bench::EndRun();
  return status;
}
