/*
 * Connects TOS to the common V4 signer and object client, and adds ACL and restore calls that use
 * JSON bodies. Client::New feeds TosSignParams to the signer in the core. GetObjectAcl sends
 * through that core and hands the reply text to ParseAcl, which needs no client and can be used
 * alone.
 */
#include "vendor_clients/tos/tos.h"

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "vendor_clients/common/calls.h"
#include "vendor_clients/common/document.h"

namespace tarnwell::vendor_clients::tos {

// Overrides the V4Params defaults with TOS's own names; the s3 client uses the same signer with
// those defaults.
common::V4Params TosSignParams(std::string region) {
  common::V4Params p;
  p.Region = std::move(region);
  p.Service = "tos";
  p.Algorithm = "TOS4-HMAC-SHA256";
  p.KeyPrefix = "";
  p.Terminator = "request";
  p.HeaderPrefix = "x-tos-";
  p.OnlyVendorHeaders = true;
  p.PayloadValue = "UNSIGNED-PAYLOAD";
  return p;
}

Result<std::vector<Grant>> ParseAcl(std::string_view text) {
  nlohmann::json doc = common::ParseJsonDocument(text);
  // The object check matters because find on a JSON array just returns end(), so such a reply
  // would pass for an ACL without grants.
  if (doc.is_discarded() || !doc.is_object()) {
    return {{}, errors::New("the ACL reply is not a JSON document")};
  }
  // A missing or non-string field becomes an empty string; get on another type would throw.
  auto str = [](const nlohmann::json& o, const char* name) {
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<Grant> out;
  auto grants = doc.find("Grants");
  // No Grants, or null, is a valid empty list, while any other non-array is an error.
  if (grants == doc.end() || grants->is_null()) return {out, {}};
  if (!grants->is_array()) return {{}, errors::New("the ACL reply's Grants is not a list")};
  for (const auto& g : *grants) {
    // Entries that are not objects are skipped, but a grant without a Grantee is kept:
    // [{"Permission":"READ"}, 5] yields one Grant with only Permission filled.
    if (!g.is_object()) continue;
    Grant one;
    one.Permission = str(g, "Permission");
    if (auto who = g.find("Grantee"); who != g.end() && who->is_object()) {
      one.GranteeType = str(*who, "Type");
      one.ID = str(*who, "ID");
      one.DisplayName = str(*who, "DisplayName");
      one.Canned = str(*who, "Canned");
    }
    out.push_back(std::move(one));
  }
  return {out, {}};
}

Result<std::shared_ptr<Client>> Client::New(Config config) {
  if (config.Region.empty()) return {nullptr, errors::New("TOS client: no region")};
  auto signer = std::make_shared<common::V4Signer>(
      common::Credentials{config.AccessKey, config.SecretKey}, TosSignParams(config.Region));
  auto [core, err] = common::NewObjectClient(config, common::Addressing::kVirtualHost,
                                             std::move(signer), "x-tos-request-id");
  if (err) return {nullptr, err};
  return {std::make_shared<Client>(core), {}};
}

Result<std::vector<Grant>> Client::GetObjectAcl(std::string_view bucket, std::string_view key,
                                                const Context& ctx) const {
  common::Request req = core_->NewRequest("GET", bucket, key);
  req.Query.push_back({"acl", ""});
  auto [doc, err] = common::SendForDocument(*core_, req, ctx);
  if (err) return {{}, err};
  return ParseAcl(doc);
}

Error Client::RestoreObject(std::string_view bucket, std::string_view key, int days,
                            const Context& ctx) const {
  common::Request req = core_->NewRequest("POST", bucket, key);
  req.Query.push_back({"restore", ""});
  // With days 3 the body is {"Days":3}; the number is written as given.
  req.Body = "{\"Days\":" + std::to_string(days) + "}";
  req.Header.Set("Content-Type", "application/json");
  return common::SendForStatus(*core_, req, {200, 202}, ctx);
}

}  // namespace tarnwell::vendor_clients::tos
