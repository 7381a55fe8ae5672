// The client: redirects followed in its own loop (each hop a fresh round trip, so a dial check
// sees every hop), the overall time-out and cookies.
#include "http/client.h"

#include "base/strfmt.h"
#include "base/strings.h"
#include "http/secrets.h"

namespace tarnwell::http {

// Sends a request and follows its redirects until a final reply, a policy decision or an error
// ends the chain. The convenience calls build a request and hand it to Do, which runs the loop:
// copy the request, add the jar's cookies, make the round trip, store new cookies, then derive the
// next request from the Location header. One deadline spans the whole chain, so its cancel
// function must live until the body is finished; timedBody carries it past the return. Failures
// inside the loop share one helper that cancels the deadline and names the request.
const Error ErrUseLastResponse = errors::New("net/http: use last response");

namespace {

// Wraps the final body so that the client's own time-out ends with it and its failures say so.
class timedBody : public io::ReadCloser {
 public:
  timedBody(std::shared_ptr<io::ReadCloser> body, Context outer, CancelFunc cancel)
      : body_(std::move(body)), outer_(std::move(outer)), cancel_(std::move(cancel)) {}
  // Covers a caller that drops the body without closing it. After Close this is a second call of
  // cancel_, so that function must bear being called twice.
  ~timedBody() override { cancel_(); }

  Result<size_t> Read(char* p, size_t n) override {
    auto r = body_->Read(p, n);
    // A deadline error is reworded just while the caller's own context is still live, when the
    // client's limit is taken as the cause; once outer_ has ended, the error passes through
    // unchanged. EOF is left alone because it marks the normal end of the body.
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

// Other 3xx codes, such as 300 and 304, are left out, so those replies reach the caller even when
// they carry a Location.
bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

void discard(const std::shared_ptr<HttpResponse>& resp) {
  if (!resp || !resp->Body) return;
  // A short redirect body is read so that its connection can be reused; a long one is cut.
  char buf[4096];
  // The limit is 2048 bytes, checked between reads. One read may fill the 4096-byte buffer, so the
  // count can overshoot; an error, EOF included, ends the loop early.
  int64_t left = 2 << 10;
  while (left > 0) {
    auto [n, err] = resp->Body->Read(buf, sizeof buf);
    left -= static_cast<int64_t>(n);
    if (err) break;
  }
  (void)resp->Body->Close();
}

// Credentials, tokens and keys are for the host they were meant for: a hop to another host
// drops every header of the secret list (and the cookie forms the list does not name).
void stripSecretHeaders(Header& h) {
  // Names are gathered first and deleted afterwards, because deleting inside the range loop could
  // invalidate its iterator.
  std::vector<std::string> names;
  for (const auto& [name, value] : h) {
    if (IsSecretHeader(name) || strings::EqualFold(name, "Cookie2") ||
        strings::EqualFold(name, "Www-Authenticate")) {
      names.push_back(name);
    }
  }
  for (const auto& name : names) h.Del(name);
}

}  // namespace

Result<std::shared_ptr<HttpResponse>> Client::Do(const std::shared_ptr<HttpRequest>& first) const {
  using R = Result<std::shared_ptr<HttpResponse>>;
  if (!first) return R{nullptr, errors::New("http: nil Request")};
  std::shared_ptr<RoundTripper> rt = Transport;
  if (!rt) rt = DefaultTransport();

  // outer stays the caller's context while ctx may also carry the client's deadline; asking outer
  // later tells whose limit ran out.
  Context outer = first->Ctx;
  Context ctx = outer;
  CancelFunc cancel = [] {};
  if (Timeout.count() > 0) {
    auto [c, cf] = WithTimeout(outer, Timeout);
    ctx = c;
    cancel = cf;
  }
  // Gives the operation name for the error: "POST" turns into "Post", and an empty method counts
  // as a GET.
  auto opText = [](const std::string& method) {
    if (method.empty()) return std::string("Get");
    return method.substr(0, 1) + strings::ToLower(method.substr(1));
  };
  // No body is handed out on this path, so the deadline is cancelled here instead of by timedBody.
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
    // The copy takes the client's context and the jar's cookies. The next request is built from
    // req, not from this copy, so cookies are looked up afresh for the next URL.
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
    // A redirect code without a Location names no target, so that reply counts as final.
    if (!isRedirect(resp->StatusCode) || location.empty()) {
      if (Timeout.count() > 0) {
        resp->Body = std::make_shared<timedBody>(resp->Body, outer, cancel);
      }
      return R{resp, Error()};
    }
    // A redirect: build the next hop.
    auto [target, uerr] = req->URL.ResolveReference(location);
    if (uerr) {
      (void)resp->Body->Close();
      return fail(
          req, errors::Errorf("failed to parse Location header %q: %v", MaskUrl(location), uerr));
    }
    auto next = std::make_shared<HttpRequest>(*req);
    next->URL = target;
    next->Host.clear();
    // The comparison is with the previous hop, and later hops copy the stripped request: in a
    // chain from host A to B and back to A, the dropped headers do not return.
    if (target.Host != req->URL.Host) stripSecretHeaders(next->Header);
    int code = resp->StatusCode;
    // 307 and 308 keep the method and need the body again, which GetBody must supply because the
    // first round trip may have consumed it. The other codes turn a POST into a GET without a body
    // or its headers.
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
          (void)resp->Body->Close();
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
    // Added before the policy runs, so via includes the request just answered. With the built-in
    // policy, the tenth redirect reply finds ten entries and ends the chain.
    via.push_back(req);
    Error policy;
    if (CheckRedirect) {
      policy = CheckRedirect(*next, via);
    } else if (via.size() >= 10) {
      policy = errors::New("stopped after 10 redirects");
    }
    // Tested before the general error check, since this value asks for the reply itself, with its
    // body still unread.
    if (policy == ErrUseLastResponse) {
      if (Timeout.count() > 0) resp->Body = std::make_shared<timedBody>(resp->Body, outer, cancel);
      return R{resp, Error()};
    }
    if (policy) {
      (void)resp->Body->Close();
      // The error names the refused target, while the other failures name the request that was
      // sent.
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
  // Pairs come in key order, and a repeated key yields a repeated field: {a:1, a:2, b:3} gives
  // "a=1&a=2&b=3". A pair adds at least "=", so the emptiness test places separators correctly
  // even after an empty key and value.
  for (const auto& [k, v] : form) {
    if (!encoded.empty()) encoded += '&';
    encoded += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return Post(url, "application/x-www-form-urlencoded",
              std::make_shared<io::BytesReader>(std::move(encoded)));
}

void Client::CloseIdleConnections() const {
  // The http:: qualifier is needed because the member Transport hides the type of that name. A
  // custom RoundTripper of another type matches neither branch, and nothing is closed.
  if (auto t = std::dynamic_pointer_cast<http::Transport>(Transport)) {
    t->CloseIdleConnections();
  } else if (!Transport) {
    DefaultTransport()->CloseIdleConnections();
  }
}

}  // namespace tarnwell::http
