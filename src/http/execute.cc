// Execute: one low-level request over the request's, the shared or the default client.
#include <chrono>

#include "http/client_config.h"
#include "http/request.h"
#include "util/log/log.h"

namespace tarnwell::http {

namespace {

// A transport that sends through another with a proxy of the request's own, so that the proxy
// applies to this exchange alone.
class proxiedRoundTripper : public RoundTripper {
 public:
  proxiedRoundTripper(std::shared_ptr<RoundTripper> inner, std::string proxy)
      : inner_(std::move(inner)), proxy_(std::move(proxy)) {}
  Result<std::shared_ptr<HttpResponse>> RoundTrip(
      const std::shared_ptr<HttpRequest>& req) override {
    auto hop = std::make_shared<HttpRequest>(*req);
    hop->Proxy = proxy_;
    return inner_->RoundTrip(hop);
  }

 private:
  std::shared_ptr<RoundTripper> inner_;
  std::string proxy_;
};

}  // namespace

Result<Response> Execute(Request& request) {
  auto req = std::make_shared<HttpRequest>();
  req->Method = request.Method();
  req->URL.Scheme = request.Protocol();
  req->URL.Host = request.Host();
  req->URL.Path = EscapePath(request.Uri().empty() ? "/" : request.Uri());
  req->URL.RawQuery = request.QueryString();
  req->Host = request.Host();
  for (const auto& [name, value] : request.Headers()) req->Header.Add(name, value);
  req->ContentLength = request.Length();
  if (request.Length() != 0) req->Body = request.Body();
  if (request.Context()) req->Ctx = *request.Context();

  std::shared_ptr<Client> chosen = request.HTTPClient();
  if (!chosen) chosen = SharedHTTPClient();
  if (!chosen) {
    util::log::Infof("use default http client to execute request");
    chosen = DefaultHTTPClient();
  }
  // A copy carries this exchange's own time-out and proxy; the shared client stays as it is.
  Client client = *chosen;
  if (!request.Context()) {
    client.Timeout = std::chrono::seconds(request.Timeout() > 0 ? request.Timeout() : 0);
  }
  if (!request.ProxyUrl().empty()) {
    std::shared_ptr<RoundTripper> inner = client.Transport ? client.Transport : DefaultTransport();
    client.Transport = std::make_shared<proxiedRoundTripper>(inner, request.ProxyUrl());
  }

  auto start = std::chrono::steady_clock::now();
  auto [resp, err] = client.Do(req);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (err) {
    if (auto t = ProcessTransport()) t->CloseIdleConnections();
    return {Response(), err};
  }
  if (resp->StatusCode >= 400 && (request.Method() == "PUT" || request.Method() == "POST")) {
    if (auto t = ProcessTransport()) t->CloseIdleConnections();
  }
  return {Response(resp, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)), Error()};
}

}  // namespace tarnwell::http
