// The multipart requests against the object store emulator: the headers and query keys they
// send, the store's real upload state, and the refusals made before sending.
#include "services/ruk/api/multipart.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "emulators/jex_auth_check.h"
#include "emulators/object_store/object_store_emulator.h"
#include "jex/errors.h"
#include "util/crc.h"

namespace tarnwell::ruk::api {
namespace {

using emulators::ObjectStoreEmulator;
using emulators::Reply;

std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed + i / 4096) % 26);
  return s;
}

class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("AK", "SK");
    auto conf = std::make_shared<jex::JexClientConfiguration>();
    conf->Endpoint = store_.Endpoint();
    conf->UserAgent = jex::DEFAULT_USER_AGENT;
    conf->Credentials =
        std::make_shared<auth::JexCredentials>(auth::JexCredentials{"AK", "SK", ""});
    conf->SignOption = auth::NewDefaultSignOptions();
    conf->Retry = std::make_shared<RukRetryPolicy>(3, 8, 1);
    conf->ConnectionTimeoutInMillis = 60000;
    auto [client, err] =
        jex::NewJexClientWithExclusiveHTTPClient(conf, std::make_shared<auth::JexV1Signer>());
    ASSERT_FALSE(err) << err.Text();
    cli_ = client;
  }

  emulators::RecordedRequest Last() {
    auto recs = store_.Service().Requests();
    return recs.empty() ? emulators::RecordedRequest() : recs.back();
  }

  std::string Initiate(const std::string& key) {
    auto [r, err] = InitiateMultipartUpload(*cli_, "bkt", key, "", nullptr, nullptr);
    EXPECT_FALSE(err) << err.Text();
    return r ? r->UploadId : "";
  }

  std::string Part(const std::string& key, const std::string& id, int n, const std::string& data) {
    auto [body, berr] = jex::NewBodyFromStringV2(data, false);
    auto [etag, err] = UploadPart(*cli_, "bkt", key, id, n, body, nullptr, nullptr);
    EXPECT_FALSE(err) << err.Text();
    return etag;
  }

  Result<std::shared_ptr<CompleteMultipartUploadResult>> Complete(
      const std::string& key, const std::string& id, CompleteMultipartUploadArgs args,
      std::vector<Option> options = {}) {
    auto [body, berr] = jex::NewBodyFromBytes(CompleteMultipartUploadBody(&args));
    return CompleteMultipartUpload(*cli_, "bkt", key, id, body, &args, nullptr, options);
  }

  ObjectStoreEmulator store_;
  std::shared_ptr<jex::JexClient> cli_;
};

