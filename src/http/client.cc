// The client: redirects followed in its own loop (each hop a fresh round trip, so a dial check
// sees every hop), the overall time-out, cookies, and the default transport.
#include <cstdlib>

#include "base/strfmt.h"
#include "base/strings.h"
#include "http/secrets.h"
#include "http/transport.h"
#include "util/ip_classify.h"

namespace tarnwell::http {

const Error ErrUseLastResponse = errors::New("net/http: use last response");

namespace {

// Wraps the final body so that the client's own time-out ends with it and its failures say so.
class timedBody : public io::ReadCloser {
 public:
  timedBody(std::shared_ptr<io::ReadCloser> body, Context outer, CancelFunc cancel)
      : body_(std::move(body)), outer_(std::move(outer)), cancel_(std::move(cancel)) {}
  ~timedBody() override { cancel_(); }

  Result<size_t> Read(char* p, size_t n) override {
    auto r = body_->Read(p, n);
    if (r.err && r.err != io::EOF_ && KindOf(r.err) == ErrorKind::kDeadline && !outer_.Done()) {
      r.err = NewTransportError(ErrorKind::kDeadline,
                                context::DeadlineExceeded.Text() +
                                    " (client time-out or context cancellation while reading body)",
                                context::DeadlineExceeded);
    }
    return r;
  }
  Error Close() override {
    Error e = body_->Close();
    cancel_();
    return e;
  }

 private:
  std::shared_ptr<io::ReadCloser> body_;
  Context outer_;
  CancelFunc cancel_;
};

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

void discard(const std::shared_ptr<HttpResponse>& resp) {
  if (!resp || !resp->Body) return;
  // A short redirect body is read so that its connection can be reused; a long one is cut.
  char buf[4096];
  int64_t left = 2 << 10;
  while (left > 0) {
    auto [n, err] = resp->Body->Read(buf, sizeof buf);
    left -= static_cast<int64_t>(n);
    if (err) break;
  }
  resp->Body->Close();
}

// Credentials, tokens and keys are for the host they were meant for: a hop to another host
// drops every header of the secret list (and the cookie forms the list does not name).
void stripSecretHeaders(Header& h) {
  std::vector<std::string> names;
  for (const auto& [name, value] : h) {
    if (IsSecretHeader(name) || strings::EqualFold(name, "Cookie2") ||
        strings::EqualFold(name, "Www-Authenticate")) {
      names.push_back(name);
    }
  }
  for (const auto& name : names) h.Del(name);
}

int64_t lengthOf(io::Reader* r) {
  if (auto* b = dynamic_cast<io::BytesReader*>(r)) return b->Len();
  if (auto* b = dynamic_cast<io::Buffer*>(r)) return static_cast<int64_t>(b->Len());
  if (auto* f = dynamic_cast<io::File*>(r)) {
    auto [size, err] = f->Size();
    auto [pos, perr] = f->Seek(0, io::SeekCurrent);
    if (!err && !perr) return size - pos;
  }
  return -1;
}

class readerCloser : public io::ReadCloser {
 public:
  explicit readerCloser(std::shared_ptr<io::Reader> r) : r_(std::move(r)) {}
  Result<size_t> Read(char* p, size_t n) override { return r_->Read(p, n); }
  Error Close() override {
    if (auto* c = dynamic_cast<io::Closer*>(r_.get())) return c->Close();
    return Error();
  }

