// The low-level request and response records of the core (on which the core's JexRequest and
// JexResponse are built) and Execute, which sends one Request and times the arrival of the
// response headers.
//
// A Request belongs to one send call and one thread; Execute may run on many threads at once over
// the same clients. The response body of a Response is open for the caller, who closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/io.h"
#include "http/client.h"

namespace tarnwell::http {

class Request {
 public:
  using Table = std::map<std::string, std::string>;

  std::shared_ptr<Client> HTTPClient() const { return httpClient_; }
  // A null client is ignored.
  void SetHTTPClient(std::shared_ptr<Client> client);
  const std::optional<tarnwell::Context>& Context() const { return ctx_; }
  // An absent context is ignored.
  void SetContext(std::optional<tarnwell::Context> ctx);

  const std::string& Protocol() const { return protocol_; }
  void SetProtocol(std::string p) { protocol_ = std::move(p); }
  // protocol "://" host; empty when the host is.
  std::string Endpoint() const;
  // "https://h:1" / "h:1" (protocol "http"); the rest after "://" is the host text.
  void SetEndpoint(const std::string& endpoint);
  const std::string& Host() const { return host_; }
  // Takes the port from the text after the first ":" when it parses; else keeps it; a port still
  // 0 becomes 80 / 443 for exactly "http" / "https".
  void SetHost(std::string host);
  int Port() const { return port_; }
  void SetPort(int p) { port_ = p; }

  const Table& Headers() const { return headers_; }
  Table& MutableHeaders() { return headers_; }
  void SetHeaders(Table headers) { headers_ = std::move(headers); }
  std::string Header(const std::string& name) const;
  void SetHeader(const std::string& name, std::string value);
  const Table& Params() const { return params_; }
  Table& MutableParams() { return params_; }
  void SetParams(Table params) { params_ = std::move(params); }
  std::string Param(const std::string& key) const;
  void SetParam(const std::string& key, std::string value);
  // Each parameter as UriEncode(key) "=" UriEncode(value) (the key alone for an empty value),
  // in table order, joined by "&".
  std::string QueryString() const;

  const std::string& Method() const { return method_; }
  void SetMethod(std::string m) { method_ = std::move(m); }
  const std::string& Uri() const { return uri_; }
  void SetUri(std::string u) { uri_ = std::move(u); }
  const std::string& ProxyUrl() const { return proxyUrl_; }
  void SetProxyUrl(std::string u) { proxyUrl_ = std::move(u); }
  int Timeout() const { return timeout_; }
  void SetTimeout(int seconds) { timeout_ = seconds; }
  const std::shared_ptr<io::ReadCloser>& Body() const { return body_; }
  void SetBody(std::shared_ptr<io::ReadCloser> stream) { body_ = std::move(stream); }
  int64_t Length() const { return length_; }
  void SetLength(int64_t n) { length_ = n; }

  // "%s://%s:%d%s?%s" with addPort, else "%s://%s%s?%s"; the "?" is always there.
  std::string GenerateUrl(bool addPort) const;
  // "\t%s %s\n%v": method, GenerateUrl(false) and the header lines; secrets masked.
  std::string String() const;

 private:
  std::string protocol_;
  std::string host_;
  int port_ = 0;
  std::string method_;
  std::string uri_;
  std::string proxyUrl_;
  int timeout_ = 0;
  Table headers_;
  Table params_;
  std::shared_ptr<io::ReadCloser> body_;
  int64_t length_ = 0;
  std::optional<tarnwell::Context> ctx_;
  std::shared_ptr<Client> httpClient_;
};

class Response {
 public:
  Response() = default;
  Response(std::shared_ptr<http::HttpResponse> r, std::chrono::nanoseconds elapsed)
      : httpResponse_(std::move(r)), elapsedTime_(elapsed) {}

  std::string StatusText() const;  // "404 Not Found"
  int StatusCode() const;
  std::string Protocol() const;  // "HTTP/1.1"
  const std::shared_ptr<http::HttpResponse>& HttpResponse() const { return httpResponse_; }
  void SetHttpResponse(std::shared_ptr<http::HttpResponse> r) { httpResponse_ = std::move(r); }
  std::chrono::nanoseconds ElapsedTime() const { return elapsedTime_; }
  // First value under the name in any case, or the empty text.
  std::string GetHeader(const std::string& name) const;
  // Each canonical header name to its first value.
  std::map<std::string, std::string> GetHeaders() const;
  int64_t ContentLength() const;  // -1 when the reply declares none
  std::shared_ptr<io::ReadCloser> Body() const;

 private:
  std::shared_ptr<http::HttpResponse> httpResponse_;
  std::chrono::nanoseconds elapsedTime_{0};
};

// Sends one request over the request's client, else the shared client, else the default one.
// Failures come back as the transport reports them (TransportError inside a UrlError), after the
// process-wide transport's idle connections were closed; statuses of 400 and above are no error.
Result<Response> Execute(Request& request);

}  // namespace tarnwell::http
