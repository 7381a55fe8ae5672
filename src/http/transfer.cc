// The transfer state machine and its curl callbacks (see internal/transfer.h).
#include "http/internal/transfer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/mutex.h"
#include "base/strfmt.h"
#include "base/strings.h"

namespace tarnwell::http {
namespace {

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

// Sets easy-handle options until one is refused, and remembers which.
class easyOptions {
 public:
  explicit easyOptions(CURL* e) : e_(e) {}
  template <class T>
  void Set(CURLoption opt, T value) {
    if (rc_ != CURLE_OK) return;
    rc_ = curl_easy_setopt(e_, opt, value);
    if (rc_ != CURLE_OK) failed_ = opt;
  }
  Error Err() const {
    if (rc_ == CURLE_OK) return Error();
    return curlFailure(strfmt::Sprintf("option %d refused", static_cast<int>(failed_)),
                       curl_easy_strerror(rc_));
  }

 private:
  CURL* e_;
  CURLcode rc_ = CURLE_OK;
  CURLoption failed_{};
};

}  // namespace

Error SendRefused(Error why) {
  std::string text = why.Text();
  const ErrorKind kind =
      errors::Is(why, context::DeadlineExceeded) ? ErrorKind::kDeadline : ErrorKind::kCanceled;
  return NewTransportError(kind, std::move(text), std::move(why));
}

void Waker::Wake() {
  MutexLock l(mu);
  // A wake-up curl refuses is made up by the poll, which never waits more than a second.
  if (multi) (void)curl_multi_wakeup(multi);
}

Error Transfer::Configure(const TransferOptions& opts) {
  CURL* e = slot->easy;
  curl_easy_reset(e);
  easyOptions o(e);
  o.Set(CURLOPT_URL, opts.url.c_str());
  o.Set(CURLOPT_PATH_AS_IS, 1L);
  o.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  o.Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  o.Set(CURLOPT_FOLLOWLOCATION, 0L);
  o.Set(CURLOPT_NOSIGNAL, 1L);
  o.Set(CURLOPT_SHARE, pool->share);
  o.Set(CURLOPT_ERRORBUFFER, errbuf);
  o.Set(CURLOPT_BUFFERSIZE, kBufferSize);
  o.Set(CURLOPT_HTTP_VERSION, opts.http2 && https ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  o.Set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  o.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  o.Set(CURLOPT_HTTPHEADER, headers);
  o.Set(CURLOPT_PROXYHEADER, static_cast<curl_slist*>(nullptr));
  if (resolve) o.Set(CURLOPT_RESOLVE, resolve);
  o.Set(CURLOPT_PROXY, opts.proxy.c_str());  // "" also keeps the environment out
  if (!opts.proxy_user.empty() || !opts.proxy_password.empty()) {
    o.Set(CURLOPT_PROXYUSERNAME, opts.proxy_user.c_str());
    o.Set(CURLOPT_PROXYPASSWORD, opts.proxy_password.c_str());
  }
  o.Set(CURLOPT_SSL_VERIFYPEER, opts.insecure ? 0L : 1L);
  o.Set(CURLOPT_SSL_VERIFYHOST, opts.insecure ? 0L : 2L);
  o.Set(CURLOPT_PROXY_SSL_VERIFYPEER, opts.insecure ? 0L : 1L);
  o.Set(CURLOPT_PROXY_SSL_VERIFYHOST, opts.insecure ? 0L : 2L);
  if (!opts.ca_file.empty()) {
    o.Set(CURLOPT_CAINFO, opts.ca_file.c_str());
    o.Set(CURLOPT_PROXY_CAINFO, opts.ca_file.c_str());
  }
  // Our own limits govern; curl's must never fire first.
  o.Set(CURLOPT_CONNECTTIMEOUT_MS, 24L * 3600 * 1000);
  o.Set(CURLOPT_MAXAGE_CONN, 365L * 24 * 3600);
  o.Set(CURLOPT_EXPECT_100_TIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(opts.expect_continue).count()));
  if (opts.disable_keep_alives) o.Set(CURLOPT_FORBID_REUSE, 1L);

  o.Set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  o.Set(CURLOPT_OPENSOCKETDATA, slot.get());
  o.Set(CURLOPT_SOCKOPTFUNCTION, &Transfer::onSockopt);
  o.Set(CURLOPT_CLOSESOCKETFUNCTION, &Transfer::onCloseSocket);
  o.Set(CURLOPT_CLOSESOCKETDATA, slot.get());
  o.Set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  o.Set(CURLOPT_HEADERDATA, this);
  o.Set(CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  o.Set(CURLOPT_WRITEDATA, this);
  o.Set(CURLOPT_NOPROGRESS, 0L);
  o.Set(CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  o.Set(CURLOPT_XFERINFODATA, this);
  o.Set(CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
  o.Set(CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
  o.Set(CURLOPT_PREREQDATA, this);

  // Method and body.
  const std::string& m = req->Method;
  bool wants_body_header = m == "POST" || m == "PUT" || m == "PATCH";
  bool upload = m != "HEAD" && (length != 0 || wants_body_header);
  if (m == "HEAD") {
    o.Set(CURLOPT_NOBODY, 1L);
  } else if (upload) {
    o.Set(CURLOPT_UPLOAD, 1L);
    o.Set(CURLOPT_READFUNCTION, &Transfer::onRead);
    o.Set(CURLOPT_READDATA, this);
    o.Set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length < 0 ? -1 : length));
    if (length == 0) body_eof = true;
  } else {
    o.Set(CURLOPT_HTTPGET, 1L);
  }
  if (m != "HEAD" && !(m == "GET" && !upload)) o.Set(CURLOPT_CUSTOMREQUEST, m.c_str());
  return o.Err();
}

Error Transfer::Start() {
  start = Clock::now();
  last_recv = last_send = start;
  {
    MutexLock l(waker->mu);
    waker->multi = slot->multi;
  }
  std::weak_ptr<Waker> weak_waker = waker;
  cancel_id = ctx.OnCancel([weak_waker] {
    if (auto w = weak_waker.lock()) w->Wake();
  });
  if (CURLMcode rc = curl_multi_add_handle(slot->multi, slot->easy); rc != CURLM_OK) {
    return curlFailure("cannot start the transfer", curl_multi_strerror(rc));
  }
  in_multi = true;
  return Error();
}

void Transfer::resume() {
  if (!paused) return;
  paused = false;
  // May deliver bytes right here.
  if (CURLcode rc = curl_easy_pause(slot->easy, CURLPAUSE_CONT); rc != CURLE_OK) {
    abort(curlFailure("cannot resume the transfer", curl_easy_strerror(rc)));
  }
}

Transfer::~Transfer() {
  finish();
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
}

std::string Transfer::connText() const {
  Conn* c = conn();
  if (!c) return "tcp " + dial_address;
  return "tcp " + c->LocalAddr() + "->" + c->RemoteAddr();
}

// Stops the transfer (if still running) and detaches from the multi handle.
void Transfer::finish() {
  if (cancel_id != 0) {
    ctx.RemoveOnCancel(cancel_id);
    cancel_id = 0;
  }
  {
    MutexLock l(waker->mu);
    waker->multi = nullptr;
  }
  detach();
}

void Transfer::detach() {
  if (!in_multi || !slot) return;
  in_multi = false;
  // A handle curl will not let go of may still point into this transfer: its slot is dropped.
  if (curl_multi_remove_handle(slot->multi, slot->easy) != CURLM_OK) slot->broken = true;
}

// Hands the slot back to the pool (its connection survives only if curl kept it).
void Transfer::release() {
  finish();
  // The request body is done with once the transfer is: the transport closes it.
  if (req && req->Body && !body_closed) {
    body_closed = true;
    (void)req->Body->Close();
  }
  if (slot && pool) {
    slot->active = nullptr;
    // Drop every pointer into this transfer; the connection stays in the multi's cache.
    curl_easy_reset(slot->easy);
    pool->Put(std::move(slot));
  }
  slot.reset();
}

void Transfer::abort(Error why) {
  if (!cause) cause = std::move(why);
  if (!done) {
    done = true;
    result = CURLE_ABORTED_BY_CALLBACK;
  }
  finish();  // removing a running transfer closes its connection
}

// The limit that has fired, if any.
Error Transfer::checkLimits(Clock::time_point now) {
  if (ctx.Done()) {
    Error e = ctx.Err();
    return NewTransportError(
        errors::Is(e, context::Canceled) ? ErrorKind::kCanceled : ErrorKind::kDeadline, e.Text(),
        e);
  }
  if (!pretransfer_at && slot) {
    curl_off_t pt = 0;
    long sent_head = 0;  // a reused connection may reach this stage within the same microsecond
    // A failed query reads as "not yet": the next check asks again.
    bool got_pt = curl_easy_getinfo(slot->easy, CURLINFO_PRETRANSFER_TIME_T, &pt) == CURLE_OK;
    bool got_size = curl_easy_getinfo(slot->easy, CURLINFO_REQUEST_SIZE, &sent_head) == CURLE_OK;
    if ((got_pt && pt > 0) || (got_size && sent_head > 0)) {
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
Clock::time_point Transfer::nextLimit(Clock::time_point now) const {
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

void Transfer::collect() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(slot->multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == slot->easy) {
      done = true;
      result = m->data.result;
      detach();
    }
  }
}

// Drives the transfer until pred() holds, it ends, or a limit fires.
//
// The clock is read before curl takes in what has arrived, and the limits are judged by that
// reading: whatever reached the socket before it is read first. A thread (or a process) paused
// past a limit while the reply came in so uses the reply; only a limit that had passed with
// nothing arrived fires.
void Transfer::drive(const std::function<bool()>& pred) {
  while (!done && !pred()) {
    looked_at = Clock::now();
    int running = 0;
    if (CURLMcode rc = curl_multi_perform(slot->multi, &running); rc != CURLM_OK) {
      abort(curlFailure("driving the transfer", curl_multi_strerror(rc)));
      break;
    }
    collect();
    if (done || pred()) break;
    if (Error e = checkLimits(looked_at)) {
      abort(e);
      break;
    }
    auto now = Clock::now();
    auto wait = nextLimit(now) - now;
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    ms = std::clamp(ms, 0, 1000);
    if (CURLMcode rc = curl_multi_poll(slot->multi, nullptr, 0, ms, nullptr); rc != CURLM_OK) {
      abort(curlFailure("waiting for the connection", curl_multi_strerror(rc)));
      break;
    }
  }
}

// The failure of a finished transfer.
Error Transfer::failure() const {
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
        return NewTransportError(ErrorKind::kProxy, "proxyconnect " + dial_address + ": " + detail);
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

size_t Transfer::onHeader(char* p, size_t size, size_t n, void* ud) {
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
    t->reason =
        sp2 == std::string_view::npos ? "" : std::string(strings::TrimSpace(rest.substr(sp2 + 1)));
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

size_t Transfer::onWrite(char* p, size_t size, size_t n, void* ud) {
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

size_t Transfer::onRead(char* p, size_t size, size_t n, void* ud) {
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

// A length that cannot be trusted refuses the reply: one that does not parse or overflows, or
// one that differs from an earlier one (a list of equal values counts as one).
Error Transfer::noteContentLength(std::string_view value) {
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

int Transfer::onProgress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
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
  // Judged by the clock as it was before this round took in what had arrived (see drive): curl
  // asks here before it reads the socket.
  if (Error e = t->checkLimits(std::min(now, t->looked_at))) {
    if (!t->cause) t->cause = e;
    return 1;
  }
  return 0;
}

int Transfer::onPrereq(void* ud, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(ud);
  // The connection is up (TLS and any proxy included) and nothing of the request is written yet:
  // the last moment the call's send check can hold it back.
  if (Error refused = t->ctx.CheckSend()) {
    if (!t->cause) t->cause = SendRefused(refused);
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Transfer::onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
  auto* s = static_cast<Slot*>(ud);
  Transfer* t = s->active;
  if (!t || purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto [conn, err] = t->dial(t->ctx, "tcp", t->dial_address);
  if (err) {
    t->dial_err = err;
    return CURL_SOCKET_BAD;
  }
  if (!conn || conn->Fd() < 0) {
    t->dial_err = NewTransportError(
        ErrorKind::kConnect, "dial tcp " + t->dial_address + ": dial function gave no connection");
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

int Transfer::onSockopt(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

int Transfer::onCloseSocket(void* ud, curl_socket_t fd) {
  auto* s = static_cast<Slot*>(ud);
  if (s->conn && s->conn->Fd() == fd) s->conn.reset();
  return ::close(fd);
}

int Transfer::onSeek(void*, curl_off_t, int) {
  // A request body is never rewound here: replays belong to the caller.
  return CURL_SEEKFUNC_CANTSEEK;
}

}  // namespace tarnwell::http
