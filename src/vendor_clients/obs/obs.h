// Our client of Huawei Cloud OBS: head object and whole or ranged get object, signed with the OBS
// header signature ("Authorization: OBS ak:signature", the HMAC-SHA1 family with the "x-obs-"
// headers and OBS's sub-resources), buckets addressed in the host or, in custom-domain mode, not
// at all (the endpoint is the bucket's own domain), sent through the caller's HTTP client.
// Immutable once made and safe for concurrent use.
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

namespace tarnwell::vendor_clients::obs {

// The names of the OBS signature: prefix "OBS", headers "x-obs-", and the query names that are
// part of the signed resource.
const common::V2Params& ObsSignParams();

struct Config : common::ClientConfig {
  // Custom-domain mode: requests go to the endpoint as it is ("host/key", no bucket label), and
  // sign the resource "/<host>/<key>".
  bool CustomDomain = false;
};

// HeadObject, GetObject and Core are the object client's (common::BucketClient).
class Client : public common::BucketClient {
 public:
  static Result<std::shared_ptr<Client>> New(Config config);
  using BucketClient::BucketClient;
};

}  // namespace tarnwell::vendor_clients::obs
