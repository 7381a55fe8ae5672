// The low-level request record, its texts, the client settings and the process-wide clients.
#include "http/request.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "http/client_config.h"
#include "http/secrets.h"
#include "http/server/raw_server.h"

namespace tarnwell::http {
namespace {

using namespace std::chrono_literals;

TEST(Request, EndpointHostAndPort) {
  struct Case {
    std::string protocol_before;
    std::string endpoint;  // through SetEndpoint, or SetHost when protocol_before is set
    std::string protocol, host;
    int port;
  };
  const Case cases[] = {
      {"", "https://10.0.0.1", "https", "10.0.0.1", 443},
      {"", "10.0.0.1:8080", "http", "10.0.0.1:8080", 8080},
      {"", "https://[::1]:8443", "https", "[::1]:8443", 443},  // after the first ":" no number
      {"", "http://h/with/path", "http", "h/with/path", 80},
      {"HTTPS", "h", "HTTPS", "h", 0},
  };
  for (const auto& tc : cases) {
    Request r;
    if (tc.protocol_before.empty()) {
      r.SetEndpoint(tc.endpoint);
    } else {
      r.SetProtocol(tc.protocol_before);
      r.SetHost(tc.endpoint);
    }
    EXPECT_EQ(r.Protocol(), tc.protocol) << tc.endpoint;
    EXPECT_EQ(r.Host(), tc.host) << tc.endpoint;
    EXPECT_EQ(r.Port(), tc.port) << tc.endpoint;
  }
  Request kept;
  kept.SetEndpoint("http://a:9000");
  kept.SetHost("b");
  EXPECT_EQ(kept.Port(), 9000);
  EXPECT_EQ(kept.Endpoint(), "http://b");
  EXPECT_EQ(Request().Endpoint(), "");
}

TEST(Request, QueryStringAndUrls) {
  Request r;
  r.SetEndpoint("http://h:81");
  r.SetUri("/b/k");
  EXPECT_EQ(r.GenerateUrl(false), "http://h:81/b/k?");
  EXPECT_EQ(r.GenerateUrl(true), "http://h:81:81/b/k?");
  r.SetParam("acl", "");
  r.SetParam("a", "x y/z");
  EXPECT_EQ(r.QueryString(), "a=x%20y%2Fz&acl");
  EXPECT_EQ(r.Param("a"), "x y/z");
  EXPECT_EQ(r.Header("missing"), "");
}

TEST(Request, TextFormsNeverShowSecrets) {
  Request r;
  r.SetEndpoint("http://h");
  r.SetMethod("PUT");
  r.SetUri("/b/k");
  r.SetHeader("authorization", "jex-auth-v1/AK/20240501/region/deadbeefsignature");
  r.SetHeader("X-Jex-Security-Token", "tok-secret");
  r.SetHeader("x-jex-server-side-encryption-customer-key", "key-secret");
  r.SetHeader("x-jex-copy-source-server-side-encryption-customer-key", "key2-secret");
  r.SetHeader("x-jex-meta-a", "visible");
  r.SetParam("x-jex-security-token", "tok-param-secret");
  r.SetParam("authorization", "jex-auth-v1/AK/x/sigparam");
  std::string text = r.String();
  for (const char* secret : {"deadbeefsignature", "tok-secret", "key-secret", "key2-secret",
                             "tok-param-secret", "sigparam"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find("\tauthorization=jex-auth-v1/AK/20240501/region/"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\tX-Jex-Security-Token=***"), std::string::npos) << text;
  EXPECT_NE(text.find("\tx-jex-meta-a=visible"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("\tPUT http://h/b/k?", 0), 0u) << text;

  // Error texts carry URLs: the same list applies there.
  UrlError e("Get", "http://h/k?x-jex-security-token=abc&b=1", errors::New("boom"));
  EXPECT_EQ(e.Text(), "Get \"http://h/k?x-jex-security-token=***&b=1\": boom");
  EXPECT_EQ(MaskUrl("http://user:pw@h:1/p@q?a=1"), "http://user:***@h:1/p@q?a=1");
  EXPECT_EQ(MaskUrl("http://h/p:x@y"), "http://h/p:x@y");
}

TEST(Secrets, VendorSignaturesCredentialsAndTokensAreMaskedInEveryCase) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      // Signature V4 and V2 presigned links: signature, credential and token, any case.
      {"https://b.s3.example/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKID%2F20240501"
       "%2Fr%2Fs3%2Faws4_request&X-Amz-Date=20240501T000000Z&X-Amz-Expires=3600"
       "&X-Amz-Security-Token=tok&X-Amz-SignedHeaders=host&X-Amz-Signature=f00d",
       "https://b.s3.example/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=***"
       "&X-Amz-Date=20240501T000000Z&X-Amz-Expires=3600&X-Amz-Security-Token=***"
       "&X-Amz-SignedHeaders=host&X-Amz-Signature=***"},
      {"http://h/k?AWSAccessKeyId=AKID&Expires=1&Signature=abc%3D",
       "http://h/k?AWSAccessKeyId=***&Expires=1&Signature=***"},
      {"http://h/k?x-amz-signature=a&X-AMZ-SIGNATURE=b&X%2DAmz%2DSignature=c",
       "http://h/k?x-amz-signature=***&X-AMZ-SIGNATURE=***&X%2DAmz%2DSignature=***"},
      // The other vendors.
      {"http://h/k?OSSAccessKeyId=AK&Expires=1&Signature=s&security-token=t",
       "http://h/k?OSSAccessKeyId=***&Expires=1&Signature=***&security-token=***"},
      {"http://h/k?q-sign-algorithm=sha1&q-ak=AK&q-signature=s&x-cos-security-token=t&sign=z",
       "http://h/k?q-sign-algorithm=sha1&q-ak=***&q-signature=***&x-cos-security-token=***"
       "&sign=***"},
      {"http://h/k?e=1700000000&token=AK:sig=", "http://h/k?e=1700000000&token=***"},
      {"http://h/k?access_token=a&Token=b&signature=c#frag",
       "http://h/k?access_token=***&Token=***&signature=***#***"},
      // Our own presigned links.
      {"http://h/k?authorization=jex-auth-v1%2FAK%2F20240501%2Fsig&x-jex-security-token=t",
       "http://h/k?authorization=jex-auth-v1/AK/20240501/&x-jex-security-token=***"},
      // Parameters that are no secrets stay; a key alone stays.
      {"http://h/k?versionId=1&response-content-type=a%2Fb&token",
       "http://h/k?versionId=1&response-content-type=a%2Fb&token"},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaskUrl(tc.url), tc.want) << tc.url;
  for (const char* h : {"Authorization", "Cookie", "X-Jex-Security-Token", "x-amz-security-token",
                        "X-Amz-Server-Side-Encryption-Customer-Key", "x-oss-security-token",
                        "x-cos-server-side-encryption-customer-key", "Proxy-Authorization"}) {
    EXPECT_TRUE(IsSecretHeader(h)) << h;
    EXPECT_EQ(MaskHeaderValue(h, "v-secret").find("secret"), std::string::npos) << h;
  }
  for (const char* h : {"Content-Type", "x-jex-meta-token", "Host", "x-amz-date"}) {
    EXPECT_FALSE(IsSecretHeader(h)) << h;
  }
  // A link in a header that is no secret itself (the source a fetch names) is masked as a link.
  EXPECT_EQ(
      MaskHeaderValue("x-jex-fetch-source",
                      "http://h/k?authorization=jex-auth-v1%2FAK%2F1%2Fsig&x-jex-security-token=t"),
      "http://h/k?authorization=jex-auth-v1/AK/1/&x-jex-security-token=***");
  EXPECT_EQ(MaskHeaderValue("x-jex-symlink-target", "ruk://other/t2"), "ruk://other/t2");
  EXPECT_FALSE(IsSecretParam("e"));  // a link's expiry is no secret
  EXPECT_TRUE(IsSecretParam("Q-Signature"));
}

TEST(Secrets, TokensAndKeysOfTheOtherSourcesAreMaskedAndTheirNeighboursKept) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      // TOS presigned links.
      {"https://b.tos.example/k?X-Tos-Algorithm=TOS4-HMAC-SHA256&X-Tos-Credential=AK%2F20240501"
       "%2Fr%2Ftos%2Frequest&X-Tos-Date=20240501T000000Z&X-Tos-Expires=60"
       "&X-Tos-Security-Token=tok&X-Tos-SignedHeaders=host&X-Tos-Signature=f00d",
       "https://b.tos.example/k?X-Tos-Algorithm=TOS4-HMAC-SHA256&X-Tos-Credential=***"
       "&X-Tos-Date=20240501T000000Z&X-Tos-Expires=60&X-Tos-Security-Token=***"
       "&X-Tos-SignedHeaders=host&X-Tos-Signature=***"},
      // OBS, KS3 and FDS presigned links: the key id beside the signature.
      {"http://h/k?AccessKeyId=AK1&Expires=1&Signature=s1",
       "http://h/k?AccessKeyId=***&Expires=1&Signature=***"},
      {"http://h/k?KSSAccessKeyId=AK2&Expires=1&Signature=s2",
       "http://h/k?KSSAccessKeyId=***&Expires=1&Signature=***"},
      {"http://h/k?GalaxyAccessKeyId=AK3&Expires=1&Signature=s3",
       "http://h/k?GalaxyAccessKeyId=***&Expires=1&Signature=***"},
      // WebHDFS: the delegation token goes, the user name and the operation stay.
      {"http://nn:9870/webhdfs/v1/d/f?op=OPEN&user.name=hdfs&delegation=DT&offset=0",
       "http://nn:9870/webhdfs/v1/d/f?op=OPEN&user.name=hdfs&delegation=***&offset=0"},
      // The file platform: the space token goes, the app id and the paths stay.
      {"http://v/vorda/1.0/file/metas?appid=app+1&dlink=1&paths=%5B%22a%22%5D&spacetoken=SECRET",
       "http://v/vorda/1.0/file/metas?appid=app+1&dlink=1&paths=%5B%22a%22%5D&spacetoken=***"},
      {"http://v/p?SpaceToken=a&space%74oken=b", "http://v/p?SpaceToken=***&space%74oken=***"},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaskUrl(tc.url), tc.want) << tc.url;
  EXPECT_EQ(MaskQuery("appid=1&spacetoken=S&paths=p&delegation=D&user.name=u"),
            "appid=1&spacetoken=***&paths=p&delegation=***&user.name=u");
  for (const char* h : {"X-Tos-Security-Token", "x-obs-security-token"}) {
    EXPECT_TRUE(IsSecretHeader(h)) << h;
    EXPECT_EQ(MaskHeaderValue(h, "tok-secret"), "***") << h;
  }
  for (const char* h : {"x-tos-date", "x-obs-date", "x-tos-meta-a"}) {
    EXPECT_FALSE(IsSecretHeader(h)) << h;
  }
  // The error of a failed request (what log lines and the control server are given).
  UrlError e("Get", "http://v/vorda/1.0/file/metas?appid=a&spacetoken=SECRET", errors::New("eof"));
  EXPECT_EQ(e.Text(), "Get \"http://v/vorda/1.0/file/metas?appid=a&spacetoken=***\": eof");
}

// Beyond the vendors' names: every header of the secret list sent as a parameter, and any
// parameter whose name is "sig" or holds token, secret, signature, password, credential, key or
// auth; ";" separates items as "&" does; a fragment is masked whole.
TEST(Secrets, ParametersNamedForSecretsAreMaskedWhicheverStoreNamedThem) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      // Header names of the list as parameters.
      {"http://h/k?x-obs-security-token=t&a=1", "http://h/k?x-obs-security-token=***&a=1"},
      {"http://h/k?X-Amz-Server-Side-Encryption-Customer-Key=K&cookie=c&Set-Cookie=s",
       "http://h/k?X-Amz-Server-Side-Encryption-Customer-Key=***&cookie=***&Set-Cookie=***"},
      // The words, anywhere in the name and in any case.
      {"http://h/k?user=u&password=p&Secret=s&client_secret=c",
       "http://h/k?user=u&password=***&Secret=***&client_secret=***"},
      {"http://h/k?sv=2020&se=2024&sp=r&sig=abc%3D&SIG=d",
       "http://h/k?sv=2020&se=2024&sp=r&sig=***&SIG=***"},
      {"http://h/k?SecurityToken=t&key=k&apikey=a&X-Api-Key=x&auth=u&Credential=c",
       "http://h/k?SecurityToken=***&key=***&apikey=***&X-Api-Key=***&auth=***&Credential=***"},
      {"http://h/k?X-Goog-Credential=c&X-Goog-Signature=s&X-Goog-SignedHeaders=host",
       "http://h/k?X-Goog-Credential=***&X-Goog-Signature=***&X-Goog-SignedHeaders=host"},
      {"http://h/k?api%4Bey=v&pass%77ord=p", "http://h/k?api%4Bey=***&pass%77ord=***"},
      // Names that hold a word are masked though they are no secret: the rule has no exceptions.
      {"http://h/b?max-keys=100&key-marker=k&continuation-token=c",
       "http://h/b?max-keys=***&key-marker=***&continuation-token=***"},
      // Names without a word stay, those of multipart uploads and versions among them.
      {"http://h/b/k?prefix=p&delimiter=%2F&marker=m&partNumber=2&uploadId=u&versionId=v"
       "&q-sign-algorithm=sha1&Expires=1&op=OPEN&user.name=hdfs",
       "http://h/b/k?prefix=p&delimiter=%2F&marker=m&partNumber=2&uploadId=u&versionId=v"
       "&q-sign-algorithm=sha1&Expires=1&op=OPEN&user.name=hdfs"},
      // ";" separates as "&" does; each separator is kept.
      {"http://h/k?a=1;token=t;b=2", "http://h/k?a=1;token=***;b=2"},
      {"http://h/k?sig=s;se=1&key=k;x", "http://h/k?sig=***;se=1&key=***;x"},
      {"http://h/k?a=1&token=t;b=2", "http://h/k?a=1&token=***;b=2"},
      // A name alone carries no value.
      {"http://h/k?token&password", "http://h/k?token&password"},
      // Fragments: masked whole, with or without a query, whatever they hold.
      {"http://h/k#access_token=t&state=1", "http://h/k#***"},
      {"http://h/k?a=1#t", "http://h/k?a=1#***"},
      {"http://h/k#frag?token=t&a=1", "http://h/k#***"},
      {"http://h/k?#", "http://h/k?#"},
      {"http://h/k#", "http://h/k#"},
      {"http://u:p#w@h/k#s", "http://u:***@h"},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaskUrl(tc.url), tc.want) << tc.url;
  EXPECT_EQ(MaskQuery("a=1;spacetoken=S&apikey=K"), "a=1;spacetoken=***&apikey=***");
  // Headers keep their own list: a header named for a word is masked only when listed.
  EXPECT_FALSE(IsSecretHeader("x-jex-meta-token"));
}

