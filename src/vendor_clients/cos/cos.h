// Our client of Tencent Cloud COS, bound to one bucket's own address: head object, whole or ranged
// get object, get object ACL, signed with the "q-sign-algorithm=sha1" scheme (static keys) and sent
// through the caller's HTTP client. A Client and a CosSigner are immutable once made and safe for
// concurrent use.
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

namespace tarnwell::vendor_clients::cos {

// The all-users group of COS ACLs.
inline constexpr std::string_view kAllUsersURI = "http://cam.qcloud.com/groups/global/AllUsers";

// The COS signature: a key time "start;end" (Unix seconds), the sign key HMAC-SHA1(secret, key
// time), the HTTP string of the request (lower-case method, the unescaped path, the parameters and
// the headers as lower-case escaped names sorted, "name=escaped value" joined by "&"), and the
// signature HMAC-SHA1(sign key, "sha1\n" key time "\n" SHA-1(HTTP string) "\n"), all in hex.
class CosSigner : public common::Signer {
 public:
  // Signatures are valid from a minute before the signing instant (clocks differ) for lifetime.
  CosSigner(common::Credentials creds, std::chrono::seconds lifetime = std::chrono::hours(1))
      : creds_(std::move(creds)), lifetime_(lifetime) {}
  Result<std::string> Sign(common::Request& req,
                           std::chrono::system_clock::time_point now) const override;
  // The "Authorization" value for a key time, as the golden vectors pin it.
  std::string Authorization(const common::Request& req, const std::string& keyTime) const;

 private:
  const common::Credentials creds_;
  const std::chrono::seconds lifetime_;
};

// The pieces of the signature, for the tests.
struct CosCanonical {
  std::string HttpString;
  std::string HeaderList;  // "host;range"
  std::string ParamList;   // "acl"
};
// Signed headers: host, and every other header of the request but Authorization, User-Agent,
// Expect, Transfer-Encoding and Content-Length.
CosCanonical CosCanonicalOf(const common::Request& req);

// Endpoint is the bucket's own address, "https://<bucket>.cos.<region>.myqcloud.com"; AccessKey
// is the SecretId.
struct Config : common::ClientConfig {};

class Client {
 public:
  // Refuses an address that does not parse (scheme http or https, a host, no path) and a missing
  // HTTP client.
  static Result<std::shared_ptr<Client>> New(Config config);

  // The reply's headers, as the source reads them.
  Result<common::ObjectReply> HeadObject(std::string_view key, const Context& ctx = {}) const;
  Result<common::ObjectReply> GetObject(std::string_view key, const common::GetOptions& read = {},
                                        const Context& ctx = {}) const;
  Result<common::AccessControlPolicy> GetObjectAcl(std::string_view key,
                                                   const Context& ctx = {}) const;
  const common::ObjectClient& Core() const { return *core_; }

  explicit Client(std::shared_ptr<common::ObjectClient> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<common::ObjectClient> core_;
};

}  // namespace tarnwell::vendor_clients::cos