TEST_F(MultipartTest, InitiationHeadersAndRefusals) {
  struct Case {
    const char* what;
    std::string contentType;
    std::function<void(InitiateMultipartUploadArgs&)> set;
    std::map<std::string, std::string> sent;  // "" must be absent
    std::string error;
  } cases[] = {
      {"no type, no args", "", nullptr, {{"Content-Type", "application/octet-stream"}}, ""},
      {"no type, empty args",
       "",
       [](InitiateMultipartUploadArgs&) {},
       {{"Content-Type", "application/octet-stream"},
        {"x-jex-storage-class", ""},
        {"x-jex-acl", ""},
        {"x-jex-object-expires", ""}},
       ""},
      {"given type and headers",
       "text/csv",
       [](InitiateMultipartUploadArgs& a) {
         a.CacheControl = "no-cache";
         a.StorageClass = "STANDARD_IA";
         a.CannedAcl = "public-read-write";
         a.ObjectExpires = 3;
         a.IfMatch = "\"never sent\"";
       },
       {{"Content-Type", "text/csv"},
        {"Cache-Control", "no-cache"},
        {"x-jex-storage-class", "STANDARD_IA"},
        {"x-jex-acl", "public-read-write"},
        {"x-jex-object-expires", "3"},
        {"If-Match", ""}},
       ""},
      {"grants, tagging, directive, copy source",
       "",
       [](InitiateMultipartUploadArgs& a) {
         a.GrantRead = {"u1", "u2"};
         a.ObjectTagging = "k=v 1";
         a.TaggingDirective = "Copy";
         a.CopySource = "/src/dir/k";
       },
       {{"x-jex-grant-read", "id=\"u1\",id=\"u2\""},
        {"x-jex-grant-full-control", ""},
        {"x-jex-tagging", "k=v+1"},
        {"x-jex-tagging-directive", ""},
        {"x-jex-copy-source", "/src/dir/k"}},
       ""},
      {"bad tagging dropped",
       "",
       [](InitiateMultipartUploadArgs& a) {
         a.ObjectTagging = "novalue";
         a.TaggingDirective = "replace";
       },
       {{"x-jex-tagging", ""}, {"x-jex-tagging-directive", "replace"}},
       ""},
      {"storage class in another case",
       "",
       [](InitiateMultipartUploadArgs& a) { a.StorageClass = "standard"; },
       {},
       "invalid storage class value: standard"},
      {"canned acl",
       "",
       [](InitiateMultipartUploadArgs& a) { a.CannedAcl = "authenticated-read"; },
       {},
       "invalid canned acl value: authenticated-read"},
  };
  for (const auto& c : cases) {
    store_.Service().ClearRequests();
    InitiateMultipartUploadArgs args;
    if (c.set) c.set(args);
    auto [r, err] = InitiateMultipartUpload(*cli_, "bkt", "big.bin", c.contentType,
                                            c.set ? &args : nullptr, nullptr);
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << c.what;
      EXPECT_EQ(err.Text(), c.error) << c.what;
      EXPECT_TRUE(errors::As<jex::JexClientError>(err)) << c.what;
      EXPECT_EQ(store_.Service().RequestCount(), 0u) << c.what;
      continue;
    }
    ASSERT_FALSE(err) << c.what << ": " << err.Text();
    EXPECT_FALSE(r->UploadId.empty());
    EXPECT_EQ(r->Key, "big.bin");
    auto rec = Last();
    EXPECT_EQ(rec.method, "POST");
    EXPECT_EQ(rec.raw_query, "uploads");
    for (const auto& [name, value] : c.sent) EXPECT_EQ(rec.Header(name), value) << c.what << name;
  }
}

TEST_F(MultipartTest, PartsCompleteInListOrderWithTheStoresDigests) {
  std::string id = Initiate("obj");
  std::string p1 = Pattern(1 << 20, 1), p2 = Pattern(700000, 2), p3 = Pattern(5, 3);
  std::string e1 = Part("obj", id, 1, p1);
  EXPECT_EQ(Last().Header("Expect"), "100-continue");
  EXPECT_EQ(Last().raw_query, "partNumber=1&uploadId=" + id);
  std::string e2 = Part("obj", id, 2, p2);
  EXPECT_EQ(Last().Header("Expect"), "");
  std::string e3 = Part("obj", id, 3, p3);
  EXPECT_EQ(e1.find('"'), std::string::npos);
  EXPECT_EQ(store_.PartNumbers(id), (std::vector<int>{1, 2, 3}));

  std::string whole = p1 + p2 + p3;
  CompleteMultipartUploadArgs args;
  args.Parts = {{1, e1}, {2, e2}, {3, e3}};
  args.UserMeta = {{"Origin", "test"}};
  args.ContentCrc32c = std::to_string(util::Crc32cChecksum(whole));
  auto [result, err] = Complete("obj", id, args);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(result->Key, "obj");
  EXPECT_EQ(result->ContentCrc64ECMA, std::to_string(util::Crc64Checksum(whole)));
  EXPECT_EQ(result->ContentCrc32c, args.ContentCrc32c);
  EXPECT_EQ(*store_.Content("bkt", "obj"), whole);
  EXPECT_EQ(store_.Object("bkt", "obj")->meta.at("origin"), "test");
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
}

