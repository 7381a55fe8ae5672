// JexResponse: the HTTP response of one send call with the service's request and debug ids and,
// for a status of 400 or more, the parsed JexServiceError. After a successful call the body
// stream is open and belongs to the caller. A response belongs to one call on one thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/io.h"
#include "http/request.h"
#include "jex/errors.h"

namespace tarnwell::jex {

// The most of an error body that is read; the rest is left unread and the error says so.
inline constexpr int64_t kMaxErrorBodyBytes = 1 << 20;
// The largest JSON reply read by ParseJsonText. Far above any reply the callers expect (a listing
// page of a thousand entries, the control server's task list), so it only stops a peer that never
// ends its body; what a reply decodes into is bounded by its record style (base/json_codec.h).
inline constexpr int64_t kMaxJsonReplyBytes = int64_t{16} << 20;

class JexResponse {
 public:
  int StatusCode() const { return statusCode_; }
  const std::string& StatusText() const { return statusText_; }
  const std::string& RequestId() const { return requestId_; }
  const std::string& DebugId() const { return debugId_; }
  // The parsed service error (null below 400), and the same as an Error value.
  std::shared_ptr<const JexServiceError> ServiceError() const;
  const Error& ServiceErrorValue() const { return serviceError_; }

  // True when the underlying HTTP status is 400 or more.
  bool IsFail() const;
  // First value of a response header, name in any case; empty when absent.
  std::string Header(const std::string& key) const;
  std::map<std::string, std::string> Headers() const;
  std::shared_ptr<io::ReadCloser> Body() const;

  void SetHttpResponse(http::Response response) { response_ = std::move(response); }
  const http::Response& HttpResponse() const { return response_; }
  std::chrono::nanoseconds ElapsedTime() const { return response_.ElapsedTime(); }

  // Fills status, ids and (for 400 and above) the service error from the stored response; an
  // error body is read (at most kMaxErrorBodyBytes) and closed.
  void ParseResponse();

  // Reads the whole body, closes it on every path and hands its text to decode, which reads
  // the JSON itself. A body that is empty or only white space gives io::EOF_ without a call; one
  // of more than kMaxJsonReplyBytes fails with "reply larger than 16777216 bytes" after that
  // much was read.
  Error ParseJsonText(const std::function<Error(std::string_view)>& decode);

 private:
  int statusCode_ = 0;
  std::string statusText_;
  std::string requestId_;
  std::string debugId_;
  http::Response response_;
  Error serviceError_;
};

// The core counts every status below 400 as a success, so a 3xx that the HTTP layer handed back
// unfollowed (redirects off, a hop the redirect rule refused, a body that cannot be sent again, no
// Location) reaches the caller as an answer without content. A client that reads answers as the
// service's own (the object store client, the control-server client) calls this after every
// successful send: such a 3xx becomes a JexServiceError of its status whose message names the
// status and where the redirect pointed (scheme and host only: a location's query may carry a
// signature or a token), and resp's body is closed. A 304 answering a conditional request
// ("If-None-Match", "If-Modified-Since") is what the caller asked for and passes, as does every
// status outside 300 to 399.
Error RefuseUnfollowedRedirect(const http::Request& req, JexResponse& resp);

}  // namespace tarnwell::jex