TEST(Secrets, CutQueryDropsQueryAndFragmentAndMasksAPassword) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://d.example/f?sign=S&x=1", "https://d.example/f"},
      {"https://d.example/f#frag?x", "https://d.example/f"},
      {"http://h/a/b", "http://h/a/b"},
      {"http://h?x=1", "http://h"},
      // A raw "?" in the password: what follows the host may be a query's rest, so it goes too.
      {"http://u:pa?ss#w@h/p?q=1", "http://u:***@h"},
      {"http://u@h/p?q=1", "http://u@h/p"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(CutQuery(tc.url), tc.want) << tc.url;
}

TEST(Secrets, PasswordsEndAtTheLastAtSignOfTheAuthority) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"http://user:pa#ss@proxy:3128", "http://user:***@proxy:3128"},
      {"http://user:pa/ss?x@proxy:3128/", "http://user:***@proxy:3128"},
      {"http://user:p@ss@proxy", "http://user:***@proxy"},
      {"user:pa#ss@proxy:8080", "user:***@proxy:8080"},  // as proxy settings are written
      {"http://u:pw@h:1/x@y?token=t", "http://u:***@h:1/x@y?token=***"},
      {"http://user:pw@h:1/p@q?a=1", "http://user:***@h:1/p@q?a=1"},
      {"http://h/p:x@y", "http://h/p:x@y"},  // an "@" in a path is no user part
      {"http://h/p?q=a:b@c", "http://h/p?q=a:b@c"},
      {"http://user@h/", "http://user@h/"},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaskUrl(tc.url), tc.want) << tc.url;

  // The error of a URL that does not parse names it masked.
  auto [u, err] = Url::Parse("http://user:pa#ss@[bad");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("pa#ss"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("ss@"), std::string::npos) << err.Text();
  // A URL's text form is masked; its wire form is not.
  auto [ok, oerr] = Url::Parse("http://h/k?Signature=abc&a=1");
  ASSERT_FALSE(oerr);
  EXPECT_EQ(ok.String(), "http://h/k?Signature=***&a=1");
  EXPECT_EQ(ok.Href(), "http://h/k?Signature=abc&a=1");
}

