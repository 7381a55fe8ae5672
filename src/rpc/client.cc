/*
 * Opens an upgraded HTTP connection and runs concurrent calls over it as length-prefixed JSON
 * frames. Call numbers its request, registers a Pending from its own stack in pending_, writes the
 * frame and sleeps; the reader thread finds that entry by the number in the reply, fills it and
 * wakes the caller. mu_ guards the table and broken_, while write_mu_ keeps frames whole and is
 * taken first when both are held. A failed read, write or reply parse ends in breakConnection,
 * which fails whatever is still waiting.
 */
#include "rpc/client.h"

#include <algorithm>

#include "base/errors.h"
#include "base/json_codec.h"
#include "base/mutex.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "rpc/net.h"

namespace tarnwell::rpc {

using internal::Buffer;
using internal::Socket;

// Lives on the stack of Call, so whoever completes it must take it out of pending_ and finish with
// it before releasing mu_.
struct Client::Pending {
  CondVar cv;
  // Guarded by the client's mu_, as are err and result: a lock of another object, which a member
  // annotation cannot name.
  bool done = false;
  Error err;
  std::string result;
};

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxRefusalBody = 1024;

// The reason of a refused handshake: the status and the first line of the server's text.
std::string refusal(const Socket& s, Buffer& buf, const internal::Head& head,
                    std::chrono::steady_clock::time_point deadline) {
  // With no space in the line, npos + 1 wraps to 0 and the whole line is kept; "HTTP/1.1 403
  // Forbidden" has its first space at 8, so the text from 9 on is "403 Forbidden".
  std::string status = head.line.substr(std::min(head.line.size(), head.line.find(' ') + 1));
  size_t want = 0;
  if (auto cl = head.headers.find("content-length"); cl != head.headers.end()) {
    auto [n, err] = strings::ParseInt(cl->second, 10, 64);
    if (!err && n > 0) want = std::min(static_cast<size_t>(n), kMaxRefusalBody);
  }
  while (buf.pending().size() < want) {
    // Past the deadline what has arrived is still read; only an empty socket ends the wait.
    auto left = std::max(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(0));
    if (s.ReadSome(buf.data, left)) break;
  }
  std::string body(buf.pending().substr(0, want));
  body = body.substr(0, body.find('\n'));
  // "403 Forbidden" plus the server's reason, e.g. "invalid token".
  size_t sp = status.find(' ');
  std::string code = status.substr(0, sp);
  return body.empty() ? status : code + " " + body;
}

}  // namespace

Client::Client(std::string addr, std::unique_ptr<Socket> sock, std::unique_ptr<Buffer> buf,
               size_t max_frame)
    : addr_(std::move(addr)), max_frame_(max_frame), sock_(std::move(sock)), buf_(std::move(buf)) {
  reader_ = std::thread([this] { readLoop(); });
}

Result<std::unique_ptr<Client>> Client::Dial(const std::string& addr, const DialOptions& options) {
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto [sock, err] = internal::Dial(addr, options.timeout);
  if (err) return {nullptr, err};
  internal::TuneConnection(sock, std::nullopt);
  // The token travels only in this header; the address is the Host.
  std::string request = strfmt::Sprintf(
      "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: Upgrade\r\nUpgrade: %s\r\n%s: %s\r\n%s: "
      "%s\r\n\r\n",
      kCallPath, addr, kUpgradeProtocol, kTokenHeader, options.token, kProcessHeader,
      ProcessNonce());
  if (Error werr = sock.WriteAll(request)) {
    return {nullptr, errors::Errorf("handshake with %s: %w", addr, werr)};
  }
  // Frames that arrive in the same read as the head stay in this buffer, which is handed on to the
  // reader with the socket.
  auto buf = std::make_unique<Buffer>();
  internal::Head head;
  if (Error herr = internal::ReadHead(sock, *buf, kMaxHead, deadline, head)) {
    return {nullptr, errors::Errorf("handshake with %s: %w", addr, herr)};
  }
  if (head.line.rfind("HTTP/1.1 101", 0) != 0) {
    return {nullptr, errors::Errorf("handshake with %s refused: %s", addr,
                                    refusal(sock, *buf, head, deadline))};
  }
  auto up = head.headers.find("upgrade");
  if (up == head.headers.end() || up->second != kUpgradeProtocol) {
    return {nullptr, errors::Errorf("handshake with %s: the server did not switch to %s", addr,
                                    kUpgradeProtocol)};
  }
  auto owned = std::make_unique<Socket>(std::move(sock));
  return {std::unique_ptr<Client>(new Client(addr, std::move(owned), std::move(buf),
                                             options.max_frame)),
          {}};
}

