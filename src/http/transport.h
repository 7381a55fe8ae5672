// The HTTP client facility of the process, on libcurl: headers, URLs, the request and response
// records, connections and dial functions, the pooled Transport and the Client that follows
// redirects in its own loop. Every layer above (the shared client, the safe client, the core
// client) is built from these pieces.
//
// Ownership: a Transport owns its pool of curl handles and the connections in it; a response body
// owns the transfer until it is closed (the caller must close it). Thread-safety: Transport and
// Client may be used by any number of threads at once once their settings are filled; the
// settings themselves (public fields) are set up before first use, except the dial function,
// which may be replaced at any time (SetDialContext). A request or response belongs to one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/io.h"

namespace tarnwell::http {

// ---------------------------------------------------------------------------------------------
// Errors of the transport.

// What went wrong on the wire; callers (retry rules) decide by kind, texts keep the details.
enum class ErrorKind {
  kOther,
  kCanceled,    // the caller's context was cancelled ("context canceled")
  kDeadline,    // a context deadline or the overall time-out ("context deadline exceeded")
  kTimeout,     // a per-connection read/write limit, the response-header or TLS time-out
  kConnect,     // the connection could not be made (refused, unreachable, refused by a check)
  kReset,       // the peer cut the connection
  kTLS,         // certificate or handshake failure
  kProxy,       // the proxy URL or the proxy itself failed
  kProtocol,    // malformed reply, unsupported scheme
  kBadRequest,  // refused before anything was sent (header with CR/LF/NUL, bad URL)
  kBody,        // the request body's own reader failed (a client-side failure, its error kept)
  kHeaderTooLarge,  // the response header block was over the client's limit
};

// One failure of the transport. Its cause (if any) stays reachable through errors::Is / As.
class TransportError : public ErrorBase {
 public:
  TransportError(ErrorKind kind, std::string text, Error cause = Error())
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override;
  std::vector<Error> Unwrap() const override;
  ErrorKind Kind() const { return kind_; }
  bool Timeout() const { return kind_ == ErrorKind::kTimeout || kind_ == ErrorKind::kDeadline; }

 private:
  ErrorKind kind_;
  std::string text_;
  Error cause_;
};
Error NewTransportError(ErrorKind kind, std::string text, Error cause = Error());

// The error of one client operation: `Get "http://h/p?": <cause>`. The URL is kept masked
// (MaskUrl): no secret query parameter or password is ever held in it.
class UrlError : public ErrorBase {
 public:
  UrlError(std::string op, std::string_view url, Error err);
  std::string Text() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }
  const std::string& Op() const { return op_; }
  const std::string& Url() const { return url_; }
  const Error& Err() const { return err_; }

 private:
  std::string op_;
  std::string url_;
  Error err_;
};

// The kind of the first TransportError in err's chain; kCanceled / kDeadline also for the context
// errors themselves; kOther when there is none.
ErrorKind KindOf(const Error& err);
// True for every failure that came from the transport (what retry rules call network-level).
bool IsTransportError(const Error& err);

// ---------------------------------------------------------------------------------------------
// Headers and URLs.

// "x-jex-request-id" -> "X-Jex-Request-Id"; names with bytes outside the token set stay as given.
std::string CanonicalHeaderKey(std::string_view name);

// A header name (also a method) HTTP can carry: one or more token characters (RFC 9110 tchar:
// letters, digits and !#$%&'*+-.^_`|~). The transport refuses any other name before sending, and
// a signer refuses it before signing, so that no request is signed one way and sent another.
bool ValidHeaderName(std::string_view name);
// A header value HTTP can carry as one line: no CR, LF or NUL.
bool ValidHeaderValue(std::string_view value);

