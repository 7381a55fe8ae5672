// Plain TCP dialling: the system resolver and a non-blocking connect bounded by the dial time-out
// and the caller's context (which wakes the wait through an eventfd).
#include "http/dial.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/mutex.h"
#include "base/strfmt.h"
#include "http/header_url.h"
#include "util/ip_classify.h"

namespace tarnwell::http {
namespace {

// Resolves a host and port and tries the resulting addresses in turn until one connects.
// NetDialer::DialContext parses the address, gets numeric IPs from its Resolver or LookupHost,
// filters them by network and gives connectOne a share of the remaining time. The connected
// descriptor goes into a netConn, which closes it unless Release has passed it on. Both waits heed
// the context: the system resolver runs on a detached thread that can be left behind, and the
// connect polls an eventfd beside the socket. DialContext wraps failures with a kind, so callers
// can tell a cancellation from a failed connect.
std::string sockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(in6->sin6_port)));
  }
  return "";
}

// The system's error text the way network errors read: "connection refused".
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  // Two leading capitals are taken as an acronym and kept: "Connection refused" is lowered, while
  // a text beginning with "RPC" stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Owns a connected descriptor until Close or Release. Both addresses are read once at
// construction, so they remain available after the socket is closed or handed over; an address the
// system cannot give stays empty.
class netConn : public Conn {
 public:
  explicit netConn(int fd) : fd_(fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      local_ = sockaddrText(reinterpret_cast<sockaddr*>(&ss));
    }
    // getsockname has overwritten len with the size it used, so the full capacity is restored
    // before the next call.
    len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      remote_ = sockaddrText(reinterpret_cast<sockaddr*>(&ss));
    }
  }
  ~netConn() override { (void)Close(); }

  int Fd() const override { return fd_; }
  // From here on the caller must close the descriptor; Close and the destructor leave it alone.
  int Release() override {
    owned_ = false;
    return fd_;
  }
  Error Close() override {
    if (owned_ && fd_ >= 0) {
      ::close(fd_);
      // Clearing the flag makes a second Close, such as the destructor's, do nothing. Otherwise it
      // could close an unrelated descriptor that had since been given the same number.
      owned_ = false;
    }
    return Error();
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  int fd_;
  bool owned_ = true;
  std::string local_;
  std::string remote_;
};

// One connect attempt to a numeric address, until `until` or the context ends.
Result<int> connectOne(const Context& ctx, const std::string& ip, int port,
                       std::chrono::steady_clock::time_point until, int keepalive_s) {
  auto parsed = util::ParseIPLiteral(ip);
  if (!parsed) return {-1, errors::Errorf("invalid address %s", ip)};
  sockaddr_storage ss{};
  socklen_t len;
  if (parsed->is_v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in->sin_addr, parsed->bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in6->sin6_addr, parsed->bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  // Non-blocking mode makes connect return at once, so that the wait can be done in poll with a
  // time limit and a wake-up.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {-1, errors::New("socket: " + errnoText(errno))};
  // Closes the socket on the error returns below; it is cancelled once the connect has succeeded.
  auto guard = io::CloseFdOnExit(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (keepalive_s > 0) {
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_s, sizeof keepalive_s);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_s, sizeof keepalive_s);
  }
  // A result of zero means the connect finished at once, and the wait is skipped. EINPROGRESS is
  // the normal answer of a non-blocking socket, not a failure.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      return {-1, NewTransportError(ErrorKind::kConnect, "connect: " + errnoText(errno))};
    }
    // Wait for the connect, waking early when the context ends.
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto eguard = io::CloseFdOnExit(efd);
    uint64_t id = ctx.OnCancel([efd] {
      uint64_t v = 1;
      (void)!::write(efd, &v, sizeof v);
    });
    Error err;
    for (;;) {
      // The context is tested before the clock, so when both have ended the caller sees the
      // context's error and not "i/o timeout".
      if (ctx.Done()) {
        err = ctx.Err();
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= until) {
        err = NewTransportError(ErrorKind::kConnect, "i/o timeout");
        break;
      }
      // The cast drops fractions, so 0.4 ms left would become a zero wait and a busy loop; adding
      // 1 gives 1 ms.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      pollfd pfd[2] = {{fd, POLLOUT, 0}, {efd, POLLIN, 0}};
      // Waiting at most 1000 ms keeps an unlimited `until` within poll's int range, and has the
      // context and the clock checked again about once a second even without a wake-up. An
      // interrupted poll simply goes round again.
      int rc = ::poll(pfd, 2, static_cast<int>(std::min<int64_t>(ms, 1000)));
      if (rc < 0 && errno != EINTR) {
        err = errors::New("poll: " + errnoText(errno));
        break;
      }
      if (rc > 0 && (pfd[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
        // Readiness says only that the attempt is over. SO_ERROR tells how it went, with zero
        // meaning connected.
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        if (soerr != 0)
          err = NewTransportError(ErrorKind::kConnect, "connect: " + errnoText(soerr));
        break;
      }
    }
    // The callback writes to efd, so it is removed before eguard closes that descriptor on leaving
    // the block.
    if (id != 0) ctx.RemoveOnCancel(id);
    if (err) return {-1, err};
  }
  // The descriptor now passes to the caller, which must close it or wrap it in a netConn.
  guard.Cancel();
  return {fd, Error()};
}

}  // namespace

