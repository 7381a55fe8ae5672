/*
 * Sets up the OBS client: the common V2 signer with OBS's names goes into a common object client,
 * which then carries the inherited head and get calls.
 */
#include "vendor_clients/obs/obs.h"

namespace tarnwell::vendor_clients::obs {

// Unlike the KS3 list, these names are all lower-case ("uploadid", "partnumber"). The static is
// built on the first call and the returned reference stays valid until the process exits.
const common::V2Params& ObsSignParams() {
  static const common::V2Params p{
      "OBS",
      "x-obs-",
      {"acl", "backtosource", "policy", "torrent", "logging", "location", "storageinfo", "quota",
       "storageclass", "storagepolicy", "requestpayment", "versions", "versioning", "versionid",
       "uploads", "uploadid", "partnumber", "website", "notification", "replication", "lifecycle",
       "deletebucket", "delete", "cors", "restore", "tagging", "append", "position",
       "response-content-type", "response-content-language", "response-expires",
       "response-cache-control", "response-content-disposition", "response-content-encoding",
       "x-image-process", "encryption", "directcoldaccess", "rename", "name", "metadata",
       "modify", "attname", "truncate", "x-obs-security-token"}};
  return p;
}

Result<std::shared_ptr<Client>> Client::New(Config config) {
  auto signer = std::make_shared<common::V2Signer>(
      common::Credentials{config.AccessKey, config.SecretKey}, ObsSignParams());
  auto [core, err] = common::NewObjectClient(
      config,
      config.CustomDomain ? common::Addressing::kCustomDomain : common::Addressing::kVirtualHost,
      std::move(signer), "x-obs-request-id");
  if (err) return {nullptr, err};
  return {std::make_shared<Client>(core), {}};
}

}  // namespace tarnwell::vendor_clients::obs
