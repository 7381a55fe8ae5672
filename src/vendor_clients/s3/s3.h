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

struct Config {
  std::string Region;    // required: the signature's scope
  std::string Endpoint;  // "[scheme://]host[:port]" (https without a scheme); empty: the region's
  std::string AccessKey;
  std::string SecretKey;
  bool PathStyle = false;                    // the bucket in the path; else in the host name
  std::shared_ptr<http::Client> HTTPClient;  // required
  std::function<void(const std::string&)> Trace;
  std::function<std::chrono::system_clock::time_point()> Now;
};

class Client {
 public:
  // Refuses an empty region, an endpoint that does not parse and a missing HTTP client.
  static Result<std::shared_ptr<Client>> New(Config config);

  Result<common::ObjectHead> HeadObject(std::string_view bucket, std::string_view key,
                                        const Context& ctx = {}) const;
  // The whole object, or the range and version read names. The reply (200 or 206) with its body
  // open.
  Result<common::ObjectReply> GetObject(std::string_view bucket, std::string_view key,
                                        const common::GetOptions& read = {},
                                        const Context& ctx = {}) const;
  Result<common::AccessControlPolicy> GetObjectAcl(std::string_view bucket, std::string_view key,
                                                   const Context& ctx = {}) const;

  // The request layer, for other requests (tests seed a store through it).
  const common::ObjectClient& Core() const { return *core_; }

  explicit Client(std::shared_ptr<common::ObjectClient> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<common::ObjectClient> core_;
};

}  // namespace tarnwell::vendor_clients::s3