TEST(Headers, NamesMustBeTokens) {
  for (const char* ok : {"x-jex-meta-a", "Content-Type", "a!#$%&'*+-.^_`|~9", "X"}) {
    EXPECT_TRUE(ValidHeaderName(ok)) << ok;
  }
  std::vector<std::string> bad = {
      "", "a b", "a\tb", "a:b", "a\"b", "a\x7f", "a\x80", "a\xc3\xa9", std::string("a\0b", 3)};
  for (char c : std::string("(),/;<=>?@[\\]{}")) bad.push_back(std::string("x") + c + "y");
  for (const auto& name : bad) EXPECT_FALSE(ValidHeaderName(name)) << name;
  EXPECT_TRUE(ValidHeaderValue("a b\t\"(c)\""));
  EXPECT_FALSE(ValidHeaderValue("a\r\nb: c"));
}

TEST(ClientConfig, CopyAndMerge) {
  ClientConfig set;
  set.RedirectDisabled = set.DisableKeepAlives = true;
  ClientConfig cleared;
  cleared.ReadTimeout = 5s;
  set.Copy(&cleared);
  EXPECT_FALSE(set.RedirectDisabled);
  EXPECT_FALSE(set.DisableKeepAlives);
  EXPECT_EQ(set.ReadTimeout, std::optional<std::chrono::nanoseconds>(5s));
  set.Copy(nullptr);
  EXPECT_EQ(set.ReadTimeout, std::optional<std::chrono::nanoseconds>(5s));

  std::vector<int> order;
  ClientConfig a, b;
  a.PostRead.push_back([&](size_t, const Error&) { order.push_back(1); });
  b.PostRead.push_back([&](size_t, const Error&) { order.push_back(2); });
  b.NoVerifySSL = true;
  ClientConfig merged = MergeWithDefaultConfig({&a, nullptr, &b});
  ASSERT_EQ(merged.PostRead.size(), 2u);
  for (auto& h : merged.PostRead) h(1, Error());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(merged.NoVerifySSL);
  EXPECT_FALSE(NewTransportCustom(merged)->InsecureSkipVerify);
  EXPECT_EQ(merged.DialTimeout, std::optional<std::chrono::nanoseconds>(30s));
  EXPECT_EQ(merged.HTTPClientTimeout, std::optional<std::chrono::nanoseconds>(1200s));
  EXPECT_FALSE(merged.ReadTimeout.has_value());

  ClientConfig insecure;
  insecure.NoVerifySSL = true;
  auto t = NewTransportCustom(MergeWithDefaultConfig({&insecure}));
  EXPECT_FALSE(t->InsecureSkipVerify);
  EXPECT_TRUE(NewTransportCustom(insecure)->InsecureSkipVerify);
  EXPECT_EQ(t->MaxIdleConnsPerHost, 500);
  EXPECT_EQ(t->ResponseHeaderTimeout, 60s);
  EXPECT_EQ(t->IdleConnTimeout, 90s);
}

