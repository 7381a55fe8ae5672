// Form uploads and presigned URLs against the object store emulator over loopback: the store
// checks the policy's signature and conditions and the URL's query authorization; a presigned
// GET is fetched with plain libcurl.
#include "services/ruk/api/post_object.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "emulators/jex_auth_check.h"
#include "extras_fixture.h"
#include "jex/errors.h"
#include "util/crc.h"
#include "util/md5.h"
#include "util/util.h"

namespace tarnwell::ruk::api {
namespace {

using emulators::Reply;
using Json = nlohmann::json;

// Returns the digest as Base64 of the raw 16 bytes, which is the form both the result's ContentMD5
// and the Content-Md5 request header are compared with.
std::string Md5Base64(const std::string& s) {
  util::Md5 md;
  (void)md.Write(s.data(), s.size());
  return md.SumBase64();
}

// The fields of a recorded form (the boundary taken from its content type).
std::map<std::string, std::string> FormFields(const emulators::RecordedRequest& rec) {
  std::map<std::string, std::string> out;
  std::string type = rec.Header("Content-Type");
  // The 9 skips "boundary=" itself. Everything after it is taken as the boundary, so this works
  // only while the boundary is the last parameter and unquoted.
  std::string delim = "--" + type.substr(type.find("boundary=") + 9);
  size_t p = 0;
  // Only a delimiter followed by a line break opens a part. The closing delimiter is followed by
  // "--", so it does not match and ends the loop.
  while ((p = rec.body.find(delim + "\r\n", p)) != std::string::npos) {
    p += delim.size() + 2;
    // The first name=" after the delimiter is used, and 6 is its length. Since filename=" contains
    // the same text, the part's name has to come before any file name.
    size_t name = rec.body.find("name=\"", p) + 6;
    size_t headEnd = rec.body.find("\r\n\r\n", p);
    // The line break before the next delimiter belongs to the delimiter, so searching for both
    // together keeps it out of the value.
    size_t next = rec.body.find("\r\n" + delim, headEnd);
    // The 4 skips the blank line that ends the part's header. A field sent twice would keep its
    // last value, and fields come out sorted by name rather than in sending order.
    out[rec.body.substr(name, rec.body.find('"', name) - name)] =
        rec.body.substr(headEnd + 4, next - headEnd - 4);
  }
  return out;
}

// Decodes Base64 text whose plain form does not end in a zero byte, which holds for the JSON
// policy it is used on.
std::string Unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded bytes: "YQ==" yields 3, an 'a' and two zeros. The
  // zeros at the end are therefore stripped after the resize.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// A plain libcurl GET: status and body.
std::pair<long, std::string> CurlGet(const std::string& url) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The unary plus turns the lambda into a plain function pointer, which a variadic call such as
  // curl_easy_setopt needs. Returning less than size * n would make libcurl abort the transfer.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(p, size * n);
        return size * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Stays 0 when the transfer itself fails, so a connection problem cannot pass for a 200 or a
  // 403. An HTTP error status still counts as a completed transfer here and is read normally.
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return {status, body};
}

using PostObjectTest = ExtrasTest;

TEST_F(PostObjectTest, PolicyDocumentLayout) {
  auto [json, err] = PostPolicyJson("b", "k", 0, 100, "2024-05-01T08:30:00Z");
  ASSERT_FALSE(err);
  // The text is compared byte for byte, so the order of the keys and the absence of spaces are
  // part of what is checked.
  EXPECT_EQ(json, R"({"conditions":[{"bucket":"b"},{"key":"k"},["content-length-range",0,100]],)"
                  R"("expiration":"2024-05-01T08:30:00Z"})");
  // The bytes FF and FE never occur in UTF-8, so such a key has no JSON form and must give an
  // error instead of a policy.
  EXPECT_TRUE(PostPolicyJson("b", "\xff\xfe", 0, 1, "T").err);
  // 90500 ms after the epoch is 00:01:30.5; the half second is dropped, not rounded up to 31.
  EXPECT_EQ(PolicyExpiration(std::chrono::system_clock::time_point(std::chrono::seconds(0)),
                             std::chrono::milliseconds(90500)),
            "1970-01-01T00:01:30Z");
}

TEST_F(PostObjectTest, FormUploadTheStoreAccepts) {
  const std::string content = "form content";
  // The store checks the expiration against its own clock: a policy valid for a few minutes
  // passes however slowly the call runs.
  PostObjectArgs args{std::chrono::seconds(300), 0, 100};
  // The clock is read on both sides of the call. The policy's expiration must then lie between
  // before + 300 and after + 300, with no assumption about how long the call takes.
  int64_t before = util::NowUTCSeconds();
  // The caller also supplies a "key" field of its own. The object must still land under the key
  // argument, while the unrelated "x-extra" field passes through.
  auto [r, err] = PostObject(*cli_, "bkt", "dir/f.txt", content, &args, nullptr,
                             {SetPostField("key", "caller-key"), SetPostField("x-extra", "1")});
  int64_t after = util::NowUTCSeconds();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(*store_.Content("bkt", "dir/f.txt"), content);
  EXPECT_FALSE(store_.Object("bkt", "caller-key"));
  EXPECT_EQ(r->ETag, store_.Object("bkt", "dir/f.txt")->md5_hex);
  EXPECT_EQ(r->ContentMD5, Md5Base64(content));
  EXPECT_EQ(r->ContentCrc32, std::to_string(util::Crc32Checksum(content)));

  auto rec = Last();
  EXPECT_EQ(rec.method, "POST");
  // The path names the bucket alone; the object key travels as a form field.
  EXPECT_EQ(rec.raw_path, "/bkt");
  EXPECT_EQ(rec.Header("Content-Md5"), Md5Base64(content));  // of the file, not of the form
  EXPECT_EQ(rec.Header("Content-Length"), std::to_string(rec.body.size()));
  EXPECT_EQ(rec.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  auto fields = FormFields(rec);
  EXPECT_EQ(fields["key"], "dir/f.txt");
  EXPECT_EQ(fields["x-extra"], "1");
  EXPECT_EQ(fields["accessKey"], "AK");
  EXPECT_EQ(fields["file"], content);
  // The signature covers the policy field exactly as sent, that is the Base64 text and not the
  // JSON inside it.
  EXPECT_EQ(fields["signature"], util::HmacSha256Hex("SK", fields["policy"]));
  Json policy = Json::parse(Unbase64(fields["policy"]));
  int64_t expires = 0;
  ASSERT_TRUE(emulators::ParseIsoDate(policy["expiration"].get<std::string>(), &expires));
  EXPECT_GE(expires, before + 300);  // the moment of the call plus the validity
  EXPECT_LE(expires, after + 300);
}

TEST_F(PostObjectTest, FormRefusals) {
  // The size range ends at 4 bytes and "too long" has 8. The refusal arrives as a service error,
  // so the form was sent and the store applied the condition.
  PostObjectArgs small{std::chrono::minutes(5), 0, 4};
  auto [r1, e1] = PostObject(*cli_, "bkt", "k", "too long", &small, nullptr);
  auto se = errors::As<jex::JexServiceError>(e1);
  ASSERT_TRUE(se) << e1.Text();
  EXPECT_EQ(se->Code, "EntityTooLarge");

  // Taken after the first upload. The next two calls, one without arguments and one with a key
  // that is not UTF-8, must fail before anything is sent, so the count may not move.
  size_t before = Sent();
  auto [r2, e2] = PostObject(*cli_, "bkt", "k", "x", nullptr, nullptr);
  EXPECT_EQ(e2.Text(), "post object argument is nil.");
  auto [r3, e3] = PostObject(*cli_, "bkt", "k\xff", "x", &small, nullptr);
  EXPECT_TRUE(e3);
  EXPECT_EQ(Sent(), before);

  // A form of another access key id carries no "accessKey" field when that id is empty.
  auto anon = NewClient(std::make_shared<auth::JexCredentials>(auth::JexCredentials{"", "SK", ""}));
  // This call fails too, but only after sending, which is why the recorded form can be examined
  // below.
  auto [r4, e4] = PostObject(*anon, "bkt", "k", "x", &small, nullptr);
  EXPECT_TRUE(e4);
  auto fields = FormFields(Last());
  EXPECT_EQ(fields.count("accessKey"), 0u);
  EXPECT_EQ(fields.count("policy"), 1u);
}

// A policy changed after it was signed (here: a larger size limit) is refused by its signature.
TEST_F(PostObjectTest, TamperedPolicyIsRefused) {
  auto sign = [](const std::string& policy) { return util::HmacSha256Hex("SK", policy); };
  std::string expiration =
      PolicyExpiration(std::chrono::system_clock::now(), std::chrono::hours(1));
  // Both policies share one expiration and differ only in the upper size limit, 4 against 999.
  std::string signedPolicy = base64::Encode(PostPolicyJson("bkt", "k", 0, 4, expiration).value);
  std::string sentPolicy = base64::Encode(PostPolicyJson("bkt", "k", 0, 999, expiration).value);
  // The honest pass comes first and shows that the hand-built form is acceptable, so the refusal
  // in the second pass can only come from the exchanged policy.
  for (bool tampered : {false, true}) {
    SCOPED_TRACE(tampered);
    MultipartFormWriter form;
    ASSERT_FALSE(form.WriteField("accessKey", "AK"));
    ASSERT_FALSE(form.WriteField("policy", tampered ? sentPolicy : signedPolicy));
    ASSERT_FALSE(form.WriteField("signature", sign(signedPolicy)));
    ASSERT_FALSE(form.WriteField("key", "k"));
    // Three bytes fit both size ranges, so the size condition cannot be the cause of a refusal.
    ASSERT_FALSE(form.WritePart("file", "abc"));
    form.Close();
    RukRequest req;
    RukResponse resp;
    req.SetMethod("POST");
    req.SetUri("/bkt");
    req.SetBucket("bkt");
    req.SetHeader("Content-Type", form.ContentType());
    auto [body, berr] = jex::NewBodyFromBytesV2(form.TakeBytes(), false);
    req.SetBody(body);
    Error err = SendRequest(*cli_, req, resp, newDefaultRukContext());
    if (!tampered) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(*store_.Content("bkt", "k"), "abc");
      continue;
    }
    auto se = errors::As<jex::JexServiceError>(err);
    ASSERT_TRUE(se) << err.Text();
    EXPECT_EQ(se->StatusCode, 403);
    EXPECT_EQ(se->Code, "SignatureDoesNotMatch");
  }
  MultipartFormWriter bad;
  // A line break in a field name would end the part's header line early and let the name add
  // header lines, so the writer must return an error.
  EXPECT_TRUE(bad.WriteField("a\r\nb", "v"));
}

TEST_F(PostObjectTest, ExpectFromAFormOfOneMebibyte) {
  // The limit of 2 MiB leaves room for both contents below, so only the size of the form matters.
  PostObjectArgs args{std::chrono::minutes(5), 0, 1 << 21};
  ASSERT_FALSE(PostObject(*cli_, "bkt", "big", "x", &args, nullptr).err);
  // With a one-byte file, the recorded body size less 1 is what the form adds around the content.
  // Bucket, key and arguments stay the same afterwards so that this figure still applies.
  int64_t overhead = Last().body_size - 1;
  // 1048576 is 1 << 20. The content is cut so that the whole form, not the file, is one byte below
  // that size and then exactly on it; "Expect" appears from the latter.
  for (int64_t form : {1048575, 1048576}) {
    std::string content(static_cast<size_t>(form - overhead), 'q');
    auto [r, err] = PostObject(*cli_, "bkt", "big", content, &args, nullptr);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Last().body_size, form);
    EXPECT_EQ(Last().Header("Expect"), form >= 1048576 ? "100-continue" : "");
  }
}

