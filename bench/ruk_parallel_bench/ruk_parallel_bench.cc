// UploadSuperFile and DownloadSuperFile of a 1 GiB file through the object storage client to the
// object store emulator on 127.0.0.1, with 1, 4 or 8 parts in flight (MaxParallel), default part
// size (12 MiB). The single-node reference, a multi-threaded copy of the same file between two
// local directories by rclone, is run by run.sh beside it.
//
// The emulator runs in a child process (forked before any thread starts), so the peak resident
// memory printed is the client's own. Files and stored objects go under TMPDIR (TMPDIR=/dev/shm
// keeps the disk out of the measurement); the emulator computes CRC-64 and CRC-32C, MD5 off.
//
//   ruk_parallel_bench upload|download [size MiB, default 1024] [parts in flight, default 8]
//
// "download" first stores the object with UploadSuperFile (not timed), then times the download
// and compares the file with the source byte for byte (not timed). Each run prints one line:
// mode, parts in flight, bytes, seconds, MiB/s and the process's peak RSS in MiB.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/ruk/client.h"
#include "support/store_child.h"

using namespace tarnwell;

namespace {

bool SameFiles(const std::string& a, const std::string& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa && fb;
  static char ba[1 << 16], bb[1 << 16];
  while (same) {
    size_t na = std::fread(ba, 1, sizeof(ba), fa);
    size_t nb = std::fread(bb, 1, sizeof(bb), fb);
    same = na == nb && std::memcmp(ba, bb, na) == 0;
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "upload";
  int64_t size = (argc > 2 ? std::atoll(argv[2]) : 1024) << 20;
  int inFlight = argc > 3 ? std::atoi(argv[3]) : 8;
  if ((mode != "upload" && mode != "download") || size <= 0 || inFlight <= 0) {
    bench::Fail("usage: ruk_parallel_bench upload|download [MiB] [parts in flight]");
  }
  const std::string& root = bench::BeginRun("ruk_parallel_bench");
  int port = bench::StartStore(root + "/store");
  std::string path = root + "/source.bin";
  bench::MakePatternFile(path, size);

  auto config = ruk::NewRukClientConfig("AK", "SK", "127.0.0.1:" + std::to_string(port));
  auto [client, err] = ruk::NewClientWithConfig(config);
  if (err) bench::Fail(err.Text());
  client->MaxParallel = inFlight;

  auto start = std::chrono::steady_clock::now();
  Error e = client->UploadSuperFile("bench", "object", path, "");
  if (e) bench::Fail("upload: " + e.Text());
  std::string target = root + "/download.bin";
  if (mode == "download") {
    start = std::chrono::steady_clock::now();
    e = client->DownloadSuperFile("bench", "object", target);
    if (e) bench::Fail("download: " + e.Text());
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (mode == "download" && !SameFiles(path, target)) bench::Fail("the downloaded file differs");
  std::printf("%-8s %d in flight %lld bytes %.2f s %.1f MiB/s peak RSS %.1f MiB\n", mode.c_str(),
              inFlight, static_cast<long long>(size), secs,
              static_cast<double>(size) / (1 << 20) / secs, bench::PeakRssMiB());
  bench::EndRun();
  return 0;
}
