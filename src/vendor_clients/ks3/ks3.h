// Our client of Kingsoft Cloud KS3: head object and whole or ranged get object in virtual-host
// addressing, signed "KSS ak:signature" (HMAC-SHA1 over method, digest, type, date, "x-kss-"
// headers and the resource "/bucket/key"), and the object ACL request in the layout the worker
// has always sent (the key escaped as a query component, the date without a weekday). Static keys
// only; everything goes through the caller's HTTP client. A Client is immutable once made and
// safe for concurrent use.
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

namespace tarnwell::vendor_clients::ks3 {

// The all-users group of KS3 ACLs.
inline constexpr std::string_view kAllUsersURI = "http://acs.ksyun.com/groups/global/AllUsers";

// The names, prefixes and sub-resources of the KS3 signature.
const common::V2Params& Ks3SignParams();

// An object name as a query component: a blank as "+", every byte but ASCII letters, digits,
// "-", "_", "." and "~" as %XX (upper-case hex), so "/" becomes "%2F".
std::string EscapeObject(std::string_view object);
// "02 Jan 2006 15:04:05 GMT": the ACL request's date.
std::string AclDate(std::chrono::system_clock::time_point t);
// The signature of the ACL request: Base64 of HMAC-SHA1(sk, "GET\n\n\n<date>\n<resource>") with
// resource "/<bucket>/<escaped object>", every "//" in it replaced by "/%2F", and "?acl".
Result<std::string> ks3SignForGetACL(std::string_view sk, std::string_view bucket,
                                     std::string_view object, std::string_view date);

struct Config : common::ClientConfig {
  std::string Region;  // kept with the client; the endpoint names the service
};

// HeadObject ("x-kss-" fields), GetObject and Core are common::HeadFieldsClient's.
class Client : public common::HeadFieldsClient {
 public:
  static Result<std::shared_ptr<Client>> New(Config config);

  // GET <scheme>://<bucket>.<host>/<escaped object>?acl, signed with ks3SignForGetACL. A status
  // other than 200 fails with "get object acl failed, status %d, code %s" (the error document's
  // code); a 200 reply is parsed as the policy.
  Result<common::AccessControlPolicy> GetObjectAcl(std::string_view bucket, std::string_view object,
                                                   const Context& ctx = {}) const;

  const std::string& Region() const { return region_; }

  Client(std::shared_ptr<common::ObjectClient> core, common::Credentials creds, std::string region)
      : HeadFieldsClient(std::move(core), "x-kss-"),
        creds_(std::move(creds)),
        region_(std::move(region)) {}

 private:
  const common::Credentials creds_;
  const std::string region_;
};

}  // namespace tarnwell::vendor_clients::ks3
