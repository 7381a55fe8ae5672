/*
 * Forwards TCP connections to a local port and breaks them at chosen calls. The acceptor thread
 * opens a second socket for each client and starts two pumps, one for each direction. A pump reads
 * a chunk, lets inspect follow the frames in it, and then either writes the chunk on or has cut
 * reset both sockets. Counters, the armed method and the connection list are shared under mu_,
 * which is not held during blocking reads and writes.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwell::support {

namespace {

int connectLocal(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the whole test process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The "seq" of a frame's JSON object; 0 when it has none.
uint64_t seqOf(const std::string& payload) {
  size_t at = payload.find("\"seq\"");
  if (at == std::string::npos) return 0;
  // Steps over the five characters of "seq" with its quotes, so that "seq": 12 is read as 12.
  at += 5;
  while (at < payload.size() && (payload[at] == ' ' || payload[at] == ':')) ++at;
  uint64_t seq = 0;
  for (; at < payload.size() && payload[at] >= '0' && payload[at] <= '9'; ++at) {
    seq = seq * 10 + static_cast<uint64_t>(payload[at] - '0');
  }
  return seq;
}

}  // namespace

// The state of one connection, shared by its two pumps. The upward pump sets the drop fields and
// the downward one compares replies with them, both under mu_.
struct TcpRelay::Conn {
  int client = -1;
  int target = -1;
  int pumps = 2;  // the threads still using the sockets; the last one closes them
  struct Direction {
    std::string pending;  // bytes of a frame not complete yet
    bool framed = false;  // past the HTTP handshake
  } up, down;
  bool dropArmed = false;  // the reply of dropSeq is not passed on
  uint64_t dropSeq = 0;
};

TcpRelay::TcpRelay(int target_port) : target_(target_port) {}

TcpRelay::~TcpRelay() {
  {
    std::lock_guard lk(mu_);
    // Set under the same lock as the shutdowns: a connection is either already in conns_ and shut
    // down here, or acceptLoop sees the flag and closes it.
    stopping_ = true;
    for (auto& c : conns_) {
      ::shutdown(c->client, SHUT_RDWR);
      ::shutdown(c->target, SHUT_RDWR);
    }
  }
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  // Joined before the pumps, because the acceptor is what adds to threads_.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    // Taken out so that the joins run without mu_, which each pump needs in order to finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listener_ >= 0) ::close(listener_);
}

bool TcpRelay::Start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free one, which getsockname reads back below.
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return false;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void TcpRelay::CutAt(std::string method, Cut how, int times) {
  std::lock_guard lk(mu_);
  method_ = std::move(method);
  how_ = how;
  times_ = times;
}

bool TcpRelay::WaitForCuts(int n, std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return cuts_ >= n; });
}

int TcpRelay::Cuts() const {
  std::lock_guard lk(mu_);
  return cuts_;
}

int TcpRelay::Accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

void TcpRelay::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED concerns one client that gave up before it was accepted, so the listener goes
      // on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    const int target = connectLocal(target_);
    if (target < 0) {
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->client = fd;
    c->target = target;
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      ::close(target);
      return;
    }
    ++accepted_;
    conns_.push_back(c);
    threads_.emplace_back([this, c] { pump(c, true); });
    threads_.emplace_back([this, c] { pump(c, false); });
  }
}

void TcpRelay::pump(const std::shared_ptr<Conn>& c, bool toTarget) {
  const int from = toTarget ? c->client : c->target;
  const int to = toTarget ? c->target : c->client;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bool pass;
    {
      std::lock_guard lk(mu_);
      // Earlier chunks of a frame may have been passed on already. The chunk that completes it is
      // held back whole, so the receiver never gets the full frame.
      pass = inspect(*c, toTarget, std::string(buf, static_cast<size_t>(n)));
      if (!pass) cut(*c);
    }
    if (!pass || !writeAll(to, buf, static_cast<size_t>(n))) break;
  }
  // Either side gone: the connection ends on both.
  std::lock_guard lk(mu_);
  ::shutdown(c->client, SHUT_RDWR);
  ::shutdown(c->target, SHUT_RDWR);
  // Only the last pump closes the sockets: the other may still be using the descriptors, whose
  // numbers could be reused once closed.
  if (--c->pumps == 0) {
    ::close(c->client);
    ::close(c->target);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->get() == c.get()) {
        conns_.erase(it);
        break;
      }
    }
  }
}

bool TcpRelay::inspect(Conn& c, bool toTarget, const std::string& bytes) {
  Conn::Direction& d = toTarget ? c.up : c.down;
  d.pending += bytes;
  if (!d.framed) {
    const size_t end = d.pending.find("\r\n\r\n");
    if (end == std::string::npos) return true;
    // Bytes behind the blank line already belong to the first frame and stay in pending.
    d.pending.erase(0, end + 4);
    d.framed = true;
  }
  bool pass = true;
  while (d.pending.size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.pending.data());
    // The length is four bytes, highest first: 00 00 01 02 means 258 bytes of payload. The loop is
    // needed because one read may bring several frames, or only a part of one.
    const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    if (d.pending.size() < 4 + len) break;
    const std::string payload = d.pending.substr(4, len);
    d.pending.erase(0, 4 + len);
    if (toTarget && !method_.empty() && payload.find("\"" + method_ + "\"") != std::string::npos) {
      // With times 2, the first match leaves 1 and the second leaves 0, which clears the method
      // and ends the matching.
      if (--times_ <= 0) method_.clear();
      if (how_ == Cut::kCall) {
        pass = false;
      } else {
        c.dropArmed = true;
        // The reply is recognised by its call's seq, so replies to other calls that arrive earlier
        // still pass.
        c.dropSeq = seqOf(payload);
      }
    } else if (!toTarget && c.dropArmed && seqOf(payload) == c.dropSeq) {
      pass = false;
    }
  }
  return pass;
}

void TcpRelay::cut(Conn& c) {
  // Reset rather than end: the peers see the connection broken, as after a network fault.
  const linger reset{1, 0};
  ::setsockopt(c.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::setsockopt(c.target, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(c.client, SHUT_RDWR);
  ::shutdown(c.target, SHUT_RDWR);
  // The caller holds mu_, so a thread in WaitForCuts cannot miss the change between its check and
  // its wait.
  ++cuts_;
  cv_.notify_all();
}

}  // namespace tarnwell::support
