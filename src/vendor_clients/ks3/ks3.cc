/*
 * Builds a KS3 object client on the common V2-signing client and adds an object ACL read with its
 * own signature layout. Client::New wires the shared signer into the core that the inherited calls
 * use. GetObjectAcl instead copies the core's options, swaps in aclSigner and sends one request
 * through a temporary client. The ACL path and the signed resource both rely on EscapeObject, so
 * they must change together.
 */
#include "vendor_clients/ks3/ks3.h"

#include <ctime>

#include "base/errors.h"
#include "base/strings.h"
#include "http/header_url.h"

namespace tarnwell::vendor_clients::ks3 {

// Built once, on the first call, even when threads race for it. A signed query name missing from
// this list would drop out of the string to sign, and the service's signature would differ.
const common::V2Params& Ks3SignParams() {
  static const common::V2Params p{"KSS",
                                  "x-kss-",
                                  {"acl",
                                   "cors",
                                   "delete",
                                   "lifecycle",
                                   "location",
                                   "logging",
                                   "notification",
                                   "partNumber",
                                   "policy",
                                   "quota",
                                   "restore",
                                   "tagging",
                                   "uploadId",
                                   "uploads",
                                   "versionId",
                                   "versioning",
                                   "versions",
                                   "website",
                                   "response-cache-control",
                                   "response-content-disposition",
                                   "response-content-encoding",
                                   "response-content-language",
                                   "response-content-type",
                                   "response-expires"}};
  return p;
}

std::string EscapeObject(std::string_view object) { return http::QueryEscape(object); }

std::string AclDate(std::chrono::system_clock::time_point t) {
  // The HTTP date without its weekday: "Mon, 02 Jan ..." from its fifth byte.
  return common::FormatHTTPDate(t).substr(5);
}

namespace {

// With bucket "b" and object "a/c d" the result is "/b/a%2Fc+d?acl". The escaped object holds no
// slash, so a "//" can only come from the bucket text: an empty bucket with object "a" gives
// "//a", which turns into "/%2Fa".
std::string aclResource(std::string_view bucket, std::string_view object) {
  return strings::ReplaceAll("/" + std::string(bucket) + "/" + EscapeObject(object), "//", "/%2F") +
         "?acl";
}

}  // namespace

Result<std::string> ks3SignForGetACL(std::string_view sk, std::string_view bucket,
                                     std::string_view object, std::string_view date) {
  // The two empty lines after GET are the digest and the content type. A header of either kind
  // added in GetObjectAcl would not be covered by this signature.
  const std::string toSign = "GET\n\n\n" + std::string(date) + "\n" + aclResource(bucket, object);
  return common::V2Signature(sk, toSign);
}

Result<std::shared_ptr<Client>> Client::New(Config config) {
  common::Credentials creds{config.AccessKey, config.SecretKey};
  auto [core, err] = common::NewObjectClient(
      config, common::Addressing::kVirtualHost,
      std::make_shared<common::V2Signer>(creds, Ks3SignParams()), "x-kss-request-id");
  if (err) return {nullptr, err};
  // The Client gets the credentials too, because GetObjectAcl signs outside the core.
  return {std::make_shared<Client>(core, creds, config.Region), {}};
}

namespace {

// Signs with the ACL request's own layout: its date and resource, not the request's path.
class aclSigner : public common::Signer {
 public:
  aclSigner(const common::Credentials& creds, std::string bucket, std::string object)
      : creds_(creds), bucket_(std::move(bucket)), object_(std::move(object)) {}
  Result<std::string> Sign(common::Request& req,
                           std::chrono::system_clock::time_point now) const override {
    const std::string date = AclDate(now);
    auto [sig, err] = ks3SignForGetACL(creds_.SecretKey, bucket_, object_, date);
    if (err) return {{}, err};
    req.Header.Set("Date", date);
    req.Header.Set("Authorization", "KSS " + creds_.AccessKey + ":" + sig);
    return {"string to sign:\nGET\n\n\n" + date + "\n" + aclResource(bucket_, object_), {}};
  }

 private:
  // A reference to the Client's own creds_, so the signer must not outlive that Client;
  // GetObjectAcl holds it in locals only.
  const common::Credentials& creds_;
  const std::string bucket_;
  const std::string object_;
};

}  // namespace

Result<common::AccessControlPolicy> Client::GetObjectAcl(std::string_view bucket,
                                                         std::string_view object,
                                                         const Context& ctx) const {
  common::ClientOptions o = core_->Options();
  // o is a copy, so the core's own signer stays in place for the other calls.
  o.signer = std::make_shared<aclSigner>(creds_, std::string(bucket), std::string(object));
  common::ObjectClient acl(o);
  common::Request req;
  req.Method = "GET";
  req.Scheme = o.endpoint.Scheme;
  req.Host = std::string(bucket) + "." + o.endpoint.Host;
  req.Path = "/" + EscapeObject(object);
  req.Query.push_back({"acl", ""});
  auto [resp, err] = acl.Send(req, ctx);
  if (err) return {{}, err};
  if (resp->StatusCode != 200) {
    Error e = common::ReplyError(*resp, o.requestIdHeader);
    // Without a ServiceError the code in the message is empty.
    auto se = errors::As<common::ServiceError>(e);
    return {{},
            errors::Errorf("get object acl failed, status %d, code %s", resp->StatusCode,
                           se ? se->Doc.Code : std::string())};
  }
  auto [text, rerr] = resp->Body ? common::ReadDocument(*resp->Body) : Result<std::string>{"", {}};
  // Closed before rerr is checked, so a failed read releases the body too. A reply with no body
  // reaches the parser as empty text.
  if (resp->Body) (void)resp->Body->Close();
  if (rerr) return {{}, rerr};
  return common::ParseAccessControlPolicy(text);
}

}  // namespace tarnwell::vendor_clients::ks3
