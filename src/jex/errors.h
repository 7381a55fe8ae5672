// The error kinds of the cloud API core: JexServiceError (what the service answered) and
// JexClientError (found on our side before or instead of an answer); transport failures reach
// the retry policies as the HTTP layer reports them (IsNetworkError). All are immutable values
// held in an Error, found again with errors::As; safe to share between threads.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"

namespace tarnwell::jex {

// What every failure that reaches a RetryPolicy is: one operation, the error text.
class JexError : public ErrorBase {};

class JexServiceError : public JexError {
 public:
  JexServiceError() = default;
  JexServiceError(std::string code, std::string message, std::string requestId, int statusCode)
      : Code(std::move(code)),
        Message(std::move(message)),
        RequestId(std::move(requestId)),
        StatusCode(statusCode) {}
  // "[Code: c; Message: m; RequestId: r]"; the status is not part of it.
  std::string Text() const override;

  std::string Code;
  std::string Message;
  std::string RequestId;
  int StatusCode = 0;
};

class JexClientError : public JexError {
 public:
  explicit JexClientError(std::string message, Error cause = Error())
      : Message(std::move(message)), cause_(std::move(cause)) {}
  std::string Text() const override { return Message; }
  // The failure the message describes, when there is one, stays reachable (errors::Is / As).
  std::vector<Error> Unwrap() const override {
    if (cause_) return {cause_};
    return {};
  }

  std::string Message;

 private:
  Error cause_;
};

Error NewJexServiceError(std::string code, std::string msg, std::string reqId, int status);
Error NewJexClientError(std::string msg, Error cause = Error());

// Whether err is (or wraps) a failure of the transport (connect, send, receive, deadline, cut
// connection): what the retry policies call network-level. A request the transport refused
// before sending (a bad URL or header) and a failure of the request body's own reader, both
// reported through the transport, are not.
bool IsNetworkError(const Error& err);

}  // namespace tarnwell::jex
