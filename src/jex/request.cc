/*
 * Prepares a request for sending: attaching a body also sets the length and headers that describe
 * it, and the request id goes out as a header.
 */
#include "jex/request.h"

#include "util/util.h"

namespace tarnwell::jex {

void JexRequest::SetBody(const std::shared_ptr<jex::Body>& body) {
  if (!body) return;
  bodyCrc64_ = body->KnownCrc64();
  if (auto tee = std::dynamic_pointer_cast<TeeReadNopCloser>(body->Stream())) {
    http::Request::SetBody(tee);
  } else {
    http::Request::SetBody(body);
  }
  SetLength(body->Size());
  if (!body->ContentMD5().empty()) SetHeader("Content-Md5", body->ContentMD5());
  if (body->Size() > 0) SetHeader("Content-Length", std::to_string(body->Size()));
}

void JexRequest::BuildHttpRequest() {
  // An id already present is kept, so calling this again on the same request leaves its id
  // unchanged.
  if (requestId_.empty()) requestId_ = util::NewRequestId();
  SetHeader("x-jex-request-id", requestId_);
}

std::string JexRequest::String() const {
  std::string out = "requestId=" + requestId_;
  if (clientError_) return out + ", client error: " + clientError_.Text();
  return out + "\n" + http::Request::String();
}

}  // namespace tarnwell::jex
