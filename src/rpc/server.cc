/*
 * Serves calls over long-lived sockets that begin as HTTP requests. The accept loop gives each
 * connection a thread, which reads one request head and then either answers it and hangs up or, on
 * a valid upgrade, reads call frames until that fails. Calls run on that thread or on pooled call
 * threads, and each writes its own reply. mu_ guards the thread count, the open connections and
 * the parked call threads; the method table has no lock and must be complete before Start. Stop
 * sets stopping_, wakes the accept loop, the parked threads and the sockets, and returns once the
 * thread count is zero.
 */
#include "rpc/server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/json_codec.h"
#include "base/mutex.h"
#include "base/strfmt.h"
#include "rpc/net.h"

namespace tarnwell::rpc {

using internal::Buffer;
using internal::Socket;

// Held by shared_ptr by the reading thread, the calls in progress and conns_, so the descriptor
// closes only when the last of them lets go and a late reply cannot reach a reused descriptor
// number.
struct Server::Conn {
  Socket sock;
  Buffer buf;
  // Kept apart from mu, so a reply blocked on a slow peer does not stop the reading thread from
  // counting in further calls.
  Mutex write_mu;  // one frame at a time on the socket
  Mutex mu;
  CondVar cv;
  size_t inflight GUARDED_BY(mu) = 0;  // calls running
  // Set at the handshake, before any call is read.
  CallInfo info;
};

namespace {

// In bytes, so 16384; the drain after an answered request stops once it has dropped four times
// this, 65536.
constexpr size_t kMaxHead = 16 * 1024;

std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Error";
  }
}

// Content-Length is the size of the body even when head_only leaves the body out, so HEAD gets the
// same headers as GET.
std::string response(int status, std::string_view type, std::string_view body, bool head_only) {
  std::string out = strfmt::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
      status, reasonOf(status), type, body.size());
  if (!head_only) out.append(body);
  return out;
}

std::string textResponse(int status, std::string_view text) {
  return response(status, "text/plain; charset=utf-8", std::string(text) + "\n", false);
}

// Works in one pass over the input, so the ampersands of the entities it writes are not escaped a
// second time.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The three parts of a request line.
bool splitRequestLine(std::string_view line, std::string& method, std::string& path) {
  // For "GET /debug/rpc?x=1 HTTP/1.1" a is 3 and b is 18, the target is the 14 characters between
  // them, and the path is "/debug/rpc". Without a '?' find gives npos and substr keeps the whole
  // target.
  size_t a = line.find(' ');
  if (a == std::string_view::npos) return false;
  size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos || line.substr(b + 1).rfind("HTTP/1.", 0) != 0) return false;
  method = std::string(line.substr(0, a));
  std::string_view target = line.substr(a + 1, b - a - 1);
  path = std::string(target.substr(0, target.find('?')));
  return true;
}

