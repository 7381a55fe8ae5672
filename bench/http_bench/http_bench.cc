// The HTTP layer against a local server in the same run as its references:
//  (a) one 1 GiB GET streamed through Execute and read to the end, against the curl command-line
//      program downloading the same URL into /dev/null;
//  (b) 10,000 small GETs over reused connections from 8 threads, with the server counting the
//      connections it accepted (reuse means at most one per thread).
// The server is a plain socket server on 127.0.0.1 (one thread per connection, keep-alive).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/client_config.h"
#include "http/request.h"

// Compares the HTTP client with curl by feeding both from one in-process server, which starts on
// the first call to srv() and then lives as long as the process. Requests go from get() through
// the shared client to a detached serve() thread, which answers until the peer closes or a send
// fails. The benchmarks time themselves by hand and leave their figures in file-level variables,
// which main prints once the runs are over.
extern char** environ;

namespace {

using namespace tarnwell;
// Has to stay a multiple of the server's 1 MiB chunk: serve() sends whole chunks, here 1024 of
// them, and the total must equal the Content-Length it announced.
constexpr int64_t kBig = int64_t{1} << 30;
// Divides evenly among the threads, 10000 / 8 = 1250 each. A remainder would never be sent, yet
// the request rate is computed from this full number.
constexpr int kSmallRequests = 10000;
constexpr int kThreads = 8;

class server {
 public:
  server() : chunk_(1 << 20, 'x') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at zero in the bind address, so the kernel picks a free one; getsockname
    // reads it back for url() and port().
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 256);
    // Started after listen, so a client may connect as soon as the constructor returns. The
    // detached thread keeps using this object, which therefore must never be destroyed.
    std::thread([this] { acceptLoop(); }).detach();
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  int accepts() const { return accepts_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before the serving thread exists, so a client that has received a reply is already
      // included in accepts().
      ++accepts_;
      std::thread([this, c] { serve(c); }).detach();
    }
  }
  static bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // an error return instead of a SIGPIPE that would end the benchmark process.
      ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  void serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf;
    char tmp[8192];
    for (;;) {
      size_t end;
      // A request head can arrive in pieces, so reading goes on until its blank line is in the
      // buffer. Bytes left over from the previous round are searched before any new recv.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        buf.append(tmp, static_cast<size_t>(n));
      }
      // The trailing space is part of the nine characters compared, so "/big" matches but
      // "/bigger" gets the small reply.
      bool big = buf.compare(0, 9, "GET /big ") == 0;
      buf.erase(0, end + 4);
      if (big) {
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n";
        if (!sendAll(fd, head.data(), head.size())) break;
        bool ok = true;
        for (int64_t left = kBig; left > 0 && ok; left -= static_cast<int64_t>(chunk_.size())) {
          ok = sendAll(fd, chunk_.data(), chunk_.size());
        }
        if (!ok) break;
      } else {
        static const std::string small =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 64\r\n\r\n" +
            std::string(64, 's');
        if (!sendAll(fd, small.data(), small.size())) break;
      }
    }
    ::close(fd);
  }

  std::string chunk_;
  int fd_;
  int port_;
  std::atomic<int> accepts_{0};
};

server& srv() {
  // Allocated and never deleted, because the detached threads still use it while the process
  // exits.
  static server* s = new server();
  return *s;
}

std::shared_ptr<http::Client> client() {
  static std::shared_ptr<http::Client> c = http::InitExclusiveHTTPClient(http::ClientConfig());
  return c;
}

http::Request get(const char* path) {
  http::Request r;
  r.SetHTTPClient(client());
  r.SetEndpoint("127.0.0.1:" + std::to_string(srv().port()));
  r.SetMethod("GET");
  r.SetUri(path);
  return r;
}

// Bests are in bytes per second and are kept across repetitions, since each repetition calls the
// benchmark function afresh.
double best_ours = 0, best_curl = 0, small_rps = 0;
int small_accepts = 0;

void BM_OursGet1GiB(benchmark::State& state) {
  std::vector<char> buf(256 << 10);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    http::Request r = get("/big");
    auto [resp, err] = http::Execute(r);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    int64_t total = 0;
    // The normal end of the body also arrives as an error, so bytes are added before the error is
    // checked, and the total afterwards tells a complete body from a broken one.
    for (;;) {
      auto [n, rerr] = resp.Body()->Read(buf.data(), buf.size());
      total += static_cast<int64_t>(n);
      if (rerr) break;
    }
    (void)resp.Body()->Close();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (total != kBig) state.SkipWithError("short body");
    state.SetIterationTime(s);
    best_ours = std::max(best_ours, static_cast<double>(kBig) / s);
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}

void BM_CurlCliGet1GiB(benchmark::State& state) {
  // Calling srv() here keeps server start-up out of the timed part.
  std::string url = srv().url("/big");
  for (auto _ : state) {
    const char* argv[] = {"curl", "-s", "-o", "/dev/null", url.c_str(), nullptr};
    // The measured time includes starting the curl process and waiting for its exit.
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("cannot start curl");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    state.SetIterationTime(s);
    best_curl = std::max(best_curl, static_cast<double>(kBig) / s);
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}

void BM_OursSmallGets8Threads(benchmark::State& state) {
  for (auto _ : state) {
    // Idle connections of an earlier repetition are dropped first, so that the difference in
    // accepts covers the connections this run needs.
    client()->CloseIdleConnections();
    int before = srv().accepts();
    std::atomic<int> failures{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        char buf[256];
        for (int i = 0; i < kSmallRequests / kThreads; ++i) {
          http::Request r = get("/small");
          auto [resp, err] = http::Execute(r);
          if (err) {
            ++failures;
            continue;
          }
          // The body is read to its end, since an HTTP/1.1 connection can carry the next response
          // only after the current one is consumed.
          while (!resp.Body()->Read(buf, sizeof buf).err) {
          }
          (void)resp.Body()->Close();
        }
      });
    }
    // Joining comes before the clock is read, and also before the locals that the threads capture
    // by reference go out of scope.
    for (auto& th : threads) th.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    small_rps = std::max(small_rps, kSmallRequests / s);
    small_accepts = srv().accepts() - before;
    state.counters["accepts"] = small_accepts;
    state.counters["failures"] = failures.load();
    state.counters["req_per_s"] = kSmallRequests / s;
  }
}

// One iteration with three repetitions means three separate calls, from which the maximum is kept.
BENCHMARK(BM_OursGet1GiB)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCliGet1GiB)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursSmallGets8Threads)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n1 GiB GET, best of runs: ours %.0f MiB/s, curl CLI %.0f MiB/s, ours/curl %.3f\n",
              best_ours / (1 << 20), best_curl / (1 << 20),
              best_curl > 0 ? best_ours / best_curl : 0.0);
  std::printf("%d small GETs on %d threads: %.0f req/s, %d connections accepted (last run)\n",
              kSmallRequests, kThreads, small_rps, small_accepts);
  return 0;
}
