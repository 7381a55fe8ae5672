// The request layer's pure rules: host styles, bucket and key checks, the retry policy, option
// constructors and handlers, header parsing, tagging and content types.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "http/transport.h"
#include "jex/errors.h"
#include "services/ruk/api/object.h"
#include "services/ruk/api/object_attrs.h"
#include "services/ruk/api/options.h"
#include "services/ruk/api/request.h"
#include "services/ruk/api/settings.h"
#include "util/mime.h"

namespace tarnwell::ruk::api {
namespace {

// The host tables are built from the library's own constant, so they follow it if it changes.
const std::string W = kDomainWord;

// Builds a client that is used for its configuration; the tests below call the request layer's
// functions on it directly.
std::shared_ptr<jex::JexClient> ClientFor(const std::string& endpoint, bool cname) {
  auto conf = std::make_shared<jex::JexClientConfiguration>();
  conf->Endpoint = endpoint;
  conf->CnameEnabled = cname;
  return std::make_shared<jex::JexClient>(conf, nullptr);
}

TEST(HostStyle, EndpointBucketPathStyleAndCustomDomain) {
  const std::string B = "photos";
  // Requests start out in path style, with the bucket as first segment. Where the bucket moves
  // into the host, or a custom domain stands for it, that segment must be removed.
  const std::string uri = "/" + B + "/dir/file.txt";
  // The first row traced: endpoint r1.<word>.com with bucket photos gives host
  // photos.r1.<word>.com and URI /dir/file.txt. With path style the host stays as configured and
  // the URI keeps /photos. IP literals and foreign hosts keep the bucket in the path without being
  // asked, unless the custom domain flag is set. The CDN suffix, unlike the service domain,
  // matches in upper case too.
  struct Case {
    std::string endpoint;
    std::string bucket;
    bool pathStyle;
    bool cname;
    std::string host, uri, protocol;
  } cases[] = {
      {"http://r1." + W + ".com", B, false, false, B + ".r1." + W + ".com", "/dir/file.txt",
       "http"},
      {"http://r1." + W + ".com", B, true, false, "r1." + W + ".com", uri, "http"},
      {"https://r1." + W + ".com", B, false, false, B + ".r1." + W + ".com", "/dir/file.txt",
       "https"},
      {"r1." + W + ".com:8080", B, false, false, B + ".r1." + W + ".com:8080", "/dir/file.txt",
       "http"},
      {"https://10.0.0.5:8080", B, false, false, "10.0.0.5:8080", uri, "https"},
      {"https://10.0.0.5:8080", B, false, true, "10.0.0.5:8080", "/dir/file.txt", "https"},
      // A virtual host that names the same bucket, and one that names another.
      {B + ".r1." + W + ".com", B, false, false, B + ".r1." + W + ".com", "/dir/file.txt", "http"},
      {"other.r1." + W + ".com", B, false, false, B + ".r1." + W + ".com", "/dir/file.txt", "http"},
      {"cdn.example.org", B, false, true, "cdn.example.org", "/dir/file.txt", "http"},
      {"cdn.example.org", B, false, false, "cdn.example.org", uri, "http"},
      {"static" + std::string(kCdnSuffix), B, false, false, "static" + std::string(kCdnSuffix),
       "/dir/file.txt", "http"},
      {"STATIC.TARNWELLCDN.COM", B, false, false, "STATIC.TARNWELLCDN.COM", "/dir/file.txt",
       "http"},
      // Letter case counts in service hosts: this one is a foreign host, so path style.
      {"r1." + W + ".COM", B, false, false, "r1." + W + ".COM", uri, "http"},
      // Scheme prefixes are recognised in lower case only.
      {"HTTPS://r1." + W + ".com", B, false, false, "HTTPS://r1." + W + ".com", uri, "http"},
      {"[::1]:9000", B, false, false, "[::1]:9000", uri, "http"},
      {std::string(65, 'k') + ".r1." + W + ".com", B, false, false,
       std::string(65, 'k') + ".r1." + W + ".com", uri, "http"},
      // Account level: no bucket, no URI.
      {"r1." + W + ".com", "", false, false, "r1." + W + ".com", "", "http"},
  };
  for (const auto& c : cases) {
    auto cli = ClientFor(c.endpoint, c.cname);
    RukRequest req;
    req.SetBucket(c.bucket);
    // The row without a bucket also has no URI, and the call must leave it empty instead of making
    // it "/".
    req.SetUri(c.bucket.empty() ? "" : uri);
    RukContext ctx = newDefaultRukContext();
    ctx.PathStyleEnable = c.pathStyle;
    // Host, URI and protocol are all written into the request by this one call, so bucket, URI and
    // path style have to be set before it.
    setUriAndEndpoint(*cli, req, ctx, c.endpoint);
    std::string what = c.endpoint + " bucket=" + c.bucket + " path=" + std::to_string(c.pathStyle) +
                       " cname=" + std::to_string(c.cname);
    EXPECT_EQ(req.Host(), c.host) << what;
    EXPECT_EQ(req.Uri(), c.uri) << what;
    EXPECT_EQ(req.Protocol(), c.protocol) << what;
  }
}

TEST(HostStyle, Predicates) {
  EXPECT_EQ(getCnameUri(""), "");
  // The first segment, here the bucket, is dropped and the rest is kept with its leading slash.
  EXPECT_EQ(getCnameUri("/b/k/x"), "/k/x");
  EXPECT_EQ(getCnameUri("/b/"), "/");
  // A bucket without a key becomes "/", with or without a slash at its end. Only empty input stays
  // empty.
  EXPECT_EQ(getCnameUri("/b"), "/");
  EXPECT_EQ(getDomainWithoutPort("h.x:80"), "h.x");
  // The label before the service domain may have up to 64 characters. At 65 the host no longer
  // counts as a virtual host, which is why the long host in the table above goes path style.
  EXPECT_TRUE(isVirtualHost(std::string(64, 'k') + ".r." + W + ".com"));
  EXPECT_FALSE(isVirtualHost(std::string(65, 'k') + ".r." + W + ".com"));
  // The port is ignored, and what precedes the service domain does not matter.
  EXPECT_TRUE(isRukHost("anything." + W + ".com:443"));
  // A bare IPv6 address is not recognised as an IP host.
  EXPECT_FALSE(isIpHost("::1"));
  EXPECT_TRUE(isIpHost("127.0.0.1:80"));
  // Only the first label is exchanged: k.r.<word>.com becomes b.r.<word>.com.
  EXPECT_EQ(replaceEndpointByBucket("b", "k.r." + W + ".com"), "b.r." + W + ".com");
  // There is nothing to exchange when the host already names the bucket, or when the request has
  // no bucket.
  EXPECT_FALSE(needCompatibleBucketAndEndpoint("k", "k.r." + W + ".com"));
  EXPECT_FALSE(needCompatibleBucketAndEndpoint("", "k.r." + W + ".com"));
}

TEST(BucketAndKeyChecks, Table) {
  // The rows pin lengths from 3 to 63, refuse upper case and underscores, and allow a hyphen
  // inside the name but not at either end.
  struct {
    std::string name;
    bool valid;
  } buckets[] = {{"ab", false},
                 {"abc", true},
                 {std::string(63, 'a'), true},
                 {std::string(64, 'a'), false},
                 {"Abc", false},
                 {"a_c", false},
                 {"-abc", false},
                 {"abc-", false},
                 {"a-b-9", true}};
  for (const auto& b : buckets) EXPECT_EQ(isValidBucketName(b.name), b.valid) << b.name;

  // Two dots in a row are refused anywhere, even inside a name as in "a..b". The word "v1" is
  // refused alone or with slashes around it, but "v1/x" and "V1" are ordinary keys. Doubled
  // slashes inside a key are allowed.
  struct {
    std::string key;
    bool valid;
  } keys[] = {{"a..b", false}, {"/", false},    {"./", false},   {"v1", false},
              {"/v1/", false}, {"v1//", false}, {"", false},     {"v1/x", true},
              {"V1", true},    {"a//b", true},  {"./name", true}};
  for (const auto& k : keys) {
    Error err = validateObjectKey(k.key);
    EXPECT_EQ(!err, k.valid) << k.key;
    if (err) {
      // The message quotes the key unchanged, which lets a caller see exactly what was refused.
      EXPECT_EQ(err.Text(), "invalid object key: " + k.key);
    }
  }
}

TEST(RukRetryPolicy, DecisionsAndDelays) {
  const auto& p = *DEFAULT_RUK_RETRY_POLICY;
  // Both are transport errors and differ in kind: a reset may be tried again, a cancellation may
  // not.
  Error canceled = http::NewTransportError(http::ErrorKind::kCanceled, "context canceled");
  Error reset = http::NewTransportError(http::ErrorKind::kReset, "connection reset by peer");
  // The attempts value counts the retries already made, starting at 0. With the default policy the
  // third retry is granted at 2, and at 3 the budget is spent whatever the error is. An empty
  // error gives true as well, so ShouldRetry does not itself tell whether the call failed.
  struct {
    const char* what;
    Error err;
    int attempts;
    bool retry;
  } cases[] = {
      {"403", jex::NewJexServiceError("AccessDenied", "", "", 403), 0, true},
      {"403 third retry", jex::NewJexServiceError("AccessDenied", "", "", 403), 2, true},
      {"403 budget spent", jex::NewJexServiceError("AccessDenied", "", "", 403), 3, false},
      {"400 other", jex::NewJexServiceError("InvalidArgument", "", "", 400), 0, false},
      {"400 Http400", jex::NewJexServiceError("Http400", "", "", 400), 0, true},
      {"409 RequestExpired", jex::NewJexServiceError("RequestExpired", "", "", 409), 0, true},
      {"404", jex::NewJexServiceError("NoSuchKey", "", "", 404), 0, false},
      {"canceled", canceled, 0, false},
      {"reset", reset, 1, true},
      {"reset at 3", reset, 3, false},
      {"none", Error(), 0, true},
      {"client error", jex::NewJexClientError("x"), 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.ShouldRetry(c.err, c.attempts), c.retry) << c.what;
  // A budget of 0 refuses even the first retry.
  EXPECT_FALSE(RukRetryPolicy(0, 1, 1).ShouldRetry(Error(), 0));

  // The delay is 300 ms doubled per attempt and capped at 20000: attempt 6 gives 300 * 64 = 19200,
  // and attempt 7 would give 38400. The row with 1 << 30 makes sure that a huge count reaches the
  // cap without overflowing, and a negative count means no wait.
  struct {
    int attempts;
    int64_t ms;
  } delays[] = {{-1, 0}, {0, 300}, {1, 600}, {2, 1200}, {6, 19200}, {7, 20000}, {1 << 30, 20000}};
  for (const auto& d : delays) {
    EXPECT_EQ(p.GetDelayBeforeNextRetryInMillis(Error(), d.attempts).count(), d.ms) << d.attempts;
  }
}

// The headers an option list puts on a request.
std::map<std::string, std::string> HeadersOf(const std::vector<Option>& options,
                                             Error* err = nullptr) {
  // Starts from an empty request, so whatever comes back was put there by the options.
  RukRequest req;
  Error e = handleOptions(req, options);
  // Assigned on success as well, so a variable reused from an earlier failing call is cleared.
  // Without the pointer a failure is dropped here and shows only as missing headers.
  if (err) *err = e;
  return req.Headers();
}

TEST(Options, ConstructorsRefuseBadValuesSilently) {
  // Each limit is tested on both sides: 819200 and 838860800 are accepted, one less or one more is
  // not. Dates must have the exact HTTP form with a two-digit day and GMT; "UTC" is refused.
  struct {
    const char* what;
    Option opt;
    std::string header;  // empty: no option made
    std::string value;
  } cases[] = {
      {"traffic below", TrafficLimit(819199), "", ""},
      {"traffic above", TrafficLimit(838860801), "", ""},
      {"traffic min", TrafficLimit(819200), "x-jex-traffic-limit", "819200"},
      {"traffic max", TrafficLimit(838860800), "x-jex-traffic-limit", "838860800"},
      {"expires 0", ObjectExpires(0), "", ""},
      {"expires 7", ObjectExpires(7), "x-jex-object-expires", "7"},
      {"date UTC", IfModifiedSince("Sun, 06 Nov 1994 08:49:37 UTC"), "", ""},
      {"date ISO", IfModifiedSince("1994-11-06T08:49:37Z"), "", ""},
      {"date one-digit day", IfModifiedSince("Sun, 6 Nov 1994 08:49:37 GMT"), "", ""},
      {"date GMT", IfModifiedSince("Sun, 06 Nov 1994 08:49:37 GMT"), "If-Modified-Since",
       "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"unmodified GMT", IfUnModifiedSince("Sun, 06 Nov 1994 08:49:37 GMT"), "If-Unmodified-Since",
       "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"acl authenticated-read", CannedAcl("authenticated-read"), "", ""},
      {"acl public-read", CannedAcl("public-read"), "x-jex-acl", "public-read"},
      {"storage GLACIER", StorageClass("GLACIER"), "", ""},
      {"storage COLD", StorageClass("COLD"), "x-jex-storage-class", "COLD"},
      {"md5 empty", ContentMD5(""), "", ""},
      {"md5", ContentMD5("abc=="), "Content-Md5", "abc=="},
      {"process", Process("callback/x"), "x-jex-process", "callback/x"},
      {"tagging bad", TaggingStr("k1"), "", ""},
      {"tagging", TaggingStr("k1=v1&k2=v 2"), "x-jex-tagging", "k1=v1&k2=v+2"},
      {"if-match empty", IfMatch(""), "", ""},
      {"if-none-match", IfNoneMatch("\"e\""), "If-None-Match", "\"e\""},
  };
  for (const auto& c : cases) {
    // A constructor that refuses its value reports no error. It returns an empty Option, which a
    // caller can detect only by testing it as a bool.
    EXPECT_EQ(static_cast<bool>(c.opt), !c.header.empty()) << c.what;
    // The empty Option goes through handleOptions on purpose: it must be skipped, since calling an
    // empty std::function would throw.
    auto headers = HeadersOf({c.opt});
    if (c.header.empty()) {
      EXPECT_TRUE(headers.empty()) << c.what;
    } else {
      EXPECT_EQ(headers[c.header], c.value) << c.what;
    }
  }
  // Form fields follow the same rule: an empty value makes no option.
  EXPECT_FALSE(SetPostField("k", ""));
}

TEST(Options, LaterOptionsWinAndAclHeadersConflict) {
  // Options write into a table keyed by header name, so a second write replaces the first. The
  // empty Option between them changes nothing.
  auto headers = HeadersOf({IfMatch("\"one\""), Option(), IfMatch("\"two\"")});
  EXPECT_EQ(headers["If-Match"], "\"two\"");
  // The generic setter and the named constructor use the same table key, so order decides between
  // them too.
  headers = HeadersOf({setHeader("x-jex-storage-class", "STANDARD"), StorageClass("COLD")});
  EXPECT_EQ(headers["x-jex-storage-class"], "COLD");

  Error err;
  // A canned ACL and a grant header are two ways of setting the same thing. The combination is
  // refused as a client error, while the canned ACL alone passes below.
  HeadersOf({CannedAcl("private"), setHeader("x-jex-grant-read", "id=1")}, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "RUK only support one acl setting method at the same time");
  EXPECT_TRUE(errors::As<jex::JexClientError>(err));
  HeadersOf({CannedAcl("private")}, &err);
  EXPECT_FALSE(err);

  // A failing option ends the run before anything is applied.
  Error boom = errors::New("boom");
  RukRequest req;
  // IfMatch has already run when the second option fails. The request still has no headers,
  // because the table is applied only after all options have succeeded.
  Error got = handleOptions(req, {IfMatch("x"), [&](OptionTable&) { return boom; }});
  EXPECT_TRUE(errors::Is(got, boom));
  EXPECT_TRUE(req.Headers().empty());

  // Query parameters and the other kinds.
  Option param = [](OptionTable& t) {
    // The second member of the value says where the entry goes. This kind makes it a query
    // parameter instead of a header.
    t["versionId"] = optionValue{std::string("v7"), std::string(HttpParameter)};
    return Error();
  };
  (void)handleOptions(req, {param});
  EXPECT_EQ(req.Param("versionId"), "v7");
}

TEST(Options, ContextAndClientHandlers) {
  RukContext ctx = newDefaultRukContext();
  // Two entries of the context kind: one text and one bool. The bool is false, so the check below
  // also shows that a false value is applied and not taken for a missing one.
  Option v2 = [](OptionTable& t) {
    t[std::string(API_VERSION)] = optionValue{std::string("v2"), std::string(RukContextKind)};
    t[std::string(ENABLE_CALC_MD5)] = optionValue{false, std::string(RukContextKind)};
    return Error();
  };
  auto cli = ClientFor("127.0.0.1:1", false);
  auto http = std::make_shared<http::Client>();
  // The lambda holds its own shared pointer, and the client must end up with that same object, not
  // a copy.
  Option hc = [http](OptionTable& t) {
    t[std::string(HTTP_CLIENT)] = optionValue{http, std::string(JexClientKind)};
    return Error();
  };
  // One list carries both kinds of option. Each entry reaches the context or the client according
  // to its kind, whatever the order.
  ASSERT_FALSE(HandleRukClientOptions(*cli, ctx, {v2, hc}));
  EXPECT_EQ(ctx.ApiVersion, "v2");
  EXPECT_FALSE(ctx.EnableCalcMd5);
  EXPECT_EQ(cli->HTTPClient, http);

  // Not a core client: refused even without options.
  class Forwarder : public jex::Client {
   public:
    // The overrides exist to make the class complete. What matters is that the object is a
    // jex::Client but not a jex::JexClient.
    std::shared_ptr<jex::JexClientConfiguration> GetJexClientConfig() const override {
      return nullptr;
    }
    Error SendRequest(jex::JexRequest&, jex::JexResponse&) override { return {}; }
    Error SendRequestFromBytes(jex::JexRequest&, jex::JexResponse&, std::string_view) override {
      return {};
    }
    Error SendRequestV2(jex::JexRequest&, jex::JexResponse&) override { return {}; }
  } other;
  // The list is empty, so the error can come only from the client's type.
  Error err = handleJexClientOptions(other, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unknown jexClient type");
  // The outer handler puts its own prefix before the same message, so callers can tell which one
  // they went through.
  err = HandleRukClientOptions(other, ctx, {});
  EXPECT_EQ(err.Text(), "JexClient Options: unknown jexClient type");
}

TEST(Headers, OptionalNullHeadersAndUserMetadata) {
  RukRequest req;
  // Of these five, only two survive. A flag header is sent when it is "true" and left out when
  // "false", an empty value is dropped, and the ACL header is not accepted here despite its value.
  // "Expires" passes as given, without a check of its form.
  setOptionalNullHeaders(req, {{"x-jex-forbid-overwrite", "false"},
                               {"x-jex-content-crc32c-flag", "true"},
                               {"x-jex-acl", "private"},
                               {"Cache-Control", ""},
                               {"Expires", "soon"}});
  EXPECT_EQ(req.Headers(), (std::map<std::string, std::string>{
                               {"Expires", "soon"}, {"x-jex-content-crc32c-flag", "true"}}));

  // The name is lower-cased and prefixed, so "Project" becomes x-jex-meta-project. An entry with
  // an empty name is skipped without an error.
  std::map<std::string, std::string> meta = {{"Project", "a"}, {"", "skipped"}};
  ASSERT_FALSE(setUserMetadata(req, &meta));
  EXPECT_EQ(req.Header("x-jex-meta-project"), "a");
  // Names and values count together: 16384 + 16384 = 32768 is still accepted and one more byte is
  // not. The prefix is not counted, or this case would already fail.
  meta = {{std::string(16384, 'k'), std::string(16384, 'v')}};
  EXPECT_FALSE(setUserMetadata(req, &meta));
  meta = {{std::string(16384, 'k'), std::string(16385, 'v')}};
  Error err = setUserMetadata(req, &meta);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "MetadataTooLarge");
  // A null map means no metadata and is not an error.
  EXPECT_FALSE(setUserMetadata(req, nullptr));
}

TEST(Headers, Tagging) {
  // Input is taken as plain text and encoded once, so "%x" becomes "%25x" and a space becomes "+".
  // Each pair needs exactly one "=", a trailing "&" is refused, and a tag key may have 128
  // characters but not 129. The value of 100 slashes is refused although it is short as typed;
  // encoded like the "a/b" row, it would take 300.
  struct {
    std::string in;
    bool valid;
    std::string out;
  } cases[] = {
      {"k1=v1&k2=v 2", true, "k1=v1&k2=v+2"},
      {"a/b=%x", true, "a%2Fb=%25x"},
      {"k1", false, ""},
      {"k=v=w", false, ""},
      {"k=v&", false, ""},
      {"", false, ""},
      {std::string(128, 'k') + "=v", true, std::string(128, 'k') + "=v"},
      {std::string(129, 'k') + "=v", false, ""},
      {"k=" + std::string(100, '/'), false, ""},
      {std::string(4001, 'k'), false, ""},
  };
  for (const auto& c : cases) {
    // A refused string must also return empty text, so that no half-encoded tagging reaches a
    // header.
    auto [valid, out] = validObjectTagging(c.in);
    EXPECT_EQ(valid, c.valid) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Headers, HeaderKeysAndContentTypes) {
  EXPECT_EQ(toHttpHeaderKey("x-jex-meta-"), "X-Jex-Meta-");
  EXPECT_EQ(toHttpHeaderKey("content-md5"), "Content-Md5");
  // Only the first letter and those after a hyphen are raised. The others keep their case, so
  // "eTAG" gives "ETAG" and not "Etag".
  EXPECT_EQ(toHttpHeaderKey("eTAG"), "ETAG");
  // The expected type comes from the same lookup table, so the test does not depend on its exact
  // text.
  std::string jpg(*util::LookupMimeType(".jpg"));
  EXPECT_EQ(getDefaultContentType("photo.jpg"), jpg);
  // The extension is matched with its case, so ".JPG" falls back to the general type.
  EXPECT_EQ(getDefaultContentType("photo.JPG"), "application/octet-stream");
  EXPECT_EQ(getDefaultContentType("README"), "application/octet-stream");
  // The dot belongs to the directory, so the file has no extension.
  EXPECT_EQ(getDefaultContentType("dir.v2/file"), "application/octet-stream");
}

// A response record with the given header lines, as the HTTP layer hands them over.
RukResponse ResponseWith(std::vector<std::pair<std::string, std::string>> lines) {
  auto hr = std::make_shared<http::HttpResponse>();
  hr->StatusCode = 200;
  hr->Status = "200 OK";
  // Names are put in canonical form first. Add keeps a repeated name as a further value, which the
  // test with a header sent twice relies on.
  for (auto& [k, v] : lines) hr->Header.Add(http::CanonicalHeaderKey(k), v);
  RukResponse resp;
  resp.SetHttpResponse(http::Response(hr, std::chrono::nanoseconds(0)));
  return resp;
}

TEST(Headers, GetOptionsParseByTargetType) {
  auto resp = ResponseWith({{"Content-Length", "123"},
                            {"x-jex-flag", "yes"},
                            {"x-jex-on", "True"},
                            {"x-jex-list", "a,b"},
                            {"x-jex-meta-project-id", "7"},
                            {"x-jex-meta-Owner", "me"},
                            {"x-jex-count", "12x"}});
  // The count starts at 5 so that a value which does not parse, "12x", can be seen to leave the
  // target untouched instead of setting it to 0 or 12.
  int64_t length = 0, count = 5;
  bool flag = false, on = false;
  // The list starts with an entry to show that header values are appended to it and do not replace
  // it.
  std::vector<std::string> list = {"first"};
  std::map<std::string, std::string> meta;
  // The type of each target pointer selects the parsing. For a bool, "True" counts and "yes" gives
  // false without an error. The last entry has a null target for an absent header, which must do
  // no harm.
  ASSERT_FALSE(
      handleGetOptions(resp, {getHeader("Content-Length", &length), getHeader("x-jex-flag", &flag),
                              getHeader("x-jex-on", &on), getHeader("x-jex-list", &list),
                              getHeader("x-jex-meta-", &meta), getHeader("x-jex-count", &count),
                              getHeader("x-jex-absent", static_cast<std::string*>(nullptr))}));
  EXPECT_EQ(length, 123);
  EXPECT_FALSE(flag);
  EXPECT_TRUE(on);
  EXPECT_EQ(list, (std::vector<std::string>{"first", "a", "b"}));
  // The prefix is removed from each name and the rest keeps its canonical spelling, so project-id
  // is stored as Project-Id.
  EXPECT_EQ(meta, (std::map<std::string, std::string>{{"Owner", "me"}, {"Project-Id", "7"}}));
  EXPECT_EQ(count, 5);

  ObjectMeta m;
  auto bad = ResponseWith({{"Content-Length", "12x"}, {"Etag", "\"e\""}});
  // A length that does not parse is no error: the field keeps its 0 and the remaining headers are
  // still read.
  ASSERT_FALSE(handleGetOptions(bad, getObjectMetaOptions(m)));
  EXPECT_EQ(m.ContentLength, 0);
  EXPECT_EQ(m.ETag, "\"e\"");
  // Pins the number of headers the table covers, so adding or removing one needs a change here as
  // well.
  EXPECT_EQ(getObjectMetaOptions(m).size(), 28u);
}

// Each field of the record as the option table reaches it, in one comparable text.
std::map<std::string, std::string> MetaFields(ObjectMeta& m) {
  // The table holds pointers into the record, so the record must outlive it and cannot be const.
  // The options are only run to register those pointers; no response is read here.
  GetOptionTable table;
  for (const GetOption& opt : getObjectMetaOptions(m)) EXPECT_FALSE(opt(table));
  std::map<std::string, std::string> out;
  for (const auto& [key, target] : table) {
    // One branch per kind of target: text as it is, lists joined with "|", maps as "k=v;" pairs,
    // and numbers and bools through to_string.
    out[key] = std::visit(
        [](auto* p) -> std::string {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return *p;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            return strings::Join(*p, "|");
          } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
            std::string s;
            for (const auto& [k, v] : *p) s += k + "=" + v + ";";
            return s;
          } else {
            return std::to_string(*p);
          }
        },
        target);
  }
  return out;
}

TEST(Headers, ObjectMetaFilledDirectlyAsTheOptionTableFillsIt) {
  // Three replies: no headers at all, an ordinary set, and one of awkward spellings, repeats and
  // bad numbers. No expected values are listed, because the check is that both ways of filling the
  // record agree.
  const std::vector<std::vector<std::pair<std::string, std::string>>> replies = {
      {},
      {{"Content-Length", "4096"}, {"Etag", "\"e1\""}, {"x-jex-content-crc64ecma", "123"},
       {"x-jex-storage-class", "STANDARD"}, {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}},
      // Names in any case, a header sent twice (the first value counts), numbers that do not
      // parse, user metadata in several spellings and a name that is no token.
      {{"content-length", "12x"}, {"ETAG", "\"a\""}, {"etag", "\"b\""},
       {"X-JEX-VERSION-ID", "v1"}, {"x-jex-tagging-count", "3"}, {"x-jex-next-append-offset", "9"},
       {"x-jex-meta-Owner", "me"}, {"X-Jex-Meta-owner", "you"}, {"x-jex-meta-project-id", "7"},
       {"x-jex-meta-", "empty"}, {"x-jex-restore", "ongoing-request=\"true\""}},
  };
  for (const auto& lines : replies) {
    auto resp = ResponseWith(lines);
    ObjectMeta viaTable, direct;
    ASSERT_FALSE(handleGetOptions(resp, getObjectMetaOptions(viaTable)));
    // Reads the same response without the option table. A header added to one route and not the
    // other shows up as a difference once a reply contains it.
    fillObjectMeta(resp, direct);
    EXPECT_EQ(MetaFields(direct), MetaFields(viaTable)) << lines.size() << " header lines";
  }
  // A name kept as sent because it is no token is matched only as sent.
  auto hr = std::make_shared<http::HttpResponse>();
  // Added without CanonicalHeaderKey, unlike in ResponseWith, so the trailing space and the lower
  // case stay.
  hr->Header.Add("x-jex-version-id ", "spaced");
  hr->Header.Add("X-Jex-Meta-a b", "odd");
  RukResponse odd;
  odd.SetHttpResponse(http::Response(hr, std::chrono::nanoseconds(0)));
  ObjectMeta viaTable, direct;
  ASSERT_FALSE(handleGetOptions(odd, getObjectMetaOptions(viaTable)));
  fillObjectMeta(odd, direct);
  EXPECT_EQ(MetaFields(direct), MetaFields(viaTable));
  EXPECT_EQ(direct.VersionId, "");
  // This name has a space too, but it was sent with the prefix in canonical form, so it matches.
  // The rest of the name is kept as it came.
  EXPECT_EQ(direct.UserMeta, (std::map<std::string, std::string>{{"a b", "odd"}}));
}

TEST(AclRecords, JsonFormsKeepTheWireKeys) {
  GrantType g;
  g.Grantee = {{"*"}};
  g.Permission = {"READ"};
  // The condition is written in full even when nothing is set in it: its three nested objects
  // appear as {}, while its unset address list and transport flag are left out.
  EXPECT_EQ(PutObjectAclBody({{g}}),
            R"({"accessControlList":[{"grantee":[{"id":"*"}],"permission":["READ"],)"
            R"("condition":{"referer":{},"currentTime":{},"userAgent":{}}}]})");
  // Unset lists are written as null, not as [].
  EXPECT_EQ(PutObjectAclBody({{GrantType{}}}),
            R"({"accessControlList":[{"grantee":null,"permission":null,)"
            R"("condition":{"referer":{},"currentTime":{},"userAgent":{}}}]})");

  // The keys are spelled differently from what is written above, "AccessControlList" and "ID" for
  // instance, and must still be found. Parts of the condition that are absent keep their defaults.
  const char* doc =
      R"({"AccessControlList":[{"grantee":[{"ID":"u1"}],"permission":["READ","WRITE"],)"
      R"("condition":{"ipAddress":["10.0.0.0/8"],"secureTransport":true,)"
      R"("currentTime":{"dateLessThan":"2030-01-01T00:00:00Z"}},"effect":"Allow"}]})";
  GetObjectAclResult r;
  ASSERT_FALSE(DecodeReply(doc, &r));
  ASSERT_EQ(r.AccessControlList.size(), 1u);
  const auto& got = r.AccessControlList[0];
  EXPECT_EQ(got.Grantee[0].Id, "u1");
  EXPECT_EQ(got.Permission, (std::vector<std::string>{"READ", "WRITE"}));
  EXPECT_EQ(got.Condition.IpAddress, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_TRUE(got.Condition.SecureTransport);
  EXPECT_EQ(got.Condition.CurrentTime.DateLessThan, "2030-01-01T00:00:00Z");
  EXPECT_EQ(got.Effect, "Allow");
  // The written text is read and written again, and the two texts are compared. The document
  // itself cannot serve for that, because its key spellings differ from the written form.
  const std::string back = PutObjectAclBody({r.AccessControlList});
  GetObjectAclResult again;
  ASSERT_FALSE(DecodeReply(back, &again));
  EXPECT_EQ(PutObjectAclBody({again.AccessControlList}), back);

  // An object where a list belongs is an error and not an empty list.
  EXPECT_TRUE(DecodeReply(R"({"accessControlList":{}})", &r));
}

}  // namespace
}  // namespace tarnwell::ruk::api
