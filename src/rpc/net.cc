/*
 * Carries the call layer over TCP: resolves addresses, listens or connects, and turns the byte
 * stream into a handshake head and then into frames of JSON. Socket owns a descriptor and appends
 * what has arrived to a Buffer's data; ReadHead and ReadFrame consume from its pending part and
 * leave surplus bytes for the next read, so one Buffer must stay with a connection for its whole
 * life. ParseCall and ParseReply then pick the known members out of a frame's payload.
 */
#include "rpc/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/json_codec.h"
#include "base/strings.h"

namespace tarnwell::rpc::internal {

namespace {

Error sysError(const char* what) { return errors::Errorf("%s: %s", what, std::strerror(errno)); }

// Milliseconds for poll: -1 for ever, at least 0.
int pollMillis(std::optional<std::chrono::milliseconds> t) {
  if (!t) return -1;
  auto ms = t->count();
  if (ms < 0) return 0;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Rounds up so that a last fraction of a millisecond, say 0.4 ms, polls for 1 ms and not for 0;
// the result is negative or zero once the deadline has passed.
std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

Error resolve(const std::string& host, const std::string& port, bool passive, AddrInfo& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.list);
  if (rc != 0) return errors::Errorf("lookup %s: %s", host, gai_strerror(rc));
  return {};
}

std::string sockaddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    port = ntohs(in->sin_port);
    return strfmt::Sprintf("%s:%d", ip, port);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in->sin6_addr, ip, sizeof ip);
    port = ntohs(in->sin6_port);
    return strfmt::Sprintf("[%s]:%d", ip, port);
  }
  return "?";
}

Result<Socket> bindListen(int family, const sockaddr* sa, socklen_t len, bool dual) {
  Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return {Socket(), sysError("socket")};
  int one = 1;
  // Allows binding while connections of an earlier listener on this port linger in TIME_WAIT.
  setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual) {
    int zero = 0;
    setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(s.fd(), sa, len) != 0) return {Socket(), sysError("bind")};
  if (::listen(s.fd(), SOMAXCONN) != 0) return {Socket(), sysError("listen")};
  return {std::move(s), {}};
}