std::string lowerAscii(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// {"error":"..","seq":..} or {"result":..,"seq":..} (keys in the order the frames always had);
// reports whether every text was UTF-8.
bool writeReply(std::string& out, uint64_t seq, const std::string* error,
                std::string_view result) {
  jsoncodec::Writer w(out);
  w.BeginObject();
  if (error != nullptr) {
    w.Key("error");
    w.String(*error);
  } else {
    w.Key("result");
    // An empty result is written as null, since nothing at all would leave the key without a
    // value.
    w.Raw(result.empty() ? std::string_view("null") : result);
  }
  w.Key("seq");
  w.Uint(seq);
  w.EndObject();
  return !w.BadText();
}

// A reply frame's payload; never fails (what cannot be encoded becomes an error reply).
std::string encodeReply(uint64_t seq, const Error& err, std::string_view result, size_t max) {
  std::string payload;
  std::string text = err ? err.Text() : std::string();
  // On bad text the partly written payload is thrown away and rebuilt under the same seq, so the
  // caller waiting for that number still gets an answer.
  if (!writeReply(payload, seq, err ? &text : nullptr, result)) {
    payload.clear();
    text = "reply cannot be encoded: the error text is not valid UTF-8";
    writeReply(payload, seq, &text, {});
  }
  // Checked before framing, because a peer with the same limit would give up the whole connection
  // over a longer frame, while this fails one call. With max 100, a payload of 100 bytes is sent
  // and one of 101 is replaced.
  if (payload.size() > max) {
    text = strfmt::Sprintf("reply of %d bytes is larger than %d", payload.size(), max);
    payload.clear();
    writeReply(payload, seq, &text, {});
  }
  return payload;
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() { Stop(); }

void Server::Register(const std::string& service, const std::string& method, Handler handler,
                      CallMode mode) {
  // The lambda takes three arguments, so this picks the CallHandler overload and does not call
  // itself.
  Register(
      service, method,
      [h = std::move(handler)](const CallInfo&, std::string_view params, std::string& result) {
        return h(params, result);
      },
      mode);
}

void Server::Register(const std::string& service, const std::string& method, CallHandler handler,
                      CallMode mode) {
  auto m = std::make_unique<Method>();
  m->service = service;
  m->name = method;
  m->handler = std::move(handler);
  m->mode = mode;
  // "tasks" and "lease" give the key "tasks.lease", the text a call frame must carry as its
  // method. Registering the same pair again replaces the earlier entry.
  methods_[service + "." + method] = std::move(m);
}

Error Server::Start(const std::string& addr) {
  if (listener_ != nullptr) return errors::New("server already started");
  auto [sock, err] = internal::Listen(addr);
  if (err) return err;
  // The eventfd and the listener must both be in place before spawn, because the accept loop reads
  // them without a lock.
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return errors::Errorf("eventfd: %s", std::strerror(errno));
  port_ = internal::LocalPort(sock);
  listener_ = std::make_unique<Socket>(std::move(sock));
  // Fails when Stop has run before, since stopping_ is never cleared.
  if (!spawn("rpc-accept", [this] { acceptLoop(); })) return errors::New("server stopped");
  return {};
}

bool Server::spawn(const char* name, std::function<void()> fn) {
  {
    // The count goes up under the same lock that tests stopping_, so Stop either sees this thread
    // and waits for it or keeps it from starting.
    MutexLock l(mu_);
    if (stopping_) return false;
    ++threads_;
  }
  std::thread([this, name, f = std::move(fn)]() mutable {
    pthread_setname_np(pthread_self(), name);
    f();
    f = nullptr;  // what it holds goes before the server may be gone
    threadDone();
  }).detach();
  return true;
}

struct Server::IdleThread {
  CondVar cv;
  // Guarded by the server's mu_, as is quit: a lock of another object, which a member annotation
  // cannot name.
  std::function<void()> job;
  bool quit = false;
};

bool Server::spawnCall(std::function<void()> fn) {
  {
    MutexLock l(mu_);
    if (stopping_) return false;
    if (!idle_.empty()) {
      // Takes the thread parked last, so under light load those at the front stay unused and reach
      // their time-out.
      IdleThread* t = idle_.back();
      idle_.pop_back();
      // The job, the removal and the signal all happen under mu_: no second caller can pick the
      // same thread, and the thread cannot leave and destroy its stack-held condition variable
      // before notify_one is done.
      t->job = std::move(fn);
      t->cv.notify_one();
      return true;
    }
  }
  return spawn("rpc-call", [this, f = std::move(fn)]() mutable { callThread(std::move(f)); });
}

void Server::callThread(std::function<void()> job) {
  for (;;) {
    job();
    // Frees what the finished job captured, its connection pointer included, so a parked thread
    // does not hold a closed connection's socket open.
    job = nullptr;
    IdleThread me;
    MutexLock l(mu_);
    if (stopping_) return;
    idle_.push_back(&me);
    // The predicate is tested under mu_, so a job handed over just as the time runs out is still
    // seen and run.
    me.cv.wait_for(l, options_.idle_thread_timeout,
                   [&]() REQUIRES(mu_) { return me.job || me.quit; });
    if (!me.job) {
      // Timed out or told to quit: no spawner can reach it any more once it is off the list.
      std::erase(idle_, &me);
      return;
    }
    job = std::move(me.job);
  }
}

void Server::threadDone() {
  MutexLock l(mu_);
  // Notifies while mu_ is held, so Stop cannot return, and the server cannot be destroyed, in the
  // middle of the notification.
  if (--threads_ == 0) idle_cv_.notify_all();
}

void Server::Stop() {
  std::unordered_set<std::shared_ptr<Conn>> conns;
  {
    MutexLock l(mu_);
    stopping_ = true;
    // A copy, because the sockets are shut down without mu_ while connection threads may be
    // erasing themselves from conns_.
    conns = conns_;
    for (IdleThread* t : idle_) {
      t->quit = true;
      t->cv.notify_one();
    }
  }
  if (wake_fd_ >= 0) {
    // Nothing reads the eventfd afterwards, so it stays readable and wakes the accept loop in
    // whichever of its two polls it waits.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  // Shutdown wakes threads blocked on these sockets but leaves the descriptors open for them; the
  // actual close comes with the last shared pointer.
  for (const auto& c : conns) c->sock.Shutdown();
  conns.clear();
  MutexLock l(mu_);
  idle_cv_.wait(l, [&]() REQUIRES(mu_) { return threads_ == 0; });
  // The eventfd and the listener go only after the last thread has ended, since the accept loop
  // polls both until then.
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  listener_.reset();
}

void Server::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_->fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The wake-up is looked at before accepting, so a stop takes precedence over connections still
    // queued.
    if (rc < 0 || (p[1].revents & POLLIN) != 0) return;
    int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // Out of descriptors and the like: wait for Stop or the next connection a moment later.
      if (::poll(&p[1], 1, 100) > 0) return;
      continue;
    }
    // Only this loop raises the count, so a test and an increment cannot race past the bound.
    if (pending_.load() >= options_.max_pending) {
      refused_.fetch_add(1);
      ::close(fd);
      continue;
    }
    // Raised before the thread exists, because that thread lowers it; the two early exits below
    // give the slot back themselves.
    pending_.fetch_add(1);
    auto conn = std::make_shared<Conn>();
    conn->sock = Socket(fd);
    internal::TuneConnection(conn->sock, options_.idle_timeout);
    {
      // Testing stopping_ and inserting under one lock leaves no gap: the connection is either in
      // the set when Stop copies it or is dropped here.
      MutexLock l(mu_);
      if (stopping_) {
        pending_.fetch_sub(1);
        return;
      }
      conns_.insert(conn);
    }
    if (!spawn("rpc-conn", [this, conn] { serveConnection(conn); })) {
      pending_.fetch_sub(1);
      MutexLock l(mu_);
      conns_.erase(conn);
      return;
    }
  }
}

