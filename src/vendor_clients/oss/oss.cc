/*
 * Signs OSS requests with the V4 scheme and offers the ACL and restore calls on top of the common
 * object client. Client::New puts an OssV4Signer into the core; the calls fill in query, body and
 * headers and hand the request to common helpers. Signing changes the request itself, so headers
 * that belong to the signature have to be set before it is sent.
 */
#include "vendor_clients/oss/oss.h"

#include <map>

#include "base/errors.h"
#include "base/strings.h"
#include "http/secrets.h"
#include "util/util.h"
#include "vendor_clients/common/calls.h"
#include "vendor_clients/common/signer.h"

namespace tarnwell::vendor_clients::oss {

namespace {

constexpr std::string_view kAlgorithm = "OSS4-HMAC-SHA256";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// The map both sorts by lower-case name and merges repeats: "X-Oss-B: 2", "x-oss-a: 1" and
// "X-Oss-A: 3" give "x-oss-a:1,3\nx-oss-b:2\n". Repeated values keep the order in which the header
// yields them.
std::string canonicalHeaders(const http::Header& h) {
  std::map<std::string, std::string> m;
  for (const auto& [name, value] : h) {
    std::string lower = strings::ToLower(name);
    if (lower != "content-type" && lower != "content-md5" && !strings::HasPrefix(lower, "x-oss-")) {
      continue;
    }
    std::string v(strings::TrimSpace(value));
    auto [it, fresh] = m.emplace(lower, v);
    if (!fresh) it->second += "," + v;
  }
  std::string out;
  for (const auto& [n, v] : m) out += n + ":" + v + "\n";
  return out;
}

}  // namespace

std::string OssV4CanonicalRequest(const common::Request& req) {
  std::string payload = req.Header.Get("x-oss-content-sha256");
  if (payload.empty()) payload = kUnsignedPayload;
  // Each header line already ends in a newline. Of the two added here, the first closes the header
  // block and the second is the empty list of additional headers.
  return req.Method + "\n" + req.Resource + "\n" + common::V4CanonicalQuery(req.Query) + "\n" +
         canonicalHeaders(req.Header) + "\n\n" + payload;
}

Result<std::string> OssV4Signer::Sign(common::Request& req,
                                      std::chrono::system_clock::time_point now) const {
  if (region_.empty()) return {{}, errors::New("OSS signature V4 needs a region")};
  // Checked before anything is changed, so a refused request keeps its headers as they were. A
  // line break in a value would otherwise add lines to the canonical text.
  for (const auto& [name, value] : req.Header) {
    if (!http::ValidHeaderName(name) || !http::ValidHeaderValue(value)) {
      return {{}, errors::Errorf("header %q cannot be signed as it would be sent", name)};
    }
  }
  const std::string stamp = common::V4Timestamp(now);
  const std::string date = stamp.substr(0, 8);
  // Both "x-oss-" headers are part of the canonical headers, so they must be in place before
  // OssV4CanonicalRequest runs.
  req.Header.Set("x-oss-date", stamp);
  req.Header.Set("x-oss-content-sha256", std::string(kUnsignedPayload));
  // If the HMAC fails below, the request is left with no Authorization rather than one from an
  // earlier signing.
  req.Header.Del("Authorization");
  const std::string canonical = OssV4CanonicalRequest(req);
  // For 2 January 2024 in cn-hangzhou this is "20240102/cn-hangzhou/oss/aliyun_v4_request". The
  // same date and region feed the key chain below; a mismatch would spoil the signature.
  const std::string scope = date + "/" + region_ + "/oss/aliyun_v4_request";
  const std::string toSign = std::string(kAlgorithm) + "\n" + stamp + "\n" + scope + "\n" +
                             util::Sha256Hex(canonical);
  std::string key = util::HmacSha256("aliyun_v4" + creds_.SecretKey, date);
  key = util::HmacSha256(key, region_);
  key = util::HmacSha256(key, "oss");
  key = util::HmacSha256(key, "aliyun_v4_request");
  const std::string mac = util::HmacSha256(key, toSign);
  if (mac.empty()) return {{}, errors::New("OSS signature V4: the HMAC could not be made")};
  req.Header.Set("Authorization", std::string(kAlgorithm) + " Credential=" + creds_.AccessKey +
                                      "/" + scope + ",Signature=" + util::HexEncode(mac));
  std::vector<std::string> lines = strings::Split(canonical, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 2) {
      lines[i] = http::MaskQuery(lines[i]);
      continue;
    }
    size_t colon = lines[i].find(':');
    if (i > 2 && colon != std::string::npos && colon > 0) {
      lines[i] = lines[i].substr(0, colon + 1) +
                 http::MaskHeaderValue(lines[i].substr(0, colon), lines[i].substr(colon + 1));
    }
  }
  return {"canonical request:\n" + strings::Join(lines, "\n") + "\nstring to sign:\n" + toSign, {}};
}

Result<std::shared_ptr<Client>> Client::New(Config config) {
  // Refused here so that a missing region shows when the client is made, not at the first Sign.
  if (config.Region.empty()) return {nullptr, errors::New("OSS client: no region")};
  auto signer = std::make_shared<OssV4Signer>(
      common::Credentials{config.AccessKey, config.SecretKey}, config.Region);
  auto [core, err] = common::NewObjectClient(config, common::Addressing::kVirtualHost,
                                             std::move(signer), "x-oss-request-id");
  if (err) return {nullptr, err};
  return {std::make_shared<Client>(core, config.Region), {}};
}

Result<std::string> Client::GetObjectAcl(std::string_view bucket, std::string_view key,
                                         const Context& ctx) const {
  common::Request req = core_->NewRequest("GET", bucket, key);
  req.Query.push_back({"acl", ""});
  auto [doc, err] = common::SendForDocument(*core_, req, ctx);
  if (err) return {{}, err};
  auto [grants, perr] =
      common::XmlTexts(doc, {"AccessControlPolicy", "AccessControlList", "Grant"});
  if (perr) return {{}, errors::Errorf("get object acl: %s", perr.Text())};
  if (grants.empty()) return {{}, errors::New("get object acl: the reply names no grant")};
  // Only the first Grant counts; any further ones are ignored.
  return {std::string(strings::TrimSpace(grants[0])), {}};
}

Error Client::RestoreObject(std::string_view bucket, std::string_view key, int days,
                            const Context& ctx) const {
  common::Request req = core_->NewRequest("POST", bucket, key);
  req.Query.push_back({"restore", ""});
  req.Body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><RestoreRequest><Days>" +
             std::to_string(days) + "</Days></RestoreRequest>";
  // Content-Type is one of the signed headers, so it must be set before the request is sent.
  req.Header.Set("Content-Type", "application/xml");
  return common::SendForStatus(*core_, req, {200, 202}, ctx);
}

}  // namespace tarnwell::vendor_clients::oss
