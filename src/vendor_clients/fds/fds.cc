/*
 * Fits the shared HMAC-SHA1 signer with one vendor's names and hands it to an object client that
 * puts the bucket in the path.
 */
#include "vendor_clients/fds/fds.h"

namespace tarnwell::vendor_clients::fds {

const common::V2Params& FdsSignParams() {
  // Built once, on the first call, even with several threads; each signer takes its own copy.
  static const common::V2Params p{
      "Galaxy-V2",
      "x-xiaomi-",
      {"acl", "quota", "uploads", "partNumber", "uploadId", "storageAccessToken", "metadata"}};
  return p;
}

Result<std::shared_ptr<Client>> Client::New(Config config) {
  auto signer = std::make_shared<common::V2Signer>(
      common::Credentials{config.AccessKey, config.SecretKey}, FdsSignParams());
  auto [core, err] = common::NewObjectClient(config, common::Addressing::kPath, std::move(signer),
                                             "x-xiaomi-request-id");
  if (err) return {nullptr, err};
  return {std::make_shared<Client>(core), {}};
}

}  // namespace tarnwell::vendor_clients::fds