 private:
  std::shared_ptr<io::Reader> r_;
};

std::string formEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<HttpRequest>> NewRequestWithContext(const Context& ctx,
                                                           const std::string& method,
                                                           const std::string& url,
                                                           std::shared_ptr<io::Reader> body) {
  auto [u, err] = Url::Parse(url);
  if (err) return {nullptr, err};
  auto req = std::make_shared<HttpRequest>();
  req->Method = method.empty() ? "GET" : method;
  req->URL = u;
  req->Ctx = ctx;
  if (body) {
    req->ContentLength = lengthOf(body.get());
    if (auto* b = dynamic_cast<io::BytesReader*>(body.get())) {
      // Bytes can be sent again after a redirect that keeps the body.
      std::string data(b->Data().substr(static_cast<size_t>(b->Size() - b->Len())));
      req->GetBody = [data]() -> Result<std::shared_ptr<io::ReadCloser>> {
        return {io::NopCloser(std::make_shared<io::BytesReader>(data)), Error()};
      };
    }
    auto rc = std::dynamic_pointer_cast<io::ReadCloser>(body);
    req->Body = rc ? rc : std::make_shared<readerCloser>(body);
    if (req->ContentLength == 0) req->Body.reset();
  }
  return {req, Error()};
}

Result<std::shared_ptr<HttpRequest>> NewRequest(const std::string& method, const std::string& url,
                                                std::shared_ptr<io::Reader> body) {
  return NewRequestWithContext(Context::Background(), method, url, std::move(body));
}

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

Result<std::shared_ptr<HttpResponse>> Client::Do(const std::shared_ptr<HttpRequest>& first) const {
  using R = Result<std::shared_ptr<HttpResponse>>;
  if (!first) return R{nullptr, errors::New("http: nil Request")};
  std::shared_ptr<RoundTripper> rt = Transport;
  if (!rt) rt = DefaultTransport();

  Context outer = first->Ctx;
  Context ctx = outer;
  CancelFunc cancel = [] {};
  if (Timeout.count() > 0) {
    auto [c, cf] = WithTimeout(outer, Timeout);
    ctx = c;
    cancel = cf;
  }
  auto opText = [](const std::string& method) {
    if (method.empty()) return std::string("Get");
    return method.substr(0, 1) + strings::ToLower(method.substr(1));
  };
  auto fail = [&](const std::shared_ptr<HttpRequest>& req, Error err) {
    cancel();
    if (KindOf(err) == ErrorKind::kDeadline && Timeout.count() > 0 && !outer.Done()) {
      err = NewTransportError(
          ErrorKind::kDeadline,
          context::DeadlineExceeded.Text() + " (client time-out exceeded while awaiting headers)",
          err);
    }
    return R{nullptr, MakeError<UrlError>(opText(req->Method), req->URL.Href(), err)};
  };

  std::vector<std::shared_ptr<HttpRequest>> via;
  std::shared_ptr<HttpRequest> req = first;
  for (;;) {
    auto hop = std::make_shared<HttpRequest>(*req);
    hop->Ctx = ctx;
    if (Jar) {
      std::string cookies = Jar->Cookies(hop->URL);
      if (!cookies.empty()) hop->Header.Set("Cookie", cookies);
    }
    auto [resp, err] = rt->RoundTrip(hop);
    if (err) return fail(req, err);
    if (Jar) {
      auto set = resp->Header.Values("Set-Cookie");
      if (!set.empty()) Jar->SetCookies(hop->URL, set);
    }
    std::string location = resp->Header.Get("Location");
    if (!isRedirect(resp->StatusCode) || location.empty()) {
      if (Timeout.count() > 0) {
        resp->Body = std::make_shared<timedBody>(resp->Body, outer, cancel);
      }
      return R{resp, Error()};
    }
    // A redirect: build the next hop.
    auto [target, uerr] = req->URL.ResolveReference(location);
    if (uerr) {
      resp->Body->Close();
      return fail(
          req, errors::Errorf("failed to parse Location header %q: %v", MaskUrl(location), uerr));
    }
    auto next = std::make_shared<HttpRequest>(*req);
    next->URL = target;
    next->Host.clear();
    if (target.Host != req->URL.Host) stripSecretHeaders(next->Header);
    int code = resp->StatusCode;
    if (code == 307 || code == 308) {
      if (req->ContentLength != 0 && req->Body) {
        if (!req->GetBody) {
          // The body cannot be sent again: hand the redirect back as it is.
          if (Timeout.count() > 0) {
            resp->Body = std::make_shared<timedBody>(resp->Body, outer, cancel);
          }
          return R{resp, Error()};
        }
        auto [b, berr] = req->GetBody();
        if (berr) {
          resp->Body->Close();
          return fail(req, berr);
        }
        next->Body = b;
      }
    } else if (req->Method != "GET" && req->Method != "HEAD") {
      next->Method = "GET";
      next->Body.reset();
      next->GetBody = nullptr;
      next->ContentLength = 0;
      next->Header.Del("Content-Type");
      next->Header.Del("Content-Length");
    }
    via.push_back(req);
    Error policy;
    if (CheckRedirect) {
      policy = CheckRedirect(*next, via);
    } else if (via.size() >= 10) {
      policy = errors::New("stopped after 10 redirects");
    }
    if (policy == ErrUseLastResponse) {
      if (Timeout.count() > 0) resp->Body = std::make_shared<timedBody>(resp->Body, outer, cancel);
      return R{resp, Error()};
    }
    if (policy) {
      resp->Body->Close();
      return fail(next, policy);
    }
    discard(resp);
    req = next;
  }
}

Result<std::shared_ptr<HttpResponse>> Client::Get(const std::string& url) const {
  auto [req, err] = NewRequest("GET", url);
  if (err) return {nullptr, err};
  return Do(req);
}

Result<std::shared_ptr<HttpResponse>> Client::Head(const std::string& url) const {
  auto [req, err] = NewRequest("HEAD", url);
  if (err) return {nullptr, err};
  return Do(req);
}

Result<std::shared_ptr<HttpResponse>> Client::Post(const std::string& url,
                                                   const std::string& content_type,
                                                   std::shared_ptr<io::Reader> body) const {
  auto [req, err] = NewRequest("POST", url, std::move(body));
  if (err) return {nullptr, err};
  req->Header.Set("Content-Type", content_type);
  return Do(req);
}

Result<std::shared_ptr<HttpResponse>> Client::PostForm(
    const std::string& url, const std::multimap<std::string, std::string>& form) const {
  std::string encoded;
  for (const auto& [k, v] : form) {
    if (!encoded.empty()) encoded += '&';
    encoded += formEscape(k) + "=" + formEscape(v);
  }
  return Post(url, "application/x-www-form-urlencoded",
              std::make_shared<io::BytesReader>(std::move(encoded)));
}

void Client::CloseIdleConnections() const {
  if (auto t = std::dynamic_pointer_cast<http::Transport>(Transport)) {
    t->CloseIdleConnections();
  } else if (!Transport) {
    DefaultTransport()->CloseIdleConnections();
  }
}

}  // namespace tarnwell::http
