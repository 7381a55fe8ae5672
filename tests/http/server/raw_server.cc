#include "http/server/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tarnwell::testing {

std::string RawRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool RawRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

bool RawConn::fill(int bound_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, bound_ms) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool RawConn::ReadHead(RawRequest* out, int bound_ms) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(bound_ms)) return false;
  }
  *out = RawRequest();
  out->head = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  size_t line_end = out->head.find("\r\n");
  std::string first = out->head.substr(0, line_end);
  size_t a = first.find(' '), b = first.rfind(' ');
  out->method = first.substr(0, a);
  out->target = first.substr(a + 1, b - a - 1);
  out->version = first.substr(b + 1);
  size_t pos = line_end + 2;
  while (pos < out->head.size() - 2) {
    size_t e = out->head.find("\r\n", pos);
    std::string line = out->head.substr(pos, e - pos);
    size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    out->headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  return true;
}

bool RawConn::ReadRequest(RawRequest* out, int bound_ms) {
  if (!ReadHead(out, bound_ms)) return false;
  std::string cl = out->Header("Content-Length");
  if (strcasecmp(out->Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    out->chunked = true;
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos) {
        if (!fill(bound_ms)) return false;
      }
      size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
      buf_.erase(0, e + 2);
      while (buf_.size() < size + 2) {
        if (!fill(bound_ms)) return false;
      }
      out->body += buf_.substr(0, size);
      buf_.erase(0, size + 2);
      if (size == 0) break;
    }
  } else if (!cl.empty()) {
    size_t n = std::stoul(cl);
    while (buf_.size() < n) {
      if (!fill(bound_ms)) return false;
    }
    out->body = buf_.substr(0, n);
    buf_.erase(0, n);
  }
  return true;
}

bool RawConn::Write(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool RawConn::WaitClosed(int bound_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

void RawConn::Hold(int bound_ms) {
  pollfd p{fd_, POLLRDHUP, 0};
  ::poll(&p, 1, bound_ms);
}

void RawConn::Reset() {
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd_, SHUT_RD);
  ::close(fd_);
  fd_ = -1;
}

RawServer::RawServer(Handler handler, bool ipv6) : handler_(std::move(handler)), ipv6_(ipv6) {
  listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ::listen(listen_fd_, 128);
  thread_ = std::thread([this] { loop(); });
}

RawServer::~RawServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> conns;
  {
    MutexLock l(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

std::string RawServer::host() const {
  return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

std::string RawServer::url(const std::string& target) const { return "http://" + host() + target; }

bool RawServer::WaitAccepts(int n, int bound_ms) const {
  MutexLock l(cv_mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(bound_ms), [&] { return accepts_ >= n; });
}

void RawServer::loop() {
  while (!stop_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    {
      MutexLock l(cv_mu_);
      ++accepts_;
    }
    cv_.notify_all();
    MutexLock l(mu_);
    fds_.push_back(fd);
    conns_.emplace_back([this, fd] {
      RawConn c(fd);
      handler_(c);
      if (c.fd() >= 0) {
        MutexLock l2(mu_);
        std::erase(fds_, fd);
        ::close(fd);
      } else {
        MutexLock l2(mu_);
        std::erase(fds_, fd);
      }
    });
  }
}

std::string SimpleResponse(int status, const std::string& body, const std::string& extra) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

}  // namespace tarnwell::testing