TEST_F(MultipartTest, CompletionRefusalsAndTheCrc32cComparison) {
  std::string id = Initiate("c");
  std::string e1 = Part("c", id, 1, "first");
  std::string e2 = Part("c", id, 2, "second");
  struct {
    const char* what;
    std::vector<UploadInfoType> parts;
    std::string code;
  } refused[] = {
      {"wrong etag", {{1, e1}, {2, "0000"}}, "InvalidPart"},
      {"unknown part", {{1, e1}, {7, e2}}, "InvalidPart"},
      {"descending", {{2, e2}, {1, e1}}, "InvalidPartOrder"},
  };
  for (const auto& c : refused) {
    CompleteMultipartUploadArgs args;
    args.Parts = c.parts;
    auto [result, err] = Complete("c", id, args);
    auto se = errors::As<jex::JexServiceError>(err);
    ASSERT_TRUE(se) << c.what << ": " << err.Text();
    EXPECT_EQ(se->StatusCode, 400) << c.what;
    EXPECT_EQ(se->Code, c.code) << c.what;
    EXPECT_FALSE(result);
  }
  EXPECT_EQ(store_.UploadsInProgress(), 1u);

  // A disagreeing CRC-32C: the upload is complete, the result comes back with the error.
  CompleteMultipartUploadArgs args;
  args.Parts = {{1, e1}, {2, e2}};
  args.ContentCrc32c = "12345";
  args.IfMatch = "";
  auto [result, err] = Complete("c", id, args, {IfNoneMatch("\"caller\"")});
  ASSERT_TRUE(result);
  std::string server = std::to_string(util::Crc32cChecksum("firstsecond"));
  EXPECT_EQ(err.Text(), "crc32 is inconsistence, client: 12345, server: " + server);
  EXPECT_EQ(*store_.Content("bkt", "c"), "firstsecond");
  EXPECT_EQ(Last().Header("If-None-Match"), "\"caller\"");

  auto [none, nerr] = CompleteMultipartUpload(*cli_, "bkt", "c", id, nullptr, nullptr, nullptr);
  EXPECT_EQ(nerr.Text(), "upload body info should not be emtpy");
}

// The service sends its 200 before it assembles the object; an assembly that fails is told by a
// code in that reply's body. That is the error of the code (status 500, as a copy's), not an
// empty result: nothing was stored and the upload can still be completed or aborted.
TEST_F(MultipartTest, CompletionThatFailsInsideASuccessfulReplyIsItsError) {
  std::string id = Initiate("late");
  std::string e1 = Part("late", id, 1, "first");
  CompleteMultipartUploadArgs args;
  args.Parts = {{1, e1}};
  store_.FailCompletionOnce("bkt", "late", "InternalError", "assembling the object failed");
  auto [failed, err] = Complete("late", id, args);
  EXPECT_EQ(Last().status, 200);
  auto se = errors::As<jex::JexServiceError>(err);
  ASSERT_TRUE(se) << err.Text();
  EXPECT_EQ(se->StatusCode, 500);
  EXPECT_EQ(se->Code, "InternalError");
  EXPECT_EQ(se->Message, "assembling the object failed");
  EXPECT_EQ(se->RequestId.rfind("emu-", 0), 0u) << se->RequestId;  // the reply header's
  EXPECT_FALSE(failed);
  EXPECT_FALSE(store_.Object("bkt", "late"));
  EXPECT_EQ(store_.UploadsInProgress(), 1u);

  auto [done, derr] = Complete("late", id, args);
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_EQ(done->Key, "late");
  EXPECT_EQ(*store_.Content("bkt", "late"), "first");
}

TEST_F(MultipartTest, CompletionOptionsFromArgsWin) {
  std::string id = Initiate("o");
  std::string e1 = Part("o", id, 1, "x");
  CompleteMultipartUploadArgs args;
  args.Parts = {{1, e1}};
  args.IfNoneMatch = "\"from-args\"";
  args.ObjectExpires = 0;
  auto [result, err] = Complete("o", id, args, {IfNoneMatch("\"caller\"")});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Last().Header("If-None-Match"), "\"from-args\"");
  EXPECT_EQ(Last().Header("x-jex-object-expires"), "");
}

