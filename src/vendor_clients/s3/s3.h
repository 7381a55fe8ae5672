// Our client of Amazon S3 and the S3-compatible stores (the Google Cloud Storage XML interface
// included): head object, whole or ranged get object, get object ACL, signed with Signature
// Version 4 (static keys; no session token) and sent through the caller's HTTP client.
// A Client is immutable once made and safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error_value.h"
#include "http/client.h"
#include "vendor_clients/common/client.h"

namespace tarnwell::vendor_clients::s3 {

// The all-users group of S3 ACLs.
inline constexpr std::string_view kAllUsersURI = "http://acs.amazonaws.com/groups/global/AllUsers";

// An empty Endpoint is the region's.
struct Config : common::ClientConfig {
  std::string Region;      // required: the signature's scope
  bool PathStyle = false;  // the bucket in the path; else in the host name
};

// HeadObject ("x-amz-" fields), GetObject and Core are common::HeadFieldsClient's.
class Client : public common::HeadFieldsClient {
 public:
  // Refuses an empty region, an endpoint that does not parse and a missing HTTP client.
  static Result<std::shared_ptr<Client>> New(Config config);

  Result<common::AccessControlPolicy> GetObjectAcl(std::string_view bucket, std::string_view key,
                                                   const Context& ctx = {}) const;

  explicit Client(std::shared_ptr<common::ObjectClient> core)
      : HeadFieldsClient(std::move(core), "x-amz-") {}
};

}  // namespace tarnwell::vendor_clients::s3