TEST(ClientConfig, DialerWrapsConnectionsWithItsLimitsAndHooks) {
  testing::RawServer srv([](testing::RawConn& c) { c.Hold(2000); });
  ClientConfig cfg;
  cfg.ReadTimeout = 7s;
  cfg.PostRead.push_back([](size_t, const Error&) {});
  auto made = NewDialer(MergeWithDefaultConfig({&cfg}));
  Dialer plain = *made;  // not owned by a shared_ptr
  for (Dialer* d : {made.get(), &plain}) {
    auto [conn, err] = d->Dial("tcp", srv.host());
    ASSERT_FALSE(err) << err.Text();
    auto tc = std::dynamic_pointer_cast<timeoutConn>(conn);
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->ReadWaitLimit(), std::optional<std::chrono::nanoseconds>(7s));
    EXPECT_EQ(tc->WriteWaitLimit(), std::optional<std::chrono::nanoseconds>(600s));
    ASSERT_NE(tc->dialer(), nullptr);
    EXPECT_EQ(tc->dialer()->postRead.size(), 1u);
    EXPECT_EQ(conn->RemoteAddr(), srv.host());
    (void)conn->Close();
  }
}

// One test owns the process-wide state, so the steps run in order in one process.
TEST(ProcessWide, SharedExclusiveAndAdoptedClients) {
  httplib::Server srv;
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });

  // Without any client set up the default one answers.
  ASSERT_EQ(SharedHTTPClient(), nullptr);
  Request r;
  r.SetEndpoint("http://127.0.0.1:" + std::to_string(port));
  r.SetMethod("GET");
  r.SetUri("/");
  auto [resp, err] = Execute(r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.StatusCode(), 200);
  EXPECT_EQ(resp.StatusText(), "200 OK");
  EXPECT_EQ(resp.Protocol(), "HTTP/1.1");
  EXPECT_EQ(resp.GetHeaders()["Content-Type"], "text/plain");
  EXPECT_EQ(resp.GetHeader("content-type"), "text/plain");
  EXPECT_GT(resp.ElapsedTime().count(), 0);
  (void)resp.Body()->Close();
  EXPECT_EQ(DefaultHTTPClient()->Timeout, 1200s);

  // The first initialiser wins.
  ClientConfig first;
  first.HTTPClientTimeout = 90s;
  InitClientWithTimeout(first);
  auto shared = SharedHTTPClient();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->Timeout, 90s);
  ClientConfig second;
  second.HTTPClientTimeout = 5s;
  second.RedirectDisabled = true;
  InitClientWithTimeout(second);
  InitClient(second);
  EXPECT_EQ(SharedHTTPClient(), shared);
  EXPECT_EQ(SharedHTTPClient()->Timeout, 90s);
  EXPECT_EQ(ProcessTransport(), shared->Transport);

  // Exclusive clients replace the process-wide transport, not the shared client.
  auto exclusive = InitExclusiveHTTPClient(second);
  EXPECT_NE(exclusive, shared);
  EXPECT_EQ(ProcessTransport(), exclusive->Transport);
  EXPECT_EQ(SharedHTTPClient(), shared);

  // Adoption.
  EXPECT_EQ(InitWithSpecifiedClient(nullptr), NilHTTPClient);
  EXPECT_EQ(NilHTTPClient.Text(), "custom HTTP Client is nil");
  auto bare = std::make_shared<Client>();
  EXPECT_FALSE(InitWithSpecifiedClient(bare));
  EXPECT_EQ(ProcessTransport(), exclusive->Transport);
  struct other : RoundTripper {
    Result<std::shared_ptr<HttpResponse>> RoundTrip(const std::shared_ptr<HttpRequest>&) override {
      return {nullptr, errors::New("no")};
    }
  };
  bare->Transport = std::make_shared<other>();
  EXPECT_FALSE(InitWithSpecifiedClient(bare));
  EXPECT_EQ(ProcessTransport(), exclusive->Transport);
  auto mine = std::make_shared<Transport>();
  bare->Transport = mine;
  EXPECT_FALSE(InitWithSpecifiedClient(bare));
  EXPECT_EQ(ProcessTransport(), mine);

  srv.stop();
  th.join();
}

