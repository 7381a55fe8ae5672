#include "vendor_clients/s3/s3.h"

#include "base/errors.h"

namespace tarnwell::vendor_clients::s3 {

Result<std::shared_ptr<Client>> Client::New(Config config) {
  if (config.Region.empty()) return {nullptr, errors::New("source region is empty")};
  std::string endpoint = config.Endpoint;
  if (endpoint.empty()) endpoint = "https://s3." + config.Region + ".amazonaws.com";
  auto [ep, err] = common::ParseEndpoint(endpoint);
  if (err) return {nullptr, err};
  common::V4Params params;
  params.Region = config.Region;
  common::ClientOptions o;
  o.endpoint = ep;
  o.addressing = config.PathStyle ? common::Addressing::kPath : common::Addressing::kVirtualHost;
  o.signer = std::make_shared<common::V4Signer>(
      common::Credentials{config.AccessKey, config.SecretKey}, params);
  o.httpClient = config.HTTPClient;
  o.requestIdHeader = "x-amz-request-id";
  o.trace = std::move(config.Trace);
  o.now = std::move(config.Now);
  auto [core, cerr] = common::ObjectClient::New(std::move(o));
  if (cerr) return {nullptr, cerr};
  return {std::make_shared<Client>(core), {}};
}

Result<common::ObjectHead> Client::HeadObject(std::string_view bucket, std::string_view key,
                                              const Context& ctx) const {
  auto [reply, err] = core_->HeadObject(bucket, key, ctx);
  if (err) return {{}, err};
  return {common::ParseObjectHead(reply.Header, "x-amz-"), {}};
}

Result<common::ObjectReply> Client::GetObject(std::string_view bucket, std::string_view key,
                                              const common::GetOptions& read,
                                              const Context& ctx) const {
  return core_->GetObject(bucket, key, read, ctx);
}

Result<common::AccessControlPolicy> Client::GetObjectAcl(std::string_view bucket,
                                                         std::string_view key,
                                                         const Context& ctx) const {
  return core_->GetObjectAcl(bucket, key, ctx);
}

}  // namespace tarnwell::vendor_clients::s3
