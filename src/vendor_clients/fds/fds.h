// Our client of Xiaomi FDS: head object and whole or ranged get object, buckets in the path
// ("host/bucket/key"), signed with the FDS header signature ("Authorization: Galaxy-V2
// ak:signature", the HMAC-SHA1 family with the "x-xiaomi-" headers) and sent through the
// caller's HTTP client. Immutable once made and safe for concurrent use.
//
// No FDS SDK was at hand to record golden vectors: the signature follows the vendor's
// documentation alone and must be checked once against a real FDS account before FDS migrations
// are offered. It sits behind the same Signer interface as every other vendor's.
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
#include "vendor_clients/common/signer.h"

namespace tarnwell::vendor_clients::fds {

// Prefix "Galaxy-V2", headers "x-xiaomi-", and the query names FDS signs with the resource.
const common::V2Params& FdsSignParams();

struct Config : common::ClientConfig {};

// HeadObject, GetObject and Core are the object client's (common::BucketClient).
class Client : public common::BucketClient {
 public:
  static Result<std::shared_ptr<Client>> New(Config config);
  using BucketClient::BucketClient;
};

}  // namespace tarnwell::vendor_clients::fds
