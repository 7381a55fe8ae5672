// The pooled Transport on libcurl: one request sent per round trip, its connection taken from
// and given back to the transport's own pool, the proxy chosen per request. A Transport may be
// used by any number of threads at once once its settings are filled; the settings (public
// fields) are set before first use, except the dial function and the proxy target check, which
// may be replaced at any time. The pool and the transfer engine behind it are internal
// (http/internal/).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/mutex.h"
#include "http/dial.h"
#include "http/message.h"

namespace tarnwell::http {

struct Transfer;  // internal: one exchange on one pooled connection

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends one request and returns once the response headers are there. No redirects.
  virtual Result<std::shared_ptr<HttpResponse>> RoundTrip(
      const std::shared_ptr<HttpRequest>& req) = 0;
};

// Picks the proxy URL for a request; the empty text means a direct connection.
using ProxyFunc = std::function<Result<std::string>(const HttpRequest& req)>;
// HTTP_PROXY / HTTPS_PROXY / NO_PROXY (or their lower-case forms); loopback hosts go direct.
Result<std::string> ProxyFromEnvironment(const HttpRequest& req);

// The pooled transport: each connection lives in a curl handle pair of this transport's own pool
// (never shared with another transport), TLS sessions are shared between its handles. Only http
// and https are spoken, also on redirects.
class Transport : public RoundTripper {
 public:
  Transport();
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Settings (fill before first use).
  ProxyFunc Proxy;  // null: no proxy (the environment is not read)
  bool DisableKeepAlives = false;
  int MaxIdleConns = 0;                               // in all; 0: no limit
  int MaxIdleConnsPerHost = 0;                        // 0: 2
  std::chrono::nanoseconds IdleConnTimeout{0};        // 0: idle connections never expire
  std::chrono::nanoseconds TLSHandshakeTimeout{0};    // 0: none
  std::chrono::nanoseconds ResponseHeaderTimeout{0};  // 0: none
  std::chrono::nanoseconds ExpectContinueTimeout{0};  // wait for "100 Continue"; 0: send at once
  bool ForceAttemptHTTP2 = false;                     // ALPN h2 on https; else HTTP/1.1 only
  bool InsecureSkipVerify = false;
  std::string CAFile;  // trust these PEM certificates instead of the system store (tests)

  // The dial function; null means NetDialer{30 s, 30 s}. Replaceable while the transport runs.
  void SetDialContext(DialFunc dial);
  DialFunc DialContext() const;
  // Run for the target "host:port" of every request sent through a proxy (the proxy, not this
  // transport, resolves and connects to the target); a failure fails the request unsent.
  using TargetCheckFunc = std::function<Error(const Context& ctx, const std::string& address)>;
  void SetProxyTargetCheck(TargetCheckFunc check);
  TargetCheckFunc ProxyTargetCheck() const;

  Result<std::shared_ptr<HttpResponse>> RoundTrip(const std::shared_ptr<HttpRequest>& req) override;
  // Closes every idle connection now; connections in use are not touched.
  void CloseIdleConnections();
  // Idle connections kept now (for tests and diagnostics).
  size_t IdleConnCount() const;

  struct Pool;

 private:
  void configurePool();
  std::unique_ptr<Transfer> newTransfer(const std::shared_ptr<HttpRequest>& req);

  mutable Mutex dial_mu_;
  DialFunc dial_ GUARDED_BY(dial_mu_);
  TargetCheckFunc target_check_ GUARDED_BY(dial_mu_);
  std::shared_ptr<Pool> pool_;
};

// The transport of clients that name none: proxy from the environment, 100 idle connections,
// 90 s idle time-out, 10 s TLS handshake, 1 s wait for "100 Continue", HTTP/2 when offered.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace tarnwell::http
