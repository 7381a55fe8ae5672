// The transfer engine. Each connection lives in a slot: a curl multi handle with one easy handle
// and a connection cache of one, owned by its transport's pool (curl's cache is never shared
// between transports or threads). A round trip drives its slot on the calling thread until the
// response headers are in; the body is then pulled by the reader: each Read unpauses the
// transfer, drives it until bytes arrive, and the write callback pauses it again when the
// caller's buffer is full. Deadlines are checked from the progress of the transfer.
#include "http/transport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <queue>
#include <thread>
#include <unordered_map>

#include "base/strfmt.h"
#include "base/strings.h"
#include "http/secrets.h"
#include "util/ip_classify.h"

namespace tarnwell::http {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr long kBufferSize = 128 * 1024;
// The largest response head taken, status line and every header line. curl refuses a single
// line over CURL_MAX_HTTP_HEADER on its own, and some builds a head over 300 KiB: ours is the
// lower one, so that the text is always ours.
constexpr size_t kMaxResponseHeaderBytes = 256 << 10;

Error headerTooLarge() {
  return NewTransportError(
      ErrorKind::kHeaderTooLarge,
      strfmt::Sprintf("response header too large: a header line may hold %d bytes and the whole "
                      "header %d bytes",
                      CURL_MAX_HTTP_HEADER, kMaxResponseHeaderBytes));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Slots and the pool.

struct Transfer;

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  std::shared_ptr<Conn> conn;  // the connection in the slot's cache, null when there is none
  Clock::time_point idle_since;
  Transfer* active = nullptr;  // the transfer running on the slot

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    // The easy handle goes first; the multi then closes the cached connection.
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

// A process-wide thread that closes idle connections when their time is up.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper();  // lives as long as the process
    return *r;
  }
  void Schedule(std::weak_ptr<Transport::Pool> pool, Clock::time_point when);

 private:
  Reaper() {
    std::thread([this] { loop(); }).detach();
  }
  void loop();
  struct Item {
    Clock::time_point when;
    std::weak_ptr<Transport::Pool> pool;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> items_;  // guarded by mu_
};

struct Transport::Pool : std::enable_shared_from_this<Transport::Pool> {
  // Copied from the transport at first use.
  std::once_flag configured;
  bool disable_keep_alives = false;
  int max_idle = 0;
  int max_idle_per_host = 2;
  nanoseconds idle_timeout{0};

  CURLSH* share = nullptr;
  std::mutex share_mu[CURL_LOCK_DATA_LAST];

  std::mutex mu;
  std::map<std::string, std::deque<std::unique_ptr<Slot>>> idle;  // guarded by mu; newest last
  size_t idle_count = 0;                                          // guarded by mu
  bool close_idle = false;                                        // guarded by mu
  bool reap_scheduled = false;                                    // guarded by mu

  Pool() {
    globalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
          static_cast<Pool*>(p)->share_mu[d].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* p) { static_cast<Pool*>(p)->share_mu[d].unlock(); });
  }
  ~Pool() {
    idle.clear();
    curl_share_cleanup(share);
  }

  std::unique_ptr<Slot> Take(const std::string& key) {
    std::vector<std::unique_ptr<Slot>> expired;
    std::unique_ptr<Slot> out;
    {
      std::lock_guard<std::mutex> l(mu);
      close_idle = false;  // someone wants a connection again
      auto it = idle.find(key);
      if (it != idle.end()) {
        auto now = Clock::now();
        auto& q = it->second;
        while (!q.empty()) {
          std::unique_ptr<Slot> s = std::move(q.back());
          q.pop_back();
          --idle_count;
          if (idle_timeout.count() > 0 && now - s->idle_since >= idle_timeout) {
            expired.push_back(std::move(s));
            continue;
          }
          out = std::move(s);
          break;
        }
        if (q.empty()) idle.erase(it);
      }
    }
    expired.clear();  // closes outside the lock
    if (!out) {
      out = std::make_unique<Slot>();
      out->key = key;
    }
    return out;
  }

  // Keeps a slot whose connection survived, within the idle limits; closes it otherwise.
  void Put(std::unique_ptr<Slot> s) {
    if (!s) return;
    s->active = nullptr;
    if (!s->conn || disable_keep_alives) return;  // unique_ptr closes it
    std::unique_ptr<Slot> evicted;
    bool schedule = false;
    Clock::time_point when;
    {
      std::lock_guard<std::mutex> l(mu);
      if (close_idle) return;
      auto& q = idle[s->key];
      if (static_cast<int>(q.size()) >= max_idle_per_host) {
        if (q.empty()) idle.erase(s->key);
        return;
      }
      if (max_idle > 0 && static_cast<int>(idle_count) >= max_idle) {
        // Evict the oldest idle connection of any host.
        std::map<std::string, std::deque<std::unique_ptr<Slot>>>::iterator oldest = idle.end();
        for (auto it = idle.begin(); it != idle.end(); ++it) {
          if (it->second.empty()) continue;
          if (oldest == idle.end() ||
              it->second.front()->idle_since < oldest->second.front()->idle_since) {
            oldest = it;
          }
        }
        if (oldest != idle.end()) {
          evicted = std::move(oldest->second.front());
          oldest->second.pop_front();
          --idle_count;
          if (oldest->second.empty() && oldest->first != s->key) idle.erase(oldest);
        }
      }
      s->idle_since = Clock::now();
      when = s->idle_since + idle_timeout;
      idle[s->key].push_back(std::move(s));
      ++idle_count;
      if (idle_timeout.count() > 0 && !reap_scheduled) {
        reap_scheduled = true;
        schedule = true;
      }
    }
    if (schedule) Reaper::Get().Schedule(weak_from_this(), when);
  }

  void CloseIdle() {
    std::map<std::string, std::deque<std::unique_ptr<Slot>>> gone;
    {
      std::lock_guard<std::mutex> l(mu);
      gone.swap(idle);
      idle_count = 0;
      close_idle = true;  // also close connections that become idle before the next request
    }
  }

  // Closes expired idle connections; returns when the next one expires (max when none).
  Clock::time_point Reap() {
    std::vector<std::unique_ptr<Slot>> expired;
    Clock::time_point next = Clock::time_point::max();
    {
      std::lock_guard<std::mutex> l(mu);
      auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        auto& q = it->second;
        while (!q.empty() && now - q.front()->idle_since >= idle_timeout) {
          expired.push_back(std::move(q.front()));
          q.pop_front();
          --idle_count;
        }
        if (!q.empty()) next = std::min(next, q.front()->idle_since + idle_timeout);
        it = q.empty() ? idle.erase(it) : std::next(it);
      }
      reap_scheduled = next != Clock::time_point::max();
    }
    return next;
  }

  size_t IdleCount() {
    std::lock_guard<std::mutex> l(mu);
    return idle_count;
  }
};

