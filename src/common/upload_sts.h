// The temporary upload credentials of a local directory listing, decrypted from the control
// server's "getUploadSTS" reply. A plain value that holds secrets: it has no text form, so none of
// its fields can reach a log line by accident.
#pragma once

#include <string>

namespace tarnwell::common {

struct AgentGetUploadSTSReturnValue {
  std::string Ak;  // plain access key
  std::string Sk;  // plain secret key
  std::string SessionToken;
  std::string BucketName;
  std::string Endpoint;
};

}  // namespace tarnwell::common
