// A loopback HTTP server that tests drive at the socket level: each accepted connection runs the
// test's handler on a thread of its own with the raw socket, so a test can stay silent, dribble
// headers, cut a connection mid-body or answer chunked, and it counts accepted connections.
// Start/Stop from the test thread; the counters may be read from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tarnwell::testing {

// One request head (and body) as it arrived on the wire.
struct RawRequest {
  std::string method;
  std::string target;                                        // the request target exactly as sent
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  bool chunked = false;
  std::string head;  // the whole head as it arrived

  // First value of a header, names compared without regard to case; empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class RawConn {
 public:
  explicit RawConn(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // Reads one request (head and body by Content-Length or chunked); false when the peer closed
  // or `bound_ms` passed.
  bool ReadRequest(RawRequest* out, int bound_ms = 5000);
  // Reads the head only (the body stays unread); false on close.
  bool ReadHead(RawRequest* out, int bound_ms = 5000);
  bool Write(const std::string& data);
  // Waits until the peer closes (or bound_ms), reading and dropping what arrives; true when it did.
  bool WaitClosed(int bound_ms);
  // Waits until the peer closes (or bound_ms) without reading anything.
  void Hold(int bound_ms);
  // Closes with a TCP reset.
  void Reset();

 private:
  bool fill(int bound_ms);
  int fd_;
  std::string buf_;
};

class RawServer {
 public:
  using Handler = std::function<void(RawConn& conn)>;
  explicit RawServer(Handler handler, bool ipv6 = false);
  ~RawServer();

  int port() const { return port_; }
  std::string host() const;  // "127.0.0.1:port" or "[::1]:port"
  std::string url(const std::string& target = "/") const;
  int accepts() const { return accepts_.load(); }
  // Waits (bounded) until at least n connections were accepted.
  bool WaitAccepts(int n, int bound_ms) const;

 private:
  void loop();
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool ipv6_;
  std::atomic<int> accepts_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Mutex mu_;
  mutable CondVar cv_;
  mutable Mutex cv_mu_;  // orders WaitAccepts against the count's notification
  std::vector<std::thread> conns_ GUARDED_BY(mu_);
  std::vector<int> fds_ GUARDED_BY(mu_);
};

// "HTTP/1.1 <status>\r\nContent-Length: n\r\n<extra>\r\n<body>"
std::string SimpleResponse(int status, const std::string& body, const std::string& extra = "");

}  // namespace tarnwell::testing
