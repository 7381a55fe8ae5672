// The shared vendor layer: endpoints, documents and their bounds, error texts, redirects left
// alone, and what a signature's trace may show.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "emulators/service_emulator.h"
#include "http/round_trip.h"
#include "vendor_clients/common/client.h"
#include "vendor_clients/common/document.h"
#include "vendor_clients/common/request.h"
#include "vendor_clients/common/signer.h"

namespace tarnwell::vendor_clients::common {
namespace {

TEST(VendorEndpoint, ParsedOrRefused) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    bool ok;
  } cases[] = {
      {"https://s3.example.com", "https", "s3.example.com", true},
      {"HTTP://10.0.0.1:9000/", "http", "10.0.0.1:9000", true},
      {"s3.example.com:8443", "https", "s3.example.com:8443", true},
      {"  [::1]:9000 ", "https", "[::1]:9000", true},
      {"", "", "", false},
      {"https://", "", "", false},
      {"ftp://host", "", "", false},
      {"https://user:pw@host", "", "", false},
      {"https://host/bucket", "", "", false},
  };
  for (const auto& c : cases) {
    auto [ep, err] = ParseEndpoint(c.text);
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.Text();
    if (!err) {
      EXPECT_EQ(ep.Scheme, c.scheme) << c.text;
      EXPECT_EQ(ep.Host, c.host) << c.text;
    } else {
      EXPECT_EQ(err.Text().find("pw"), std::string::npos);
    }
  }
}

TEST(VendorDocuments, BoundsErrorsAndPolicies) {
  {
    io::BytesReader exact(std::string(kMaxDocumentSize, 'x'));
    EXPECT_FALSE(ReadDocument(exact).err);
    io::BytesReader over(std::string(kMaxDocumentSize + 1, 'x'));
    EXPECT_TRUE(ReadDocument(over).err);
  }
  auto doc = ParseErrorDocument(
      "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The key does not exist."
      "</Message><RequestId>R1</RequestId><HostId>h</HostId></Error>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(ServiceError(404, "404 Not Found", *doc).Text(),
            "NoSuchKey: The key does not exist. (status 404, request id R1)");
  EXPECT_EQ(ServiceError(404, "404 Not Found", {}).Text(), "404 Not Found");
  EXPECT_EQ(ServiceError(403, "403 Forbidden", {"", "", "R2"}).Text(),
            "403 Forbidden (request id R2)");
  EXPECT_FALSE(ParseErrorDocument("{\"code\":\"x\"}"));
  EXPECT_FALSE(ParseErrorDocument("<Other/>"));

  auto [p, err] = ParseAccessControlPolicy(
      "<AccessControlPolicy xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>o1</ID>"
      "<DisplayName>me</DisplayName></Owner><AccessControlList><Grant><Grantee "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\"><ID>o1"
      "</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant><Grant><Grantee "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"><URI>"
      "http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>READ"
      "</Permission></Grant></AccessControlList></AccessControlPolicy>");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p.Owner.ID, "o1");
  ASSERT_EQ(p.Grants.size(), 2u);
  EXPECT_EQ(p.Grants[0].Grantee.Type, "CanonicalUser");
  EXPECT_EQ(p.Grants[1].Grantee.Type, "Group");
  EXPECT_TRUE(IsAllUsersGroup(p.Grants[1].Grantee));
  EXPECT_FALSE(IsAllUsersGroup(p.Grants[0].Grantee));
  EXPECT_TRUE(ParseAccessControlPolicy("not xml <").err);
}

