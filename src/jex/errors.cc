#include "jex/errors.h"

#include "http/transport.h"

namespace tarnwell::jex {

std::string JexServiceError::Text() const {
  return "[Code: " + Code + "; Message: " + Message + "; RequestId: " + RequestId + "]";
}

Error NewJexServiceError(std::string code, std::string msg, std::string reqId, int status) {
  return MakeError<JexServiceError>(std::move(code), std::move(msg), std::move(reqId), status);
}

Error NewJexClientError(std::string msg, Error cause) {
  return MakeError<JexClientError>(std::move(msg), std::move(cause));
}

bool IsNetworkError(const Error& err) { return http::IsTransportError(err); }

}  // namespace tarnwell::jex
