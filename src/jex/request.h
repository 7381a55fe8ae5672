// JexRequest: the low-level HTTP request of the core plus the client-side request id and a
// failure found while the request was prepared (a request that carries one is never sent).
// A request belongs to one send call on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"
#include "http/request.h"
#include "jex/body.h"

namespace tarnwell::jex {

class JexRequest : public http::Request {
 public:
  const std::string& RequestId() const { return requestId_; }
  void SetRequestId(std::string id) { requestId_ = std::move(id); }
  // A JexClientError, or none.
  const Error& ClientError() const { return clientError_; }
  void SetClientError(Error err) { clientError_ = std::move(err); }

  // Attaches a body: a TeeReadNopCloser stream itself becomes the request's stream (so it can be
  // marked, rewound and given sinks), any other body goes on as the Body (so its sink sees every
  // byte). Sets the length, "Content-Md5" when there is a digest, "Content-Length" when the size
  // is above 0. Hides the base's SetBody, which takes a bare stream.
  void SetBody(const std::shared_ptr<jex::Body>& body);
  // The CRC-64 of the attached body's bytes when the body carried it (Body::KnownCrc64),
  // whichever of the two became the request's stream.
  std::optional<uint64_t> BodyCrc64() const { return bodyCrc64_; }

  // Fills a fresh request id when none was set and puts it into "x-jex-request-id".
  void BuildHttpRequest();

  // "requestId=<id>" then ", client error: <msg>" or a line break and the request's text form
  // (secrets masked).
  std::string String() const;

 private:
  std::string requestId_;
  Error clientError_;
  std::optional<uint64_t> bodyCrc64_;
};

}  // namespace tarnwell::jex
