// The object requests against the object store emulator over loopback: what reaches the wire,
// what the store kept, and the faults it was told to make.
#include "services/ruk/api/object.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "emulators/jex_auth_check.h"
#include "emulators/object_store/object_store_emulator.h"
#include "jex/body.h"
#include "jex/errors.h"
#include "support/files.h"
#include "util/crc.h"
#include "util/mime.h"

namespace tarnwell::ruk::api {
namespace {

using emulators::ObjectStoreEmulator;
using emulators::Reply;

// Neighbouring bytes differ by 7 modulo 26, and the sequence shifts by one more letter at each
// 4096-byte block, so lost, repeated or swapped pieces change the text. Byte 0 is 'a' and byte 1
// is 'h'. For byte 4096, 28672 + 1 leaves 21 modulo 26, which is 'v'.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Returns what was read even if the stream failed part of the way. A caller that expects a failure
// passes err to see it. Without err the failure is dropped and shows up just as a text that is too
// short.
std::string ReadAll(const std::shared_ptr<io::ReadCloser>& body, Error* err = nullptr) {
  auto [text, rerr] = io::ReadAll(*body);
  (void)body->Close();
  if (err) *err = rerr;
  return text;
}

// A body stream that cannot seek, so a failed send cannot be rewound.
class OnceReader : public io::ReadCloser {
 public:
  explicit OnceReader(std::string s) : r_(std::move(s)) {}
  Result<size_t> Read(char* p, size_t n) override { return r_.Read(p, n); }
  Error Close() override { return {}; }

 private:
  io::BytesReader r_;
};

// Gives each test its own emulator and a client that signs with the key pair the emulator knows.
// Tests put data in through the client or by seeding the store, and then compare the client's
// result with the store's own record and the recorded request.
class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("AK", "SK");
    // The client comes last because it is built from the endpoint of the started store.
    cli_ = NewClient(store_.Endpoint());
  }

  // The defaults give a client without a backup endpoint and with a policy of three retries, so a
  // request that keeps failing in a retryable way is sent four times. Tests that need a backup or
  // another policy build their own client here.
  static std::shared_ptr<jex::JexClient> NewClient(
      const std::string& endpoint, const std::string& backup = "",
      std::shared_ptr<const jex::RetryPolicy> retry = std::make_shared<RukRetryPolicy>(3, 8, 1)) {
    auto conf = std::make_shared<jex::JexClientConfiguration>();
    conf->Endpoint = endpoint;
    conf->BackupEndpoint = backup;
    conf->UserAgent = jex::DEFAULT_USER_AGENT;
    conf->Credentials =
        std::make_shared<auth::JexCredentials>(auth::JexCredentials{"AK", "SK", ""});
    conf->SignOption = auth::NewDefaultSignOptions();
    conf->Retry = std::move(retry);
    conf->ConnectionTimeoutInMillis = 60000;
    auto [client, err] =
        jex::NewJexClientWithExclusiveHTTPClient(conf, std::make_shared<auth::JexV1Signer>());
    EXPECT_FALSE(err) << err.Text();
    return client;
  }

  // The md5 flag decides whether the body carries a digest, and with it whether a put sends
  // Content-Md5.
  static std::shared_ptr<jex::Body> Bytes(std::string s, bool md5 = true) {
    auto [body, err] = jex::NewBodyFromStringV2(std::move(s), md5);
    EXPECT_FALSE(err);
    return body;
  }

  // Calling back() on an empty vector is undefined, so with nothing recorded the test fails here
  // and goes on with a blank record.
  emulators::RecordedRequest LastRequest() {
    auto recs = store_.Service().Requests();
    EXPECT_FALSE(recs.empty());
    return recs.empty() ? emulators::RecordedRequest() : recs.back();
  }

  ObjectStoreEmulator store_;
  std::shared_ptr<jex::JexClient> cli_;
};