TEST_F(MultipartTest, AbortListAndUnknownUpload) {
  std::string a = Initiate("dir/a"), b = Initiate("dir/b"), c = Initiate("top");
  for (int n : {1, 2, 3}) Part("dir/a", a, n, Pattern(10, n));

  auto [parts, perr] = ListParts(*cli_, "bkt", "dir/a", a, nullptr, nullptr);
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(Last().raw_query, "uploadId=" + a);
  ASSERT_EQ(parts->Parts.size(), 3u);
  EXPECT_EQ(parts->Parts[2].PartNumber, 3);
  EXPECT_EQ(parts->Parts[0].Size, 10);
  ListPartsArgs page{1, "1"};
  auto [paged, pgerr] = ListParts(*cli_, "bkt", "dir/a", a, &page, nullptr);
  ASSERT_FALSE(pgerr);
  ASSERT_EQ(paged->Parts.size(), 1u);
  EXPECT_EQ(paged->Parts[0].PartNumber, 2);
  EXPECT_TRUE(paged->IsTruncated);

  auto [all, aerr] = ListMultipartUploads(*cli_, "bkt", nullptr, nullptr);
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(Last().raw_path, "/bkt");
  EXPECT_EQ(Last().raw_query, "uploads");
  EXPECT_EQ(all->Uploads.size(), 3u);
  ListMultipartUploadsArgs filter{"/", "", 0, "dir/"};
  auto [dir, derr] = ListMultipartUploads(*cli_, "bkt", &filter, nullptr);
  ASSERT_FALSE(derr);
  EXPECT_EQ(dir->Uploads.size(), 2u);
  ListMultipartUploadsArgs grouped{"/", "", 0, ""};
  auto [top, terr] = ListMultipartUploads(*cli_, "bkt", &grouped, nullptr);
  ASSERT_FALSE(terr);
  ASSERT_EQ(top->CommonPrefixes.size(), 1u);
  EXPECT_EQ(top->CommonPrefixes[0].Prefix, "dir/");
  ASSERT_EQ(top->Uploads.size(), 1u);
  EXPECT_EQ(top->Uploads[0].Key, "top");

  ASSERT_FALSE(AbortMultipartUpload(*cli_, "bkt", "dir/a", a, nullptr));
  EXPECT_EQ(Last().status, 204);
  EXPECT_EQ(store_.UploadsInProgress(), 2u);
  auto [body, berr] = jex::NewBodyFromStringV2("late", false);
  auto [etag, uerr] = UploadPart(*cli_, "bkt", "dir/a", a, 4, body, nullptr, nullptr);
  auto se = errors::As<jex::JexServiceError>(uerr);
  ASSERT_TRUE(se) << uerr.Text();
  EXPECT_EQ(se->StatusCode, 404);
  EXPECT_EQ(se->Code, "NoSuchUpload");
  Error again = AbortMultipartUpload(*cli_, "bkt", "dir/a", a, nullptr);
  EXPECT_EQ(errors::As<jex::JexServiceError>(again)->Code, "NoSuchUpload");
  (void)b;
  (void)c;
}

