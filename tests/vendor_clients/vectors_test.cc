// The three signers against golden vectors recorded with the vendors' own SDKs
// (tests/vendor_clients/vectors/record.sh): Signature V4 from botocore's S3 client, cross-checked
// there with @smithy/signature-v4; COS from cos-nodejs-sdk-v5's getAuthorization; the KS3 layout
// from botocore's HmacV1Auth. Each case also pins our request builder: host, escaped path and query
// must be what the SDK put on the wire. The "pinned" cases are reads pinned to a version
// ("If-Match" and "versionId").
#include "vendor_clients/vectors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "http/header_url.h"
#include "vendor_clients/common/signer.h"
#include "vendor_clients/cos/cos.h"
#include "vendor_clients/ks3/ks3.h"

namespace tarnwell::vendor_clients {
namespace {

using common::Addressing;
using common::Endpoint;
using nlohmann::json;

// The items of a query text as the SDK wrote it ("a=b%2Bc&d"), unescaped.
std::vector<common::QueryItem> QueryItems(const std::string& query) {
  std::vector<common::QueryItem> out;
  if (query.empty()) return out;
  for (const std::string& item : strings::Split(query, "&")) {
    const size_t eq = item.find('=');
    out.push_back({http::PercentDecode(item.substr(0, eq)),
                   eq == std::string::npos ? "" : http::PercentDecode(item.substr(eq + 1))});
  }
  return out;
}

TEST(GoldenVectors, SignatureV4MatchesBotocoreAndSmithy) {
  json v = LoadVectors("sigv4.json");
  ASSERT_FALSE(v.is_discarded());
  ASSERT_GE(v["cases"].size(), 40u);
  common::V4Params p;
  p.Region = v["region"];
  common::V4Signer signer({v["access_key"], v["secret_key"]}, p);
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    ASSERT_TRUE(c.value("smithy_agrees", false));
    const bool path = c["addressing"] == "path";
    Endpoint ep =
        path ? Endpoint{"http", "127.0.0.1:9000"} : Endpoint{"https", "s3.us-west-2.amazonaws.com"};
    common::Request r = common::NewObjectRequest(
        c["method"], ep, path ? Addressing::kPath : Addressing::kVirtualHost,
        v["bucket"].get<std::string>(), c["key"].get<std::string>());
    r.Query = QueryItems(c["query"]);
    EXPECT_EQ(r.Host, c["host"].get<std::string>());
    EXPECT_EQ(r.Path, c["path"].get<std::string>());
    EXPECT_EQ(r.RawQuery(), c["query"].get<std::string>());
    for (const auto& [name, value] : c["headers"].items()) {
      if (name != "x-amz-date" && name != "x-amz-content-sha256") r.Header.Add(name, value);
    }
    auto [trace, err] = signer.Sign(r, At(v["unix"]));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.Header.Get("x-amz-date"), c["headers"]["x-amz-date"].get<std::string>());
    EXPECT_EQ(r.Header.Get("x-amz-content-sha256"),
              c["headers"]["x-amz-content-sha256"].get<std::string>());
    EXPECT_EQ(r.Header.Get("Authorization"), c["authorization"].get<std::string>());
    // The trace shows the canonical texts, never the signature or the keys.
    EXPECT_EQ(trace.find(v["secret_key"].get<std::string>()), std::string::npos);
    EXPECT_EQ(trace.find("Signature="), std::string::npos);
  }
}

TEST(GoldenVectors, CosSignatureMatchesTheNodeSdk) {
  json v = LoadVectors("cos.json");
  ASSERT_FALSE(v.is_discarded());
  ASSERT_GE(v["cases"].size(), 30u);
  cos::CosSigner signer({v["access_key"], v["secret_key"]});
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    common::Request r =
        common::NewObjectRequest(c["method"], Endpoint{"https", v["host"]}, Addressing::kBucketHost,
                                 "", c["key"].get<std::string>());
    EXPECT_EQ(r.Host, v["host"].get<std::string>());
    for (const auto& [name, value] : c["query"].items()) r.Query.push_back({name, value});
    for (const auto& [name, value] : c["headers"].items()) {
      if (name != "host") r.Header.Add(name == "range" ? "Range" : name, value);
    }
    EXPECT_EQ(signer.Authorization(r, v["key_time"]), c["authorization"].get<std::string>());
  }
  // Sign writes the same form for a key time of its own: a minute back, an hour on.
  common::Request r = common::NewObjectRequest("GET", Endpoint{"https", v["host"]},
                                               Addressing::kBucketHost, "", "dir/a.txt");
  auto [trace, err] = signer.Sign(r, At(1714979289));
  ASSERT_FALSE(err);
  EXPECT_EQ(r.Header.Get("Authorization"), signer.Authorization(r, "1714979229;1714982889"));
  EXPECT_EQ(trace.find(v["secret_key"].get<std::string>()), std::string::npos);
}

TEST(GoldenVectors, Ks3SignatureMatchesTheV2Layout) {
  json v = LoadVectors("ks3.json");
  ASSERT_FALSE(v.is_discarded());
  ASSERT_GE(v["cases"].size(), 30u);
  const std::string ak = v["access_key"], sk = v["secret_key"], bucket = v["bucket"];
  common::V2Signer signer({ak, sk}, ks3::Ks3SignParams());
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string key = c["key"];
    if (c["kind"] == "acl") {
      // The ACL request escapes the object as a query component ("+" and "%2F").
      EXPECT_EQ("/" + ks3::EscapeObject(key), c["path"].get<std::string>());
      auto [sig, err] = ks3::ks3SignForGetACL(sk, bucket, key, c["date"].get<std::string>());
      ASSERT_FALSE(err);
      EXPECT_EQ(sig, c["signature"].get<std::string>());
      continue;
    }
    common::Request r =
        common::NewObjectRequest(c["method"], Endpoint{"https", "ks3-cn-beijing.ksyuncs.com"},
                                 Addressing::kVirtualHost, bucket, key);
    EXPECT_EQ(r.Host, c["host"].get<std::string>());
    EXPECT_EQ(r.Path, c["path"].get<std::string>());
    r.Query = QueryItems(c.value("query", ""));
    for (const auto& [name, value] : c["headers"].items()) r.Header.Add(name, value);
    r.Header.Set("Date", c["date"]);
    auto [trace, err] = signer.Sign(r, At(0));
    ASSERT_FALSE(err);
    EXPECT_EQ(r.Header.Get("Authorization"), "KSS " + ak + ":" + c["signature"].get<std::string>());
  }
}

}  // namespace
}  // namespace tarnwell::vendor_clients