void Reaper::Schedule(std::weak_ptr<Transport::Pool> pool, Clock::time_point when) {
  std::lock_guard<std::mutex> l(mu_);
  items_.push(Item{when, std::move(pool)});
  cv_.notify_one();
}

void Reaper::loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (items_.empty()) {
      cv_.wait(l);
      continue;
    }
    Item top = items_.top();
    if (Clock::now() < top.when) {
      cv_.wait_until(l, top.when);
      continue;
    }
    items_.pop();
    l.unlock();
    Clock::time_point next = Clock::time_point::max();
    if (auto p = top.pool.lock()) next = p->Reap();
    l.lock();
    if (next != Clock::time_point::max()) items_.push(Item{next, top.pool});
  }
}

// ---------------------------------------------------------------------------------------------
// One transfer.

// Wakes a transfer's poll from another thread (a cancelled context); outlives the transfer's use
// of the multi handle.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
  void Wake() {
    std::lock_guard<std::mutex> l(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

struct Transfer {
  std::shared_ptr<Transport::Pool> pool;
  std::unique_ptr<Slot> slot;
  std::shared_ptr<HttpRequest> req;
  Context ctx;
  DialFunc dial;
  std::string dial_address;  // the target, or the proxy when there is one
  bool via_proxy = false;
  bool https = false;
  nanoseconds tls_timeout{0};
  nanoseconds header_timeout{0};

  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  uint64_t cancel_id = 0;

  bool in_multi = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  Error cause;     // why we stopped the transfer ourselves
  Error dial_err;  // the dial function's failure
  Error body_err;  // the request body's failure

  // Progress.
  Clock::time_point start;
  std::optional<Clock::time_point> dialed_at;
  std::optional<Clock::time_point> pretransfer_at;
  std::optional<Clock::time_point> written_at;
  Clock::time_point last_recv;
  Clock::time_point last_send;
  curl_off_t seen_dl = 0;
  curl_off_t seen_ul = 0;

  // Request body.
  int64_t length = 0;
  int64_t sent = 0;
  // Response body: what the reply declared (-1: nothing) and what arrived.
  int64_t expect_length = -1;
  int64_t received = 0;
  bool body_eof = false;
  bool body_closed = false;

  // Response head.
  size_t header_bytes = 0;                // of the current head, status line included
  std::optional<int64_t> content_length;  // the declared length, checked
  int status = 0;
  std::string proto;
  std::string reason;
  Header header;
  bool headers_done = false;

  // Response body: the caller's buffer while a Read drives the transfer.
  char* user_buf = nullptr;
  size_t user_cap = 0;
  size_t user_len = 0;
  std::string stash;
  size_t stash_off = 0;
  bool paused = false;
  std::optional<Clock::time_point> read_wait_since;

  ~Transfer() {
    finish();
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }

  Conn* conn() const { return slot && slot->conn ? slot->conn.get() : nullptr; }

  std::string connText() const {
    Conn* c = conn();
    if (!c) return "tcp " + dial_address;
    return "tcp " + c->LocalAddr() + "->" + c->RemoteAddr();
  }

  // Stops the transfer (if still running) and detaches from the multi handle.
  void finish() {
    if (cancel_id != 0) {
      ctx.RemoveOnCancel(cancel_id);
      cancel_id = 0;
    }
    {
      std::lock_guard<std::mutex> l(waker->mu);
      waker->multi = nullptr;
    }
    if (in_multi && slot) {
      curl_multi_remove_handle(slot->multi, slot->easy);
      in_multi = false;
    }
  }

  // Hands the slot back to the pool (its connection survives only if curl kept it).
  void release() {
    finish();
    // The request body is done with once the transfer is: the transport closes it.
    if (req && req->Body && !body_closed) {
      body_closed = true;
      req->Body->Close();
    }
    if (slot && pool) {
      slot->active = nullptr;
      // Drop every pointer into this transfer; the connection stays in the multi's cache.
      curl_easy_reset(slot->easy);
      pool->Put(std::move(slot));
    }
    slot.reset();
  }

  void abort(Error why) {
    if (!cause) cause = std::move(why);
    if (!done) {
      done = true;
      result = CURLE_ABORTED_BY_CALLBACK;
    }
    finish();  // removing a running transfer closes its connection
  }

  // Whether the request body is still going out. Once the reply's head is in, an error status
  // has stopped the sending (curl stops an upload on a reply of 300 or more), so only the read
  // limit applies from then on.
  bool sending() const { return !written_at && !(headers_done && status >= 300); }

  // The limit that has fired, if any.
  Error checkLimits(Clock::time_point now) {
    if (ctx.Done()) {
      Error e = ctx.Err();
      return NewTransportError(
          errors::Is(e, context::Canceled) ? ErrorKind::kCanceled : ErrorKind::kDeadline, e.Text(),
          e);
    }
    if (!pretransfer_at && slot) {
      curl_off_t pt = 0;
      long sent_head = 0;  // a reused connection may reach this stage within the same microsecond
      curl_easy_getinfo(slot->easy, CURLINFO_PRETRANSFER_TIME_T, &pt);
      curl_easy_getinfo(slot->easy, CURLINFO_REQUEST_SIZE, &sent_head);
      if (pt > 0 || sent_head > 0) {
        pretransfer_at = now;
        last_send = now;
        if (length == 0) written_at = now;
      }
    }
    if (!pretransfer_at) {
      if (https && dialed_at && tls_timeout.count() > 0 && now - *dialed_at >= tls_timeout) {
        return NewTransportError(ErrorKind::kTimeout, "TLS handshake timeout");
      }
      return Error();
    }
    Conn* c = conn();
    auto writeStalled = [&] {
      auto lim = c ? c->WriteWaitLimit() : std::nullopt;
      return lim && now - last_send >= *lim;
    };
    if (!written_at && !headers_done) {
      if (writeStalled()) {
        return NewTransportError(ErrorKind::kTimeout, "write " + connText() + ": i/o timeout");
      }
      return Error();
    }
    if (!headers_done) {
      if (header_timeout.count() > 0 && now - *written_at >= header_timeout) {
        return NewTransportError(ErrorKind::kTimeout, "timeout awaiting response headers");
      }
      if (c) {
        auto since = std::max(last_recv, *written_at);
        if (auto lim = c->ReadWaitLimit(); lim && now - since >= *lim) {
          return NewTransportError(ErrorKind::kTimeout, "read " + connText() + ": i/o timeout");
        }
      }
      return Error();
    }
    if (sending() && writeStalled()) {
      return NewTransportError(ErrorKind::kTimeout, "write " + connText() + ": i/o timeout");
    }
    if (read_wait_since && c) {
      auto since = std::max(last_recv, *read_wait_since);
      if (auto lim = c->ReadWaitLimit(); lim && now - since >= *lim) {
        return NewTransportError(ErrorKind::kTimeout, "read " + connText() + ": i/o timeout");
      }
    }
    return Error();
  }

  // When the next limit may fire, so that the poll wakes in time.
  Clock::time_point nextLimit(Clock::time_point now) const {
    Clock::time_point t = now + std::chrono::seconds(1);
    if (auto d = ctx.Deadline()) t = std::min(t, *d);
    Conn* c = conn();
    if (!pretransfer_at) {
      if (https && dialed_at && tls_timeout.count() > 0) t = std::min(t, *dialed_at + tls_timeout);
      // Until the request goes out, look often: the moment it does starts the next limit.
      return std::min(t, now + std::chrono::milliseconds(5));
    }
    if (sending() && c) {
      if (auto lim = c->WriteWaitLimit()) t = std::min(t, last_send + *lim);
    }
    if (!written_at && !headers_done) return std::min(t, now + std::chrono::milliseconds(5));
    if (!headers_done && header_timeout.count() > 0) t = std::min(t, *written_at + header_timeout);
    if (c) {
      if (auto lim = c->ReadWaitLimit()) {
        auto since = last_recv;
        if (!headers_done) since = std::max(since, *written_at);
        if (read_wait_since) since = std::max(since, *read_wait_since);
        t = std::min(t, since + *lim);
      }
    }
    return t;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(slot->multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == slot->easy) {
        done = true;
        result = m->data.result;
        curl_multi_remove_handle(slot->multi, slot->easy);
        in_multi = false;
      }
    }
  }

  // Drives the transfer until pred() holds, it ends, or a limit fires.
  template <class Pred>
  void drive(Pred pred) {
    while (!done && !pred()) {
      int running = 0;
      curl_multi_perform(slot->multi, &running);
      collect();
      if (done || pred()) break;
      auto now = Clock::now();
      if (Error e = checkLimits(now)) {
        abort(e);
        break;
      }
      auto wait = nextLimit(now) - now;
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      ms = std::clamp(ms, 0, 1000);
      curl_multi_poll(slot->multi, nullptr, 0, ms, nullptr);
      if (Error e = checkLimits(Clock::now())) {
        abort(e);
        break;
      }
    }
  }

  // The failure of a finished transfer.
  Error failure() const {
    if (cause) return cause;
    if (dial_err) return dial_err;
    if (body_err) return NewTransportError(ErrorKind::kBody, body_err.Text(), body_err);
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(result);
    switch (result) {
      case CURLE_OK:
        return Error();
      case CURLE_OPERATION_TIMEDOUT:
        return NewTransportError(ErrorKind::kTimeout, detail);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_ENGINE_INITFAILED:
        return NewTransportError(ErrorKind::kTLS, "tls: " + detail);
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_PROXY:
        return NewTransportError(ErrorKind::kProxy, "proxyconnect " + dial_address + ": " + detail);
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        if (!headers_done && strings::Contains(detail, "Too large response headers")) {
          return headerTooLarge();
        }
        if (via_proxy && strings::Contains(detail, "CONNECT")) {
          return NewTransportError(ErrorKind::kProxy,
                                   "proxyconnect " + dial_address + ": " + detail);
        }
        return NewTransportError(
            ErrorKind::kReset,
            (result == CURLE_RECV_ERROR ? "read " : "write ") + connText() + ": " + detail);
      case CURLE_GOT_NOTHING:
        return NewTransportError(ErrorKind::kReset,
                                 "EOF: server closed the connection without a response");
      case CURLE_PARTIAL_FILE:
        return NewTransportError(ErrorKind::kReset, io::ErrUnexpectedEOF.Text(),
                                 io::ErrUnexpectedEOF);
      case CURLE_SEND_FAIL_REWIND:
        return NewTransportError(ErrorKind::kReset,
                                 "connection lost while the request body was being sent");
      case CURLE_COULDNT_CONNECT:
        return NewTransportError(ErrorKind::kConnect, "dial tcp " + dial_address + ": " + detail);
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_BAD_CONTENT_ENCODING:
        return NewTransportError(ErrorKind::kProtocol, "malformed HTTP response: " + detail);
      case CURLE_URL_MALFORMAT:
        return NewTransportError(ErrorKind::kBadRequest, detail);
      case CURLE_OUT_OF_MEMORY:
        // What curl reports for a header line over its limit.
        if (!headers_done) return headerTooLarge();
        return NewTransportError(ErrorKind::kOther, detail);
      default:
        return NewTransportError(ErrorKind::kOther, detail);
    }
  }

  // --- curl callbacks ---

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    t->last_recv = Clock::now();
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (t->headers_done) return len;  // trailers of a chunked body: not kept
    t->header_bytes += len;
    if (t->header_bytes > kMaxResponseHeaderBytes) {
      t->cause = headerTooLarge();
      return 0;  // ends the transfer
    }
    if (line.starts_with("HTTP/")) {
      t->header = Header();
      t->header_bytes = len;
      t->content_length.reset();
      size_t sp = line.find(' ');
      t->proto = std::string(line.substr(0, sp));
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      auto code = strings::ParseInt(rest.substr(0, sp2));
      t->status = code.err ? 0 : static_cast<int>(code.value);
      t->reason = sp2 == std::string_view::npos
                      ? ""
                      : std::string(strings::TrimSpace(rest.substr(sp2 + 1)));
      return len;
    }
    if (line.empty()) {
      if (t->status >= 200 || t->status == 101) t->headers_done = true;
      return len;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !t->header.empty()) {
      // An obsolete folded line continues the previous value.
      t->header.AppendToLast(" " + std::string(strings::TrimSpace(line)));
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name = CanonicalHeaderKey(strings::TrimSpace(line.substr(0, colon)));
    std::string_view value = strings::TrimSpace(line.substr(colon + 1));
    if (name == "Content-Length") {
      if (Error e = t->noteContentLength(value)) {
        t->cause = e;
        return 0;
      }
    }
    t->header.Add(std::move(name), std::string(value));
    return len;
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    if (t->user_buf == nullptr || t->stash_off < t->stash.size()) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t k = std::min(len, t->user_cap - t->user_len);
    std::memcpy(t->user_buf + t->user_len, p, k);
    t->user_len += k;
    t->received += static_cast<int64_t>(len);
    if (k < len) {
      t->stash.assign(p + k, len - k);
      t->stash_off = 0;
    }
    if (Conn* c = t->conn()) c->AfterRead(len);
    t->last_recv = Clock::now();  // after the hooks: a limiter's wait is no wait for the peer
    return len;
  }

  static size_t onRead(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t want = size * n;
    if (t->body_eof || !t->req->Body) return 0;
    if (t->length > 0) {
      int64_t left = t->length - t->sent;
      if (left <= 0) {
        t->body_eof = true;
        return 0;
      }
      want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
    }
    for (int spins = 0;; ++spins) {
      auto [got, err] = t->req->Body->Read(p, want);
      if (got > 0 && err && err != io::EOF_) {
        // The reader failed together with its last bytes: the body is cut, never sent as
        // complete. With a declared length curl would not call again to hear of it, so the
        // bytes are dropped and the transfer ends here.
        t->body_err = err;
        return CURL_READFUNC_ABORT;
      }
      if (got > 0) {
        t->sent += static_cast<int64_t>(got);
        if (Conn* c = t->conn()) c->AfterWrite(got);
        // The write limit counts waiting for the peer, not for our own body or hooks.
        t->last_send = Clock::now();
        if ((err == io::EOF_ && t->length <= 0) || (t->length > 0 && t->sent >= t->length)) {
          // An end before the declared length is found by the next read.
          t->markEof();
        }
        return got;
      }
      if (err == io::EOF_) {
        if (t->length > 0 && t->sent < t->length) {
          t->body_err =
              errors::Errorf("http: ContentLength=%d with Body length %d", t->length, t->sent);
          return CURL_READFUNC_ABORT;
        }
        t->markEof();
        return 0;
      }
      if (err) {
        t->body_err = err;
        return CURL_READFUNC_ABORT;
      }
      if (spins > 1000) {
        t->body_err = errors::New("request body returned no data and no error");
        return CURL_READFUNC_ABORT;
      }
    }
  }

  void markEof() { body_eof = true; }

  // A length that cannot be trusted refuses the reply: one that does not parse or overflows, or
  // one that differs from an earlier one (a list of equal values counts as one).
  Error noteContentLength(std::string_view value) {
    for (const std::string& item : strings::Split(value, ",")) {
      std::string_view v = strings::TrimSpace(item);
      bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
      auto [n, err] = strings::ParseInt(v);
      if (!digits || err) {
        return NewTransportError(
            ErrorKind::kProtocol,
            strfmt::Sprintf("malformed HTTP response: invalid Content-Length %q", value));
      }
      if (content_length && *content_length != n) {
        return NewTransportError(ErrorKind::kProtocol,
                                 strfmt::Sprintf("malformed HTTP response: conflicting "
                                                 "Content-Length headers (%d and %d)",
                                                 *content_length, n));
      }
      content_length = n;
    }
    return Error();
  }

  static int onProgress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(ud);
    auto now = Clock::now();
    if (dlnow != t->seen_dl) {
      t->seen_dl = dlnow;
      t->last_recv = now;
    }
    if (ulnow != t->seen_ul) {
      t->seen_ul = ulnow;
      t->last_send = now;
    }
    if (!t->written_at && t->body_eof && t->pretransfer_at && t->seen_ul >= t->sent) {
      t->written_at = now;
    }
    if (Error e = t->checkLimits(now)) {
      if (!t->cause) t->cause = e;
      return 1;
    }
    return 0;
  }

  static curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
    auto* s = static_cast<Slot*>(ud);
    Transfer* t = s->active;
    if (!t || purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    auto [conn, err] = t->dial(t->ctx, "tcp", t->dial_address);
    if (err) {
      t->dial_err = err;
      return CURL_SOCKET_BAD;
    }
    if (!conn || conn->Fd() < 0) {
      t->dial_err =
          NewTransportError(ErrorKind::kConnect,
                            "dial tcp " + t->dial_address + ": dial function gave no connection");
      return CURL_SOCKET_BAD;
    }
    // Tell curl where the socket really goes, so its idea of the peer matches the socket.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(conn->Fd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
        len <= sizeof(sockaddr_in6)) {
      std::memcpy(&addr->addr, &ss, len);
      addr->addrlen = len;
      addr->family = ss.ss_family;
    }
    int fd = conn->Release();
    s->conn = std::move(conn);
    t->dialed_at = Clock::now();
    t->last_send = *t->dialed_at;
    return fd;
  }

  static int onSockopt(void*, curl_socket_t, curlsocktype) {
    return CURL_SOCKOPT_ALREADY_CONNECTED;
  }

  static int onCloseSocket(void* ud, curl_socket_t fd) {
    auto* s = static_cast<Slot*>(ud);
    if (s->conn && s->conn->Fd() == fd) s->conn.reset();
    return ::close(fd);
  }

  static int onSeek(void*, curl_off_t, int) {
    // A request body is never rewound here: replays belong to the caller.
    return CURL_SEEKFUNC_CANTSEEK;
  }
};

