// The pooled transport: a round trip cut into its steps (check the request, build its header
// lines, choose and parse its proxy, route it, take a slot, set the transfer up and drive it to
// the response head), the proxy taken from the environment, and the default transport.
#include "http/round_trip.h"

#include <curl/curl.h>

#include <cstdlib>
#include <optional>

#include "base/cleanup.h"
#include "base/mutex.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "http/header_url.h"
#include "http/internal/body_reader.h"
#include "http/internal/pool.h"
#include "http/internal/transfer.h"
#include "http/secrets.h"
#include "util/ip_classify.h"

namespace tarnwell::http {
namespace {

Error badRequest(std::string text) {
  return NewTransportError(ErrorKind::kBadRequest, std::move(text));
}

bool isDefaultHeaderOurs(std::string_view name) {
  return strings::EqualFold(name, "Host") || strings::EqualFold(name, "Content-Length") ||
         strings::EqualFold(name, "Transfer-Encoding");
}

// Appends a line to a curl list; false (the list unchanged) when curl could not.
bool appendLine(curl_slist** list, const std::string& line) {
  curl_slist* grown = curl_slist_append(*list, line.c_str());
  if (!grown) return false;
  *list = grown;
  return true;
}

Error outOfMemory() { return curlFailure("cannot build the request", "out of memory"); }

std::string hostLine(const HttpRequest& req) { return req.Host.empty() ? req.URL.Host : req.Host; }

// Refuses, before anything is sent, what cannot be sent as it stands.
Error validateRequest(const HttpRequest& req) {
  const Url& u = req.URL;
  if (u.Scheme != "http" && u.Scheme != "https") {
    return NewTransportError(ErrorKind::kProtocol,
                             strfmt::Sprintf("unsupported protocol scheme %q", u.Scheme));
  }
  if (u.Host.empty()) return badRequest("http: no Host in request URL");
  if (!ValidHeaderName(req.Method)) {
    return badRequest(strfmt::Sprintf("net/http: invalid method %q", req.Method));
  }
  std::string host = hostLine(req);
  // A user part, a path or a query in the host (a whole endpoint written where a host belongs)
  // makes no host, and may carry a password or a token: the text shows it masked.
  if (!ValidHeaderValue(host) || host.find_first_of(" \t@/?#") != std::string::npos) {
    return badRequest(strfmt::Sprintf("http: invalid Host header %q", MaskUrl(host)));
  }
  for (const char c : u.RequestTarget()) {
    if (c == '\r' || c == '\n' || c == '\0' || c == ' ') {
      return badRequest("http: invalid request target");
    }
  }
  if (!req.Body && req.ContentLength > 0) {
    return badRequest(
        strfmt::Sprintf("http: Request.ContentLength=%d with nil Body", req.ContentLength));
  }
  return Error();
}

// The header lines as sent: names as written, values checked, nothing that curl would add on
// its own.
Error buildHeaders(const HttpRequest& req, bool disable_keep_alives, curl_slist** out) {
  bool has_accept = false, has_expect = false, has_connection = false;
  for (const auto& [name, value] : req.Header) {
    if (!ValidHeaderName(name)) {
      return badRequest(strfmt::Sprintf("net/http: invalid header field name %q", name));
    }
    if (!ValidHeaderValue(value)) {
      return badRequest(strfmt::Sprintf("net/http: invalid header field value for %q", name));
    }
    if (isDefaultHeaderOurs(name)) continue;
    has_accept |= strings::EqualFold(name, "Accept");
    has_expect |= strings::EqualFold(name, "Expect");
    has_connection |= strings::EqualFold(name, "Connection");
    // curl drops a "name:" line with a blank value; "name;" sends it empty.
    std::string line = strings::TrimSpace(value).empty() ? name + ";" : name + ": " + value;
    if (!appendLine(out, line)) return outOfMemory();
  }
  bool ok = appendLine(out, "Host: " + hostLine(req));
  if (ok && !has_accept) ok = appendLine(out, "Accept:");
  if (ok && !has_expect) ok = appendLine(out, "Expect:");
  if (ok && disable_keep_alives && !has_connection) ok = appendLine(out, "Connection: close");
  return ok ? Error() : outOfMemory();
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
  // A proxy setting is an authority alone (a path, query or fragment means nothing to a proxy),
  // so its user part ends at its last "@": passwords of proxy settings often hold "#", "/" or "?"
  // unescaped, digits first or not. It is taken off before the URL is parsed, and no text below
  // ever holds the proxy URL itself.
  const size_t begin = text.find("://") + 3;
  if (size_t at = text.rfind('@'); at != std::string::npos && at >= begin) {
    std::string_view info = std::string_view(text).substr(begin, at - begin);
    size_t colon = info.find(':');
    out.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) out.password = PercentDecode(info.substr(colon + 1));
    text = text.substr(0, begin) + text.substr(at + 1);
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

// The proxy of this request, parsed once: the request's own, else the transport's choice;
// nothing for a direct connection.
Result<std::optional<proxySpec>> chooseProxy(const HttpRequest& req, const ProxyFunc& choose) {
  std::string proxy = req.Proxy;
  if (proxy.empty() && choose) {
    auto [p, err] = choose(req);
    if (err) return {std::nullopt, NewTransportError(ErrorKind::kProxy, err.Text(), err)};
    proxy = p;
  }
  if (proxy.empty()) return {std::nullopt, Error()};
  auto [normalised, err] = normaliseProxy(proxy);
  if (err) return {std::nullopt, err};
  return {normalised, Error()};
}

// Where the connection goes: the target, or the proxy (after the target check). curl resolves
// nothing itself: the dial function is the only way out, so a name is given a placeholder
// address that the dial replaces.
Error route(Transfer& t, const Url& u, const std::optional<proxySpec>& proxy,
            const Transport::TargetCheckFunc& check) {
  std::string host = u.Hostname(), port = u.PortOrDefault();
  if (proxy) {
    if (check) {
      if (Error err = check(t.ctx, JoinHostPort(host, port))) return err;
    }
    t.via_proxy = true;
    host = proxy->host;
    port = proxy->port;
  }
  t.dial_address = JoinHostPort(host, port);
  if (!util::ParseIPLiteral(host) && !appendLine(&t.resolve, host + ":" + port + ":127.0.0.1")) {
    return outOfMemory();
  }
  return Error();
}

// Connections through a proxy are kept apart by the proxy and the identity used there.
std::string poolKey(const Url& u, const std::optional<proxySpec>& proxy) {
  std::string key = u.Scheme + "://" + JoinHostPort(u.Hostname(), u.PortOrDefault()) + "|";
  if (proxy) {
    key += proxy->url;
    if (!proxy->user.empty()) key += "|" + proxy->user + ":" + proxy->password;
  }
  return key;
}

DialFunc defaultDial() {
  NetDialer d;
  d.Timeout = std::chrono::seconds(30);
  d.KeepAlive = std::chrono::seconds(30);
  return [d](const Context& ctx, const std::string& network, const std::string& address) {
    return d.DialContext(ctx, network, address);
  };
}

// The response record of a transfer whose head is in; the body comes after.
std::shared_ptr<HttpResponse> makeResponse(Transfer& t, const std::shared_ptr<HttpRequest>& req) {
  auto resp = std::make_shared<HttpResponse>();
  resp->StatusCode = t.status;
  std::string reason = t.reason.empty() ? StatusText(t.status) : t.reason;
  resp->Status = std::to_string(t.status) + (reason.empty() ? "" : " " + reason);
  if (t.proto == "HTTP/2" || t.proto == "HTTP/2.0") {
    resp->Proto = "HTTP/2.0";
    resp->ProtoMajor = 2;
    resp->ProtoMinor = 0;
  } else {
    resp->Proto = t.proto;
    resp->ProtoMajor = 1;
    resp->ProtoMinor = t.proto == "HTTP/1.0" ? 0 : 1;
  }
  resp->Header = t.header;
  resp->ContentLength = -1;
  bool chunked = strings::Contains(strings::ToLower(t.header.Get("Transfer-Encoding")), "chunked");
  if (t.content_length && !chunked) resp->ContentLength = *t.content_length;
  bool head = req->Method == "HEAD";
  if (!head && (t.status == 204 || t.status == 304)) resp->ContentLength = 0;
  resp->Request = req;
  t.expect_length = head ? -1 : resp->ContentLength;
  return resp;
}

}  // namespace

Result<std::string> ProxyFromEnvironment(const HttpRequest& req) {
  auto env = [](const char* upper, const char* lower) -> std::string {
    const char* v = std::getenv(upper);
    if (v == nullptr || *v == 0) v = std::getenv(lower);
    return v ? v : "";
  };
  std::string proxy = req.URL.Scheme == "https" ? env("HTTPS_PROXY", "https_proxy")
                                                : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {"", Error()};
  std::string host = strings::ToLower(req.URL.Hostname());
  if (host == "localhost") return {"", Error()};
  if (auto ip = util::ParseIPLiteral(host);
      ip && util::ClassifyAddress(*ip) == util::AddressKind::kLoopback) {
    return {"", Error()};
  }
  for (const auto& raw : strings::Split(env("NO_PROXY", "no_proxy"), ",")) {
    std::string entry = strings::ToLower(strings::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return {"", Error()};
    // Entries may carry a port: it must then match too.
    auto hp = SplitHostPort(entry);
    if (!hp.err && entry.find(']') != std::string::npos) entry = hp.value.first;
    if (!hp.err && entry.find(':') == entry.rfind(':')) {
      if (hp.value.second != req.URL.PortOrDefault()) continue;
      entry = hp.value.first;
    }
    if (!entry.empty() && entry[0] == '[') entry = entry.substr(1, entry.size() - 2);
    if (host == entry || util::HostInDomain(host, entry)) return {"", Error()};
  }
  return {proxy, Error()};
}

std::shared_ptr<Transport> DefaultTransport() {
  static std::shared_ptr<Transport>* t = [] {
    auto tr = std::make_shared<Transport>();
    tr->Proxy = ProxyFromEnvironment;
    tr->MaxIdleConns = 100;
    tr->IdleConnTimeout = std::chrono::seconds(90);
    tr->TLSHandshakeTimeout = std::chrono::seconds(10);
    tr->ExpectContinueTimeout = std::chrono::seconds(1);
    tr->ForceAttemptHTTP2 = true;
    return new std::shared_ptr<Transport>(tr);  // lives as long as the process
  }();
  return *t;
}

// ---------------------------------------------------------------------------------------------
// Transport.

Transport::Transport() : pool_(std::make_shared<Pool>()) {}
Transport::~Transport() = default;

void Transport::SetDialContext(DialFunc dial) {
  MutexLock l(dial_mu_);
  dial_ = std::move(dial);
}

DialFunc Transport::DialContext() const {
  MutexLock l(dial_mu_);
  return dial_;
}

void Transport::SetProxyTargetCheck(TargetCheckFunc check) {
  MutexLock l(dial_mu_);
  target_check_ = std::move(check);
}

Transport::TargetCheckFunc Transport::ProxyTargetCheck() const {
  MutexLock l(dial_mu_);
  return target_check_;
}

void Transport::CloseIdleConnections() { pool_->CloseIdle(); }

size_t Transport::IdleConnCount() const { return pool_->IdleCount(); }

void Transport::configurePool() {
  // The pool's settings are taken at first use (they are fixed before it).
  std::call_once(pool_->configured, [&] {
    pool_->disable_keep_alives = DisableKeepAlives;
    pool_->max_idle = MaxIdleConns;
    pool_->max_idle_per_host = MaxIdleConnsPerHost > 0 ? MaxIdleConnsPerHost : 2;
    pool_->idle_timeout = IdleConnTimeout;
  });
}

std::unique_ptr<Transfer> Transport::newTransfer(const std::shared_ptr<HttpRequest>& req) {
  auto t = std::make_unique<Transfer>();
  t->pool = pool_;
  t->req = req;
  t->ctx = req->Ctx;
  t->https = req->URL.Scheme == "https";
  t->tls_timeout = TLSHandshakeTimeout;
  t->header_timeout = ResponseHeaderTimeout;
  t->dial = DialContext();
  if (!t->dial) t->dial = defaultDial();
  t->length = req->Body ? req->ContentLength : 0;
  return t;
}

Result<std::shared_ptr<HttpResponse>> Transport::RoundTrip(
    const std::shared_ptr<HttpRequest>& req) {
  using R = Result<std::shared_ptr<HttpResponse>>;
  if (!req) return R{nullptr, badRequest("http: nil Request")};
  // Until a transfer owns the request, failures close its body here.
  auto closer = MakeCleanup([&req] {
    if (req->Body) (void)req->Body->Close();
  });
  if (pool_->init_err) return R{nullptr, pool_->init_err};
  if (Error err = validateRequest(*req)) return R{nullptr, err};
  configurePool();
  std::unique_ptr<Transfer> t = newTransfer(req);
  if (Error err = buildHeaders(*req, DisableKeepAlives, &t->headers)) return R{nullptr, err};
  auto [proxy, perr] = chooseProxy(*req, Proxy);
  if (perr) return R{nullptr, perr};
  if (Error err = route(*t, req->URL, proxy, ProxyTargetCheck())) return R{nullptr, err};

  // From here the transfer owns the request body and closes it when it is released.
  closer.Cancel();
  auto [slot, serr] = pool_->Take(poolKey(req->URL, proxy));
  if (serr) {
    t->release();
    return R{nullptr, serr};
  }
  t->slot = std::move(slot);
  t->slot->active = t.get();
  TransferOptions opts;
  opts.url = req->URL.Href();
  if (proxy) {
    opts.proxy = proxy->url;
    opts.proxy_user = proxy->user;
    opts.proxy_password = proxy->password;
  }
  opts.http2 = ForceAttemptHTTP2;
  opts.insecure = InsecureSkipVerify;
  opts.ca_file = CAFile;
  opts.expect_continue = ExpectContinueTimeout;
  opts.disable_keep_alives = DisableKeepAlives;
  Error err = t->Configure(opts);
  if (!err) err = t->Start();
  if (!err) {
    t->drive([&] { return t->headers_done; });
    if (!t->headers_done) {
      err = t->failure();
      if (!err) err = NewTransportError(ErrorKind::kProtocol, "malformed HTTP response");
    }
  }
  if (err) {
    t->release();
    return R{nullptr, err};
  }
  auto resp = makeResponse(*t, req);
  resp->Body = NewBodyReader(std::move(t));
  return R{resp, Error()};
}

}  // namespace tarnwell::http
