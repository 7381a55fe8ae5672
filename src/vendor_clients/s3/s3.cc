/*
 * Sets up the S3 client: a V4 signer scoped to the region goes into a common object client, to
 * which the ACL call is simply passed on.
 */
#include "vendor_clients/s3/s3.h"

#include "base/errors.h"

namespace tarnwell::vendor_clients::s3 {

Result<std::shared_ptr<Client>> Client::New(Config config) {
  if (config.Region.empty()) return {nullptr, errors::New("source region is empty")};
  if (config.Endpoint.empty()) config.Endpoint = "https://s3." + config.Region + ".amazonaws.com";
  // Only the region is set; the other fields keep the V4Params defaults.
  common::V4Params params;
  params.Region = config.Region;
  auto [core, err] = common::NewObjectClient(
      config, config.PathStyle ? common::Addressing::kPath : common::Addressing::kVirtualHost,
      std::make_shared<common::V4Signer>(common::Credentials{config.AccessKey, config.SecretKey},
                                         params),
      "x-amz-request-id");
  if (err) return {nullptr, err};
  return {std::make_shared<Client>(core), {}};
}

Result<common::AccessControlPolicy> Client::GetObjectAcl(std::string_view bucket,
                                                         std::string_view key,
                                                         const Context& ctx) const {
  return core_->GetObjectAcl(bucket, key, ctx);
}

}  // namespace tarnwell::vendor_clients::s3