Client::~Client() { Close(); }

void Client::Close() {
  // Shutting the socket down first makes the reader's blocked read return; joining before that
  // could wait for ever.
  breakConnection();
  MutexLock l(close_mu_);
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

bool Client::Broken() const {
  MutexLock l(mu_);
  return broken_;
}

void Client::breakConnection() {
  MutexLock l(mu_);
  if (!broken_) {
    broken_ = true;
    // The descriptor is shut down but not closed, since the reader may still be using it; it
    // closes with the Socket.
    sock_->Shutdown();
  }
  for (auto& [seq, p] : pending_) {
    p->err = ErrShutdown;
    p->done = true;
    p->cv.notify_one();
  }
  pending_.clear();
}

Error Client::Call(std::string_view method, std::string_view params, std::string& result,
                   const Context& ctx) {
  std::string payload;
  Pending p;
  uint64_t seq;
  {
    MutexLock l(mu_);
    if (broken_) return ErrShutdown;
    seq = ++next_seq_;
  }
  {
    // The keys in the order the frames always had.
    jsoncodec::Writer w(payload);
    w.BeginObject();
    w.Key("method");
    w.String(method);
    w.Key("params");
    w.Raw(params.empty() ? std::string_view("null") : params);
    w.Key("seq");
    w.Uint(seq);
    w.EndObject();
    if (w.BadText()) {
      return errors::Errorf("call %s cannot be encoded: the method name is not UTF-8", method);
    }
  }
  {
    MutexLock l(mu_);
    // Checked again because the connection may have broken during encoding: an entry added after
    // breakConnection cleared the table would not be woken by it.
    if (broken_) return ErrShutdown;
    // Registered before the write, since the reply can arrive before WriteAll returns.
    pending_[seq] = &p;
  }
  {
    MutexLock l(write_mu_);
    // A partly sent frame would garble the ones after it, so the connection goes; breakConnection
    // also completes p, and the wait below returns at once with ErrShutdown.
    if (sock_->WriteAll(internal::Frame(payload))) breakConnection();
  }

  // Only a context that can end needs a wake-up from it.
  uint64_t hook = 0;
  if (ctx.state() != nullptr) {
    hook = ctx.OnCancel([this, &p] {
      // Under mu_ the wake-up cannot fall between the waiter's test of ctx.Done() and its sleep.
      MutexLock l(mu_);
      p.cv.notify_one();
    });
  }
  Error err;
  {
    MutexLock l(mu_);
    p.cv.wait(l, [&]() REQUIRES(mu_) { return p.done || ctx.Done(); });
    if (p.done) {
      err = p.err;
      if (!err) result = std::move(p.result);
    } else {
      // Without this the reader could later write into a Pending that is gone.
      pending_.erase(seq);
      err = ctx.Err();
    }
  }
  if (hook != 0) ctx.RemoveOnCancel(hook);
  return err;
}

void Client::readLoop() {
  std::string payload;
  while (!internal::ReadFrame(*sock_, *buf_, max_frame_, std::nullopt, payload)) {
    internal::Reply reply;
    if (!internal::ParseReply(payload, reply)) break;
    MutexLock l(mu_);
    auto it = pending_.find(reply.seq);
    if (it == pending_.end()) continue;  // its caller gave up
    Pending* p = it->second;
    pending_.erase(it);
    if (reply.failed) {
      p->err = errors::New(std::move(reply.error));
    } else {
      p->result = reply.result.empty() ? std::string("null") : std::string(reply.result);
    }
    p->done = true;
    // Notified with mu_ still held: once it is released the caller may return and destroy p, its
    // cv included.
    p->cv.notify_one();
  }
  breakConnection();
}

}  // namespace tarnwell::rpc
