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
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "emulators/object_store/object_store_emulator.h"
#include "services/ruk/client.h"

using namespace tarnwell;

namespace {

std::chrono::steady_clock::time_point gStart;
double gPartsSeconds = 0;  // of the last multipart run: until every part was stored
pid_t gEmulator = 0;       // the child, once started
std::string gRoot;         // the directory of the run, once made

// Stops the child and removes the run's files.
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
  std::fprintf(stderr, "ruk_multipart_bench: %s\n", what.c_str());
  Cleanup();
  std::exit(1);
}

// Runs the emulator in a child, its objects under root; returns its pid and port (read from a
// pipe).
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
    o.root = root;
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
  std::string path = root + "/upload.bin";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("create " + path);
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + i / 7);
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(chunk.size())) {
    size_t n = static_cast<size_t>(std::min<int64_t>(chunk.size(), size - done));
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) Fail("write " + path);
  }
  ::close(fd);
  return path;
}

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
  if (size <= 0 || inFlight <= 0) Fail("bad arguments");
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/ruk_multipart_bench_XXXXXX";
  if (!mkdtemp(root.data())) Fail("mkdtemp");
  gRoot = root;
  int port = 0;
  gEmulator = StartEmulator(root, &port);
  std::string path = MakeFile(root, size);

  auto config = ruk::NewRukClientConfig("AK", "SK", "127.0.0.1:" + std::to_string(port));
  auto [client, err] = ruk::NewClientWithConfig(config);
  if (err) Fail(err.Text());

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
                PeakRssMiB());
    if (m == "multipart") {
      std::printf(" (%d parts in flight; parts stored after %.2f s)", inFlight, gPartsSeconds);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  Cleanup();
  return status;
}
