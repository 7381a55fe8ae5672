// Our client of Volcengine TOS: head object, whole or ranged get object, get object ACL (TOS's
// JSON document) and restore object, signed with TOS's Signature V4 ("TOS4-HMAC-SHA256": host and
// the "x-tos-" headers signed, an unsigned payload, the key chain from the secret itself with the
// terminator "request"), buckets addressed in the host, sent through the caller's HTTP client.
// Immutable once made and safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error_value.h"
#include "http/client.h"
#include "vendor_clients/common/client.h"
#include "vendor_clients/common/signer.h"

namespace tarnwell::vendor_clients::tos {

common::V4Params TosSignParams(std::string region);

// One grant of a TOS ACL document.
struct Grant {
  std::string GranteeType;  // "CanonicalUser", "Group"
  std::string ID;
  std::string DisplayName;
  std::string Canned;  // a group's name: "AllUsers", "AuthenticatedUsers"
  std::string Permission;
};
// The grants of a TOS ACL document ({"Owner": ..., "Grants": [{"Grantee": {...}, "Permission"}]}),
// in order; an error for a text that is no such document.
Result<std::vector<Grant>> ParseAcl(std::string_view json);

struct Config : common::ClientConfig {
  std::string Region;
};

// HeadObject, GetObject and Core are the object client's (common::BucketClient).
class Client : public common::BucketClient {
 public:
  // Refuses an empty region, an endpoint that does not parse and a missing HTTP client.
  static Result<std::shared_ptr<Client>> New(Config config);
  using BucketClient::BucketClient;

  Result<std::vector<Grant>> GetObjectAcl(std::string_view bucket, std::string_view key,
                                          const Context& ctx = {}) const;
  // POST ?restore with {"Days": days}; 200 and 202 are accepted.
  Error RestoreObject(std::string_view bucket, std::string_view key, int days,
                      const Context& ctx = {}) const;
};

}  // namespace tarnwell::vendor_clients::tos