// One object is followed through put, get and head. What the client reports at each step is
// compared with the store's record, which is computed from the bytes received, so an error made
// alike on sending and reading would not cancel out.
TEST_F(ObjectTest, PutThenGetWholeAndHeadAnswersWhatWasStored) {
  std::string data = Pattern(300000);
  PutObjectArgs args;
  args.UserMeta = {{"Project", "tarn"}};
  args.StorageClass = "COLD";
  args.CacheControl = "no-cache";
  auto [etag, result, err] = PutObject(*cli_, "bkt", "dir/data.bin", Bytes(data), &args, nullptr);
  ASSERT_FALSE(err) << err.Text();
  auto info = store_.Object("bkt", "dir/data.bin");
  ASSERT_TRUE(info);
  EXPECT_EQ(etag, info->md5_hex);  // quotes stripped
  EXPECT_EQ(result->ContentCrc64ECMA, std::to_string(util::Crc64Checksum(data)));
  EXPECT_EQ(info->crc64, util::Crc64Checksum(data));
  EXPECT_EQ(result->StorageClass, "COLD");
  EXPECT_EQ(*store_.Content("bkt", "dir/data.bin"), data);
  auto put = LastRequest();
  EXPECT_EQ(put.Header("x-jex-meta-project"), "tarn");
  EXPECT_EQ(put.Header("Content-Md5"), info->md5_base64);

  auto [got, gerr] = GetObject(*cli_, "bkt", "dir/data.bin", nullptr, nullptr);
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(got->ContentLength, 300000);
  // The get result passes the entity tag on as the store keeps it, unlike the tag returned by the
  // put above, which is the bare hex digest.
  EXPECT_EQ(got->ETag, info->etag);
  EXPECT_EQ(got->ContentCrc64ECMA, std::to_string(info->crc64));
  EXPECT_EQ(ReadAll(got->Body), data);

  store_.SetRestore("bkt", "dir/data.bin", "ongoing-request=\"false\"");
  auto [meta, merr] = GetObjectMeta(*cli_, "bkt", "dir/data.bin", nullptr);
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_EQ(LastRequest().method, "HEAD");
  EXPECT_EQ(meta->ContentLength, 300000);
  EXPECT_EQ(meta->ContentType, "application/octet-stream");
  EXPECT_EQ(meta->ContentMD5, info->md5_base64);
  EXPECT_EQ(meta->StorageClass, "COLD");
  EXPECT_EQ(meta->CacheControl, "no-cache");
  // The name was sent as x-jex-meta-project in lower case and comes back as "Project", so the head
  // result capitalises it and drops the prefix.
  EXPECT_EQ(meta->UserMeta, (std::map<std::string, std::string>{{"Project", "tarn"}}));
  EXPECT_EQ(meta->JexRestore, "ongoing-request=\"false\"");
  EXPECT_TRUE(strings::HasSuffix(meta->LastModified, " GMT")) << meta->LastModified;
  EXPECT_EQ(meta->LastModified, info->last_modified);

  // An answer to HEAD has no body, so there is no error document to read a code from. The status
  // is what can be relied on.
  auto [missing, nerr] = GetObjectMeta(*cli_, "bkt", "nope", nullptr);
  auto se = errors::As<jex::JexServiceError>(nerr);
  ASSERT_TRUE(se) << nerr.Text();
  EXPECT_EQ(se->StatusCode, 404);
}

// The limit is inclusive: 1048575 bytes go out without the header, 1048576 bytes with it. In each
// row the whole body must arrive, so waiting for the interim answer may not lose or repeat data.
TEST_F(ObjectTest, ExpectContinueFromExactlyOneMebibyte) {
  struct {
    size_t size;
    bool expect;
  } cases[] = {{1048575, false}, {1048576, true}, {3 << 20, true}};
  for (const auto& c : cases) {
    std::string data = Pattern(c.size);
    auto [etag, result, err] = PutObject(*cli_, "bkt", "big", Bytes(data), nullptr, nullptr);
    ASSERT_FALSE(err) << err.Text();
    auto rec = LastRequest();
    EXPECT_EQ(rec.Header("Expect"), c.expect ? "100-continue" : "") << c.size;
    EXPECT_EQ(rec.body_size, static_cast<int64_t>(c.size));
    EXPECT_EQ(store_.Object("bkt", "big")->crc64, util::Crc64Checksum(data));
  }
}

