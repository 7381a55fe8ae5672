// The signers of OSS, OBS, TOS and KODO against golden vectors recorded with the vendors' own
// npm SDKs (tests/vendor_clients/vectors/record.sh): each case signs one request of our request
// builder at the recorded instant and must give the SDK's Authorization (or token) byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "vendor_clients/common/signer.h"
#include "vendor_clients/fds/fds.h"
#include "vendor_clients/kodo/kodo.h"
#include "vendor_clients/obs/obs.h"
#include "vendor_clients/oss/oss.h"
#include "vendor_clients/tos/tos.h"
#include "vendor_clients/vectors.h"

namespace tarnwell::vendor_clients {
namespace {

using common::Addressing;
using common::Endpoint;
using nlohmann::json;

// The request of a recorded case, with its query and its headers but the signer's own.
common::Request CaseRequest(const json& c, const Endpoint& ep, Addressing a,
                            const std::string& bucket, const std::vector<std::string>& skip) {
  common::Request r = common::NewObjectRequest(c["method"], ep, a, bucket, c["key"].get<std::string>());
  for (const auto& [name, value] : c["query"].items()) r.Query.push_back({name, value});
  for (const auto& [name, value] : c["headers"].items()) {
    if (std::find(skip.begin(), skip.end(), name) == skip.end()) r.Header.Add(name, value);
  }
  return r;
}

TEST(GoldenVectors, OssSignatureV4MatchesAliOss) {
  json v = LoadVectors("oss.json");
  ASSERT_FALSE(v.is_discarded());
  ASSERT_GE(v["cases"].size(), 40u);
  oss::OssV4Signer signer({v["access_key"], v["secret_key"]}, v["region"]);
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    common::Request r = CaseRequest(c, Endpoint{"https", v["host"]}, Addressing::kVirtualHost,
                                    v["bucket"], {"x-oss-date", "x-oss-content-sha256"});
    EXPECT_EQ(r.Host, v["bucket"].get<std::string>() + "." + v["host"].get<std::string>());
    auto [trace, err] = signer.Sign(r, At(v["unix"]));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.Header.Get("x-oss-date"), v["stamp"].get<std::string>());
    EXPECT_EQ(r.Header.Get("x-oss-content-sha256"), "UNSIGNED-PAYLOAD");
    EXPECT_EQ(r.Header.Get("Authorization"), c["authorization"].get<std::string>());
    EXPECT_EQ(trace.find(v["secret_key"].get<std::string>()), std::string::npos);
  }
}

TEST(GoldenVectors, ObsSignatureMatchesEsdkObs) {
  json v = LoadVectors("obs.json");
  ASSERT_FALSE(v.is_discarded());
  ASSERT_GE(v["cases"].size(), 30u);
  common::V2Signer signer({v["access_key"], v["secret_key"]}, obs::ObsSignParams());
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    common::Request r =
        CaseRequest(c, Endpoint{"https", v["host"]}, Addressing::kVirtualHost, v["bucket"], {});
    EXPECT_EQ(r.Host, v["bucket"].get<std::string>() + "." + v["host"].get<std::string>());
    auto [trace, err] = signer.Sign(r, At(0));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.Header.Get("Authorization"), c["authorization"].get<std::string>());
  }
}

// OBS in custom-domain mode at an IP endpoint, as ObsClient sends it: the endpoint is the Host as
// it is, the path is the key alone, and the signature covers "/<host>/<key>". The SDK signs this
// mode with the "AWS" prefix of the same layout, we with "OBS": the signatures are the same bytes.
TEST(GoldenVectors, ObsCustomDomainRequestsMatchEsdkObs) {
  json v = LoadVectors("obs_custom_domain.json");
  ASSERT_FALSE(v.is_discarded());
  ASSERT_GE(v["cases"].size(), 20u);
  auto [ep, perr] = common::ParseEndpoint(v["endpoint"].get<std::string>());
  ASSERT_FALSE(perr) << perr.Text();
  common::V2Signer signer({v["access_key"], v["secret_key"]}, obs::ObsSignParams());
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    common::Request r =
        common::NewObjectRequest(c["method"], ep, Addressing::kCustomDomain,
                                 v["bucket"].get<std::string>(), c["key"].get<std::string>());
    if (c["kind"] == "pinned") {
      r.Query.push_back({"versionId", v["version_id"]});
      r.Header.Set("Range", "bytes=2-4");
      r.Header.Set("If-Match", v["etag"]);
    }
    EXPECT_EQ(r.Host, c["host"].get<std::string>() + ":" + std::to_string(c["port"].get<int>()));
    const std::string query = r.RawQuery();
    EXPECT_EQ(r.Path + (query.empty() ? "" : "?" + query), c["wire_path"].get<std::string>());
    r.Header.Set("Date", c["date"]);
    auto [trace, err] = signer.Sign(r, At(0));
    ASSERT_FALSE(err) << err.Text();
    const std::string sdk = c["authorization"];
    ASSERT_EQ(sdk.rfind("AWS ", 0), 0u) << sdk;
    EXPECT_EQ(r.Header.Get("Authorization"), "OBS " + sdk.substr(4));
  }
}