TEST_F(PostObjectTest, PresignedGetFetchedWithPlainCurl) {
  ASSERT_TRUE(store_.Seed("bkt", "dir/a b.txt", "shared bytes"));
  const auto& conf = *cli_->Config;
  const auth::JexV1Signer signer;
  // The method is left empty and the lifetime is 0. The URL must still work for a GET, and 1800
  // shows up as the lifetime in its authorization.
  std::string url = GeneratePresignedUrlInternal(conf, signer, "bkt", "dir/a b.txt", 0, nullptr, "",
                                                 nullptr, false);
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(url.rfind("http://" + store_.Endpoint() + "/bkt/dir/a%20b.txt?", 0), 0u) << url;
  EXPECT_NE(url.find("%2F1800%2F"), std::string::npos) << url;
  auto [status, body] = CurlGet(url);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "shared bytes");
  EXPECT_EQ(Last().Header("Authorization"), "");

  // Another key under the same authorization is refused.
  std::string other = url;
  // The path precedes the query, so the first match is the key in the path. The signature in the
  // query stays as it was made for the old key.
  other.replace(other.find("a%20b"), 5, "other");
  EXPECT_EQ(CurlGet(other).first, 403);

  std::string hour = GeneratePresignedUrlInternal(conf, signer, "bkt", "dir/a b.txt", 3600, nullptr,
                                                  "GET", nullptr, true);
  EXPECT_NE(hour.find("%2F3600%2F"), std::string::npos) << hour;
  EXPECT_EQ(CurlGet(hour).first, 200);

  // With a session token the URL carries it, covered by the signature.
  extras_.AddCredential("STS", "SSK", "tok/en");
  auto sts = NewClient(
      std::make_shared<auth::JexCredentials>(auth::JexCredentials{"STS", "SSK", "tok/en"}));
  std::string withToken = GeneratePresignedUrlInternal(*sts->Config, signer, "bkt", "dir/a b.txt",
                                                       0, nullptr, "GET", nullptr, false);
  EXPECT_NE(withToken.find("x-jex-security-token=tok%2Fen"), std::string::npos) << withToken;
  EXPECT_EQ(CurlGet(withToken).first, 200);
  std::string stripped = withToken;
  // The 29 is the length of the whole pair: 21 characters up to and including "=" and 8 for
  // "tok%2Fen". The parameter stays present with another value, so the signature no longer fits.
  stripped.replace(stripped.find("x-jex-security-token=tok%2Fen"), 29, "x-jex-security-token=x");
  EXPECT_EQ(CurlGet(stripped).first, 403);
}

