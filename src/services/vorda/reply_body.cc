/*
 * Reads a reply through io::ReadAllLimit with kMaxReplyBytes as the cap.
 */
#include "services/vorda/reply_body.h"

namespace tarnwell::vorda {

Result<std::string> ReadReplyBody(io::Reader& body) {
  return io::ReadAllLimit(body, kMaxReplyBytes, "reply");
}

}  // namespace tarnwell::vorda