// The order is the given type first, then the extension, then application/octet-stream. The
// extension is compared by case, so photo.JPG gets the fallback. An empty ContentType counts as
// not given.
TEST_F(ObjectTest, ContentTypeByExtensionUnlessGiven) {
  // Taken from the same table the client uses, so the test does not fix a literal of its own.
  std::string jpg(*util::LookupMimeType(".jpg"));
  struct {
    std::string key;
    std::string given;
    std::string sent;
  } cases[] = {{"photo.jpg", "", jpg},
               {"photo.JPG", "", "application/octet-stream"},
               {"noext", "", "application/octet-stream"},
               {"photo.jpg", "text/plain", "text/plain"}};
  for (const auto& c : cases) {
    PutObjectArgs args;
    args.ContentType = c.given;
    auto [etag, result, err] = PutObject(*cli_, "bkt", c.key, Bytes("x"), &args, nullptr);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(LastRequest().Header("Content-Type"), c.sent) << c.key << " " << c.given;
    EXPECT_EQ(store_.Object("bkt", c.key)->content_type, c.sent);
  }
  // Without arguments the type still comes from the extension.
  auto [etag, result, err] = PutObject(*cli_, "bkt", "a.jpg", Bytes("x"), nullptr, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(LastRequest().Header("Content-Type"), jpg);
}

// Rows with an error text must be refused with nothing sent, and the others must show their
// headers in the recorded request. All of them put a 100-byte body, which is why a ContentLength
// of 101 is the smallest that is too long.
TEST_F(ObjectTest, PutArgumentsBecomeHeadersOrRefusals) {
  struct Case {
    const char* what;
    std::function<void(PutObjectArgs&)> set;
    std::map<std::string, std::string> sent;  // header -> value ("" must be absent)
    std::string error;                        // refusal text; nothing is sent then
  } cases[] = {
      {"canned acl",
       [](PutObjectArgs& a) { a.CannedAcl = "public-read"; },
       {{"x-jex-acl", "public-read"}},
       ""},
      {"unknown canned acl",
       [](PutObjectArgs& a) { a.CannedAcl = "authenticated-read"; },
       {{"x-jex-acl", ""}},
       ""},
      {"flags false",
       [](PutObjectArgs&) {},
       {{"x-jex-content-crc32c-flag", ""}, {"x-jex-forbid-overwrite", ""}},
       ""},
      {"flags true",
       [](PutObjectArgs& a) {
         // A flag that is set goes out as "true". The row before this one shows that a clear flag
         // sends no header at all, rather than "false".
         a.ContentCrc32cFlag = true;
         a.ForbidOverwrite = true;
       },
       {{"x-jex-content-crc32c-flag", "true"}, {"x-jex-forbid-overwrite", "true"}},
       ""},
      {"tagging",
       [](PutObjectArgs& a) { a.ObjectTagging = "k1=v1&k2=v 2"; },
       {{"x-jex-tagging", "k1=v1&k2=v+2"}},
       ""},
      {"expiry and traffic",
       [](PutObjectArgs& a) {
         a.ObjectExpires = 7;
         // This is the lowest limit that is accepted. Of the later rows, -5 counts as no limit and
         // sends no header, while 500000 is a real limit below the range and refuses the put.
         a.TrafficLimit = 819200;
       },
       {{"x-jex-object-expires", "7"}, {"x-jex-traffic-limit", "819200"}},
       ""},
      {"traffic off",
       [](PutObjectArgs& a) { a.TrafficLimit = -5; },
       {{"x-jex-traffic-limit", ""}},
       ""},
      {"crc64 candidate stays off the wire",
       [](PutObjectArgs& a) { a.ContentCrc64ECMA = "1"; },
       {{"x-jex-content-crc64ecma", ""}},
       ""},
      {"traffic out of range",
       [](PutObjectArgs& a) { a.TrafficLimit = 500000; },
       {},
       "TrafficLimit must between 819200 ~ 838860800, current value:500000"},
      {"storage class",
       [](PutObjectArgs& a) { a.StorageClass = "GLACIER"; },
       {},
       "invalid storage class value: GLACIER"},
      {"metadata",
       [](PutObjectArgs& a) {
         a.UserMeta = {{"k", std::string(32768, 'v')}};
       },
       {},
       "MetadataTooLarge"},
      {"length above size",
       [](PutObjectArgs& a) { a.ContentLength = 101; },
       {},
       "ContentLength 101 is bigger than body size 100"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Clearing the record for each row lets a refused row be checked against a count of zero, and
    // keeps LastRequest from returning a request of an earlier row.
    store_.Service().ClearRequests();
    PutObjectArgs args;
    c.set(args);
    std::string key = "obj" + std::to_string(++n);  // fresh, so forbid-overwrite passes
    auto [etag, result, err] = PutObject(*cli_, "bkt", key, Bytes(Pattern(100)), &args, nullptr);
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << c.what;
      EXPECT_EQ(err.Text(), c.error) << c.what;
      EXPECT_EQ(store_.Service().RequestCount(), 0u) << c.what;
      continue;
    }
    ASSERT_FALSE(err) << c.what << ": " << err.Text();
    auto rec = LastRequest();
    for (const auto& [name, value] : c.sent) EXPECT_EQ(rec.Header(name), value) << c.what;
  }
  // A missing body is reported as a client error and must not be treated as an empty object.
  auto [etag, result, err] = PutObject(*cli_, "bkt", "obj", nullptr, nullptr, nullptr);
  EXPECT_EQ(err.Text(), "PutObject body should not be emtpy");
  EXPECT_TRUE(errors::As<jex::JexClientError>(err));
}

// ContentLength may cut a body short. The digest and the CRC then have to be those of the bytes
// sent, not of the whole body. With a length of 10 the store gets the first ten of 100 bytes. A
// length of 0 means not given and sends all 100.
TEST_F(ObjectTest, ShorterContentLengthSendsThePrefixWithAMatchingDigest) {
  std::string data = Pattern(100);
  struct {
    bool md5;
    int64_t length;
    size_t stored;
  } cases[] = {{true, 10, 10}, {false, 10, 10}, {true, 100, 100}, {true, 0, 100}};
  for (const auto& c : cases) {
    PutObjectArgs args;
    args.ContentLength = c.length;
    auto [etag, result, err] = PutObject(*cli_, "bkt", "cut", Bytes(data, c.md5), &args, nullptr);
    ASSERT_FALSE(err) << c.length << " md5=" << c.md5 << ": " << err.Text();
    auto rec = LastRequest();
    EXPECT_EQ(rec.Header("Content-Length"), std::to_string(c.stored));
    // The digest was first made over 100 bytes. Sent along unchanged with a ten-byte prefix it
    // would not match what the store received.
    EXPECT_FALSE(rec.bad_digest);
    EXPECT_EQ(*store_.Content("bkt", "cut"), data.substr(0, c.stored));
    auto info = store_.Object("bkt", "cut");
    // The expected digest comes from the stored object, so for the cut rows it covers ten bytes. A
    // body without a digest must not gain one by being cut.
    EXPECT_EQ(rec.Header("Content-Md5"), c.md5 ? info->md5_base64 : "");
    EXPECT_EQ(result->ContentCrc64ECMA, std::to_string(info->crc64));
  }
}

TEST_F(ObjectTest, Crc64MismatchIsAnError) {
  store_.WrongCrc64Once("bkt", "obj");
  std::string data = Pattern(5000);
  auto [etag, result, err] = PutObject(*cli_, "bkt", "obj", Bytes(data), nullptr, nullptr);
  ASSERT_TRUE(err);
  std::string client = std::to_string(util::Crc64Checksum(data));
  // The store reports its checksum with the lowest bit flipped, once. The error text names both
  // values, with the client's first.
  std::string server = std::to_string(util::Crc64Checksum(data) ^ 1);
  EXPECT_EQ(err.Text(), "crc64 is not consistent, client: " + client + ", server: " + server);
  // The same put passes now, which shows that the bytes were right and just the reported checksum
  // was wrong.
  auto again = PutObject(*cli_, "bkt", "obj", Bytes(data), nullptr, nullptr);
  EXPECT_FALSE(again.Err) << again.Err.Text();
}

// A body that carries the CRC-64 of its bytes is checked by that value and its bytes are not
// digested again on their way out (no digest is attached to it); a value that is not the bytes'
// is the mismatch with that value as the client's. A body resized after the value was set no
// longer carries it.
TEST_F(ObjectTest, Crc64ThatTheBodyCarriesIsTheOneChecked) {
  const std::string data = Pattern(5000);
  const uint64_t crc = util::Crc64Checksum(data);
  // The first round claims the right value and the second one that is a single bit off. If the
  // client computed the checksum itself, both rounds would pass.
  for (uint64_t claimed : {crc, crc ^ 1}) {
    SCOPED_TRACE(claimed);
    auto body = Bytes(data);
    body->SetKnownCrc64(claimed);
    auto put = PutObject(*cli_, "bkt", "known", body, nullptr, nullptr);
    // The stream is examined after the put, when the client has already decided whether to attach
    // a digest to it.
    auto tee = std::dynamic_pointer_cast<jex::TeeReadNopCloser>(body->Stream());
    ASSERT_TRUE(tee);  // a rewindable body: the tee is what the request sends
    EXPECT_TRUE(tee->Writers().empty());
    EXPECT_EQ(body->Writer(), nullptr);
    // The content is stored in both rounds. The comparison takes place after the store has
    // answered, so a mismatch reports an error but leaves the object in place.
    EXPECT_EQ(*store_.Content("bkt", "known"), data);
    if (claimed == crc) {
      EXPECT_FALSE(put.Err) << put.Err.Text();
    } else {
      EXPECT_EQ(put.Err.Text(), "crc64 is not consistent, client: " + std::to_string(claimed) +
                                    ", server: " + std::to_string(crc));
    }
  }
  auto resized = Bytes(data);
  resized->SetKnownCrc64(crc);
  // The value was that of 5000 bytes and says nothing about the first 100, so the body has to
  // forget it.
  resized->SetSize(100);
  EXPECT_FALSE(resized->KnownCrc64());
}

// The digest is fed while the body is being sent. After a broken attempt it must start afresh,
// because the bytes of the first try would otherwise be counted twice and a correct upload would
// be reported as a mismatch.
TEST_F(ObjectTest, Crc64SeesEachByteOnceAcrossRetriesAndBodyKinds) {
  std::string data = Pattern(200000);
  // A directory of its own: test binaries running at once must not share one file.
  support::TempDir dir("ruk_crc_body");
  const std::string path = dir / "body";
  {
    auto [f, err] = io::File::Create(path);
    ASSERT_FALSE(err);
    (void)f->Write(data.data(), data.size());
    (void)f->Close();
  }
  struct {
    const char* what;
    // A function and not a ready body, so that a new body is built for the put of its own row.
    std::function<std::shared_ptr<jex::Body>()> make;
    std::string version;
  } cases[] = {
      {"bytes v1", [&] { return Bytes(data); }, "v1"},
      {"bytes v2", [&] { return Bytes(data); }, "v2"},
      {"file", [&] { return jex::NewBodyFromFile(path).value; }, "v1"},
      {"file v2", [&] { return jex::NewBodyFromFileV2(path, false).value; }, "v2"},
      {"stream",
       [&] { return std::make_shared<jex::Body>(std::make_shared<OnceReader>(data), 200000, ""); },
       "v1"},
  };
  for (const auto& c : cases) {
    // The first attempt is cut after part of the body; the retry sends all of it again.
    store_.Service().Script("/bkt/retried", {Reply::CutAfter(70000)});
    // The API version belongs to the context, so each row sets it there and the bytes and file
    // bodies run under both v1 and v2.
    RukContext ctx = newDefaultRukContext();
    ctx.ApiVersion = c.version;
    auto [etag, result, err] = PutObject(*cli_, "bkt", "retried", c.make(), nullptr, &ctx);
    ASSERT_FALSE(err) << c.what << ": " << err.Text();
    // The expected value covers the 200000 bytes once. A digest that kept the part sent before the
    // cut would differ from it.
    EXPECT_EQ(result->ContentCrc64ECMA, std::to_string(util::Crc64Checksum(data))) << c.what;
    EXPECT_EQ(*store_.Content("bkt", "retried"), data) << c.what;
  }
}

// The first offset is the start, the second the inclusive end, and a third is ignored. An end
// beyond the object is sent as given and clipped by the store: 4000 to 9999 on 4096 bytes returns
// 4000 to 4095, which is 96 bytes.
TEST_F(ObjectTest, RangesAndOutOfRange) {
  std::string data = Pattern(4096);
  ASSERT_TRUE(store_.Seed("bkt", "r", data));
  struct {
    std::vector<int64_t> ranges;
    std::string header;
    std::string bytes;
    std::string contentRange;
  } cases[] = {
      {{}, "", data, ""},
      {{0}, "bytes=0-", data, "bytes 0-4095/4096"},
      {{0, 1023}, "bytes=0-1023", data.substr(0, 1024), "bytes 0-1023/4096"},
      {{0, 1023, 5}, "bytes=0-1023", data.substr(0, 1024), "bytes 0-1023/4096"},
      {{4000, 9999}, "bytes=4000-9999", data.substr(4000), "bytes 4000-4095/4096"},
      {{4095}, "bytes=4095-", data.substr(4095), "bytes 4095-4095/4096"},
  };
  for (const auto& c : cases) {
    auto [got, err] = GetObject(*cli_, "bkt", "r", nullptr, nullptr, c.ranges);
    ASSERT_FALSE(err) << c.header << ": " << err.Text();
    EXPECT_EQ(LastRequest().Header("Range"), c.header);
    // Asking for {0} returns the whole object too, but as a partial answer with status 206,
    // because a Range header was sent.
    EXPECT_EQ(LastRequest().status, c.header.empty() ? 200 : 206);
    EXPECT_EQ(got->ContentRange, c.contentRange);
    EXPECT_EQ(got->ContentLength, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(ReadAll(got->Body), c.bytes) << c.header;
  }
  // The last byte is at 4095, so a range starting at 4096 has nothing to return and fails with
  // 416, while {4095} above still returns one byte.
  auto [got, err] = GetObject(*cli_, "bkt", "r", nullptr, nullptr, {4096, 5000});
  auto se = errors::As<jex::JexServiceError>(err);
  ASSERT_TRUE(se) << err.Text();
  EXPECT_EQ(se->StatusCode, 416);
  EXPECT_EQ(se->Code, "InvalidRange");

  // An empty key would address the bucket instead of an object, so the get refuses it.
  auto empty = GetObject(*cli_, "bkt", "", nullptr, nullptr);
  EXPECT_EQ(empty.err.Text(), "get object don't accept \"\" as a parameter");
}

TEST_F(ObjectTest, ResponseOverridesBecomeQueryKeys) {
  ASSERT_TRUE(store_.Seed("bkt", "o.txt", "hello"));
  // Override names are spelled without a hyphen. "Content-Type" is therefore as unknown as "Foo",
  // and both are dropped without an error, while a name starting with x-jex- is passed through.
  std::map<std::string, std::string> args = {{"ContentType", "text/plain"},
                                             {"CacheControl", "max-age=5"},
                                             {"x-jex-foo", "1"},
                                             {"Content-Type", "dropped"},
                                             {"Foo", "dropped"}};
  auto [got, err] = GetObject(*cli_, "bkt", "o.txt", nullptr, &args);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadAll(got->Body), "hello");
  auto rec = LastRequest();
  auto params = emulators::DecodeQuery(rec.raw_query);
  // The whole decoded list is compared, so a dropped name that slipped into the query would fail
  // here.
  EXPECT_EQ(params,
            (std::vector<std::pair<std::string, std::string>>{{"responseCacheControl", "max-age=5"},
                                                              {"responseContentType", "text/plain"},
                                                              {"x-jex-foo", "1"}}));
  // The store applies the overrides to its answer, so the result shows the requested values in
  // place of the stored ones.
  EXPECT_EQ(got->ContentType, "text/plain");
  EXPECT_EQ(got->CacheControl, "max-age=5");
}

TEST_F(ObjectTest, ConditionalHeadAndOptionsOverQueryKeys) {
  ASSERT_TRUE(store_.Seed("bkt", "c", "content"));
  auto info = store_.Object("bkt", "c");
  auto [m1, e1] = GetObjectMeta(*cli_, "bkt", "c", nullptr, {IfMatch(info->etag)});
  EXPECT_FALSE(e1) << e1.Text();
  // The tag is sent exactly as given, with its quotes, and the mismatch comes back as a 412
  // service error.
  auto [m2, e2] = GetObjectMeta(*cli_, "bkt", "c", nullptr, {IfMatch("\"other\"")});
  auto se = errors::As<jex::JexServiceError>(e2);
  ASSERT_TRUE(se) << e2.Text();
  EXPECT_EQ(se->StatusCode, 412);
  EXPECT_EQ(LastRequest().Header("If-Match"), "\"other\"");

  // A caller's query option replaces the key the function set.
  Option version = [](OptionTable& t) {
    // GetObjectAcl puts a bare acl key into the same table before the caller's options run.
    // Writing to that entry replaces it, so the query holds one acl key with a value and not two.
    t["acl"] = optionValue{std::string("v2"), std::string(HttpParameter)};
    return Error();
  };
  // The ACL has to exist for the read to succeed. For an object without one the store answers with
  // an error.
  store_.SetAcl("bkt", "c", R"({"accessControlList":[]})");
  auto [acl, aerr] = GetObjectAcl(*cli_, "bkt", "c", nullptr, {version});
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(LastRequest().raw_query, "acl=v2");

  // An empty key addresses the bucket itself.
  auto [b, berr] = GetObjectMeta(*cli_, "bkt", "", nullptr);
  EXPECT_FALSE(berr) << berr.Text();
  // With an empty key the path ends in the slash after the bucket name.
  EXPECT_EQ(LastRequest().raw_path, "/bkt/");
}

// Three answers to the same read are told apart: no ACL, a valid one, and a successful reply whose
// body cannot be parsed.
TEST_F(ObjectTest, AclReadMissingAndMalformed) {
  ASSERT_TRUE(store_.Seed("bkt", "a", "x"));
  auto [none, nerr] = GetObjectAcl(*cli_, "bkt", "a", nullptr);
  ASSERT_TRUE(nerr);
  EXPECT_NE(nerr.Text().find("ObjectAclNotExists"), std::string::npos) << nerr.Text();
  // The key is sent bare, without an equals sign, when no option gives it a value.
  EXPECT_EQ(LastRequest().raw_query, "acl");

  store_.SetAcl("bkt", "a",
                R"({"accessControlList":[{"grantee":[{"id":"*"}],"permission":["READ"]}]})");
  auto [acl, err] = GetObjectAcl(*cli_, "bkt", "a", nullptr);
  ASSERT_FALSE(err) << err.Text();
  // A fatal check, since indexing an empty list on the next line would be undefined.
  ASSERT_EQ(acl->AccessControlList.size(), 1u);
  EXPECT_EQ(acl->AccessControlList[0].Grantee[0].Id, "*");

  // The scripted reply stands in for the stored ACL once. A success status does not help here:
  // text that is not JSON must give an error and no result.
  store_.Service().Script("/bkt/a", {Reply::Ok("not json")});
  auto [bad, berr] = GetObjectAcl(*cli_, "bkt", "a", nullptr);
  EXPECT_TRUE(berr);
  EXPECT_FALSE(bad);
}

// Keys are opaque names and not paths to be tidied. Dot segments, double and trailing spaces,
// percent signs and plus signs must arrive unchanged, so "a/../b" may not shrink to "b", nor "%2F"
// turn into a slash.
TEST_F(ObjectTest, KeysReachTheStoreExactly) {
  const std::string keys[] = {"what?is=this",
                              "hash#tag",
                              "100%/done%2F",
                              "two  spaces ",
                              "a/../b",
                              "./x/./y",
                              "\xC3\xBC\xE6\x97\xA5.txt",
                              "+plus+"};
  for (const auto& key : keys) {
    // The body contains the key, so content that ended up under another key's name would be
    // recognised.
    auto [etag, result, err] = PutObject(*cli_, "bkt", key, Bytes("v:" + key), nullptr, nullptr);
    ASSERT_FALSE(err) << key << ": " << err.Text();
    // An empty code means the store accepted the signature, so both sides must have escaped the
    // path in the same way when signing it.
    EXPECT_EQ(LastRequest().auth_code, "") << key;
    // The store is asked directly before the client reads the object back. A put and a get that
    // altered the key in the same way would agree with each other and hide the change.
    auto content = store_.Content("bkt", key);
    ASSERT_TRUE(content) << key;
    EXPECT_EQ(*content, "v:" + key);
    auto [got, gerr] = GetObject(*cli_, "bkt", key, nullptr, nullptr);
    ASSERT_FALSE(gerr) << key << ": " << gerr.Text();
    EXPECT_EQ(ReadAll(got->Body), "v:" + key);
  }
}

// The name is checked before a request is built, which is why the error is a client error and the
// store has recorded nothing.
TEST_F(ObjectTest, InvalidBucketIsRefusedBeforeSending) {
  auto [etag, result, err] = PutObject(*cli_, "Bad_Bucket", "k", Bytes("x"), nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid bucket name: Bad_Bucket");
  EXPECT_TRUE(errors::As<jex::JexClientError>(err));
  EXPECT_EQ(store_.Service().RequestCount(), 0u);
}

TEST_F(ObjectTest, RetryPolicyRetriesForbiddenAndResets) {
  ASSERT_TRUE(store_.Seed("bkt", "p", "payload"));
  // Three failures are queued and the policy allows three retries, so the fourth and last attempt
  // is the first to reach the real object. The 403 in front shows that this policy retries a
  // forbidden answer too.
  store_.Service().Script("/bkt/p", {Reply::Error(403, "AccessDenied"), Reply::CutBeforeResponse(),
                                     Reply::Error(503, "ServiceUnavailable")});
  auto [got, err] = GetObject(*cli_, "bkt", "p", nullptr, nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadAll(got->Body), "payload");
  EXPECT_EQ(store_.Service().RequestCount(), 4u);

  // The core's own policy treats a 403 as final.
  auto core = NewClient(store_.Endpoint(), "", std::make_shared<jex::BackOffRetryPolicy>(3, 8, 1));
  store_.Service().ClearRequests();
  // One queued reply is enough: if this policy retried, the second attempt would reach the object
  // and succeed, and both checks below would fail.
  store_.Service().Script("/bkt/p", {Reply::Error(403, "AccessDenied")});
  auto [no, nerr] = GetObject(*core, "bkt", "p", nullptr, nullptr);
  EXPECT_TRUE(nerr);
  EXPECT_EQ(store_.Service().RequestCount(), 1u);
}

// The headers of a shortened answer are in order, so the call succeeds and reports the full length
// of 1048576. The loss is noticed while the body is read, so callers have to check the read error
// and not just the result of the call.
TEST_F(ObjectTest, ShortBodyIsAReadError) {
  std::string data = Pattern(1 << 20);
  ASSERT_TRUE(store_.Seed("bkt", "s", data));
  store_.ShortBodyOnce("bkt", "s", 1000);
  auto [got, err] = GetObject(*cli_, "bkt", "s", nullptr, nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got->ContentLength, 1 << 20);
  Error rerr;
  // The error is taken out through the pointer, because the partial text alone does not tell a
  // broken stream from a small object.
  std::string part = ReadAll(got->Body, &rerr);
  EXPECT_TRUE(rerr);
  EXPECT_LT(part.size(), data.size());
}

TEST_F(ObjectTest, CallbackAnswerAndSignatureRefusal) {
  PutObjectArgs args;
  args.Process = "callback/eyJ1cmwiOiJ4In0=";
  auto [etag, result, err] = PutObject(*cli_, "bkt", "cb", Bytes("x"), &args, nullptr);
  ASSERT_FALSE(err) << err.Text();
  // The answer of the callback is read from the reply when the process value starts with
  // callback/. The second put uses another kind of process value, and its callback result must
  // stay empty.
  EXPECT_EQ(result->Callback.Result, "stored cb");
  EXPECT_EQ(LastRequest().Header("x-jex-process"), args.Process);
  args.Process = "image/resize";
  auto other = PutObject(*cli_, "bkt", "cb", Bytes("x"), &args, nullptr);
  ASSERT_FALSE(other.Err) << other.Err.Text();
  EXPECT_EQ(other.Result->Callback.Result, "");

  // Every request is checked: a wrong secret is refused (and retried as a 403 is).
  store_.Service().AddCredential("AK", "other-secret");
  // The emulator now expects another secret than the one the client signs with. Clearing the
  // record makes the count below cover the refused put alone: one attempt and three retries, since
  // this policy retries a 403.
  store_.Service().ClearRequests();
  auto refused = PutObject(*cli_, "bkt", "cb", Bytes("y"), nullptr, nullptr);
  auto se = errors::As<jex::JexServiceError>(refused.Err);
  ASSERT_TRUE(se) << refused.Err.Text();
  EXPECT_EQ(se->StatusCode, 403);
  EXPECT_EQ(store_.Service().RequestCount(), 4u);
  EXPECT_NE(LastRequest().auth_code, "");
  // The refused put carried "y", so the earlier content shows that none of the four attempts
  // changed the object.
  EXPECT_EQ(*store_.Content("bkt", "cb"), "x");
}

// Adds a second emulator with the same key pair and points the client at both. The two stores are
// separate, so an object found in backup_ can only have come through the backup endpoint.
class BackupTest : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    ASSERT_TRUE(backup_.Start());
    backup_.Service().AddCredential("AK", "SK");
    // Replaces the client made by the base class, which has no backup. The retry policy stays the
    // default one.
    cli_ = NewClient(store_.Endpoint(), "http://" + backup_.Endpoint());
  }
  ObjectStoreEmulator backup_;
};