TEST_F(PostObjectTest, PresignedUrlShapes) {
  const auth::JexV1Signer signer;
  // A copy, since plain auto drops the reference; the endpoints set in the loop do not reach the
  // fixture's client.
  auto conf = *cli_->Config;
  struct Case {
    const char* what;
    std::string endpoint;
    bool cname;
    std::string bucket, key, method;
    bool pathStyle;
    std::string prefix;  // "" : no URL
  };
  const Case cases[] = {
      {"virtual host keeps the port", "r1.tarnwellcloud.com:8080", false, "bkt", "k/x", "", false,
       "http://bkt.r1.tarnwellcloud.com:8080/k/x?"},
      {"path style", "https://r1.tarnwellcloud.com", false, "bkt", "k/x", "GET", true,
       "https://r1.tarnwellcloud.com/bkt/k/x?"},
      {"IP literal goes path style", "10.0.0.5:8080", false, "bkt", "k", "GET", false,
       "http://10.0.0.5:8080/bkt/k?"},
      {"custom domain", "cdn.example.org", true, "bkt", "k", "GET", false,
       "http://cdn.example.org/k?"},
      {"custom domain, path style", "cdn.example.org", true, "bkt", "k", "GET", true,
       "http://cdn.example.org/k?"},
      {"a PUT may name any key", "10.0.0.5", false, "bkt", "a/../b", "PUT", false,
       "http://10.0.0.5/bkt/a/../b?"},
      {"invalid bucket", "10.0.0.5", false, "b", "k", "GET", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conf.Endpoint = c.endpoint;
    conf.CnameEnabled = c.cname;
    std::string url = GeneratePresignedUrlInternal(conf, signer, c.bucket, c.key, 0, nullptr,
                                                   c.method, nullptr, c.pathStyle);
    if (c.prefix.empty()) {
      EXPECT_EQ(url, "");
      continue;
    }
    // Only the start of the URL is fixed text. The query after it is checked for the access key id
    // alone, with its slashes percent-encoded.
    EXPECT_EQ(url.rfind(c.prefix, 0), 0u) << url;
    EXPECT_NE(url.find("authorization=jex-auth-v1%2FAK%2F"), std::string::npos) << url;
  }
  conf.Endpoint = "10.0.0.5";
  // The function returns only a string, so the reason for an empty one goes to standard output.
  // Capturing has to start before the call.
  testing::internal::CaptureStdout();
  // The same kind of key that the PUT row accepts is refused for a GET.
  std::string dotted = GeneratePresignedUrlInternal(conf, signer, "bkt", "a/../b", 0, nullptr,
                                                    "GET", nullptr, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "cannot generate presigned url: invalid object key: a/../b");
  EXPECT_EQ(dotted, "");

  // Extra headers are signed, extra parameters travel in the URL.
  std::map<std::string, std::string> headers = {{"x-jex-acl", "private"}};
  std::map<std::string, std::string> params = {{"uploads", ""}};
  std::string url =
      GeneratePresignedUrlInternal(conf, signer, "bkt", "k", 0, &headers, "POST", &params, false);
  EXPECT_NE(url.find("&uploads"), std::string::npos) << url;
  EXPECT_NE(url.find("x-jex-acl"), std::string::npos) << url;  // among the signed names
  // The header's name is listed in the URL but its value is not, so whoever uses the URL has to
  // know the value and send it.
  EXPECT_EQ(url.find("private"), std::string::npos) << url;
}

}  // namespace
}  // namespace tarnwell::ruk::api
