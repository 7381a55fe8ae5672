// Internal to the http package: one exchange on one slot, the state machine that drives it and
// the curl callbacks that feed it. A round trip drives its transfer on the calling thread until
// the response head is in; the body reader then pulls the body: each Read unpauses the transfer,
// drives it until bytes arrive, and the write callback pauses it again when the caller's buffer
// is full. Deadlines are checked from the progress of the transfer (curl moves the bytes, so the
// per-connection limits of a Conn are enforced here).
//
// A transfer belongs to one thread at a time (the round trip's, then the body reader's); only
// its Waker is touched from another thread (a cancelled context).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/mutex.h"
#include "http/dial.h"
#include "http/header_url.h"
#include "http/internal/pool.h"
#include "http/message.h"
#include "http/round_trip.h"

namespace tarnwell::http {

// Wakes a transfer's poll from another thread (a cancelled context); outlives the transfer's use
// of the multi handle.
struct Waker {
  Mutex mu;
  CURLM* multi GUARDED_BY(mu) = nullptr;
  void Wake();
};

// A request its context's send check held back (Context::CheckSend): never written, and the
// call's context is cancelled with it, so no retry follows. The check's own text.
Error SendRefused(Error why);

// What the easy handle is set up with, besides the request itself.
struct TransferOptions {
  std::string url;         // scheme://host/target as sent
  std::string proxy;       // scheme://host:port, or empty for none
  std::string proxy_user;  // decoded
  std::string proxy_password;
  bool http2 = false;
  bool insecure = false;
  std::string ca_file;
  std::chrono::nanoseconds expect_continue{0};
  bool disable_keep_alives = false;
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
  std::chrono::nanoseconds tls_timeout{0};
  std::chrono::nanoseconds header_timeout{0};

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
  // The clock as drive read it before its latest round took in what had arrived.
  Clock::time_point looked_at = Clock::time_point::max();
  curl_off_t seen_dl = 0;
  curl_off_t seen_ul = 0;

  // Request body.
  int64_t length = 0;
  int64_t sent = 0;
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

  // Response body: what the reply declared (-1: nothing) and what arrived.
  int64_t expect_length = -1;
  int64_t received = 0;
  // The caller's buffer while a Read drives the transfer, and what did not fit in it.
  char* user_buf = nullptr;
  size_t user_cap = 0;
  size_t user_len = 0;
  std::string stash;
  size_t stash_off = 0;
  bool paused = false;
  std::optional<Clock::time_point> read_wait_since;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Sets the slot's easy handle up for this exchange: every option curl refuses is an error.
  Error Configure(const TransferOptions& opts);
  // Puts the transfer on its slot's multi handle and hooks the context's cancellation to it.
  Error Start();

  Conn* conn() const { return slot && slot->conn ? slot->conn.get() : nullptr; }
  std::string connText() const;

  // Takes the handle off the multi (if on it); a handle curl will not let go of breaks the slot.
  void detach();
  // Stops the transfer (if still running) and detaches from the multi handle.
  void finish();
  // Hands the slot back to the pool (its connection survives only if curl kept it).
  void release();
  // Ends a running transfer for a reason of our own (its connection is closed).
  void abort(Error why);
  // Lets a paused transfer go on (the body reader has room again).
  void resume();

  // Whether the request body is still going out. Once the reply's head is in, an error status
  // has stopped the sending (curl stops an upload on a reply of 300 or more), so only the read
  // limit applies from then on.
  bool sending() const { return !written_at && !(headers_done && status >= 300); }
  // The limit that has fired, if any.
  Error checkLimits(Clock::time_point now);
  // When the next limit may fire, so that the poll wakes in time.
  Clock::time_point nextLimit(Clock::time_point now) const;
  // Notes a finished transfer.
  void collect();
  // Drives the transfer until pred() holds, it ends, or a limit fires.
  void drive(const std::function<bool()>& pred);
  // The failure of a finished transfer.
  Error failure() const;

  void markEof() { body_eof = true; }
  // A length that cannot be trusted refuses the reply: one that does not parse or overflows, or
  // one that differs from an earlier one (a list of equal values counts as one).
  Error noteContentLength(std::string_view value);

  // curl callbacks.
  static size_t onHeader(char* p, size_t size, size_t n, void* ud);
  static size_t onWrite(char* p, size_t size, size_t n, void* ud);
  static size_t onRead(char* p, size_t size, size_t n, void* ud);
  static int onProgress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);
  static int onPrereq(void* ud, char*, char*, int, int);
  static curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr);
  static int onSockopt(void*, curl_socket_t, curlsocktype);
  static int onCloseSocket(void* ud, curl_socket_t fd);
  static int onSeek(void*, curl_off_t, int);
};

}  // namespace tarnwell::http