// An ordered list of header lines. Lookups ignore letter case; names are kept as written.
class Header {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every line of that name (any case) by one.
  void Set(const std::string& name, std::string value);
  void Del(std::string_view name);
  // Appends to the value of the last line (an obsolete folded line); nothing when empty.
  void AppendToLast(std::string_view more);
  // First value under the name, or the empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// A URL as it goes on the wire: the path is already escaped for the request line.
struct Url {
  std::string Scheme;    // "http" or "https" (lower case)
  std::string Host;      // host, with ":port" when given; IPv6 in brackets
  std::string Path;      // escaped path; empty means "/"
  std::string RawQuery;  // without "?"

  // Parses an absolute URL. Only the syntax is checked; the scheme is checked when sending.
  static Result<Url> Parse(const std::string& text);
  // The same for a text that may hold credentials (a proxy URL): the error names the reason
  // only, never the text.
  static Result<Url> ParseSecret(const std::string& text);
  // The target of a redirect Location (absolute or relative to this URL).
  Result<Url> ResolveReference(const std::string& ref) const;

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // explicit port or the empty text
  // The port to connect to: explicit, else 80 / 443 by scheme.
  std::string PortOrDefault() const;
  std::string RequestTarget() const;  // path (or "/") and "?query" when there is one
  // scheme://host/path?query exactly as sent, secrets included: never for a text.
  std::string Href() const;
  // The text form: Href() with secret query parameters masked (MaskUrl).
  std::string String() const;
};

// Escapes a raw path for the request line: unreserved bytes, "/" and $&+,:;=@ stay, every other
// byte becomes %XX (so "%", "?", "#" and blanks never change what the path names).
std::string EscapePath(std::string_view path);
// Decodes each %XX; any other byte (a "%" not followed by two hex digits too) stays as it is.
std::string PercentDecode(std::string_view s);

// Splits "host:port" / "[v6]:port"; an error when there is no port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// "host:port", or "[host]:port" when host holds ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

// ---------------------------------------------------------------------------------------------
// Requests and responses.

struct HttpRequest {
  std::string Method = "GET";
  http::Url URL;
  http::Header Header;  // names as written; Host and Content-Length here are ignored
  std::string Host;     // the Host line; empty: URL.Host
  // Sent when ContentLength is not 0: above 0 with that length, below 0 chunked.
  std::shared_ptr<io::ReadCloser> Body;
  int64_t ContentLength = 0;
  // A fresh copy of the body, for a redirect that must resend it (307/308); may be empty.
  std::function<Result<std::shared_ptr<io::ReadCloser>>()> GetBody;
  tarnwell::Context Ctx;
  // A proxy URL for this request alone, in place of the transport's choice; empty: none given.
  std::string Proxy;
};

// A GET/POST/... request for url with an optional body. The length is taken from a BytesReader,
// Buffer or File body; any other body is sent chunked.
Result<std::shared_ptr<HttpRequest>> NewRequest(const std::string& method, const std::string& url,
                                                std::shared_ptr<io::Reader> body = nullptr);
Result<std::shared_ptr<HttpRequest>> NewRequestWithContext(
    const Context& ctx, const std::string& method, const std::string& url,
    std::shared_ptr<io::Reader> body = nullptr);

struct HttpResponse {
  std::string Status;  // "404 Not Found"
  int StatusCode = 0;
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  http::Header Header;         // names in canonical capitalisation
  int64_t ContentLength = -1;  // -1 when the reply declares none
  // Pulls the body from the transfer as it is read; the caller closes it (also early).
  std::shared_ptr<io::ReadCloser> Body;
  std::shared_ptr<HttpRequest> Request;  // the request of the last hop
};

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string StatusText(int code);

// ---------------------------------------------------------------------------------------------
// Connections.

// A hook run after bytes moved: the count and the error of the move (none on success).
using IoHook = std::function<void(size_t n, const Error& err)>;

// One dialled TCP connection. Once handed to a transport its descriptor belongs to the transfer
// engine; the Conn stays as the record of the connection's limits and hooks.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual int Fd() const = 0;
  // Gives up the descriptor: the Conn no longer closes it.
  virtual int Release() = 0;
  virtual Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The longest a single read / write may wait for its bytes; nullopt: no limit.
  virtual std::optional<std::chrono::nanoseconds> ReadWaitLimit() const { return std::nullopt; }
  virtual std::optional<std::chrono::nanoseconds> WriteWaitLimit() const { return std::nullopt; }
  // Run after n bytes were read / written on the connection.
  virtual void AfterRead(size_t n) { (void)n; }
  virtual void AfterWrite(size_t n) { (void)n; }
};