// The connection takes ownership of fd, so the caller must not close it as well.
std::shared_ptr<Conn> NewNetConn(int fd) { return std::make_shared<netConn>(fd); }

namespace {

// The system resolver, blocking.
Result<std::vector<std::string>> lookupNow(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
    return {{}, NewTransportError(ErrorKind::kConnect, "lookup " + host + ": " + why)};
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    // Duplicates are dropped while the resolver's order is kept, because DialContext tries
    // addresses in that order.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  if (out.empty()) {
    return {{}, NewTransportError(ErrorKind::kConnect, "lookup " + host + ": no such host")};
  }
  return {out, Error()};
}

}  // namespace

Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) {
  // A literal IP is returned as given, without asking the resolver or looking at the context.
  if (util::ParseIPLiteral(host)) return {{host}, Error()};
  if (!ctx.state()) return lookupNow(host);  // nothing can end the wait
  // Builds the error for an ended context; anything other than a cancellation is reported as a
  // deadline.
  auto ended = [&] {
    Error e = ctx.Err();
    return Result<std::vector<std::string>>{
        {},
        NewTransportError(
            errors::Is(e, context::Canceled) ? ErrorKind::kCanceled : ErrorKind::kDeadline,
            "lookup " + host + ": " + e.Text(), e)};
  };
  if (ctx.Done()) return ended();
  // The system resolver cannot be interrupted: it runs on a thread of its own, so that a
  // cancellation or deadline ends the wait for it at once.
  struct pending {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
    Result<std::vector<std::string>> result GUARDED_BY(mu);
  };
  // Shared ownership is needed because the thread may finish long after this call has returned. It
  // also has its own copy of host for that reason.
  auto st = std::make_shared<pending>();
  std::thread([st, host] {
    auto r = lookupNow(host);
    MutexLock l(st->mu);
    st->result = std::move(r);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  // Registered before mu is taken below, so a callback that runs at once on this thread cannot
  // block on it. Taking mu in the callback closes the gap between the waiter's test and its sleep,
  // where a notification would be lost.
  uint64_t id = ctx.OnCancel([st] {
    MutexLock l(st->mu);
    st->cv.notify_all();
  });
  MutexLock l(st->mu);
  st->cv.wait(l, [&]() REQUIRES(st->mu) { return st->done || ctx.Done(); });
  // A finished lookup wins even if the context has ended meanwhile.
  bool done = st->done;
  Result<std::vector<std::string>> r =
      done ? std::move(st->result) : Result<std::vector<std::string>>{};
  // Released before the callback is removed, since a callback already running needs mu to finish.
  l.unlock();
  if (id != 0) ctx.RemoveOnCancel(id);
  return done ? r : ended();
}

Result<std::shared_ptr<Conn>> NetDialer::DialContext(const Context& ctx, const std::string& network,
                                                     const std::string& address) const {
  // Keeps the kind of the cause, so a cancellation or deadline remains recognisable; just the
  // unspecific kOther becomes kConnect.
  auto fail = [&](Error cause) -> Result<std::shared_ptr<Conn>> {
    ErrorKind kind = KindOf(cause);
    if (kind == ErrorKind::kOther) kind = ErrorKind::kConnect;
    return {nullptr,
            NewTransportError(
                kind, strfmt::Sprintf("dial %s %s: %s", network, address, cause.Text()), cause)};
  };
  auto [hp, err] = SplitHostPort(address);
  if (err) return fail(err);
  auto [port, perr] = [&]() -> Result<int> {
    char* end = nullptr;
    long v = std::strtol(hp.second.c_str(), &end, 10);
    // An empty port needs its own test, as strtol would give 0 with nothing left over. "443"
    // passes; "443x", "65536" and service names such as "https" are refused.
    if (hp.second.empty() || *end != 0 || v < 0 || v > 65535) {
      return {0, errors::Errorf("invalid port %q", hp.second)};
    }
    return {static_cast<int>(v), Error()};
  }();
  if (perr) return fail(perr);

  // A Resolver set on the dialer replaces LookupHost entirely, including its handling of literal
  // addresses.
  auto [addrs, lerr] = Resolver ? Resolver(ctx, hp.first) : LookupHost(ctx, hp.first);
  if (lerr) return fail(lerr);
  std::vector<std::string> candidates;
  for (const auto& a : addrs) {
    auto ip = util::ParseIPLiteral(a);
    if (!ip) continue;
    if (network == "tcp4" && !ip->is_v4) continue;
    if (network == "tcp6" && ip->is_v4) continue;
    // Without DualStack, an IPv6 address is taken for "tcp" just when no candidate has been chosen
    // yet: [v4, v6] gives v4 alone, while [v6, v4] gives both.
    if (!DualStack && network == "tcp" && !ip->is_v4 && !candidates.empty()) continue;
    candidates.push_back(a);
  }
  if (candidates.empty()) return fail(errors::New("no suitable address found"));

  auto now = std::chrono::steady_clock::now();
  // The maximum stands for no limit. Otherwise the earlier bound applies: a 30 s Timeout with a
  // context deadline 10 s away leaves 10 s.
  auto until = std::chrono::steady_clock::time_point::max();
  if (Timeout.count() > 0) until = now + Timeout;
  if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
  // A negative period gives 0, which makes connectOne leave probes unset, and zero gives 15 s.
  // Positive values are cut to whole seconds but not below 1, so 500 ms becomes 1.
  int keepalive_s =
      KeepAlive.count() < 0 ? 0
      : KeepAlive.count() == 0
          ? 15
          : static_cast<int>(std::max<int64_t>(
                1, std::chrono::duration_cast<std::chrono::seconds>(KeepAlive).count()));
  Error first;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Later addresses keep a share of the time, as a spread of attempts should.
    auto attempt_until = until;
    if (until != std::chrono::steady_clock::time_point::max()) {
      auto left = until - std::chrono::steady_clock::now();
      // The time left is split over the addresses still to try. With 30 s and three addresses the
      // first gets 10 s; if it fails at once, the second gets about 15 s. Shares below 2 s are
      // raised to 2 s or to what is left: with 3 s and three addresses the first gets 2 s, not 1
      // s.
      auto share = left / static_cast<int64_t>(candidates.size() - i);
      if (share < std::chrono::seconds(2))
        share = std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(2));
      attempt_until = std::chrono::steady_clock::now() + share;
    }
    auto [fd, cerr] = connectOne(ctx, candidates[i], port, attempt_until, keepalive_s);
    if (!cerr) return {NewNetConn(fd), Error()};
    // The first failure is the one reported, whatever the later addresses answer.
    if (!first) first = cerr;
    if (ctx.Done()) break;
  }
  // With a single candidate the message shows its numeric address; with several it shows the host
  // as given, since no one address stands for them all.
  return {nullptr,
          NewTransportError(
              KindOf(first) == ErrorKind::kOther ? ErrorKind::kConnect : KindOf(first),
              strfmt::Sprintf(
                  "dial %s %s: %s", network,
                  JoinHostPort(candidates.size() == 1 ? candidates[0] : hp.first, hp.second),
                  first.Text()),
              first)};
}

}  // namespace tarnwell::http