void Server::serveConnection(std::shared_ptr<Conn> conn) {
  // The connection's pending slot, given back once it is upgraded or answered.
  bool pending = true;
  // The flag turns a second call into a no-op, so the call at the end covers every path without
  // lowering the count twice after an upgrade.
  auto leavePending = [&] {
    if (pending) pending_.fetch_sub(1);
    pending = false;
  };
  internal::Head head;
  auto deadline = std::chrono::steady_clock::now() + options_.handshake_timeout;
  std::string reply;
  // An Error is true on failure, so a head that does not arrive in time or in size skips all of
  // this, leaves reply empty and gets no answer.
  if (!internal::ReadHead(conn->sock, conn->buf, kMaxHead, deadline, head)) {
    std::string method, path;
    if (!splitRequestLine(head.line, method, path)) {
      reply = textResponse(400, "malformed request line");
    } else if (path == kDebugPath) {
      if (method != "GET" && method != "HEAD") {
        reply = textResponse(405, "method not allowed");
      } else {
        reply = response(200, "text/html; charset=utf-8", DebugPage(), method == "HEAD");
      }
    } else if (path == kCallPath) {
      auto upgrade = head.headers.find("upgrade");
      // ReadHead stores header names in lower case, so "Security-Token" has to be looked up as
      // "security-token".
      auto token = head.headers.find(lowerAscii(std::string(kTokenHeader)));
      if (method != "GET" || upgrade == head.headers.end() ||
          lowerAscii(upgrade->second) != kUpgradeProtocol) {
        reply = textResponse(400, strfmt::Sprintf("want GET with Upgrade: %s", kUpgradeProtocol));
      } else if (!TokenEqual(token == head.headers.end() ? "" : token->second, options_.token)) {
        reply = textResponse(403, "invalid token");
      } else {
        // A missing or foreign nonce does not refuse the connection; it only leaves sameProcess
        // false.
        auto nonce = head.headers.find(lowerAscii(std::string(kProcessHeader)));
        conn->info.sameProcess =
            nonce != head.headers.end() && TokenEqual(nonce->second, ProcessNonce());
        // The token is shown: the slot is free before the worker can read the answer, so its
        // next connection finds it free.
        leavePending();
        if (!conn->sock.WriteAll(strfmt::Sprintf(
                "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: %s\r\n\r\n",
                kUpgradeProtocol))) {
          serveCalls(conn);
        }
      }
    } else {
      reply = textResponse(404, "not found");
    }
  }
  if (!reply.empty()) {
    (void)conn->sock.WriteAll(reply);
    // Let the peer read the answer before the connection goes: closing with unread bytes from it
    // (frames sent along with a refused handshake) would reset the connection and could discard
    // the answer at the peer. So the rest is read and dropped, for a bounded time and amount.
    ::shutdown(conn->sock.fd(), SHUT_WR);
    std::string drop;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (drop.size() < kMaxHead * 4) {
      // Rounded up, so 0.4 ms left gives a wait of 1 ms, not 0, and the loop ends on time only
      // once the second has really passed.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0 || conn->sock.ReadSome(drop, left)) break;
    }
  }
  conn->sock.Shutdown();
  leavePending();
  MutexLock l(mu_);
  conns_.erase(conn);
}

