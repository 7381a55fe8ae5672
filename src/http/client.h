// The HTTP client: a transport, a redirect policy followed in its own loop (each hop a fresh
// round trip, so a dial check sees every hop; a hop to another host drops every secret header),
// a cookie jar and an overall time-out. A Client may be used by any number of threads at once
// once its settings are filled.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "http/message.h"
#include "http/round_trip.h"

namespace tarnwell::http {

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