TEST_F(MultipartTest, PartFormsAndRefusals) {
  std::string id = Initiate("p");
  std::string empty;
  auto [e0, err0] = UploadPartFromBytes(*cli_, "bkt", "p", id, 1, &empty, nullptr, nullptr);
  ASSERT_FALSE(err0) << err0.Text();
  EXPECT_EQ(Last().body_size, 0);
  auto [no, nerr] = UploadPartFromBytes(*cli_, "bkt", "p", id, 2, nullptr, nullptr, nullptr);
  EXPECT_EQ(nerr.Text(), "upload part content should not be empty");
  auto [nb, nberr] = UploadPart(*cli_, "bkt", "p", id, 2, nullptr, nullptr, nullptr);
  EXPECT_EQ(nberr.Text(), "upload part content should not be empty");

  std::string data = "bytes part";
  UploadPartArgs args;
  args.ContentCrc32 = "77";
  args.ContentCrc32cFlag = true;
  args.TrafficLimit = 838860800;
  RukContext md5 = newDefaultRukContext();
  auto [e2, err2] = UploadPartFromBytes(*cli_, "bkt", "p", id, 2, &data, &args, &md5);
  ASSERT_FALSE(err2) << err2.Text();
  auto rec = Last();
  EXPECT_FALSE(rec.Header("Content-Md5").empty());
  EXPECT_EQ(rec.Header("x-jex-content-crc32"), "77");
  EXPECT_EQ(rec.Header("x-jex-content-crc32c-flag"), "true");
  EXPECT_EQ(rec.Header("x-jex-traffic-limit"), "838860800");
  md5.EnableCalcMd5 = false;
  (void)UploadPartFromBytes(*cli_, "bkt", "p", id, 3, &data, nullptr, &md5);
  EXPECT_EQ(Last().Header("Content-Md5"), "");

  args.TrafficLimit = 819199;
  store_.Service().ClearRequests();
  auto [e4, err4] = UploadPartFromBytes(*cli_, "bkt", "p", id, 4, &data, &args, nullptr);
  EXPECT_EQ(err4.Text(), "TrafficLimit must between 819200 ~ 838860800, current value:819199");
  EXPECT_EQ(store_.Service().RequestCount(), 0u);

  // A part whose CRC-64 answer disagrees.
  store_.WrongCrc64Once("bkt", "p");
  auto [e5, err5] = UploadPartFromBytes(*cli_, "bkt", "p", id, 5, &data, nullptr, nullptr);
  ASSERT_TRUE(err5);
  EXPECT_EQ(err5.Text().rfind("crc64 is not consistent, client: ", 0), 0u) << err5.Text();
}

TEST_F(MultipartTest, PartCopyAndAnErrorInsideASuccessfulReply) {
  std::string src = Pattern(10000, 9);
  ASSERT_TRUE(store_.Seed("src", "dir/k", src));
  std::string id = Initiate("copy");
  UploadPartCopyArgs range;
  range.SourceRange = "bytes=100-1099";
  auto [r1, err1] = UploadPartCopy(*cli_, "bkt", "copy", "/src/dir/k", id, 1, &range, nullptr);
  ASSERT_FALSE(err1) << err1.Text();
  EXPECT_EQ(Last().Header("x-jex-copy-source"), "/src/dir/k");
  EXPECT_EQ(Last().Header("x-jex-copy-source-range"), "bytes=100-1099");
  EXPECT_FALSE(r1->ETag.empty());
  EXPECT_FALSE(r1->RequestId.empty());  // from the reply header
  CompleteMultipartUploadArgs args;
  args.Parts = {{1, r1->ETag}};
  ASSERT_FALSE(Complete("copy", id, args).err);
  EXPECT_EQ(*store_.Content("bkt", "copy"), src.substr(100, 1000));

  std::string id2 = Initiate("copy2");
  store_.Service().Script("/bkt/copy2",
                          {Reply::Ok(R"({"code":"InternalError","message":"copy failed"})")});
  auto [r2, err2] = UploadPartCopy(*cli_, "bkt", "copy2", "/src/dir/k", id2, 1, nullptr, nullptr);
  auto se = errors::As<jex::JexServiceError>(err2);
  ASSERT_TRUE(se) << err2.Text();
  EXPECT_EQ(se->StatusCode, 500);
  EXPECT_EQ(se->Code, "InternalError");
  EXPECT_EQ(se->Message, "copy failed");
  EXPECT_EQ(se->RequestId.rfind("emu-", 0), 0u) << se->RequestId;
  EXPECT_FALSE(r2);

  auto [r3, err3] = UploadPartCopy(*cli_, "bkt", "copy2", "", id2, 1, nullptr, nullptr);
  EXPECT_EQ(err3.Text(), "upload part copy source should not be empty");
}

}  // namespace
}  // namespace tarnwell::ruk::api
