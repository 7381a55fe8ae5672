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

// The outermost of the kinds decides: a JexClientError or JexServiceError that carries a transport
// failure as its cause (as "execute http request failed! ..." does) is not itself one. A request
// the transport refused before sending anything, or whose body's own reader (or a sink of it)
// failed, is our side's failure, whatever carried it: sending it again fails the same way.
bool IsNetworkError(const Error& err) {
  const ErrorBase* e = err.get();
  if (!e) return false;
  http::ErrorKind kind = http::KindOf(err);
  if (kind == http::ErrorKind::kBody || kind == http::ErrorKind::kBadRequest) return false;
  if (dynamic_cast<const JexClientError*>(e) || dynamic_cast<const JexServiceError*>(e)) {
    return false;
  }
  if (dynamic_cast<const http::TransportError*>(e) || dynamic_cast<const http::UrlError*>(e)) {
    return true;
  }
  for (const Error& cause : e->Unwrap()) {
    if (IsNetworkError(cause)) return true;
  }
  return false;
}

}  // namespace tarnwell::jex
