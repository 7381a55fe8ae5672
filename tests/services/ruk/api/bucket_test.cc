// The bucket and account requests over loopback against the recording service emulator (which
// checks every signature and every body's "Content-Md5"): each operation's request as the
// service received it and its reply as the caller gets it back, then the refusals, failures and
// option rules that cut across the operations, and the share link.
#include "services/ruk/api/bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "base/io.h"
#include "base/strings.h"
#include "emulators/recorded_exchange.h"
#include "emulators/service_emulator.h"
#include "jex/body.h"
#include "jex/errors.h"
#include "services/ruk/api/bucket_json.h"
#include "util/md5.h"

namespace tarnwell::ruk::api {
namespace {

using emulators::QueryItems;
using emulators::RecordedRequest;
using emulators::Reply;
using emulators::ServiceEmulator;

// What a call gave back, in a few words: "ok", "error: <text>", a text, or a record's JSON.
std::string Show(const Error& err) { return err ? "error: " + err.Text() : "ok"; }
// A text result is shown bare, so an empty value prints as "" while a bare Error that succeeded
// prints as "ok". PutBucket with no Location header in the reply is such a case: its expected
// result is the empty string, not "ok".
std::string Show(const Result<std::string>& r) { return r.err ? Show(r.err) : r.value; }
// The list is flattened with commas, so {"x", "y"} shows as "x,y". An empty list and a list
// holding one empty string both show as "", so a row that has to tell these apart cannot rely on
// this form.
std::string Show(const Result<std::vector<std::string>>& r) {
  return r.err ? Show(r.err) : strings::Join(r.value, ",");
}
// A record is shown by encoding it again, so the expected text names members the reply never had,
// at their zero values: a quota reply of {"maxObjectCount":5} shows a maxCapacityMegaBytes of 0 as
// well. The pointer is followed without a check, so a call that reports no error must have set its
// record.
template <class T>
std::string Show(const Result<std::shared_ptr<T>>& r) {
  if (r.err) return Show(r.err);
  // A record that will not encode gets the prefix "unencodable: " instead of "error: ", which
  // keeps a failure of this helper apart from a failure of the call under test.
  auto [text, err] = EncodeJson(*r.value);
  return err ? "unencodable: " + err.Text() : text;
}

// The rows call this inside their lambdas, so a body is built at the moment its request is made.
// The check is EXPECT and not ASSERT because a fatal assertion can only be used in a function
// returning void.
std::shared_ptr<jex::Body> Text(std::string s) {
  auto [body, err] = jex::NewBodyFromString(std::move(s));
  EXPECT_FALSE(err);
  return body;
}

// Content-Md5 carries the base64 of the raw digest bytes, not of their hex form. Computing it here
// from the received body gives a value that does not depend on what the client put in its header.
std::string Md5Base64(const std::string& s) {
  util::Md5 md5;
  (void)md5.Write(s.data(), s.size());
  return md5.SumBase64();
}

// A query parameter set by the caller.
Option Param(std::string key, std::string value) {
  // Key and value are captured by copy because the option runs later, inside the operation, when
  // the parameters of this function are gone. Returning an empty Error is what tells the caller of
  // the option that it succeeded.
  return [key, value](OptionTable& t) {
    // Assignment through the index operator overwrites an entry already stored under the key. That
    // is how the row passing maxKeys as "7" ends with a single maxKeys=7 in the query and not with
    // a second value beside 1000. The HttpParameter mark stored with the value sends it to the
    // query string.
    t[key] = optionValue{value, std::string(HttpParameter)};
    return Error();
  };
}

Reply Json(std::string body) { return Reply::Ok(std::move(body)); }

// GoogleTest builds a new fixture object for each test, so emulator, client and recorded requests
// are not shared between tests. Within one test they are: the table test sends all its rows
// through the same client to the same emulator.
class BucketTest : public ::testing::Test {
 protected:
  // The emulator has to be running before its endpoint is asked for, because the client is built
  // around that address. A fatal failure here keeps the test body from running, so no test goes on
  // against a service that did not start.
  void SetUp() override {
    ASSERT_TRUE(emu_.Start());
    // This pair has to match the credentials given in NewClient. With a different pair the
    // emulator's signature check would no longer agree, and the tests that expect an empty
    // auth_code would fail.
    emu_.AddCredential("AK", "SK");
    cli_ = NewClient(emu_.Endpoint());
  }

  // No retries: each scripted answer is the one the call sees.
  static std::shared_ptr<jex::JexClient> NewClient(const std::string& endpoint) {
    // A new configuration is made for each client. The share link tests rewrite Config->Endpoint
    // on their client after it is built, and that change stays with that one client.
    auto conf = std::make_shared<jex::JexClientConfiguration>();
    conf->Endpoint = endpoint;
    conf->UserAgent = jex::DEFAULT_USER_AGENT;
    conf->Credentials =
        std::make_shared<auth::JexCredentials>(auth::JexCredentials{"AK", "SK", ""});
    conf->SignOption = auth::NewDefaultSignOptions();
    // The unit is milliseconds, so this allows one minute before a slow connection turns into a
    // transport error that a test could mistake for a real outcome.
    conf->ConnectionTimeoutInMillis = 60000;
    auto [client, err] =
        jex::NewJexClientWithExclusiveHTTPClient(conf, std::make_shared<auth::JexV1Signer>());
    EXPECT_FALSE(err) << err.Text();
    return client;
  }

  // Runs call against one scripted answer; the one request it sent, or none.
  std::vector<RecordedRequest> RunOnce(const std::function<void()>& call, Reply reply) {
    return emulators::RunWithReply(emu_, call, std::move(reply));
  }