// ---------------------------------------------------------------------------------------------
// The response body reader.

namespace {

class bodyReader : public io::ReadCloser {
 public:
  explicit bodyReader(std::unique_ptr<Transfer> t) : t_(std::move(t)) {
    if (t_->done && t_->stash_off >= t_->stash.size()) end();
  }
  ~bodyReader() override { Close(); }

  Result<size_t> Read(char* p, size_t n) override {
    if (closed_) return {0, errors::New("http: read on closed response body")};
    if (final_done_) return {0, final_};
    if (n == 0) return {0, Error()};
    Transfer& t = *t_;
    if (t.stash_off < t.stash.size()) {
      size_t k = std::min(n, t.stash.size() - t.stash_off);
      std::memcpy(p, t.stash.data() + t.stash_off, k);
      t.stash_off += k;
      if (t.stash_off >= t.stash.size()) {
        t.stash.clear();
        t.stash_off = 0;
        if (t.done) end();
      }
      return {k, Error()};
    }
    if (t.done) {
      end();
      return {0, final_};
    }
    if (Error e = t.checkLimits(std::chrono::steady_clock::now())) {
      t.abort(e);
      end();
      return {0, final_};
    }
    t.user_buf = p;
    t.user_cap = n;
    t.user_len = 0;
    t.read_wait_since = std::chrono::steady_clock::now();
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(t.slot->easy, CURLPAUSE_CONT);  // may deliver bytes right here
    }
    t.drive([&] { return t.user_len > 0; });
    size_t got = t.user_len;
    t.user_buf = nullptr;
    t.user_cap = t.user_len = 0;
    t.read_wait_since.reset();
    if (got > 0) {
      if (t.done && t.stash_off >= t.stash.size() && !t.failure()) end();
      return {got, Error()};
    }
    end();
    return {0, final_};
  }

  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    if (t_) {
      if (!t_->done) t_->abort(errors::New("http: response body closed"));
      t_->release();
      t_.reset();
    }
    return Error();
  }

 private:
  // The transfer is over: remember how it ended and give the connection back.
  void end() {
    if (final_done_) return;
    final_done_ = true;
    Error f = t_->failure();
    if (!f && t_->expect_length >= 0 && t_->received < t_->expect_length) {
      // The transfer ended well by curl's rules (a length it chose to ignore), yet the body is
      // shorter than the reply said: never a clean end.
      f = NewTransportError(ErrorKind::kReset, io::ErrUnexpectedEOF.Text(), io::ErrUnexpectedEOF);
    }
    final_ = f ? f : io::EOF_;
    t_->release();
  }

  std::unique_ptr<Transfer> t_;
  bool closed_ = false;
  bool final_done_ = false;
  Error final_;
};