TEST(GoldenVectors, TosSignatureV4MatchesTheTosSdk) {
  json v = LoadVectors("tos.json");
  ASSERT_FALSE(v.is_discarded());
  ASSERT_GE(v["cases"].size(), 40u);
  common::V4Signer signer({v["access_key"], v["secret_key"]}, tos::TosSignParams(v["region"]));
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    common::Request r = CaseRequest(c, Endpoint{"https", v["host"]}, Addressing::kVirtualHost,
                                    v["bucket"], {"host", "x-tos-date", "x-tos-content-sha256"});
    r.Body = c["body"];
    EXPECT_EQ(r.Host, c["host"].get<std::string>());
    // The SDK escapes "/" on the wire and signs it unescaped: the path we send.
    EXPECT_EQ(r.Path, strings::ReplaceAll(c["wire_path"].get<std::string>(), "%2F", "/"));
    auto [trace, err] = signer.Sign(r, At(c["unix"]));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.Header.Get("x-tos-date"), c["headers"]["x-tos-date"].get<std::string>());
    EXPECT_EQ(r.Header.Get("x-tos-content-sha256"), "UNSIGNED-PAYLOAD");
    EXPECT_EQ(r.Header.Get("Authorization"), c["authorization"].get<std::string>());
  }
}

TEST(TosAcl, GrantsOfTheJsonDocument) {
  auto [grants, err] = tos::ParseAcl(
      R"({"Owner":{"ID":"1"},"Grants":[{"Grantee":{"ID":"1","DisplayName":"me",)"
      R"("Type":"CanonicalUser"},"Permission":"FULL_CONTROL"},)"
      R"({"Grantee":{"Type":"Group","Canned":"AllUsers"},"Permission":"READ"}]})");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].ID, "1");
  EXPECT_EQ(grants[0].Permission, "FULL_CONTROL");
  EXPECT_EQ(grants[1].GranteeType, "Group");
  EXPECT_EQ(grants[1].Canned, "AllUsers");
  EXPECT_TRUE(tos::ParseAcl("<AccessControlPolicy/>").err);
  EXPECT_TRUE(tos::ParseAcl(R"({"Grants":[]})").value.empty());
}

TEST(GoldenVectors, KodoAddressesAndTokensMatchQiniu) {
  json v = LoadVectors("kodo.json");
  ASSERT_FALSE(v.is_discarded());
  ASSERT_GE(v["cases"].size(), 16u);
  const kodo::Mac mac{v["access_key"], v["secret_key"]};
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto [pub, err] = kodo::MakePublicURL(c["domain"].get<std::string>(), c["key"].get<std::string>());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(kodo::MakePrivateURL(mac, pub, v["deadline"]), c["download"].get<std::string>());
    EXPECT_EQ(v["rs_host"].get<std::string>() + "/stat/" +
                  kodo::EncodedEntry(v["bucket"].get<std::string>(), c["key"].get<std::string>()),
              c["stat_url"].get<std::string>());
    EXPECT_EQ(kodo::ManagementToken(mac, c["stat_url"].get<std::string>(), ""),
              c["stat_token"].get<std::string>());
  }
}

TEST(KodoAddress, DomainsAndKeys) {
  struct Case {
    std::string domain, key, want, error;
  } cases[] = {
      {"https://d.example.com///", "a.txt", "https://d.example.com/a.txt", ""},
      {"https://d.example.com/", "/lead", "https://d.example.com//lead", ""},
      // A key never starts a query or a fragment, and "%" names itself.
      {"https://d.example.com", "a?b#c%20", "https://d.example.com/a%3Fb%23c%2520", ""},
      {"d.example.com", "a", "", "parse download domain d.example.com: "},
      {"ftp://d.example.com", "a", "", "parse download domain ftp://d.example.com: "},
      {"", "a", "", "parse download domain : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + c.key);
    auto [got, err] = kodo::MakePublicURL(c.domain, c.key);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(err ? err.Text().substr(0, c.error.size()) : "", c.error);
  }
}

// FDS: no SDK to record from. This pins the layout the vendor documents (method, Content-MD5,
// Content-Type, Date, the "x-xiaomi-" headers sorted, the resource "/bucket/key" with its signed
// sub-resources); the signature must still be checked once against a real FDS account.
TEST(FdsSigner, StringToSignAsDocumented) {
  common::Request r = common::NewObjectRequest("GET", Endpoint{"https", "cnbj1-fds.api.xiaomi.net"},
                                               Addressing::kPath, "bucket", "dir/a b+c.txt");
  EXPECT_EQ(r.Path, "/bucket/dir/a%20b%2Bc.txt");
  r.Query.push_back({"acl", ""});
  r.Query.push_back({"other", "1"});
  r.Header.Set("Date", "Mon, 06 May 2024 07:08:09 GMT");
  r.Header.Set("X-Xiaomi-Meta-B", "2");
  r.Header.Set("x-xiaomi-meta-a", "1");
  r.Header.Set("Range", "bytes=0-1");
  EXPECT_EQ(common::V2StringToSign(r, fds::FdsSignParams()),
            "GET\n\n\nMon, 06 May 2024 07:08:09 GMT\nx-xiaomi-meta-a:1\nx-xiaomi-meta-b:2\n"
            "/bucket/dir/a%20b%2Bc.txt?acl");
  common::V2Signer signer({"AK", "SK"}, fds::FdsSignParams());
  auto [trace, err] = signer.Sign(r, At(0));
  ASSERT_FALSE(err);
  EXPECT_EQ(r.Header.Get("Authorization").rfind("Galaxy-V2 AK:", 0), 0u);
}

}  // namespace
}  // namespace tarnwell::vendor_clients