TEST(Execute, PutRefusedLeavesNoIdleConnection) {
  httplib::Server srv;
  srv.Put("/b/k", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("{\"code\":\"AccessDenied\"}", "application/json");
  });
  srv.Get("/b/k", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });

  auto client = InitExclusiveHTTPClient(ClientConfig());
  auto t = std::dynamic_pointer_cast<Transport>(client->Transport);
  auto send = [&](const char* method) {
    Request r;
    r.SetHTTPClient(client);
    r.SetEndpoint("http://127.0.0.1:" + std::to_string(port));
    r.SetMethod(method);
    r.SetUri("/b/k");
    r.SetBody(io::NopCloser(std::make_shared<io::BytesReader>("abc")));
    r.SetLength(std::string(method) == "PUT" ? 3 : 0);
    auto [resp, err] = Execute(r);
    EXPECT_FALSE(err) << err.Text();
    (void)io::ReadAll(*resp.Body());
    (void)resp.Body()->Close();
    return resp.StatusCode();
  };
  EXPECT_EQ(send("GET"), 200);
  EXPECT_EQ(t->IdleConnCount(), 1u);
  EXPECT_EQ(send("PUT"), 403);
  EXPECT_EQ(t->IdleConnCount(), 0u);
  srv.stop();
  th.join();
}