bool isDefaultHeaderOurs(std::string_view name) {
  return strings::EqualFold(name, "Host") || strings::EqualFold(name, "Content-Length") ||
         strings::EqualFold(name, "Transfer-Encoding");
}

Error badRequest(std::string text) {
  return NewTransportError(ErrorKind::kBadRequest, std::move(text));
}

// A proxy as curl is given it: the URL with its port spelled out (curl's default port differs
// from the scheme's) and without credentials, which go apart (decoded) so that no URL text holds
// them.
struct proxySpec {
  std::string url;
  std::string host;  // the proxy's host name or address (no brackets) and port
  std::string port;
  std::string user;
  std::string password;
};

Result<proxySpec> normaliseProxy(const std::string& raw) {
  std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  proxySpec out;
  // The user part ends at the last "@" of the authority: passwords of proxy settings often hold
  // "#", "/" or "?" unescaped. It is taken off before the URL is parsed, and no text below ever
  // holds the proxy URL itself.
  if (auto up = FindUserPart(text)) {
    std::string_view info = std::string_view(text).substr(up->begin, up->at - up->begin);
    size_t colon = info.find(':');
    out.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) out.password = PercentDecode(info.substr(colon + 1));
    text = text.substr(0, up->begin) + text.substr(up->at + 1);
  }
  auto [u, err] = Url::ParseSecret(text);
  if (err) return {{}, NewTransportError(ErrorKind::kProxy, "proxy URL: " + err.Text(), err)};
  if (u.Scheme != "http" && u.Scheme != "https" && u.Scheme != "socks5" && u.Scheme != "socks5h") {
    return {{},
            NewTransportError(ErrorKind::kProxy,
                              strfmt::Sprintf("proxy URL: unsupported scheme %q", u.Scheme))};
  }
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "https" ? "443" : u.Scheme == "http" ? "80" : "1080";
  // A SOCKS proxy is given the target's name and resolves it, as an HTTP proxy does: curl
  // resolving it here would bypass the dial function (and find only the stand-in address).
  std::string scheme = u.Scheme == "socks5" ? "socks5h" : u.Scheme;
  out.host = u.Hostname();
  out.port = port;
  out.url = scheme + "://" + JoinHostPort(out.host, port);
  return {out, Error()};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Transport.