// A JSON document is a tree only up to its count of values: a document of the byte bound made of
// empty objects is refused as no document, one at the count is read whole, and an error
// document over the count is no error document.
TEST(VendorDocuments, JsonTreesAreBoundedByTheirValues) {
  auto list = [](size_t items, std::string_view item) {
    std::string out = "[";
    for (size_t i = 0; i < items; ++i) out.append(i ? "," : "").append(item);
    return out + "]";
  };
  // The list itself is a value too.
  nlohmann::json at = ParseJsonDocument(list(kMaxDocumentValues - 1, "{}"));
  ASSERT_TRUE(at.is_array());
  EXPECT_EQ(at.size(), kMaxDocumentValues - 1);
  EXPECT_TRUE(ParseJsonDocument(list(kMaxDocumentValues, "{}")).is_discarded());
  EXPECT_TRUE(ParseJsonDocument(list(kMaxDocumentSize / 3, "{}")).is_discarded());
  EXPECT_TRUE(ParseJsonDocument(list(kMaxDocumentSize / 3, "[]")).is_discarded());
  // Keys count: an object of many members is over the bound as well.
  std::string members = "{\"Code\":\"x\"";
  for (size_t i = 0; i < kMaxDocumentValues; ++i) members += ",\"k" + std::to_string(i) + "\":0";
  EXPECT_FALSE(ParseErrorDocument(members + "}"));
  EXPECT_TRUE(ParseErrorDocument(R"({"Code":"x","Message":"m"})"));
  EXPECT_TRUE(ParseJsonDocument("{").is_discarded());
}

TEST(VendorClient, RepliesRedirectsAndTraces) {
  emulators::ServiceEmulator::Options o;
  o.verify_auth = false;
  emulators::ServiceEmulator emu(o);
  ASSERT_TRUE(emu.Start());
  emu.Route("GET", "^/b/moved$", [](const emulators::ServedRequest&) {
    emulators::Reply r;
    r.status = 301;
    r.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
    r.content_type = "application/xml";
    r.body = "<Error><Code>PermanentRedirect</Code><Message>elsewhere</Message></Error>";
    return r;
  });
  emu.Route("GET", "^/b/big$", [](const emulators::ServedRequest&) {
    emulators::Reply r;
    r.status = 500;
    r.body = std::string(kMaxDocumentSize + 10, 'x');
    return r;
  });
  std::vector<std::string> traces;
  V4Params p;
  p.Region = "r1";
  ClientOptions opts;
  opts.endpoint = {"http", emu.Endpoint()};
  opts.addressing = Addressing::kPath;
  opts.signer = std::make_shared<V4Signer>(Credentials{"AK", "TOPSECRET"}, p);
  opts.httpClient = std::make_shared<http::Client>();
  opts.httpClient->Transport = std::make_shared<http::Transport>();
  opts.trace = [&](const std::string& t) { traces.push_back(t); };
  auto [c, cerr] = ObjectClient::New(opts);
  ASSERT_FALSE(cerr);

  // A redirect is a reply like any other: a signed request is never sent on.
  auto [r, err] = c->GetObject("b", "moved");
  ASSERT_TRUE(err);
  auto se = errors::As<ServiceError>(err);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->StatusCode, 301);
  EXPECT_EQ(se->Doc.Code, "PermanentRedirect");
  EXPECT_EQ(emu.RequestCount(), 1u);
  // An error body beyond the bound is not buffered: the status stands alone.
  auto [r2, err2] = c->GetObject("b", "big");
  ASSERT_TRUE(err2);
  EXPECT_EQ(errors::As<ServiceError>(err2)->StatusCode, 500);
  EXPECT_TRUE(errors::As<ServiceError>(err2)->Doc.Code.empty());

  // The trace shows the canonical texts with secret values masked.
  Request req = c->NewRequest("GET", "b", "k");
  req.Header.Set("x-amz-security-token", "SESSIONTOKEN");
  req.Query.push_back({"X-Amz-Signature", "QUERYSIG"});
  auto [trace, serr] = opts.signer->Sign(req, std::chrono::system_clock::now());
  ASSERT_FALSE(serr);
  EXPECT_NE(trace.find("x-amz-security-token:"), std::string::npos) << trace;
  for (const char* secret : {"SESSIONTOKEN", "QUERYSIG", "TOPSECRET"}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret << "\n" << trace;
  }
  ASSERT_FALSE(traces.empty());
  EXPECT_EQ(traces[0].find("TOPSECRET"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::vendor_clients::common
