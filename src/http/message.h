// The request and response records of the transport and the client, and the constructors of a
// request. A request or response belongs to one thread; a response body must be closed by the
// caller (also early), which gives its connection back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/io.h"
#include "http/header_url.h"

namespace tarnwell::http {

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

}  // namespace tarnwell::http