void Server::serveCalls(const std::shared_ptr<Conn>& conn) {
  call_conns_.fetch_add(1);
  std::string payload;
  while (!internal::ReadFrame(conn->sock, conn->buf, options_.max_frame, options_.idle_timeout,
                              payload)) {
    internal::Call call;
    // A frame that is not a call is a peer that does not speak the protocol: close.
    if (!internal::ParseCall(payload, call)) break;
    std::string_view params = call.params.empty() ? std::string_view("null") : call.params;
    std::string& method = call.method;
    auto m = methods_.find(method);
    Method* target = m == methods_.end() ? nullptr : m->second.get();
    {
      MutexLock l(conn->mu);
      // Holding back the reader is what limits a peer: at the default of 1024, the 1025th call is
      // parsed but waits here until an earlier one has finished.
      conn->cv.wait(l, [&]() REQUIRES(conn->mu) {
        return conn->inflight < options_.max_calls_per_connection;
      });
      ++conn->inflight;
    }
    uint64_t s = call.seq;
    if (target != nullptr && target->mode == CallMode::kInline) {
      runCall(conn, s, target, method, params);  // done before payload is read again
      continue;
    }
    // params points into payload, which the next ReadFrame overwrites, so a call on another thread
    // needs its own copy.
    if (!spawnCall([this, conn, s, target, method, p = std::string(params)]() mutable {
          runCall(conn, s, target, method, p);
        })) {
      // inflight stays raised, which has no effect: this loop is the only one waiting on it, and
      // it ends here.
      break;
    }
  }
  call_conns_.fetch_sub(1);
}

void Server::runCall(const std::shared_ptr<Conn>& conn, uint64_t seq, Method* method,
                     const std::string& name, std::string_view params) {
  std::string result;
  Error err;
  if (method == nullptr) {
    err = errors::Errorf("no such method: %s", name);
  } else {
    try {
      err = method->handler(conn->info, params, result);
    } catch (const std::exception& e) {
      err = errors::Errorf("method %s failed: %s", name, e.what());
    }
    method->calls.fetch_add(1);
    if (err) method->errors.fetch_add(1);
  }
  // When err is set, whatever the handler had already appended to result is left out of the reply.
  std::string frame = internal::Frame(encodeReply(seq, err, result, options_.max_frame));
  {
    MutexLock l(conn->write_mu);
    // A failed write may have left half a frame on the stream, so nothing more can follow it; the
    // shutdown also ends the reading thread's wait.
    if (conn->sock.WriteAll(frame)) conn->sock.Shutdown();
  }
  MutexLock l(conn->mu);
  // Lowered only after the reply is written, so calls stuck in sending count against the limit
  // too. One notify is enough, as only the reading thread waits on cv.
  --conn->inflight;
  conn->cv.notify_one();
}

size_t Server::Connections() const { return call_conns_.load(); }

std::string Server::DebugPage() const {
  std::string rows;
  for (const auto& [full, m] : methods_) {
    // The counters are loaded one by one while calls run, so a failed call may show in the first
    // and not yet in the second. Rows come in the map's order, sorted by full name.
    rows += strfmt::Sprintf("<tr><td>%s</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                            htmlEscape(m->service), htmlEscape(m->name), m->calls.load(),
                            m->errors.load());
  }
  return strfmt::Sprintf(
      "<!DOCTYPE html>\n<html><head><title>%s</title></head><body>\n<h1>Services</h1>\n"
      "<p>call connections open: %d</p>\n"
      "<p>connections before their handshake: %d; closed on arrival (too many): %d</p>\n"
      "<table border=\"1\">\n<tr><th>service</th><th>method</th><th>calls</th><th>failed "
      "calls</th></tr>\n%s</table>\n</body></html>\n",
      htmlEscape(kDebugPath), Connections(), PendingConnections(), RefusedConnections(), rows);
}

}  // namespace tarnwell::rpc
