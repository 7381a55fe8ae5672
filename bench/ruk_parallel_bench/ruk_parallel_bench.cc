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
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "emulators/object_store/object_store_emulator.h"
#include "services/ruk/client.h"

using namespace tarnwell;

namespace {

pid_t gEmulator = 0;  // the child, once started
std::string gRoot;    // the directory of the run, once made

void Cleanup() {
  if (gEmulator > 0) {
    kill(gEmulator, SIGTERM);
    waitpid(gEmulator, nullptr, 0);
    gEmulator = 0;
  }
  if (!gRoot.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
    gRoot.clear();
  }
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "ruk_parallel_bench: %s\n", what.c_str());
  Cleanup();
  std::exit(1);
}

pid_t StartEmulator(const std::string& root, int* port) {
  int fds[2];
  if (pipe(fds) != 0) Fail("pipe");
  pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    gRoot.clear();  // the parent removes it
    close(fds[0]);
    emulators::ObjectStoreEmulator::Options o;
    o.service.digests = false;
    o.md5 = false;
    o.root = root + "/store";
    std::filesystem::create_directory(o.root);
    auto* store = new emulators::ObjectStoreEmulator(o);  // lives until the child is killed
    if (!store->Start()) _exit(2);
    store->Service().AddCredential("AK", "SK");
    int p = store->Port();
    if (write(fds[1], &p, sizeof(p)) != sizeof(p)) _exit(3);
    close(fds[1]);
    for (;;) pause();
  }
  close(fds[1]);
  if (read(fds[0], port, sizeof(*port)) != sizeof(*port)) Fail("emulator did not start");
  close(fds[0]);
  return pid;
}

double PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

std::string MakeFile(const std::string& root, int64_t size) {
  std::string path = root + "/source.bin";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("create " + path);
  std::string chunk(1 << 20, '\0');
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(chunk.size())) {
    for (size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = static_cast<char>(i * 131 + i / 7 + done / (1 << 20));
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(chunk.size(), size - done));
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) Fail("write " + path);
  }
  ::close(fd);
  return path;
}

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
    Fail("usage: ruk_parallel_bench upload|download [MiB] [parts in flight]");
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/ruk_parallel_bench_XXXXXX";
  if (!mkdtemp(root.data())) Fail("mkdtemp");
  gRoot = root;
  int port = 0;
  gEmulator = StartEmulator(root, &port);
  std::string path = MakeFile(root, size);

  auto config = ruk::NewRukClientConfig("AK", "SK", "127.0.0.1:" + std::to_string(port));
  auto [client, err] = ruk::NewClientWithConfig(config);
  if (err) Fail(err.Text());
  client->MaxParallel = inFlight;

  auto start = std::chrono::steady_clock::now();
  Error e = client->UploadSuperFile("bench", "object", path, "");
  if (e) Fail("upload: " + e.Text());
  std::string target = root + "/download.bin";
  if (mode == "download") {
    start = std::chrono::steady_clock::now();
    e = client->DownloadSuperFile("bench", "object", target);
    if (e) Fail("download: " + e.Text());
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (mode == "download" && !SameFiles(path, target)) Fail("the downloaded file differs");
  std::printf("%-8s %d in flight %lld bytes %.2f s %.1f MiB/s peak RSS %.1f MiB\n", mode.c_str(),
              inFlight, static_cast<long long>(size), secs,
              static_cast<double>(size) / (1 << 20) / secs, PeakRssMiB());
  Cleanup();
  return 0;
}