// A plain connection over a connected socket descriptor (takes ownership).
std::shared_ptr<Conn> NewNetConn(int fd);

// Dials "host:port" (network "tcp", "tcp4" or "tcp6"); the context bounds the whole dial.
using DialFunc = std::function<Result<std::shared_ptr<Conn>>(
    const Context& ctx, const std::string& network, const std::string& address)>;

// The system resolver's list of addresses for a host name (an IP literal gives itself).
using LookupHostFunc =
    std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host)>;
Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host);

// The plain TCP dialer: resolves, then tries the addresses in order (IPv4 and IPv6 when
// DualStack) within Timeout, and turns TCP keep-alive on with the given period.
struct NetDialer {
  std::chrono::nanoseconds Timeout{0};    // 0: no limit but the context's
  std::chrono::nanoseconds KeepAlive{0};  // 0: 15 s; below 0: keep-alive off
  bool DualStack = true;
  LookupHostFunc Resolver;  // null: LookupHost

  Result<std::shared_ptr<Conn>> DialContext(const Context& ctx, const std::string& network,
                                            const std::string& address) const;
};

// ---------------------------------------------------------------------------------------------
// Transport and client.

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
  mutable std::mutex dial_mu_;
  DialFunc dial_;                 // guarded by dial_mu_
  TargetCheckFunc target_check_;  // guarded by dial_mu_
  std::shared_ptr<Pool> pool_;
};

// The transport of clients that name none: proxy from the environment, 100 idle connections,
// 90 s idle time-out, 10 s TLS handshake, 1 s wait for "100 Continue", HTTP/2 when offered.
std::shared_ptr<Transport> DefaultTransport();

// Returned by a redirect policy to hand the redirect response back to the caller.
extern const Error ErrUseLastResponse;

// Decides whether to follow a redirect to req after the requests in via (oldest first).
using CheckRedirectFunc = std::function<Error(
    const HttpRequest& req, const std::vector<std::shared_ptr<HttpRequest>>& via)>;

class CookieJar {
 public:
  virtual ~CookieJar() = default;
  // The Set-Cookie values of a reply from u.
  virtual void SetCookies(const Url& u, const std::vector<std::string>& set_cookie) = 0;
  // The Cookie header value for a request to u, or the empty text.
  virtual std::string Cookies(const Url& u) = 0;
};

// The HTTP client: a transport, a redirect policy followed in its own loop, a cookie jar and an
// overall time-out. Copying a Client copies its settings (shared transport).
class Client {
 public:
  std::shared_ptr<RoundTripper> Transport;  // null: DefaultTransport()
  CheckRedirectFunc CheckRedirect;          // null: follow up to 10 redirects
  std::shared_ptr<CookieJar> Jar;
  std::chrono::nanoseconds Timeout{0};  // whole exchange, body included; 0: none

  Result<std::shared_ptr<HttpResponse>> Do(const std::shared_ptr<HttpRequest>& req) const;
  Result<std::shared_ptr<HttpResponse>> Get(const std::string& url) const;
  Result<std::shared_ptr<HttpResponse>> Head(const std::string& url) const;
  Result<std::shared_ptr<HttpResponse>> Post(const std::string& url,
                                             const std::string& content_type,
                                             std::shared_ptr<io::Reader> body) const;
  // Sends the form url-encoded.
  Result<std::shared_ptr<HttpResponse>> PostForm(
      const std::string& url, const std::multimap<std::string, std::string>& form) const;
  void CloseIdleConnections() const;
};

}  // namespace tarnwell::http