  // Members are destroyed in reverse order of declaration, so with the emulator declared first the
  // fixture lets go of its client before the emulator goes away. The emulator is set up to keep
  // request bodies because the tests compare them byte for byte.
  ServiceEmulator emu_{emulators::KeepingBodies()};
  std::shared_ptr<jex::JexClient> cli_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One operation as a round trip: what to call, what the service answers, what the service must
// have received, and what the caller must get back. Rows are filled by position, so a new member
// has to go at the end or into each of the rows.
struct Row {
  const char* name;
  std::function<std::string(jex::Client&)> call;
  Reply reply;
  const char* method;
  const char* path;
  // The items are compared as an ordered list, and the rows give them alphabetically and still
  // percent-encoded: a delimiter of "/" is written as "delimiter=%2F". A key sent without a value,
  // such as "acl", has no equals sign.
  std::vector<std::string> query;
  std::string body;  // as received
  Headers headers;   // expected values; "" for a header that must be absent
  // The text that Show makes of the outcome: "ok" for calls that return just an Error, the bare
  // text for string results, JSON for records, and "error: " followed by the message for a
  // failure.
  std::string result;
};

// Rows that name this value pin the content type the client sets itself. A row with an empty
// header list, such as the one for PutBucketLogging, says nothing about the content type and would
// pass with a different one.
const char* kJsonType = "application/json;charset=utf-8";

// The calls run after this function has returned, so the lambdas copy the argument records they
// need and take the address of their own copy. The context v2 is the exception: being static, it
// is still alive later and needs no capture.
std::vector<Row> OperationTable() {
  // By position these are delimiter, marker, page size, prefix and version marker, as the expected
  // query of the versions row shows. Setting all five lets one record prove both that
  // ListObjectsVersions sends the version marker and that ListObjects leaves it out.
  ListObjectsArgs full{"/", "m1", 5, "p/", "v1"};
  // Nothing but the version marker is set here, and a plain listing does not send that one. The
  // request must therefore look exactly like the one made with no argument record at all, with
  // maxKeys=1000 as its only parameter.
  ListObjectsArgs zero;
  zero.VersionIdMarker = "vm";
  // The two values take different routes out of the same record: the tag list travels in the
  // x-jex-tag-list header and never appears in the JSON, while the location is written into the
  // body.
  PutBucketArgs bucketArgs;
  bucketArgs.TagList = "k1=v1";
  bucketArgs.LccLocation = "lcc-1";
  // Grantee is a list of records, which explains the doubled braces: the outer pair is the list
  // and the inner one a single grantee whose id is "u1". On the wire it becomes [{"id":"u1"}].
  GrantType grant;
  grant.Grantee = {{"u1"}};
  grant.Permission = {"READ"};
  PutBucketMirrorArgs mirror{{MirrorConfigurationRule{}}};
  mirror.BucketMirroringConfiguration[0].SourceUrl = "http://o?a=1&b=2";
  BucketInventoryRule inv;
  inv.Id = "i1";
  // The middle member is left empty on purpose of the comparison: it is dropped from the JSON,
  // whereas targetBucket and format are written even when empty, as the row with an empty
  // inventory id shows.
  inv.Destination = {"t", "", "CSV"};
  // Initialised once through an immediately called lambda, so that the context can be const and
  // still start from the default one with just the version changed. The row using it expects the
  // path "/" as under the default version.
  static const RukContext v2 = [] {
    RukContext c = newDefaultRukContext();
    c.ApiVersion = "v2";
    return c;
  }();
  // The reply leaves out most members and has a "<" in its key, so that one text tests both the
  // filling of defaults and the escaping. It serves several listing rows because the request is
  // what varies between them.
  const std::string listReply =
      R"({"name":"bkt","maxKeys":5,"isTruncated":true,"contents":[{"key":"a<b","size":3}],)"
      R"("commonPrefixes":[{"prefix":"p/"}]})";
  const std::string listShown =
      R"({"name":"bkt","prefix":"","delimiter":"","marker":"","nextMarker":"",)"
      R"("nextVersionidMarker":"","maxKeys":5,"isTruncated":true,"contents":[{"key":"a\u003cb",)"
      R"("lastModified":"","eTag":"","size":3,"storageClass":"","owner":{"id":"",)"
      R"("displayName":""},"versionId":"","isLatest":false,"deleteMarker":false}],)"
      R"("commonPrefixes":[{"prefix":"p/"}]})";

  return {
      // ---- buckets and listings
      {"ListBuckets", [](jex::Client& c) { return Show(ListBuckets(c, nullptr)); },
       Json(R"({"owner":{"id":"o","displayName":"d"},"buckets":[{"name":"b1","enableMultiAz":true}]})"),
       "GET", "/", {}, "", {},
       R"({"owner":{"id":"o","displayName":"d"},"buckets":[{"name":"b1","location":"",)"
       R"("creationDate":"","lccLocation":"","enableDedicated":false,"enableMultiAz":true}]})"},
      {"ListBuckets under v2", [](jex::Client& c) { return Show(ListBuckets(c, &v2)); },
       Json(R"({"buckets":null})"), "GET", "/", {}, "", {},
       R"({"owner":{"id":"","displayName":""},"buckets":null})"},
      {"ListObjects without args: only the page size",
       [](jex::Client& c) { return Show(ListObjects(c, "bkt", nullptr, nullptr)); },
       Json(listReply), "GET", "/bkt", {"maxKeys=1000"}, "", {}, listShown},
      {"ListObjects with empty args: the same",
       [zero](jex::Client& c) { return Show(ListObjects(c, "bkt", &zero, nullptr)); },
       Json(listReply), "GET", "/bkt", {"maxKeys=1000"}, "", {}, listShown},
      {"ListObjects with every argument; never the version marker",
       [full](jex::Client& c) { return Show(ListObjects(c, "bkt", &full, nullptr)); },
       Json(listReply), "GET", "/bkt",
       {"delimiter=%2F", "marker=m1", "maxKeys=5", "prefix=p%2F"}, "", {}, listShown},
      {"ListObjects: a negative page size keeps its sign",
       [](jex::Client& c) {
         // A negative number is neither clamped nor swapped for the default of 1000; it reaches
         // the service as maxKeys=-3, which leaves the judgement to the service.
         ListObjectsArgs a;
         a.MaxKeys = -3;
         return Show(ListObjects(c, "bkt", &a, nullptr));
       },
       Json(listReply), "GET", "/bkt", {"maxKeys=-3"}, "", {}, listShown},
      {"ListObjects: a parameter option replaces the page size; absent options skipped",
       [](jex::Client& c) {
         // The null option stands between two real ones to show that the loop steps over it and
         // carries on: the parameter before it and the header after it must both arrive. The
         // parameter wins over 1000 because options are applied after the operation's own value.
         return Show(ListObjects(c, "bkt", nullptr, nullptr,
                                 {Param("maxKeys", "7"), nullptr, setHeader("x-a", "1")}));
       },
       Json(listReply), "GET", "/bkt", {"maxKeys=7"}, "", {{"x-a", "1"}}, listShown},
      {"ListObjectsVersions: the bare key and the version marker",
       [full](jex::Client& c) { return Show(ListObjectsVersions(c, "bkt", &full, nullptr)); },
       Json(listReply), "GET", "/bkt",
       {"delimiter=%2F", "marker=m1", "maxKeys=5", "prefix=p%2F", "versionIdMarker=v1",
        "versions"},
       "", {}, listShown},
      {"ListObjectsVersions without args",
       [](jex::Client& c) { return Show(ListObjectsVersions(c, "bkt", nullptr, nullptr)); },
       Json(listReply), "GET", "/bkt", {"maxKeys=1000", "versions"}, "", {}, listShown},
      {"HeadBucket", [](jex::Client& c) { return Show(HeadBucket(c, "bkt", nullptr).Err); },
       Reply::Ok(), "HEAD", "/bkt", {}, "", {}, "ok"},
      {"PutBucket without args: no body, no tag list",
       [](jex::Client& c) { return Show(PutBucket(c, "bkt", nullptr, nullptr)); },
       [] {
         // The text PutBucket returns is taken from the Location header, so this reply needs no
         // body. When the header is missing, as in the next row, the result is an empty text and
         // still a success.
         Reply r;
         r.headers = {{"Location", "/bkt"}};
         return r;
       }(),
       "PUT", "/bkt", {}, "", {{"x-jex-tag-list", ""}, {"Content-Md5", ""}}, "/bkt"},
      {"PutBucket with args: tag list header, JSON body, no Location",
       [bucketArgs](jex::Client& c) { return Show(PutBucket(c, "bkt", &bucketArgs, nullptr)); },
       Reply::Ok(), "PUT", "/bkt", {}, R"({"enableMultiAz":false,"lccLocation":"lcc-1"})",
       {{"x-jex-tag-list", "k1=v1"}}, ""},
      {"PutBucket with default args: one key",
       [](jex::Client& c) {
         // Three inputs give three different requests. A null record sends no body, a default
         // record sends {"enableMultiAz":false}, and a filled one adds lccLocation. An empty
         // location is left out of the JSON, but the flag is written even when false.
         PutBucketArgs a;
         return Show(PutBucket(c, "bkt", &a, nullptr));
       },
       Reply::Ok(), "PUT", "/bkt", {}, R"({"enableMultiAz":false})", {{"x-jex-tag-list", ""}},
       ""},
      {"DeleteBucket", [](jex::Client& c) { return Show(DeleteBucket(c, "bkt", nullptr)); },
       Reply::Ok(), "DELETE", "/bkt", {}, "", {}, "ok"},
      {"GetBucketLocation", [](jex::Client& c) { return Show(GetBucketLocation(c, "bkt", nullptr)); },
       Json(R"({"LocationConstraint":"r-east"})"), "GET", "/bkt", {"location"}, "", {}, "r-east"},

      // ---- ACL, logging, lifecycle, storage class, replication, encryption, website, CORS
      {"PutBucketAcl canned",
       [](jex::Client& c) { return Show(PutBucketAcl(c, "bkt", "public-read", nullptr, nullptr)); },
       Reply::Ok(), "PUT", "/bkt", {"acl"}, "", {{"x-jex-acl", "public-read"}}, "ok"},
      {"PutBucketAcl with a document",
       [grant](jex::Client& c) {
         // The expected body shows that the three parts of the condition are written as empty
         // objects even though the grant sets none of them. The document goes in as a ready-made
         // body, so the encoding happens here and not inside PutBucketAcl.
         auto [text, err] = EncodeJson(PutBucketAclArgs{{grant}});
         EXPECT_FALSE(err);
         return Show(PutBucketAcl(c, "bkt", "", Text(text), nullptr));
       },
       Reply::Ok(), "PUT", "/bkt", {"acl"},
       R"({"accessControlList":[{"grantee":[{"id":"u1"}],"permission":["READ"],)"
       R"("condition":{"referer":{},"currentTime":{},"userAgent":{}}}]})",
       {{"x-jex-acl", ""}, {"Content-Type", kJsonType}}, "ok"},
      {"PutBucketAcl with neither: the service decides",
       [](jex::Client& c) { return Show(PutBucketAcl(c, "bkt", "", nullptr, nullptr)); },
       [] {
         // Giving neither a canned ACL nor a document is not refused by the client: a PUT without
         // a body goes out, and the service's answer decides. The error text is put together from
         // the code, message and requestId of this JSON body.
         Reply r;
         r.status = 400;
         r.body = R"({"code":"MalformedJSON","message":"no acl","requestId":"q1"})";
         return r;
       }(),
       "PUT", "/bkt", {"acl"}, "", {{"x-jex-acl", ""}},
       "error: [Code: MalformedJSON; Message: no acl; RequestId: q1]"},
      {"GetBucketAcl", [](jex::Client& c) { return Show(GetBucketAcl(c, "bkt", nullptr)); },
       Json(R"({"accessControlList":[{"grantee":[{"id":"*"}],"permission":["READ"]}],"owner":{"id":"me"}})"),
       "GET", "/bkt", {"acl"}, "", {},
       R"({"accessControlList":[{"grantee":[{"id":"*"}],"permission":["READ"],)"
       R"("condition":{"referer":{},"currentTime":{},"userAgent":{}}}],"owner":{"id":"me"}})"},
      {"PutBucketLogging",
       [](jex::Client& c) {
         // The document arrives at the service byte for byte, with its empty members still in
         // place. What matters to the client is that a body is given at all; a null one is refused
         // before sending.
         return Show(PutBucketLogging(c, "bkt", Text(R"({"targetBucket":"","targetPrefix":""})"),
                                      nullptr));
       },
       Reply::Ok(), "PUT", "/bkt", {"logging"}, R"({"targetBucket":"","targetPrefix":""})", {},
       "ok"},
      {"GetBucketLogging", [](jex::Client& c) { return Show(GetBucketLogging(c, "bkt", nullptr)); },
       Json(R"({"status":"enabled","targetBucket":"logs"})"), "GET", "/bkt", {"logging"}, "", {},
       R"({"status":"enabled","targetBucket":"logs","targetPrefix":""})"},
      {"DeleteBucketLogging",
       [](jex::Client& c) { return Show(DeleteBucketLogging(c, "bkt", nullptr)); }, Reply::Ok(),
       "DELETE", "/bkt", {"logging"}, "", {}, "ok"},
      {"PutBucketLifecycle",
       [](jex::Client& c) {
         return Show(PutBucketLifecycle(c, "bkt", Text(R"({"rule":[]})"), nullptr));
       },
       Reply::Ok(), "PUT", "/bkt", {"lifecycle"}, R"({"rule":[]})", {}, "ok"},
      {"GetBucketLifecycle",
       [](jex::Client& c) { return Show(GetBucketLifecycle(c, "bkt", nullptr)); },
       Json(R"({"rule":[{"id":"r","action":{"name":"DeleteObject"},"condition":{"tag":{"b":"2","a":"1"}}}]})"),
       "GET", "/bkt", {"lifecycle"}, "", {},
       R"({"rule":[{"id":"r","status":"","resource":null,"condition":{"time":{"dateGreaterThan":""},)"
       R"("objectSize":{"minSize":0,"maxSize":0},"tag":{"a":"1","b":"2"}},"action":{"name":)"
       R"("DeleteObject","storageClass":""},"ExpiredObjectDeleteMarker":"","not":{"resource":"",)"
       R"("tag":null}}]})"},
      {"DeleteBucketLifecycle",
       [](jex::Client& c) { return Show(DeleteBucketLifecycle(c, "bkt", nullptr)); }, Reply::Ok(),
       "DELETE", "/bkt", {"lifecycle"}, "", {}, "ok"},
      {"PutBucketStorageclass: any text, unchecked",
       [](jex::Client& c) { return Show(PutBucketStorageclass(c, "bkt", "NOT_A_CLASS", nullptr)); },
       Reply::Ok(), "PUT", "/bkt", {"storageClass"}, R"({"storageClass":"NOT_A_CLASS"})", {}, "ok"},
      {"GetBucketStorageclass: absent member, empty text",
       [](jex::Client& c) { return Show(GetBucketStorageclass(c, "bkt", nullptr)); }, Json("{}"),
       "GET", "/bkt", {"storageClass"}, "", {}, ""},
      {"PutBucketReplication of one rule",
       [](jex::Client& c) {
         // The id becomes the query item id=r1 beside the bare replication key. With an empty id
         // the item is left out altogether, unlike in the inventory calls, which then send a bare
         // "id". Changing one to behave like the other would change requests on the wire.
         return Show(PutBucketReplication(c, "bkt", Text(R"({"id":"r1"})"), "r1", nullptr));
       },
       Reply::Ok(), "PUT", "/bkt", {"id=r1", "replication"}, R"({"id":"r1"})",
       {{"Content-Type", kJsonType}}, "ok"},
      {"PutBucketReplication without id or body",
       [](jex::Client& c) { return Show(PutBucketReplication(c, "bkt", nullptr, "", nullptr)); },
       Reply::Ok(), "PUT", "/bkt", {"replication"}, "", {{"Content-Md5", ""}}, "ok"},
      {"GetBucketReplication",
       [](jex::Client& c) { return Show(GetBucketReplication(c, "bkt", "r1", nullptr)); },
       Json(R"({"id":"r1","destination":{"bucket":"d"},"createTime":7})"), "GET", "/bkt",
       {"id=r1", "replication"}, "", {},
       R"({"id":"r1","status":"","resource":null,"replicateDeletes":"","destination":)"
       R"({"bucket":"d"},"createTime":7,"destRegion":""})"},
      {"ListBucketReplication",
       [](jex::Client& c) { return Show(ListBucketReplication(c, "bkt", nullptr)); },
       Json(R"({"rules":[{"id":"a"}]})"), "GET", "/bkt", {"list", "replication"}, "", {},
       R"({"rules":[{"id":"a","status":"","resource":null,"replicateDeletes":"","createTime":0,)"
       R"("destRegion":""}]})"},
      {"DeleteBucketReplication",
       [](jex::Client& c) { return Show(DeleteBucketReplication(c, "bkt", "r1", nullptr)); },
       Reply::Ok(), "DELETE", "/bkt", {"id=r1", "replication"}, "", {}, "ok"},
      {"GetBucketReplicationProgress: a fraction stays one",
       [](jex::Client& c) { return Show(GetBucketReplicationProgress(c, "bkt", "", nullptr)); },
       Json(R"({"status":"enabled","historyReplicationPercent":12.75})"), "GET", "/bkt",
       {"replicationProgress"}, "", {},
       R"({"status":"enabled","historyReplicationPercent":12.75,"latestReplicationTime":""})"},
      {"PutBucketEncryption",
       [](jex::Client& c) { return Show(PutBucketEncryption(c, "bkt", "AES256", nullptr)); },
       Reply::Ok(), "PUT", "/bkt", {"encryption"}, R"({"encryptionAlgorithm":"AES256"})",
       {{"Content-Type", kJsonType}}, "ok"},
      {"GetBucketEncryption",
       [](jex::Client& c) { return Show(GetBucketEncryption(c, "bkt", nullptr)); },
       Json(R"({"encryptionAlgorithm":"SM4"})"), "GET", "/bkt", {"encryption"}, "", {}, "SM4"},
      {"DeleteBucketEncryption",
       [](jex::Client& c) { return Show(DeleteBucketEncryption(c, "bkt", nullptr)); },
       Reply::Ok(), "DELETE", "/bkt", {"encryption"}, "", {}, "ok"},
      {"PutBucketStaticWebsite",
       [](jex::Client& c) {
         return Show(PutBucketStaticWebsite(c, "bkt", Text(R"({"index":"","notFound":""})"),
                                            nullptr));
       },
       Reply::Ok(), "PUT", "/bkt", {"website"}, R"({"index":"","notFound":""})",
       {{"Content-Type", kJsonType}}, "ok"},
      {"GetBucketStaticWebsite",
       [](jex::Client& c) { return Show(GetBucketStaticWebsite(c, "bkt", nullptr)); },
       Json(R"({"index":"i.html","notfound":"404.html"})"), "GET", "/bkt", {"website"}, "", {},
       R"({"index":"i.html","notFound":"404.html"})"},
      {"DeleteBucketStaticWebsite",
       [](jex::Client& c) { return Show(DeleteBucketStaticWebsite(c, "bkt", nullptr)); },
       Reply::Ok(), "DELETE", "/bkt", {"website"}, "", {}, "ok"},
      {"PutBucketCors",
       [](jex::Client& c) {
         // A null list is passed on as it stands. The JSON content type asserted here is set by
         // the operation and not derived from the text, and a header option can replace it, as the
         // last test on header options shows.
         return Show(PutBucketCors(c, "bkt", Text(R"({"corsConfiguration":null})"), nullptr));
       },
       Reply::Ok(), "PUT", "/bkt", {"cors"}, R"({"corsConfiguration":null})",
       {{"Content-Type", kJsonType}}, "ok"},
      {"GetBucketCors", [](jex::Client& c) { return Show(GetBucketCors(c, "bkt", nullptr)); },
       Json(R"({"corsConfiguration":[{"allowedOrigins":["*"],"allowedMethods":["GET"],"maxAgeSeconds":9}]})"),
       "GET", "/bkt", {"cors"}, "", {},
       R"({"corsConfiguration":[{"allowedOrigins":["*"],"allowedMethods":["GET"],)"
       R"("maxAgeSeconds":9}]})"},
      {"DeleteBucketCors", [](jex::Client& c) { return Show(DeleteBucketCors(c, "bkt", nullptr)); },
       Reply::Ok(), "DELETE", "/bkt", {"cors"}, "", {}, "ok"},

      // ---- copyright protection, trash, notification, mirroring, tags, versioning,
      // inventory, quota, request payment
      {"PutBucketCopyrightProtection",
       [](jex::Client& c) {
         // The context comes before the bucket name in this call and the resources come last,
         // whereas the matching Get and Delete take the bucket first. Both patterns are sent
         // unchanged, including the "*".
         return Show(PutBucketCopyrightProtection(c, nullptr, "bkt", {"bkt/a/*", "bkt/b.jpg"}));
       },
       Reply::Ok(), "PUT", "/bkt", {"copyrightProtection"},
       R"({"resource":["bkt/a/*","bkt/b.jpg"]})", {{"Content-Type", kJsonType}}, "ok"},
      {"GetBucketCopyrightProtection",
       [](jex::Client& c) { return Show(GetBucketCopyrightProtection(c, "bkt", nullptr)); },
       Json(R"({"resource":["x","y"]})"), "GET", "/bkt", {"copyrightProtection"}, "", {}, "x,y"},
      {"DeleteBucketCopyrightProtection",
       [](jex::Client& c) { return Show(DeleteBucketCopyrightProtection(c, "bkt", nullptr)); },
       Reply::Ok(), "DELETE", "/bkt", {"copyrightProtection"}, "", {}, "ok"},
      {"PutBucketTrash",
       [](jex::Client& c) { return Show(PutBucketTrash(c, "bkt", {".trash/"}, nullptr)); },
       Reply::Ok(), "PUT", "/bkt", {"trash"}, R"({"trashDir":".trash/"})", {}, "ok"},
      {"GetBucketTrash", [](jex::Client& c) { return Show(GetBucketTrash(c, "bkt", nullptr)); },
       Json(R"({"TrashDir":".t/"})"), "GET", "/bkt", {"trash"}, "", {}, R"({"trashDir":".t/"})"},
      {"DeleteBucketTrash",
       [](jex::Client& c) { return Show(DeleteBucketTrash(c, "bkt", nullptr)); }, Reply::Ok(),
       "DELETE", "/bkt", {"trash"}, "", {}, "ok"},
      {"PutBucketNotification",
       [](jex::Client& c) {
         // Unset members are not all treated alike in the expected body: empty texts are written
         // as "", unset lists as null and contentType as {}, while in the quota only quotaDay, the
         // one number that was set, appears.
         PutBucketNotificationSt rule;
         rule.Name = "n";
         rule.Events = {"PutObject"};
         rule.Quota.QuotaDay = 10;
         return Show(PutBucketNotification(c, "bkt", {{rule}}, nullptr));
       },
       Reply::Ok(), "PUT", "/bkt", {"notification"},
       R"({"notifications":[{"id":"","name":"n","appId":"","status":"","encryption":{"key":""},)"
       R"("resources":null,"events":["PutObject"],"apps":null,"contentType":{},)"
       R"("quota":{"quotaDay":10}}]})",
       {}, "ok"},
      {"GetBucketNotification",
       [](jex::Client& c) { return Show(GetBucketNotification(c, "bkt", nullptr)); },
       Json(R"({"notifications":[{"name":"n","quota":{"quotaSec":0.5},"apps":[{"eventUrl":"u"}]}]})"),
       "GET", "/bkt", {"notification"}, "", {},
       R"({"notifications":[{"id":"","name":"n","appId":"","status":"","encryption":{"key":""},)"
       R"("resources":null,"events":null,"apps":[{"id":"","eventUrl":"u","xVars":"","cfc":"",)"
       R"("xParams":""}],"contentType":{},"quota":{"quotaSec":0.5}}]})"},
      {"DeleteBucketNotification",
       [](jex::Client& c) { return Show(DeleteBucketNotification(c, "bkt", nullptr)); },
       Reply::Ok(), "DELETE", "/bkt", {"notification"}, "", {}, "ok"},
      {"PutBucketMirror: ampersands escaped in the body",
       [mirror](jex::Client& c) { return Show(PutBucketMirror(c, "bkt", &mirror, nullptr)); },
       Reply::Ok(), "PUT", "/bkt", {"mirroring"},
       R"({"bucketMirroringConfiguration":[{"sourceUrl":"http://o?a=1\u0026b=2",)"
       R"("passQuerystring":false,"mode":"","storageClass":"","passHeaders":null,)"
       R"("ignoreHeaders":null,"customHeaders":null,"backSourceUrl":"","resource":"",)"
       R"("suffix":"","fixedKey":"","prefixReplace":"","version":""}]})",
       {}, "ok"},
      {"PutBucketMirror of no record: null",
       [](jex::Client& c) { return Show(PutBucketMirror(c, "bkt", nullptr, nullptr)); },
       Reply::Ok(), "PUT", "/bkt", {"mirroring"}, "null", {}, "ok"},
      {"GetBucketMirror",
       [](jex::Client& c) { return Show(GetBucketMirror(c, "bkt", nullptr)); },
       Json(R"({"bucketMirroringConfiguration":[{"prefix":"p","passQueryString":true,)"
            R"("customHeaders":[{"headerName":"h","headerValue":"v"}]}]})"),
       "GET", "/bkt", {"mirroring"}, "", {},
       R"({"bucketMirroringConfiguration":[{"prefix":"p","sourceUrl":"","passQuerystring":true,)"
       R"("mode":"","storageClass":"","passHeaders":null,"ignoreHeaders":null,"customHeaders":)"
       R"([{"headerName":"h","headerValue":"v"}],"backSourceUrl":"","resource":"","suffix":"",)"
       R"("fixedKey":"","prefixReplace":"","version":""}]})"},
      {"DeleteBucketMirror",
       [](jex::Client& c) { return Show(DeleteBucketMirror(c, "bkt", nullptr)); }, Reply::Ok(),
       "DELETE", "/bkt", {"mirroring"}, "", {}, "ok"},
      {"PutBucketTag",
       [](jex::Client& c) {
         // Writing and reading use different shapes. The put sends tagKey and tagValue under
         // "tags", while the reply is read from tag_key and tag_value under "tag", so the two
         // records are not interchangeable.
         PutBucketTagArgs tags{{{"k", "v"}}};
         return Show(PutBucketTag(c, "bkt", &tags, nullptr));
       },
       Reply::Ok(), "PUT", "/bkt", {"tagging"}, R"({"tags":[{"tagKey":"k","tagValue":"v"}]})", {},
       "ok"},
      {"GetBucketTag", [](jex::Client& c) { return Show(GetBucketTag(c, "bkt", nullptr)); },
       Json(R"({"tag":[{"tag_key":"k","tag_value":"v"}]})"), "GET", "/bkt", {"tagging"}, "", {},
       R"({"tag":[{"tag_key":"k","tag_value":"v"}]})"},
      {"DeleteBucketTag", [](jex::Client& c) { return Show(DeleteBucketTag(c, "bkt", nullptr)); },
       Reply::Ok(), "DELETE", "/bkt", {"tagging"}, "", {}, "ok"},
      {"PutBucketVersioning",
       [](jex::Client& c) {
         BucketVersioningArgs a{"enabled"};
         return Show(PutBucketVersioning(c, "bkt", &a, nullptr));
       },
       Reply::Ok(), "PUT", "/bkt", {"versioning"}, R"({"status":"enabled"})", {}, "ok"},
      {"GetBucketVersioning",
       [](jex::Client& c) { return Show(GetBucketVersioning(c, "bkt", nullptr)); },
       Json(R"({"status":"suspended"})"), "GET", "/bkt", {"versioning"}, "", {},
       R"({"status":"suspended"})"},
      {"PutBucketInventory: the rule is the body, its id the query",
       [inv](jex::Client& c) {
         // The wrapper record does not show on the wire: the body is the rule itself. Its id is
         // used twice, as "id":"i1" in the body and as id=i1 in the query, and both are taken from
         // this one record.
         PutBucketInventoryArgs a{inv};
         return Show(PutBucketInventory(c, "bkt", &a, nullptr));
       },
       Reply::Ok(), "PUT", "/bkt", {"id=i1", "inventory"},
       R"({"id":"i1","status":"","resource":null,"schedule":"","destination":)"
       R"({"targetBucket":"t","format":"CSV"}})",
       {}, "ok"},
      {"PutBucketInventory with an empty id: the bare key",
       [](jex::Client& c) {
         // An empty id is accepted and sent as a bare "id" key, with "id":"" in the body. Only a
         // null record is refused, because then there is no rule to take an id from.
         PutBucketInventoryArgs a;
         return Show(PutBucketInventory(c, "bkt", &a, nullptr));
       },
       Reply::Ok(), "PUT", "/bkt", {"id", "inventory"},
       R"({"id":"","status":"","resource":null,"schedule":"","destination":)"
       R"({"targetBucket":"","format":""}})",
       {}, "ok"},
      {"GetBucketInventory: the whole reply is the rule",
       [](jex::Client& c) { return Show(GetBucketInventory(c, "bkt", "i1", nullptr)); },
       Json(R"({"id":"i1","schedule":"Weekly","monthlyDate":2})"), "GET", "/bkt",
       {"id=i1", "inventory"}, "", {},
       R"({"id":"i1","status":"","resource":null,"schedule":"Weekly","destination":)"
       R"({"targetBucket":"","format":""},"monthlyDate":2})"},
      {"GetBucketInventory with an empty id",
       [](jex::Client& c) { return Show(GetBucketInventory(c, "bkt", "", nullptr)); },
       Json(R"({})"), "GET", "/bkt", {"id", "inventory"}, "", {},
       R"({"id":"","status":"","resource":null,"schedule":"","destination":)"
       R"({"targetBucket":"","format":""}})"},
      {"ListBucketInventory",
       [](jex::Client& c) { return Show(ListBucketInventory(c, "bkt", nullptr)); },
       Json(R"({"inventoryRuleList":[{"id":"a"}]})"), "GET", "/bkt", {"inventory"}, "", {},
       R"({"inventoryRuleList":[{"id":"a","status":"","resource":null,"schedule":"",)"
       R"("destination":{"targetBucket":"","format":""}}]})"},
      {"DeleteBucketInventory with an empty id",
       [](jex::Client& c) { return Show(DeleteBucketInventory(c, "bkt", "", nullptr)); },
       Reply::Ok(), "DELETE", "/bkt", {"id", "inventory"}, "", {}, "ok"},
      {"PutBucketQuota",
       [](jex::Client& c) {
         // By position these are the object count and then the capacity in megabytes, which the
         // expected body confirms. Two numbers of the same kind would swap without a compiler
         // error, so the values differ to make a swap visible.
         BucketQuotaArgs a{100, 2048};
         return Show(PutBucketQuota(c, "bkt", &a, nullptr));
       },
       Reply::Ok(), "PUT", "/bkt", {"quota"}, R"({"maxObjectCount":100,"maxCapacityMegaBytes":2048})",
       {}, "ok"},
      {"GetBucketQuota", [](jex::Client& c) { return Show(GetBucketQuota(c, "bkt", nullptr)); },
       Json(R"({"maxObjectCount":5})"), "GET", "/bkt", {"quota"}, "", {},
       R"({"maxObjectCount":5,"maxCapacityMegaBytes":0})"},
      {"DeleteBucketQuota",
       [](jex::Client& c) { return Show(DeleteBucketQuota(c, "bkt", nullptr)); }, Reply::Ok(),
       "DELETE", "/bkt", {"quota"}, "", {}, "ok"},
      {"PutBucketRequestPayment",
       [](jex::Client& c) {
         RequestPaymentArgs a{"Requester"};
         return Show(PutBucketRequestPayment(c, "bkt", &a, nullptr));
       },
       Reply::Ok(), "PUT", "/bkt", {"requestPayment"}, R"({"requestPayment":"Requester"})", {},
       "ok"},
      {"GetBucketRequestPayment",
       [](jex::Client& c) { return Show(GetBucketRequestPayment(c, "bkt", nullptr)); },
       Json(R"({"requestPayment":"BucketOwner"})"), "GET", "/bkt", {"requestPayment"}, "", {},
       R"({"requestPayment":"BucketOwner"})"},

      // ---- object lock and user quota
      {"InitBucketObjectLock",
       [](jex::Client& c) {
         // The body spells this member "RetentionDays" with a capital R, while the reply to
         // GetBucketObjectLock uses "retentionDays" and the extend call "extendRetentionDays". The
         // spellings are part of the wire format and must not be made uniform.
         InitBucketObjectLockArgs a{30};
         return Show(InitBucketObjectLock(c, "bkt", &a, nullptr));
       },
       Reply::Ok(), "POST", "/bkt", {"objectlock"}, R"({"RetentionDays":30})", {}, "ok"},
      {"InitBucketObjectLock of no record: null",
       [](jex::Client& c) { return Show(InitBucketObjectLock(c, "bkt", nullptr, nullptr)); },
       Reply::Ok(), "POST", "/bkt", {"objectlock"}, "null", {}, "ok"},
      {"GetBucketObjectLock",
       [](jex::Client& c) { return Show(GetBucketObjectLock(c, "bkt", nullptr)); },
       Json(R"({"lockStatus":"IN_PROGRESS","createDate":1700000000,"retentionDays":30})"), "GET",
       "/bkt", {"objectlock"}, "", {},
       R"({"lockStatus":"IN_PROGRESS","createDate":1700000000,"expirationDate":0,"retentionDays":30})"},
      {"DeleteBucketObjectLock",
       [](jex::Client& c) { return Show(DeleteBucketObjectLock(c, "bkt", nullptr)); },
       Reply::Ok(), "DELETE", "/bkt", {"objectlock"}, "", {}, "ok"},
      {"CompleteBucketObjectLock: no body at all",
       [](jex::Client& c) { return Show(CompleteBucketObjectLock(c, "bkt", nullptr)); },
       Reply::Ok(), "POST", "/bkt", {"completeobjectlock"}, "", {{"Content-Md5", ""}}, "ok"},
      {"ExtendBucketObjectLock",
       [](jex::Client& c) {
         ExtendBucketObjectLockArgs a{7};
         return Show(ExtendBucketObjectLock(c, "bkt", &a, nullptr));
       },
       Reply::Ok(), "POST", "/bkt", {"extendobjectlock"}, R"({"extendRetentionDays":7})", {},
       "ok"},
      {"PutUserQuota: the endpoint's root",
       [](jex::Client& c) {
         UserQuotaArgs a{10, 4096};
         // Path style is switched on to show that it makes no difference here: an account-level
         // call has no bucket to put into the path, so the request still goes to "/" with
         // userQuota as its query.
         RukContext path = newDefaultRukContext();
         path.PathStyleEnable = true;
         return Show(PutUserQuota(c, &a, &path));
       },
       Reply::Ok(), "PUT", "/", {"userQuota"}, R"({"maxBucketCount":10,"maxCapacityMegaBytes":4096})",
       {}, "ok"},
      {"GetUserQuota", [](jex::Client& c) { return Show(GetUserQuota(c, nullptr)); },
       Json(R"({"maxBucketCount":3})"), "GET", "/", {"userQuota"}, "", {},
       R"({"maxBucketCount":3,"maxCapacityMegaBytes":0})"},
      {"DeleteUserQuota", [](jex::Client& c) { return Show(DeleteUserQuota(c, nullptr)); },
       Reply::Ok(), "DELETE", "/", {"userQuota"}, "", {}, "ok"},
  };
}

// A fatal assertion in the loop ends the whole test, so rows after one that sent no request, or
// more than one, are not run. Other mismatches are reported and the loop moves on to the next row.
TEST_F(BucketTest, EachOperationSendsItsRequestAndReadsItsReply) {
  for (const Row& row : OperationTable()) {
    // Failures inside the loop carry the row's name. Without it they would all point at the same
    // few assertions with nothing to tell the operations apart.
    SCOPED_TRACE(row.name);
    std::string result;
    auto recs = RunOnce([&] { result = row.call(*cli_); }, row.reply);
    // The result is compared before the request count is asserted, so when a call is refused
    // locally its error text is reported first and explains why no request was recorded.
    EXPECT_EQ(result, row.result);
    ASSERT_EQ(recs.size(), 1u);
    const RecordedRequest& r = recs[0];
    // An empty code means the emulator accepted the signature. Since it covers the request as
    // sent, this also guards against a client that alters the request after signing it.
    EXPECT_EQ(r.auth_code, "");
    EXPECT_FALSE(r.bad_digest);
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.raw_path, row.path);
    EXPECT_EQ(QueryItems(r.raw_query), row.query);
    EXPECT_EQ(r.body, row.body);
    for (const auto& [name, value] : row.headers) EXPECT_EQ(r.Header(name), value) << name;
    // A body always comes with its digest and length.
    if (!r.body.empty()) {
      // Both values are worked out from the bytes the service received. Rows without a body skip
      // this block; where a digest must be absent, the row says so itself with {"Content-Md5",
      // ""}.
      EXPECT_EQ(r.Header("Content-Md5"), Md5Base64(r.body));
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    }
  }
}

// What is refused before anything reaches the service.
TEST_F(BucketTest, RefusalsSendNothing) {
  // JSON has no way to write NaN, so this rule makes the encoding itself fail. The error must come
  // back to the caller and nothing may be sent.
  PutBucketNotificationSt nan;
  nan.Quota.QuotaSec = std::numeric_limits<double>::quiet_NaN();
  // This option fails without touching the table, so whatever the operation reports comes from the
  // returned error and not from a strange header or parameter.
  auto failing = [](OptionTable&) { return errors::New("bad option"); };
  // The calls are reduced to their Error, since a refusal has no record to look at. The wanted
  // text is in the form Show prints, including the "error: " prefix.
  struct Case {
    const char* name;
    std::function<Error(jex::Client&)> call;
    std::string want;
  };
  const std::string badName = "error: invalid bucket name: Bad_Bucket";
  const Case cases[] = {
      {"listing", [](jex::Client& c) { return ListObjects(c, "Bad_Bucket", nullptr, nullptr).err; },
       badName},
      {"head", [](jex::Client& c) { return HeadBucket(c, "Bad_Bucket", nullptr).Err; }, badName},
      {"replication listing, sent by the core, is checked all the same",
       [](jex::Client& c) { return ListBucketReplication(c, "Bad_Bucket", nullptr).err; }, badName},
      {"trash", [](jex::Client& c) { return PutBucketTrash(c, "Bad_Bucket", {}, nullptr); },
       badName},
      {"object lock", [](jex::Client& c) { return GetBucketObjectLock(c, "ab", nullptr).err; },
       "error: invalid bucket name: ab"},
      {"canned ACL and a document",
       [](jex::Client& c) { return PutBucketAcl(c, "bkt", "private", Text("{}"), nullptr); },
       "error: RUK does not support cannedAcl and acl file at the same time"},
      {"canned ACL outside the three",
       [](jex::Client& c) { return PutBucketAcl(c, "bkt", "Public-Read", nullptr, nullptr); },
       "error: invalid canned acl: Public-Read"},
      {"no logging document",
       [](jex::Client& c) { return PutBucketLogging(c, "bkt", nullptr, nullptr); },
       "error: logging config is nil"},
      {"no lifecycle document",
       [](jex::Client& c) { return PutBucketLifecycle(c, "bkt", nullptr, nullptr); },
       "error: lifecycle config is nil"},
      {"no copyright resources",
       [](jex::Client& c) { return PutBucketCopyrightProtection(c, nullptr, "bkt", {}); },
       "error: the resource to set copyright protection is empty"},
      {"no inventory record",
       [](jex::Client& c) { return PutBucketInventory(c, "bkt", nullptr, nullptr); },
       "error: inventory args is nil"},
      {"a record that cannot be written (instead of an empty body that could clear the rules)",
       [nan](jex::Client& c) { return PutBucketNotification(c, "bkt", {{nan}}, nullptr); },
       "error: json: unsupported value: NaN"},
      {"two ACL options",
       [](jex::Client& c) {
         // Both ACL settings arrive as options, so the clash is found while the options are
         // handled and the message carries that prefix. The clash between a canned ACL argument
         // and a document is found elsewhere and has its own text.
         return GetBucketAcl(c, "bkt", nullptr, {CannedAcl("private"), setHeader("x-jex-grant-read", "id=u")})
             .err;
       },
       "error: Handle options occur error: RUK only support one acl setting method at the same "
       "time"},
      {"a failing option on a put whose options come first",
       [failing](jex::Client& c) { return PutBucketQuota(c, "bkt", nullptr, nullptr, {failing}); },
       "error: Handle options occur error: bad option"},
      {"a failing option on an account-level call",
       [failing](jex::Client& c) { return DeleteUserQuota(c, nullptr, {failing}); },
       "error: Handle options occur error: bad option"},
  };
  // The scripted answer is a success, so a request that slipped through would be noticed twice:
  // the call would show "ok" instead of the expected refusal, and the list of recorded requests
  // would not be empty.
  for (const auto& c : cases) {
    auto recs = RunOnce([&] { EXPECT_EQ(Show(c.call(*cli_)), c.want) << c.name; }, Reply::Ok());
    EXPECT_TRUE(recs.empty()) << c.name;
  }
  // The option failure's cause stays reachable.
  Error err = DeleteBucket(*cli_, "bkt", nullptr, {failing});
  EXPECT_TRUE(errors::As<jex::JexClientError>(err));
}

TEST_F(BucketTest, StatusesEmptyRepliesAndTransportFailures) {
  // Below 300 is a success; a 3xx is never followed by this client and holds no answer.
  Reply r299;
  // This is the last status that counts as a success; the 399 below covers the other side of the
  // limit. DeleteBucketCors suits both because it returns just an Error, so no reply record comes
  // into play.
  r299.status = 299;
  auto recs = RunOnce([&] { EXPECT_EQ(Show(DeleteBucketCors(*cli_, "bkt", nullptr)), "ok"); },
                      r299);
  ASSERT_EQ(recs.size(), 1u);
  Reply r399;
  r399.status = 399;
  recs = RunOnce(
      [&] {
        // This answer has no JSON body to take a code or message from. The error is a
        // JexServiceError all the same, and its text must name the status because there is little
        // else to tell the caller.
        Error err = DeleteBucketCors(*cli_, "bkt", nullptr);
        auto se = errors::As<jex::JexServiceError>(err);
        // A fatal assertion inside a lambda leaves the lambda and not the test. It is needed here
        // because the next lines follow the pointer, and the test then goes on with the request
        // count.
        ASSERT_TRUE(se) << Show(err);
        EXPECT_EQ(se->StatusCode, 399);
        EXPECT_NE(err.Text().find("status 399"), std::string::npos) << Show(err);
      },
      r399);
  ASSERT_EQ(recs.size(), 1u);

  Reply r400;
  r400.status = 400;
  r400.body = R"({"code":"InvalidArgument","message":"m","requestId":"q"})";
  RunOnce(
      [&] {
        Error err = DeleteBucketCors(*cli_, "bkt", nullptr);
        auto se = errors::As<jex::JexServiceError>(err);
        ASSERT_TRUE(se) << Show(err);
        EXPECT_EQ(se->StatusCode, 400);
        // With a JSON body the code comes from the service's own words, while the status is still
        // the one of the HTTP response; the caller can branch on either.
        EXPECT_EQ(se->Code, "InvalidArgument");
      },
      r400);

  RunOnce(
      [&] {
        auto [rules, err] = GetBucketLifecycle(*cli_, "bkt", nullptr);
        auto se = errors::As<jex::JexServiceError>(err);
        ASSERT_TRUE(se) << Show(err);
        EXPECT_EQ(se->StatusCode, 500);
        // On failure the record pointer stays empty instead of pointing at a default record, so
        // callers have to look at the error before they use the result.
        EXPECT_FALSE(rules);
      },
      Reply::Error(500, "InternalError"));

  // An empty success body is the end of input, not an empty record.
  for (const auto& call : std::vector<std::function<Error()>>{
           [&] { return ListBuckets(*cli_, nullptr).err; },
           [&] { return ListObjects(*cli_, "bkt", nullptr, nullptr).err; },
           [&] { return GetBucketLocation(*cli_, "bkt", nullptr).err; },
           [&] { return GetBucketQuota(*cli_, "bkt", nullptr).err; },
       }) {
    // The comparison is for equality with io::EOF_, so the end of input reaches the caller
    // unwrapped. A reply of {} is different: the storage class row in the table gets an empty text
    // and no error from it.
    RunOnce([&] { EXPECT_EQ(call(), io::EOF_); }, Reply::Ok(""));
  }
  // The reply is valid JSON but an array where the record needs an object. Only the presence of an
  // error is checked, not its wording.
  RunOnce([&] { EXPECT_TRUE(GetBucketTag(*cli_, "bkt", nullptr).err); }, Reply::Ok("[1]"));

  // Nothing listens on a stopped emulator's port.
  std::string endpoint = emu_.Endpoint();
  emu_.Stop();
  // A new client is built from the saved address, so the call has to open a connection of its own
  // and cannot reuse one that the fixture's client opened before the emulator stopped.
  auto gone = NewClient(endpoint);
  Error err = GetBucketTrash(*gone, "bkt", nullptr).err;
  EXPECT_TRUE(errors::As<jex::JexClientError>(err)) << Show(err);
  EXPECT_TRUE(errors::As<jex::JexClientError>(HeadBucket(*gone, "bkt", nullptr).Err));
}

// Three outcomes for the response pointer: filled when the service answered, even with a failure;
// present but blank when the name was refused; null when an option failed. Code that reads the
// response after an error has to allow for all three.
TEST_F(BucketTest, HeadBucketKeepsTheResponseExceptAfterAnOptionFailure) {
  Reply forbidden = Reply::Error(403, "AccessDenied");
  // A response to HEAD carries no body, so the reply must not have one either. The error therefore
  // has to be built without a JSON code or message, and the test checks just the status.
  forbidden.no_error_body = true;
  forbidden.headers = {{"x-jex-bucket-type", "namespace"}};
  RunOnce(
      [&] {
        // HeadBucket returns the error first and the response second, the reverse of the value and
        // error order of the other calls. The bindings go by position, so the names must follow
        // that order.
        auto [err, resp] = HeadBucket(*cli_, "bkt", nullptr);
        auto se = errors::As<jex::JexServiceError>(err);
        ASSERT_TRUE(se) << Show(err);
        EXPECT_EQ(se->StatusCode, 403);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->StatusCode(), 403);
        // The reply was scripted with the name in lower case and is looked up here in mixed case:
        // header names compare without regard to case.
        EXPECT_EQ(resp->Header("X-Jex-Bucket-Type"), "namespace");
      },
      forbidden);

  auto [refusedErr, refused] = HeadBucket(*cli_, "B", nullptr);
  EXPECT_TRUE(refusedErr);
  ASSERT_TRUE(refused);  // nothing received: an empty response
  // Status 0 is no HTTP status, so it tells "nothing was received" apart from a real answer while
  // the pointer can still be followed.
  EXPECT_EQ(refused->StatusCode(), 0);

  auto failing = [](OptionTable&) { return errors::New("bad option"); };
  // This differs from the refused name above: the bucket name is fine, but the option fails and no
  // response object is made.
  auto [optErr, none] = HeadBucket(*cli_, "bkt", nullptr, {failing});
  EXPECT_TRUE(optErr);
  EXPECT_FALSE(none);
}

// Where the body's digest and length win over header options, and where the caller's do.
TEST_F(BucketTest, HeaderOptionsMeetTheBodyInEachOperationsOrder) {
  // A digest that does not match the bodies sent below. It works as a probe: if it reaches the
  // service the request is rejected, and if the operation overwrites it the request succeeds.
  const Option md5 = setHeader("Content-Md5", "AAAAAAAAAAAAAAAAAAAAAA==");
  auto recs = RunOnce(
      [&] {
        // This put sets the body first and applies the options afterwards, so the caller's digest
        // replaces the computed one. The emulator's digest check then answers BadDigest in place
        // of the scripted success.
        Error err = PutBucketTrash(*cli_, "bkt", {"t/"}, nullptr, {md5});
        auto se = errors::As<jex::JexServiceError>(err);
        ASSERT_TRUE(se) << Show(err);
        EXPECT_EQ(se->Code, "BadDigest");  // the caller's digest went out, and it is wrong
      },
      Reply::Ok());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Header("Content-Md5"), "AAAAAAAAAAAAAAAAAAAAAA==");

  // These puts work in the opposite order: options first, then the body with its digest and
  // length. The caller's wrong value is overwritten, so each call succeeds. Moving the body step
  // ahead of the options in one of them would turn its "ok" into BadDigest.
  for (const auto& put : std::vector<std::function<Error()>>{
           [&] {
             BucketQuotaArgs q{1, 2};
             return PutBucketQuota(*cli_, "bkt", &q, nullptr, {md5});
           },
           [&] {
             RequestPaymentArgs p{"Requester"};
             return PutBucketRequestPayment(*cli_, "bkt", &p, nullptr, {md5});
           },
           [&] {
             PutBucketInventoryArgs a;
             return PutBucketInventory(*cli_, "bkt", &a, nullptr, {md5});
           },
           [&] { return PutUserQuota(*cli_, nullptr, nullptr, {md5}); },
           [&] {
             InitBucketObjectLockArgs a{1};
             return InitBucketObjectLock(*cli_, "bkt", &a, nullptr, {md5});
           },
       }) {
    recs = RunOnce([&] { EXPECT_EQ(Show(put()), "ok"); }, Reply::Ok());
    ASSERT_EQ(recs.size(), 1u);
    // The expected digest is computed from the body that arrived, so the check holds for whatever
    // each put writes, including the account quota call made with a null record.
    EXPECT_EQ(recs[0].Header("Content-Md5"), Md5Base64(recs[0].body));
  }

  // A content type given as an option replaces the one the document puts set.
  recs = RunOnce(
      [&] {
        // The document puts set their JSON content type before the options run, so the caller's
        // value is the one left at the end.
        EXPECT_EQ(Show(PutBucketCors(*cli_, "bkt", Text("{}"), nullptr,
                                     {setHeader("Content-Type", "text/plain")})),
                  "ok");
      },
      Reply::Ok());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Header("Content-Type"), "text/plain");
}

// Adds a second endpoint to the fixture: the share link service is played by the emulator, while
// the client's own endpoint names a store that is never contacted and just has to appear in the
// request body.
class ShareLinkTest : public BucketTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the emulator's address, needed two lines below, exists
    // only once it has started.
    BucketTest::SetUp();
    // The share link endpoint is held outside the client, so a value left behind would carry over
    // to later tests in the same process. It is saved before being replaced and put back in
    // TearDown.
    saved_ = ShareLinkEndpoint();
    // The scheme has to be written out. An endpoint without one is contacted over TLS, which the
    // plain-HTTP emulator cannot answer; the last test uses exactly that.
    SetShareLinkEndpoint("http://" + emu_.Endpoint());
    // The share-link service and the store are told apart by the configured endpoint.
    cli_->Config->Endpoint = "https://r-east.store.example";
  }
  // GoogleTest runs this after a failed test body too, so the saved endpoint returns even when an
  // assertion ended the test early.
  void TearDown() override { SetShareLinkEndpoint(saved_); }

  std::string saved_;
};

TEST_F(ShareLinkTest, AskTheServiceAndReturnItsThreeMembers) {
  // The reply differs from the result in three ways: "extra" is dropped, the missing
  // linkExpireTime comes back as 0, and the ampersand in the URL is escaped in the returned text.
  Reply answer = Json(R"({"shareUrl":"https://s/l?a=1&b=2","shareCode":"abc123","extra":1})");
  RukContext v2 = newDefaultRukContext();
  v2.ApiVersion = "v2";
  // The casts give both list entries the same type. A plain nullptr beside a pointer would leave
  // the element type of the braced list undeducible and the loop would not compile. Both contexts
  // must lead to the same request, so the version does not change the path.
  for (const RukContext* ctx : {static_cast<const RukContext*>(nullptr),
                                static_cast<const RukContext*>(&v2)}) {
    std::string link;
    auto recs = RunOnce(
        [&] {
          // Bucket calls refuse names like Bad_Bucket, but this one sends "Upper_Case" on without
          // that check, and the name appears unchanged in the body.
          auto [text, err] = GetRukShareLink(*cli_, "Upper_Case", "dir/", "abc123", 3600, ctx);
          ASSERT_FALSE(err) << err.Text();
          link = text;
        },
        answer);
    EXPECT_EQ(link,
              R"({"shareUrl":"https://s/l?a=1\u0026b=2","linkExpireTime":0,"shareCode":"abc123"})");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].auth_code, "");  // signed with the client's keys
    EXPECT_EQ(recs[0].method, "POST");
    EXPECT_EQ(recs[0].raw_path, "/");
    EXPECT_EQ(recs[0].raw_query, "action");
    // The endpoint in the body is the one from the client's configuration, the store, and not the
    // share link address the request was sent to. If the two were mixed up, the loopback address
    // would show here.
    EXPECT_EQ(recs[0].body,
              R"({"bucket":"Upper_Case","endpoint":"https://r-east.store.example","prefix":"dir/",)"
              R"("shareCode":"abc123","durationSeconds":3600})");
  }
}

TEST_F(ShareLinkTest, CodeAndDurationLimits) {
  struct Case {
    std::string code;
    int64_t duration;
    std::string want;  // "" when accepted
  };
  // The duration limits are inclusive: 60 and 64800 seconds (18 x 3600) pass, while 59 and 64801
  // are refused. The code must have 0 or 6 bytes, so three two-byte characters count as six and
  // pass. Each row breaks at most one rule, so the wanted message is unambiguous.
  const Case cases[] = {
      {"", 60, ""},
      {"abcdef", 64800, ""},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 600, ""},  // six bytes, three characters
      {"a", 600, "shareCode length must be 0 or 6"},
      {"abcde", 600, "shareCode length must be 0 or 6"},
      {"abcdefg", 600, "shareCode length must be 0 or 6"},
      {"", 59, "duration must between 1 minute and 18 hours"},
      {"", 64801, "duration must between 1 minute and 18 hours"},
  };
  for (const auto& c : cases) {
    Error err;
    auto recs = RunOnce(
        [&] { err = GetRukShareLink(*cli_, "b", "", c.code, c.duration, nullptr).err; },
        Json(R"({"shareUrl":"u"})"));
    if (c.want.empty()) {
      // Accepted rows must also have sent one request, which shows that the limits let the call
      // through and that it did not merely end without an error.
      EXPECT_FALSE(err) << c.code << " " << c.duration << ": " << err.Text();
      EXPECT_EQ(recs.size(), 1u);
    } else {
      EXPECT_EQ(Show(err), "error: " + c.want);
      // A refusal of code or duration is a plain error, unlike a failing option or a transport
      // failure, which As finds as a JexClientError. Callers that sort errors by type will not see
      // this one as a client error.
      EXPECT_FALSE(errors::As<jex::JexClientError>(err));
      EXPECT_TRUE(recs.empty());
    }
  }
}

TEST_F(ShareLinkTest, ServiceFailuresAndAnEndpointWithoutSchemeGoesOverTls) {
  RunOnce(
      [&] {
        auto se = errors::As<jex::JexServiceError>(
            GetRukShareLink(*cli_, "b", "", "", 60, nullptr).err);
        // The assertion leaves just the lambda, and it has to come before the status is read
        // through the pointer.
        ASSERT_TRUE(se);
        EXPECT_EQ(se->StatusCode, 403);
      },
      Reply::Error(403, "AccessDenied"));
  // An empty success body is treated as in the bucket calls: the caller gets io::EOF_ itself and
  // not a link made of zero values.
  RunOnce([&] { EXPECT_EQ(GetRukShareLink(*cli_, "b", "", "", 60, nullptr).err, io::EOF_); },
          Reply::Ok(""));

  // The plain-HTTP emulator cannot answer a TLS handshake: the call fails on the transport.
  SetShareLinkEndpoint(emu_.Endpoint());
  // The reply scripted here is never delivered, because the exchange breaks off before there is an
  // HTTP request to answer. That is also why the recorded list must be empty while the error is a
  // client error and not a service error.
  auto recs = RunOnce(
      [&] {
        Error err = GetRukShareLink(*cli_, "b", "", "", 60, nullptr).err;
        EXPECT_TRUE(errors::As<jex::JexClientError>(err)) << Show(err);
      },
      Json("{}"));
  EXPECT_TRUE(recs.empty());
}

}  // namespace
}  // namespace tarnwell::ruk::api