TEST(Execute, PerRequestTimeoutAppliesToThatExchangeOnly) {
  // The first request is never answered; the second is answered after more than the first's
  // limit, on the same client.
  testing::RawServer srv([&](testing::RawConn& c) {
    testing::RawRequest req;
    if (!c.ReadRequest(&req)) return;
    if (req.target == "/slow") {
      c.Hold(3000);
      return;
    }
    std::this_thread::sleep_for(1300ms);
    c.Write(testing::SimpleResponse(200, "late"));
  });
  auto client = std::make_shared<Client>();
  client->Transport = std::make_shared<Transport>();
  auto make = [&](const char* uri, int timeout) {
    Request r;
    r.SetHTTPClient(client);
    r.SetEndpoint(srv.host());
    r.SetMethod("GET");
    r.SetUri(uri);
    r.SetTimeout(timeout);
    return r;
  };
  Error late_err;
  std::thread parallel([&] {
    Request r = make("/late", 0);
    auto [resp, err] = Execute(r);
    late_err = err;
    if (!err) (void)resp.Body()->Close();
  });
  Request slow = make("/slow", 1);
  auto start = std::chrono::steady_clock::now();
  auto [resp, err] = Execute(slow);
  auto took = std::chrono::steady_clock::now() - start;
  parallel.join();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("context deadline exceeded"), std::string::npos) << err.Text();
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(late_err) << late_err.Text();
  EXPECT_EQ(client->Timeout, 0s);
}

}  // namespace
}  // namespace tarnwell::http
