#include "vendor_clients/fds/fds.h"

namespace tarnwell::vendor_clients::fds {

const common::V2Params& FdsSignParams() {
  static const common::V2Params p{
      "Galaxy-V2",
      "x-xiaomi-",
      {"acl", "quota", "uploads", "partNumber", "uploadId", "storageAccessToken", "metadata"}};
  return p;
}

Result<std::shared_ptr<Client>> Client::New(Config config) {
  auto [ep, err] = common::ParseEndpoint(config.Endpoint);
  if (err) return {nullptr, err};
  common::ClientOptions o;
  o.endpoint = ep;
  o.addressing = common::Addressing::kPath;
  o.signer = std::make_shared<common::V2Signer>(
      common::Credentials{config.AccessKey, config.SecretKey}, FdsSignParams());
  o.httpClient = config.HTTPClient;
  o.requestIdHeader = "x-xiaomi-request-id";
  o.trace = std::move(config.Trace);
  o.now = std::move(config.Now);
  auto [core, cerr] = common::ObjectClient::New(std::move(o));
  if (cerr) return {nullptr, cerr};
  return {std::make_shared<Client>(core), {}};
}

}  // namespace tarnwell::vendor_clients::fds
