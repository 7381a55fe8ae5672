// Our client of Alibaba Cloud OSS: head object, whole or ranged get object, get object ACL (the
// canned text OSS answers) and restore object, signed with the OSS Signature V4
// ("OSS4-HMAC-SHA256") on every call and sent through the caller's HTTP client, buckets addressed
// in the host. A Client and an OssV4Signer are immutable once made and safe for concurrent use.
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

namespace tarnwell::vendor_clients::oss {

// The OSS V4 signature. The canonical request is method, the resource "/bucket/key" (escaped as
// the path), the sorted query ("acl="), the canonical headers (content-type, content-md5 and
// every "x-oss-" header: lower-case names, trimmed values, sorted), an empty list of additional
// headers and the payload digest "UNSIGNED-PAYLOAD"; the key chain starts at
// HMAC-SHA256("aliyun_v4" + secret, date) over region, "oss", "aliyun_v4_request".
class OssV4Signer : public common::Signer {
 public:
  OssV4Signer(common::Credentials creds, std::string region)
      : creds_(std::move(creds)), region_(std::move(region)) {}
  // Sets "x-oss-date" and "x-oss-content-sha256", then "Authorization".
  Result<std::string> Sign(common::Request& req,
                           std::chrono::system_clock::time_point now) const override;

 private:
  const common::Credentials creds_;
  const std::string region_;
};

// The canonical request of a request already carrying its x-oss-date, for the golden vectors.
std::string OssV4CanonicalRequest(const common::Request& req);

struct Config : common::ClientConfig {
  std::string Region;  // "cn-hangzhou": the scope of every signature
};

// HeadObject, GetObject and Core are the object client's (common::BucketClient).
class Client : public common::BucketClient {
 public:
  // Refuses an empty region, an endpoint that does not parse and a missing HTTP client.
  static Result<std::shared_ptr<Client>> New(Config config);

  // The canned ACL text of the object ("private", "public-read", "public-read-write",
  // "default"), from the policy's AccessControlList/Grant.
  Result<std::string> GetObjectAcl(std::string_view bucket, std::string_view key,
                                   const Context& ctx = {}) const;
  // POST ?restore with a RestoreRequest of days; 200 and 202 are accepted.
  Error RestoreObject(std::string_view bucket, std::string_view key, int days,
                      const Context& ctx = {}) const;

  const std::string& Region() const { return region_; }

  Client(std::shared_ptr<common::ObjectClient> core, std::string region)
      : BucketClient(std::move(core)), region_(std::move(region)) {}

 private:
  const std::string region_;
};

}  // namespace tarnwell::vendor_clients::oss