Transport::Transport() : pool_(std::make_shared<Pool>()) {}
Transport::~Transport() = default;

void Transport::SetDialContext(DialFunc dial) {
  std::lock_guard<std::mutex> l(dial_mu_);
  dial_ = std::move(dial);
}

DialFunc Transport::DialContext() const {
  std::lock_guard<std::mutex> l(dial_mu_);
  return dial_;
}

void Transport::SetProxyTargetCheck(TargetCheckFunc check) {
  std::lock_guard<std::mutex> l(dial_mu_);
  target_check_ = std::move(check);
}

Transport::TargetCheckFunc Transport::ProxyTargetCheck() const {
  std::lock_guard<std::mutex> l(dial_mu_);
  return target_check_;
}

void Transport::CloseIdleConnections() { pool_->CloseIdle(); }

size_t Transport::IdleConnCount() const { return pool_->IdleCount(); }

Result<std::shared_ptr<HttpResponse>> Transport::RoundTrip(
    const std::shared_ptr<HttpRequest>& req) {
  using R = Result<std::shared_ptr<HttpResponse>>;
  if (!req) return R{nullptr, badRequest("http: nil Request")};
  // Until a transfer owns the request, failures close its body here.
  struct bodyCloser {
    std::shared_ptr<HttpRequest> req;
    ~bodyCloser() {
      if (req && req->Body) req->Body->Close();
    }
  } closer{req};
  const Url& u = req->URL;
  if (u.Scheme != "http" && u.Scheme != "https") {
    return R{nullptr,
             NewTransportError(ErrorKind::kProtocol,
                               strfmt::Sprintf("unsupported protocol scheme %q", u.Scheme))};
  }
  if (u.Host.empty()) return R{nullptr, badRequest("http: no Host in request URL")};
  if (!ValidHeaderName(req->Method)) {
    return R{nullptr, badRequest(strfmt::Sprintf("net/http: invalid method %q", req->Method))};
  }
  std::string host_line = req->Host.empty() ? u.Host : req->Host;
  if (!ValidHeaderValue(host_line) || host_line.find_first_of(" \t") != std::string::npos) {
    return R{nullptr, badRequest(strfmt::Sprintf("http: invalid Host header %q", host_line))};
  }
  for (const char c : u.RequestTarget()) {
    if (c == '\r' || c == '\n' || c == '\0' || c == ' ') {
      return R{nullptr, badRequest("http: invalid request target")};
    }
  }

  // The pool's settings are taken at first use (they are fixed before it).
  std::call_once(pool_->configured, [&] {
    pool_->disable_keep_alives = DisableKeepAlives;
    pool_->max_idle = MaxIdleConns;
    pool_->max_idle_per_host = MaxIdleConnsPerHost > 0 ? MaxIdleConnsPerHost : 2;
    pool_->idle_timeout = IdleConnTimeout;
  });

  auto t = std::make_unique<Transfer>();
  t->pool = pool_;
  t->req = req;
  t->ctx = req->Ctx;
  t->https = u.Scheme == "https";
  t->tls_timeout = TLSHandshakeTimeout;
  t->header_timeout = ResponseHeaderTimeout;
  t->dial = DialContext();
  if (!t->dial) {
    NetDialer d;
    d.Timeout = std::chrono::seconds(30);
    d.KeepAlive = std::chrono::seconds(30);
    t->dial = [d](const Context& ctx, const std::string& network, const std::string& address) {
      return d.DialContext(ctx, network, address);
    };
  }
  t->length = req->ContentLength;
  if (!req->Body) {
    if (t->length > 0) {
      return R{nullptr, badRequest(strfmt::Sprintf("http: Request.ContentLength=%d with nil Body",
                                                   t->length))};
    }
    t->length = 0;
  }

  // Headers: names as written, values checked, nothing that curl would add on its own.
  bool has_accept = false, has_expect = false, has_connection = false;
  for (const auto& [name, value] : req->Header) {
    if (!ValidHeaderName(name)) {
      return R{nullptr,
               badRequest(strfmt::Sprintf("net/http: invalid header field name %q", name))};
    }
    if (!ValidHeaderValue(value)) {
      return R{nullptr,
               badRequest(strfmt::Sprintf("net/http: invalid header field value for %q", name))};
    }
    if (isDefaultHeaderOurs(name)) continue;
    has_accept |= strings::EqualFold(name, "Accept");
    has_expect |= strings::EqualFold(name, "Expect");
    has_connection |= strings::EqualFold(name, "Connection");
    // curl drops a "name:" line with a blank value; "name;" sends it empty.
    std::string line = strings::TrimSpace(value).empty() ? name + ";" : name + ": " + value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  t->headers = curl_slist_append(t->headers, ("Host: " + host_line).c_str());
  if (!has_accept) t->headers = curl_slist_append(t->headers, "Accept:");
  if (!has_expect) t->headers = curl_slist_append(t->headers, "Expect:");
  if (DisableKeepAlives && !has_connection) {
    t->headers = curl_slist_append(t->headers, "Connection: close");
  }

  // Proxy: the transport's choice, or the request's own.
  std::string proxy = req->Proxy;
  if (proxy.empty() && Proxy) {
    auto [p, err] = Proxy(*req);
    if (err) return R{nullptr, NewTransportError(ErrorKind::kProxy, err.Text(), err)};
    proxy = p;
  }
  proxySpec proxy_spec;
  if (!proxy.empty()) {
    auto [p, err] = normaliseProxy(proxy);
    if (err) return R{nullptr, err};
    proxy_spec = p;
    proxy = proxy_spec.url;
  }
  std::string target_port = u.PortOrDefault();
  if (proxy.empty()) {
    t->dial_address = JoinHostPort(u.Hostname(), target_port);
  } else {
    t->dial_address = JoinHostPort(proxy_spec.host, proxy_spec.port);
    t->via_proxy = true;
    if (auto check = ProxyTargetCheck()) {
      if (Error err = check(req->Ctx, JoinHostPort(u.Hostname(), target_port)))
        return R{nullptr, err};
    }
  }
  // curl resolves nothing itself: the dial function is the only way out, so a name is given a
  // placeholder address that the dial replaces.
  auto pin = [&](const std::string& host, const std::string& port) {
    if (util::ParseIPLiteral(host)) return;
    std::string entry = host + ":" + port + ":127.0.0.1";
    t->resolve = curl_slist_append(t->resolve, entry.c_str());
  };
  if (!t->via_proxy) {
    pin(u.Hostname(), target_port);
  } else {
    pin(proxy_spec.host, proxy_spec.port);
  }

  // Connections through a proxy are kept apart by the proxy and the identity used there.
  std::string key = u.Scheme + "://" + JoinHostPort(u.Hostname(), target_port) + "|" + proxy +
                    (proxy_spec.user.empty() ? "" : "|" + proxy_spec.user + ":" + proxy_spec.password);
  closer.req.reset();
  t->slot = pool_->Take(key);
  Slot* s = t->slot.get();
  s->active = t.get();
  CURL* e = s->easy;
  curl_easy_reset(e);
  std::string url = u.Scheme + "://" + u.Host + u.RequestTarget();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   ForceAttemptHTTP2 && t->https ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_PROXYHEADER, nullptr);
  if (t->resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" also keeps the environment out
  if (!proxy_spec.user.empty() || !proxy_spec.password.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy_spec.user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy_spec.password.c_str());
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, InsecureSkipVerify ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, InsecureSkipVerify ? 0L : 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, InsecureSkipVerify ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, InsecureSkipVerify ? 0L : 2L);
  if (!CAFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, CAFile.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, CAFile.c_str());
  }
  // Our own limits govern; curl's must never fire first.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 24L * 3600 * 1000);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 365L * 24 * 3600);
  curl_easy_setopt(
      e, CURLOPT_EXPECT_100_TIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(ExpectContinueTimeout).count()));
  if (DisableKeepAlives) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);

  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, s);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSockopt);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, s);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);

  // Method and body.
  const std::string& m = req->Method;
  bool wants_body_header = m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t->length != 0 || wants_body_header) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(t->length < 0 ? -1 : t->length));
    if (t->length == 0) t->body_eof = true;
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  bool upload = m != "HEAD" && (t->length != 0 || wants_body_header);
  if (m != "HEAD" && !(m == "GET" && !upload)) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  t->start = Clock::now();
  t->last_recv = t->last_send = t->start;
  {
    std::lock_guard<std::mutex> l(t->waker->mu);
    t->waker->multi = s->multi;
  }
  std::weak_ptr<Waker> weak_waker = t->waker;
  t->cancel_id = t->ctx.OnCancel([weak_waker] {
    if (auto w = weak_waker.lock()) w->Wake();
  });
  if (curl_multi_add_handle(s->multi, e) != CURLM_OK) {
    t->release();
    return R{nullptr, NewTransportError(ErrorKind::kOther, "curl: cannot start the transfer")};
  }
  t->in_multi = true;
  t->drive([&] { return t->headers_done; });

  if (!t->headers_done) {
    Error err = t->failure();
    if (!err) err = NewTransportError(ErrorKind::kProtocol, "malformed HTTP response");
    t->release();
    return R{nullptr, err};
  }

  auto resp = std::make_shared<HttpResponse>();
  resp->StatusCode = t->status;
  std::string reason = t->reason.empty() ? StatusText(t->status) : t->reason;
  resp->Status = std::to_string(t->status) + (reason.empty() ? "" : " " + reason);
  if (t->proto == "HTTP/2" || t->proto == "HTTP/2.0") {
    resp->Proto = "HTTP/2.0";
    resp->ProtoMajor = 2;
    resp->ProtoMinor = 0;
  } else {
    resp->Proto = t->proto;
    resp->ProtoMajor = 1;
    resp->ProtoMinor = t->proto == "HTTP/1.0" ? 0 : 1;
  }
  resp->Header = t->header;
  resp->ContentLength = -1;
  bool chunked = strings::Contains(strings::ToLower(t->header.Get("Transfer-Encoding")), "chunked");
  if (t->content_length && !chunked) resp->ContentLength = *t->content_length;
  if (m != "HEAD" && (t->status == 204 || t->status == 304)) resp->ContentLength = 0;
  resp->Request = req;
  t->expect_length = m == "HEAD" ? -1 : resp->ContentLength;
  resp->Body = std::make_shared<bodyReader>(std::move(t));
  return R{resp, Error()};
}

}  // namespace tarnwell::http