// The backup is tried once, after the retries on the primary are used up, and just for failures
// that allow it: here 503 and the code Http400. The body must also be rewindable, since the
// primary has already read it.
TEST_F(BackupTest, OneTryOnTheBackupAfterAFailureThatAllowsIt) {
  // One answer for the first attempt and each of the core's three retries.
  std::vector<Reply> unavailable(4, Reply::Error(503, "ServiceUnavailable"));
  std::vector<Reply> http400(4, Reply::Error(400, "Http400"));
  struct {
    const char* what;
    std::vector<Reply> primary;
    std::string version;
    bool rewindable;
    bool backupTried;
  } cases[] = {
      {"503 after retries", unavailable, "v1", true, true},
      {"503 v2", unavailable, "v2", true, true},
      {"Http400", http400, "v1", true, true},
      {"other 400", {Reply::Error(400, "InvalidArgument")}, "v1", true, false},
      {"404", {Reply::Error(404, "NoSuchBucket")}, "v1", true, false},
      {"body cannot rewind", unavailable, "v1", false, false},
  };
  for (const auto& c : cases) {
    store_.Service().ClearRequests();
    backup_.Service().ClearRequests();
    // Replies left unused by one row would otherwise answer the requests of the next.
    store_.Service().ClearScripts();
    store_.Service().Script("/bkt/b", c.primary);
    RukContext ctx = newDefaultRukContext();
    ctx.ApiVersion = c.version;
    // Built anew for each row because a put reads its body. The stream variant states its length,
    // the 11 bytes of "backup body", and no digest.
    std::shared_ptr<jex::Body> body =
        c.rewindable
            ? Bytes("backup body")
            : std::make_shared<jex::Body>(std::make_shared<OnceReader>("backup body"), 11, "");
    auto [etag, result, err] = PutObject(*cli_, "bkt", "b", body, nullptr, &ctx);
    auto recs = backup_.Service().Requests();
    if (c.backupTried) {
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
      ASSERT_EQ(recs.size(), 1u) << c.what;
    } else {
      // The rows for the other 400 and the 404 queue a single reply. A retry would reach the store
      // itself and succeed, so an error here also shows that the core took the first answer as
      // final.
      EXPECT_TRUE(err) << c.what;
      EXPECT_TRUE(recs.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(recs[0].path, "/bkt/b") << c.what;
    // The backup checks the signature for itself, so the request sent there must be validly signed
    // too.
    EXPECT_EQ(recs[0].auth_code, "") << c.what;
    EXPECT_EQ(*backup_.Content("bkt", "b"), "backup body") << c.what;
    // The primary had already been sent the same bytes. The checksum must start over for the
    // backup and cover them once.
    EXPECT_EQ(result->ContentCrc64ECMA, std::to_string(util::Crc64Checksum("backup body")))
        << c.what;
  }
}

}  // namespace
}  // namespace tarnwell::ruk::api
