/*
 * Sets up and tears down a benchmark run through three file-level variables: the program name, the
 * run directory and the child's pid. BeginRun comes first, because the store's directory and the
 * pattern file are placed under the path it returns. StartStore forks, and the child sends its
 * port back over a pipe and then sleeps until it is killed. EndRun undoes whatever has been set so
 * far, so Fail can call it from any stage.
 */
#include "support/store_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "emulators/object_store/object_store_emulator.h"

namespace tarnwell::bench {
namespace {

std::string gProgram = "bench";
std::string gRoot;     // the run directory, once made
pid_t gEmulator = 0;   // the child, once started

}  // namespace

const std::string& BeginRun(const std::string& program) {
  gProgram = program;
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + program + "_XXXXXX";
  // mkdtemp rewrites the XXXXXX in place. gRoot is set only after it succeeds, so a Fail here has
  // no directory to remove.
  if (!mkdtemp(root.data())) Fail("mkdtemp " + root);
  gRoot = root;
  return gRoot;
}

int StartStore(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) Fail("create " + dir + ": " + ec.message());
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
    o.root = dir;
    auto* store = new emulators::ObjectStoreEmulator(o);  // lives until the child is killed
    if (!store->Start()) _exit(2);
    store->Service().AddCredential("AK", "SK");
    int p = store->Port();
    // Sent only once the store is started and knows the credentials, so a parent that has the port
    // can make requests at once.
    if (write(fds[1], &p, sizeof(p)) != sizeof(p)) _exit(3);
    close(fds[1]);
    for (;;) pause();
  }
  gEmulator = pid;
  // With the parent's write end closed, a child that exits early gives the read below end of file
  // instead of blocking it forever.
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof(port)) != sizeof(port)) Fail("the emulator did not start");
  close(fds[0]);
  return port;
}

void EndRun() {
  if (gEmulator > 0) {
    kill(gEmulator, SIGTERM);
    // Waits until the child is gone, so it cannot write under the directory while that is being
    // removed.
    waitpid(gEmulator, nullptr, 0);
    gEmulator = 0;
  }
  if (!gRoot.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
    gRoot.clear();
  }
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", gProgram.c_str(), what.c_str());
  EndRun();
  std::exit(1);
}

double PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

void MakePatternFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("create " + path);
  std::string chunk(1 << 20, '\0');
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(chunk.size())) {
    for (size_t i = 0; i < chunk.size(); ++i) {
      // The last term is the MiB index: byte 0 of MiB 3 is 3, where byte 0 of MiB 0 is 0.
      chunk[i] = static_cast<char>(i * 131 + i / 7 + done / (1 << 20));
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), size - done));
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) Fail("write " + path);
  }
  if (::close(fd) != 0) Fail("close " + path);
}

}  // namespace tarnwell::bench