// Bounds the connect by starting it on a non-blocking socket and polling for the outcome. On
// failure the flags are not restored, so the caller must drop the socket, as Dial does.
Error connectWithin(const Socket& s, const sockaddr* sa, socklen_t len,
                    std::chrono::milliseconds timeout) {
  int flags = fcntl(s.fd(), F_GETFL, 0);
  fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
  if (::connect(s.fd(), sa, len) != 0) {
    if (errno != EINPROGRESS) return sysError("connect");
    pollfd p{s.fd(), POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, pollMillis(timeout));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return errors::New("connect: i/o timeout");
    if (rc < 0) return sysError("poll");
    int err = 0;
    socklen_t l = sizeof err;
    // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
    getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &l);
    if (err != 0) return errors::Errorf("connect: %s", std::strerror(err));
  }
  // Blocking mode must return here, because WriteAll takes EAGAIN for an expired send time-out.
  fcntl(s.fd(), F_SETFL, flags);
  return {};
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Unlike close, this wakes a thread blocked in ReadSome and keeps the descriptor number from being
// reused under it.
void Socket::Shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Loops because send may accept only part of the data. After an error some of it may already be
// out, so the stream can no longer be trusted to stand at a frame boundary.
Error Socket::WriteAll(std::string_view data) const {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error where SIGPIPE would by default end
    // the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return errors::New("write: i/o timeout");
      return sysError("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Waits for input, then appends what one successful recv gives, so callers loop until they have
// enough. A time-out of zero still takes bytes that are already there, and no time-out waits for
// ever.
Error Socket::ReadSome(std::string& buf, std::optional<std::chrono::milliseconds> timeout) const {
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, pollMillis(timeout));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return errors::New("timeout");
  if (rc < 0) return sysError("poll");
  // Read into a chunk of our own and append what came: growing the string by a whole chunk
  // first would zero it on every read, most of which bring a small frame.
  constexpr size_t kChunk = 64 * 1024;
  char chunk[kChunk];
  ssize_t n;
  do {
    n = ::recv(fd_, chunk, kChunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) buf.append(chunk, static_cast<size_t>(n));
  if (n == 0) return errors::New("EOF");
  if (n < 0) return sysError("read");
  return {};
}

// Drops consumed bytes cheaply: at once when all are used, otherwise only when they exceed 64 KiB
// and half the data, so fewer bytes move than were consumed. With 150000 bytes held, off at 80000
// erases and moves 70000, while off at 70000 waits. Views from pending() do not survive it.
void Buffer::compact() {
  if (off == data.size()) {
    data.clear();
    off = 0;
  } else if (off > 64 * 1024 && off * 2 > data.size()) {
    data.erase(0, off);
    off = 0;
  }
}

void TuneConnection(const Socket& s, std::optional<std::chrono::milliseconds> send_timeout) {
  int one = 1;
  setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  if (send_timeout) {
    timeval tv{};
    tv.tv_sec = send_timeout->count() / 1000;
    tv.tv_usec = (send_timeout->count() % 1000) * 1000;
    setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
}

// Brackets are required around a host with colons: "[::1]:80" gives "::1" and "80", while "::1:80"
// is refused. An empty host, as in ":80", passes and is left to the caller: Listen takes it as
// every interface, Dial as localhost. host and port may already be written when an error is
// returned.
Error SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  size_t colon;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return errors::Errorf("address %s: want [host]:port", addr);
    }
    host = std::string(addr.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = addr.rfind(':');
    if (colon == std::string_view::npos) return errors::Errorf("address %s: missing port", addr);
    host = std::string(addr.substr(0, colon));
    if (host.find(':') != std::string::npos) {
      return errors::Errorf("address %s: too many colons", addr);
    }
  }
  port = std::string(addr.substr(colon + 1));
  auto [n, err] = strings::ParseInt(port, 10, 64);
  if (err || n < 0 || n > 65535) return errors::Errorf("address %s: invalid port", addr);
  return {};
}

Result<Socket> Listen(const std::string& addr) {
  std::string host, port;
  if (Error err = SplitHostPort(addr, host, port)) return {Socket(), err};
  if (host.empty()) {
    // Every interface: one dual-stack IPv6 socket, or IPv4 alone where IPv6 is off.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(strings::ParseInt(port, 10, 64).value));
    auto six = bindListen(AF_INET6, reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    if (!six.err) return six;
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = any6.sin6_port;
    auto four = bindListen(AF_INET, reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
    if (four.err) return {Socket(), errors::Errorf("listen tcp %s: %w", addr, four.err)};
    return four;
  }
  AddrInfo ai;
  if (Error err = resolve(host, port, true, ai)) {
    return {Socket(), errors::Errorf("listen tcp %s: %w", addr, err)};
  }
  // Only the first address found is bound; a successful lookup has at least one.
  auto r = bindListen(ai.list->ai_family, ai.list->ai_addr, ai.list->ai_addrlen, false);
  if (r.err) return {Socket(), errors::Errorf("listen tcp %s: %w", addr, r.err)};
  return r;
}

// Tells which port the system picked when the socket was bound to port 0; a return of 0 means the
// port could not be read.
int LocalPort(const Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string PeerAddr(const Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

Result<Socket> Dial(const std::string& addr, std::chrono::milliseconds timeout) {
  std::string host, port;
  if (Error err = SplitHostPort(addr, host, port)) return {Socket(), err};
  if (host.empty()) host = "localhost";
  AddrInfo ai;
  if (Error err = resolve(host, port, false, ai)) {
    return {Socket(), errors::Errorf("dial tcp %s: %w", addr, err)};
  }
  // One deadline for all addresses: with 10 s, a first one that takes 7 leaves 3 for the next.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Error last;
  for (addrinfo* a = ai.list; a != nullptr; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s.valid()) {
      last = sysError("socket");
      continue;
    }
    if (Error err = connectWithin(s, a->ai_addr, a->ai_addrlen, until(deadline))) {
      last = err;
      continue;
    }
    return {std::move(s), {}};
  }
  return {Socket(), errors::Errorf("dial tcp %s: %w", addr, last)};
}

// Collects bytes until the blank line that ends the head, then splits it into the first line and
// headers with lower-case names. Of a repeated header the last value stays. Bytes after the blank
// line remain in buf.
Error ReadHead(const Socket& s, Buffer& buf, size_t max,
               std::chrono::steady_clock::time_point deadline, Head& out) {
  size_t end;
  size_t searched = 0;
  while ((end = buf.pending().find("\r\n\r\n", searched)) == std::string_view::npos) {
    if (buf.pending().size() > max) return errors::Errorf("head larger than %d bytes", max);
    // The terminator may be split between reads, so the next search starts 3 bytes back: after 100
    // bytes it resumes at 97.
    searched = buf.pending().size() >= 3 ? buf.pending().size() - 3 : 0;
    // Past the deadline what has arrived is still read: a thread paused beyond it finds the head
    // waiting in the socket. Only a socket with nothing more is a time-out.
    auto left = std::max(until(deadline), std::chrono::milliseconds(0));
    if (Error err = s.ReadSome(buf.data, left)) return err;
  }
  // One read can bring the terminator along with more than max bytes, which the test in the loop
  // does not see.
  if (end > max) return errors::Errorf("head larger than %d bytes", max);
  std::string_view head = buf.pending().substr(0, end);
  // Only the offset moves, so head still points at valid bytes; compact would break that and waits
  // until the lines are copied.
  buf.off += end + 4;
  size_t nl = head.find("\r\n");
  out.line = std::string(head.substr(0, nl));
  out.headers.clear();
  while (nl != std::string_view::npos) {
    head.remove_prefix(nl + 2);
    nl = head.find("\r\n");
    std::string_view line = head.substr(0, nl);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return errors::New("malformed header line");
    out.headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  buf.compact();
  return {};
}

// Prefixes the length as 4 bytes, highest first: 258 bytes of payload give 00 00 01 02.
std::string Frame(std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

// Returns one frame, from the buffer alone if it is already there, and otherwise reads more and
// tries again. idle limits each read, not the whole frame.
Error ReadFrame(const Socket& s, Buffer& buf, size_t max,
                std::optional<std::chrono::milliseconds> idle, std::string& payload) {
  for (;;) {
    std::string_view p = buf.pending();
    if (p.size() >= 4) {
      // Through unsigned char, so that a byte of 0x80 or more is not sign-extended into the higher
      // ones.
      auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
      const uint64_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
      if (n > max) return errors::Errorf("frame of %d bytes is larger than %d", n, max);
      if (p.size() >= 4 + n) {
        // Copied before compact, which may move the bytes p points at.
        payload.assign(p.substr(4, n));
        buf.off += 4 + n;
        buf.compact();
        return {};
      }
    }
    if (Error err = s.ReadSome(buf.data, idle)) return err;
  }
}

namespace {

// An unsigned integer literal: what a sequence number is.
bool readSeq(jsoncodec::Reader& r, uint64_t& seq) {
  jsoncodec::Number n;
  if (r.Peek() != jsoncodec::Kind::kNumber || !r.ReadNumber(n)) return false;
  return !n.negative && n.To(seq);
}

// Walks the frame's object, handing each member to member(key), which reads or skips its value
// and answers false to refuse the frame.
template <class F>
bool walkFrame(std::string_view payload, F&& member) {
  jsoncodec::Reader r(payload);
  if (r.Peek() != jsoncodec::Kind::kObject || !r.BeginObject()) return false;
  std::string_view key;
  while (r.NextKey(key)) {
    if (!member(r, key)) return false;
  }
  return r.AtEnd();
}

}  // namespace

// Members may come in any order and unknown ones are skipped; seq and method are required, and
// params is left untouched when absent.
bool ParseCall(std::string_view payload, Call& out) {
  bool seq = false, method = false;
  bool ok = walkFrame(payload, [&](jsoncodec::Reader& r, std::string_view key) {
    // The assignment is meant: the result is both noted as found and returned to walkFrame.
    if (key == "seq") return seq = readSeq(r, out.seq);
    if (key == "method") {
      return method = r.Peek() == jsoncodec::Kind::kString && r.ReadString(out.method);
    }
    if (key == "params") return r.Raw(out.params);
    return r.Skip();
  });
  return ok && seq && method;
}

// Only seq is required. The error is kept raw during the walk and judged after it: absent or null
// means success.
bool ParseReply(std::string_view payload, Reply& out) {
  bool seq = false;
  std::string_view error;
  bool ok = walkFrame(payload, [&](jsoncodec::Reader& r, std::string_view key) {
    if (key == "seq") return seq = readSeq(r, out.seq);
    if (key == "error") return r.Raw(error);
    if (key == "result") return r.Raw(out.result);
    return r.Skip();
  });
  if (!ok || !seq) return false;
  out.failed = !error.empty() && error != "null";
  if (out.failed) {
    jsoncodec::Reader e(error);
    // An error that is not a string, such as {"code":5}, is passed on as its JSON text.
    if (e.Peek() != jsoncodec::Kind::kString || !e.ReadString(out.error)) out.error = error;
  }
  return true;
}

}  // namespace tarnwell::rpc::internal
