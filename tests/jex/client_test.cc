// The core client against the service emulator over loopback: signatures checked from the wire,
// retries and replays as the emulator saw them.
#include "jex/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "emulators/service_emulator.h"
#include "http/transport.h"
#include "support/files.h"
#include "support/recording_clock.h"
#include "util/crc.h"
#include "util/log/log.h"
#include "util/util.h"

namespace tarnwell::jex {
namespace {

using emulators::Reply;

std::string HexMd5(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  return util::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// A reader that cannot seek and, optionally, fails once it has given fail_at bytes.
class PlainReader : public io::ReadCloser {
 public:
  explicit PlainReader(std::string s, int64_t fail_at = -1,
                       Error failure = errors::New("disk read failed"))
      : r_(std::move(s)), fail_at_(fail_at), failure_(std::move(failure)) {}
  Result<size_t> Read(char* p, size_t n) override {
    if (fail_at_ >= 0) {
      int64_t room = fail_at_ - given_;
      if (room <= 0) return {0, failure_};
      n = std::min<size_t>(n, static_cast<size_t>(room));
    }
    auto r = r_.Read(p, n);
    given_ += static_cast<int64_t>(r.value);
    return r;
  }
  Error Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  io::BytesReader r_;
  int64_t fail_at_;
  Error failure_;
  int64_t given_ = 0;
};

class JexClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulators::ServiceEmulator::Options opts;
    opts.keep_bodies = true;
    emu_ = std::make_unique<emulators::ServiceEmulator>(opts);
    emu_->AddCredential("AK", "SK");
    emu_->AddCredential("TMP", "TSK", "TOKEN");
    ASSERT_TRUE(emu_->Start());
    conf_ = std::make_shared<JexClientConfiguration>();
    conf_->Endpoint = emu_->Endpoint();
    conf_->UserAgent = DEFAULT_USER_AGENT;
    conf_->Credentials =
        std::make_shared<auth::JexCredentials>(auth::JexCredentials{"AK", "SK", ""});
    conf_->SignOption = auth::NewDefaultSignOptions();
    conf_->Retry = std::make_shared<BackOffRetryPolicy>(3, 8, 1);  // 1, 2, 4 ms
    conf_->ConnectionTimeoutInMillis = 30000;
    auto [client, err] =
        NewJexClientWithExclusiveHTTPClient(conf_, std::make_shared<auth::JexV1Signer>());
    ASSERT_FALSE(err) << err.Text();
    client_ = client;
  }

  static JexRequest Put(const std::string& uri, const std::shared_ptr<Body>& body) {
    JexRequest req;
    req.SetMethod("PUT");
    req.SetUri(uri);
    if (body) req.SetBody(body);
    return req;
  }

  std::unique_ptr<emulators::ServiceEmulator> emu_;
  std::shared_ptr<JexClientConfiguration> conf_;
  std::shared_ptr<JexClient> client_;
};

TEST_F(JexClientTest, SignedRequestIsAcceptedFromTheWire) {
  auto [body, berr] = NewBodyFromString("{\"k\":1}");
  ASSERT_FALSE(berr);
  JexRequest req = Put("/bucket/photos/2024 summer/\xC3\xBC+%.jpg", body);
  req.SetParam("uploadId", "abc/def");
  req.SetParam("acl", "");
  req.SetHeader("x-jex-meta-note", "  a b  ");
  JexResponse resp;
  Error err = client_->SendRequest(req, resp);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.StatusCode(), 200);
  EXPECT_FALSE(resp.RequestId().empty());
  (void)resp.Body()->Close();

  auto recs = emu_->Requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].auth_code, "");
  EXPECT_EQ(recs[0].access_key, "AK");
  EXPECT_EQ(recs[0].path, "/bucket/photos/2024 summer/\xC3\xBC+%.jpg");
  EXPECT_EQ(recs[0].body, "{\"k\":1}");
  EXPECT_EQ(recs[0].Header("Content-Type"), "application/json;charset=utf-8");
  EXPECT_EQ(recs[0].Header("User-Agent"), DEFAULT_USER_AGENT);
  EXPECT_EQ(recs[0].Header("x-jex-request-id"), req.RequestId());
  EXPECT_EQ(recs[0].Header("x-jex-date").size(), 20u);
}

TEST_F(JexClientTest, RefusalsOfTheServiceComeBackAsServiceErrors) {
  struct Case {
    const char* what;
    auth::JexCredentials cred;
    int64_t timestamp;
    const char* code;
    size_t attempts;
  } cases[] = {
      {"wrong secret", {"AK", "WRONG", ""}, 0, "SignatureDoesNotMatch", 1},
      {"unknown key", {"NOPE", "SK", ""}, 0, "InvalidAccessKeyId", 1},
      {"token missing", {"TMP", "TSK", ""}, 0, "InvalidSecurityToken", 1},
      {"token wrong", {"TMP", "TSK", "OTHER"}, 0, "InvalidSecurityToken", 1},
      // Retried as the policy says for "RequestExpired", each time with the same signature.
      {"expired", {"AK", "SK", ""}, util::NowUTCSeconds() - 4000, "RequestExpired", 4},
      {"temporary credentials", {"TMP", "TSK", "TOKEN"}, 0, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    emu_->ClearRequests();
    conf_->Credentials = std::make_shared<auth::JexCredentials>(c.cred);
    conf_->SignOption->Timestamp = c.timestamp;
    JexRequest req;
    req.SetMethod("GET");
    req.SetUri("/bucket/key");
    JexResponse resp;
    Error err = client_->SendRequest(req, resp);
    EXPECT_EQ(emu_->RequestCount(), c.attempts);
    if (c.code[0] == '\0') {
      EXPECT_FALSE(err) << err.Text();
      (void)resp.Body()->Close();
      continue;
    }
    auto se = errors::As<JexServiceError>(err);
    ASSERT_NE(se, nullptr) << err.Text();
    EXPECT_EQ(se->StatusCode, 403);
    EXPECT_EQ(se->Code, c.code);
    EXPECT_EQ(resp.StatusCode(), 403);
  }
}

// The emulator checks a body against its "Content-Md5" as the service does, so every replay in
// these tests that carries a digest is checked on arrival too.
TEST_F(JexClientTest, BodyThatMissesItsDigestIsRefused) {
  auto [body, berr] = NewBodyFromString("payload");
  ASSERT_FALSE(berr);
  JexRequest req = Put("/b/digest", body);
  req.SetHeader("Content-Md5", NewBodyFromString("other").value->ContentMD5());
  JexResponse resp;
  Error err = client_->SendRequest(req, resp);
  auto se = errors::As<JexServiceError>(err);
  ASSERT_NE(se, nullptr) << err.Text();
  EXPECT_EQ(se->StatusCode, 400);
  EXPECT_EQ(se->Code, "BadDigest");
  auto recs = emu_->Requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].bad_digest);
  EXPECT_EQ(recs[0].auth_code, "");  // the signature covered the (wrong) digest header
}

// Scripted answers against the retry rules; every attempt carries the same signed request and
// the whole body, checked on the emulator side.
TEST_F(JexClientTest, RetriesByStatusAndCode) {
  struct Case {
    const char* what;
    std::vector<Reply> script;
    size_t attempts;
    const char* finalCode;  // nullptr: success
  } cases[] = {
      {"503 always",
       {Reply::Error(503, "SlowDown"), Reply::Error(503, "SlowDown"), Reply::Error(503, "SlowDown"),
        Reply::Error(503, "SlowDown")},
       4,
       "SlowDown"},
      {"500 then ok", {Reply::Error(500, "InternalError")}, 2, nullptr},
      {"502 then ok", {Reply::Error(502, "BadGateway")}, 2, nullptr},
      {"400 Http400 then ok", {Reply::Error(400, "Http400")}, 2, nullptr},
      {"400 other", {Reply::Error(400, "InvalidArgument")}, 1, "InvalidArgument"},
      {"409 RequestExpired then ok", {Reply::Error(409, "RequestExpired")}, 2, nullptr},
      {"404", {Reply::Error(404, "NoSuchKey")}, 1, "NoSuchKey"},
      {"403", {Reply::Error(403, "AccessDenied")}, 1, "AccessDenied"},
  };
  const std::string content = Pattern(300000);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    emu_->ClearRequests();
    emu_->ClearScripts();
    emu_->Script("/b/retry", c.script);
    auto [body, berr] = NewBodyFromBytes(content);
    ASSERT_FALSE(berr);
    auto sink = std::make_shared<util::Crc32>();
    body->SetWriter(sink);
    JexRequest req = Put("/b/retry", body);
    JexResponse resp;
    Error err = client_->SendRequest(req, resp);
    auto recs = emu_->Requests();
    ASSERT_EQ(recs.size(), c.attempts);
    for (const auto& r : recs) {
      EXPECT_EQ(r.auth_code, "");
      EXPECT_EQ(r.body_md5, HexMd5(content));
      EXPECT_EQ(r.Header("Authorization"), recs[0].Header("Authorization"));
      EXPECT_EQ(r.Header("x-jex-request-id"), recs[0].Header("x-jex-request-id"));
    }
    EXPECT_EQ(sink->Sum32(), util::Crc32Checksum(content));  // the sink saw one copy
    if (c.finalCode) {
      auto se = errors::As<JexServiceError>(err);
      ASSERT_NE(se, nullptr) << err.Text();
      EXPECT_EQ(se->Code, c.finalCode);
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(resp.StatusCode(), 200);
      (void)resp.Body()->Close();
    }
  }
}

TEST_F(JexClientTest, TransportFailuresAfterAllRetries) {
  emu_->Script("/b/cut", {Reply::CutBeforeResponse(), Reply::CutBeforeResponse(),
                          Reply::CutBeforeResponse(), Reply::CutBeforeResponse()});
  JexRequest req;
  req.SetMethod("GET");
  req.SetUri("/b/cut");
  JexResponse resp;
  Error err = client_->SendRequest(req, resp);
  auto ce = errors::As<JexClientError>(err);
  ASSERT_NE(ce, nullptr) << err.Text();
  EXPECT_EQ(ce->Message.rfind("execute http request failed! Retried 3 times, error: ", 0), 0u)
      << ce->Message;
  EXPECT_EQ(emu_->RequestCount(), 4u);
}

// A connection reset in the middle of an upload: the retry sends every byte again (from the
// body's own source, or from the copy of a body that cannot seek) and the sink sees one copy.
TEST_F(JexClientTest, ResetMidBodyReplaysEveryByteOnce) {
  const std::string content = Pattern(4 << 20);
  struct Case {
    const char* what;
    std::function<std::shared_ptr<Body>()> make;
    bool teeSink;
  } cases[] = {
      {"bytes (in place)", [&] { return NewBodyFromBytes(content).value; }, false},
      {"rewindable bytes with tee sink", [&] { return NewBodyFromBytesV2(content, false).value; },
       true},
      {"stream that cannot seek (copied)",
       [&] {
         return std::make_shared<Body>(std::make_shared<PlainReader>(content),
                                       static_cast<int64_t>(content.size()), "");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    emu_->ClearRequests();
    emu_->Script("/b/big", {Reply::CutAfter(1 << 20), Reply::CutAfter(10)});
    auto body = c.make();
    auto sink = std::make_shared<util::Crc32>();
    if (c.teeSink) {
      std::dynamic_pointer_cast<TeeReadNopCloser>(body->Stream())->AddWriter(sink);
    } else {
      body->SetWriter(sink);
    }
    JexRequest req = Put("/b/big", body);
    JexResponse resp;
    Error err = client_->SendRequest(req, resp);
    ASSERT_FALSE(err) << err.Text();
    (void)resp.Body()->Close();
    auto recs = emu_->Requests();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_FALSE(recs[0].body_complete);
    EXPECT_EQ(recs[0].body, content.substr(0, 1 << 20));
    EXPECT_EQ(recs[1].body, content.substr(0, 10));
    EXPECT_TRUE(recs[2].body_complete);
    EXPECT_TRUE(recs[2].body == content);  // byte for byte (not printed: 4 MiB)
    EXPECT_EQ(recs[2].body_md5, HexMd5(content));
    EXPECT_EQ(sink->Sum32(), util::Crc32Checksum(content));
  }
}

TEST_F(JexClientTest, FailedDrainEndsTheCall) {
  const std::string content = Pattern(8 << 20);
  auto reader = std::make_shared<PlainReader>(content, 6 << 20);
  auto body = std::make_shared<Body>(reader, static_cast<int64_t>(content.size()), "");
  emu_->Script("/b/drain", {Reply::CutAfter(4096)});
  JexRequest req = Put("/b/drain", body);
  JexResponse resp;
  Error err = client_->SendRequest(req, resp);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("disk read failed"), std::string::npos) << err.Text();
  EXPECT_EQ(emu_->RequestCount(), 1u);  // no partial body was sent as the whole
  EXPECT_TRUE(reader->closed);          // the caller's stream is closed on every way out
}

// A sink (a digest) that takes limit bytes and refuses the rest.
class RefusingSink : public io::Writer {
 public:
  RefusingSink(size_t limit, Error err) : limit_(limit), err_(std::move(err)) {}
  Result<size_t> Write(const char*, size_t n) override {
    size_t room = limit_ - taken_;
    if (n <= room) {
      taken_ += n;
      return {n, {}};
    }
    taken_ = limit_;
    return {room, err_};
  }

 private:
  size_t limit_;
  size_t taken_ = 0;
  Error err_;
};

// A body whose own reader or sink fails is our side's failure: no retry would help, so none is
// made, and the caller finds the reader's error in what comes back.
TEST_F(JexClientTest, BodyReaderFailureIsFinalAndKeepsItsError) {
  const std::string content = Pattern(1 << 20);
  const Error refused = errors::New("the body refused");
  struct Case {
    const char* name;
    bool v2;
    std::function<std::shared_ptr<Body>()> body;
  } cases[] = {
      {"sink of a body", false,
       [&] {
         auto b = NewBodyFromString(content).value;
         b->SetWriter(std::make_shared<RefusingSink>(100000, refused));
         return b;
       }},
      {"sink of a rewindable stream, v2", true,
       [&] {
         auto b = NewBodyFromStringV2(content, false).value;
         std::dynamic_pointer_cast<TeeReadNopCloser>(b->Stream())
             ->AddWriter(std::make_shared<RefusingSink>(100000, refused));
         return b;
       }},
      {"reader of a body", false,
       [&] {
         return std::make_shared<Body>(std::make_shared<PlainReader>(content, 100000, refused),
                                       static_cast<int64_t>(content.size()), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own: the server may record a cut body only after the call has returned.
    const std::string path = std::string("/b/refused/") + std::to_string(&c - cases);
    JexRequest req = Put(path, c.body());
    JexResponse resp;
    Error err = c.v2 ? client_->SendRequestV2(req, resp) : client_->SendRequest(req, resp);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("execute http request failed! Retried 0 times, error: ", 0), 0u)
        << err.Text();
    EXPECT_TRUE(errors::Is(err, refused)) << err.Text();
    EXPECT_FALSE(http::IsTransportError(err) && IsNetworkError(err)) << err.Text();
    auto recs = emu_->Requests();
    EXPECT_LE(std::count_if(recs.begin(), recs.end(), [&](auto& r) { return r.path == path; }), 1);
  }
}

// The request keeps the stream of its last attempt after the call (a body longer than its
// declared length still holds the rest); what that stream reads from must live as long as the
// request, not just as long as the call.
TEST_F(JexClientTest, RequestStreamOutlivesTheCall) {
  const std::string content = Pattern(4 << 20);
  const int64_t declared = 1 << 20;
  for (bool retried : {false, true}) {
    SCOPED_TRACE(retried ? "after a retry" : "first attempt");
    emu_->ClearRequests();
    if (retried) emu_->Script("/b/after", {Reply::CutAfter(1000)});
    JexRequest req = Put(
        "/b/after", std::make_shared<Body>(std::make_shared<PlainReader>(content), declared, ""));
    {
      JexResponse resp;
      Error err = client_->SendRequest(req, resp);
      ASSERT_FALSE(err) << err.Text();
      (void)resp.Body()->Close();
    }
    auto recs = emu_->Requests();
    ASSERT_EQ(recs.size(), retried ? 2u : 1u);
    EXPECT_TRUE(recs.back().body == content.substr(0, declared));
    ASSERT_NE(req.Body(), nullptr);
    auto [rest, err] = io::ReadAll(*req.Body());
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(rest.size(), content.size() - declared);
  }
}

TEST_F(JexClientTest, SendRequestV2RewindsOnlyRewindableBodies) {
  const std::string content = Pattern(200000);
  {
    emu_->Script("/b/v2", {Reply::Error(503, "SlowDown")});
    JexRequest req = Put("/b/v2", NewBodyFromBytes(content).value);
    JexResponse resp;
    Error err = client_->SendRequestV2(req, resp);
    auto se = errors::As<JexServiceError>(err);
    ASSERT_NE(se, nullptr) << err.Text();
    EXPECT_EQ(se->StatusCode, 503);
    EXPECT_EQ(emu_->RequestCount(), 1u);
  }
  {
    emu_->ClearRequests();
    emu_->Script("/b/v2", {Reply::CutAfter(50000), Reply::Error(503, "SlowDown")});
    auto body = NewBodyFromBytesV2(content, true).value;
    auto sink = std::make_shared<util::Crc32>();
    std::dynamic_pointer_cast<TeeReadNopCloser>(body->Stream())->AddWriter(sink);
    JexRequest req = Put("/b/v2", body);
    JexResponse resp;
    Error err = client_->SendRequestV2(req, resp);
    ASSERT_FALSE(err) << err.Text();
    (void)resp.Body()->Close();
    auto recs = emu_->Requests();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].body_md5, HexMd5(content));
    EXPECT_EQ(sink->Sum32(), util::Crc32Checksum(content));  // reset with every rewind
  }
  {
    // A cut connection with a body that cannot rewind: the transport failure itself.
    emu_->ClearRequests();
    emu_->Script("/b/v2", {Reply::CutAfter(1000)});
    JexRequest req = Put("/b/v2", NewBodyFromBytes(content).value);
    JexResponse resp;
    Error err = client_->SendRequestV2(req, resp);
    ASSERT_TRUE(err);
    EXPECT_EQ(errors::As<JexClientError>(err), nullptr) << err.Text();
    EXPECT_TRUE(http::IsTransportError(err));
    EXPECT_EQ(emu_->RequestCount(), 1u);
  }
}

TEST_F(JexClientTest, SendRequestFromBytesResendsContent) {
  emu_->Script("/b/bytes", {Reply::Error(500, "InternalError"), Reply::CutAfter(3)});
  JexRequest req;
  req.SetMethod("POST");
  req.SetUri("/b/bytes");
  req.SetLength(11);
  req.SetHeader("Content-Length", "11");
  JexResponse resp;
  Error err = client_->SendRequestFromBytes(req, resp, "hello world");
  ASSERT_FALSE(err) << err.Text();
  (void)resp.Body()->Close();
  auto recs = emu_->Requests();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].body, "hello world");
  EXPECT_EQ(recs[2].body, "hello world");
}

TEST_F(JexClientTest, RequestCompletion) {
  {
    JexRequest req;
    req.SetClientError(NewJexClientError("invalid bucket name: X"));
    JexResponse resp;
    EXPECT_EQ(client_->SendRequest(req, resp).Text(), "invalid bucket name: X");
    EXPECT_EQ(client_->SendRequestV2(req, resp).Text(), "invalid bucket name: X");
    EXPECT_EQ(client_->SendRequestFromBytes(req, resp, "x").Text(), "invalid bucket name: X");
    EXPECT_EQ(emu_->RequestCount(), 0u);
  }
  {
    // A header name HTTP cannot carry as written is refused before signing; nothing is sent.
    JexRequest req;
    req.SetMethod("GET");
    req.SetUri("/b/k");
    req.SetHeader("x-jex-meta note", "v");
    JexResponse resp;
    for (Error err : {client_->SendRequest(req, resp), client_->SendRequestV2(req, resp),
                      client_->SendRequestFromBytes(req, resp, "")}) {
      ASSERT_NE(errors::As<JexClientError>(err), nullptr) << err.Text();
      EXPECT_EQ(err.Text(), "invalid header field name \"x-jex-meta note\"");
    }
    EXPECT_TRUE(req.Header("Authorization").empty());
    EXPECT_EQ(emu_->RequestCount(), 0u);
  }
  {
    // A client built without a configuration refuses instead of crashing.
    JexClient bare;
    JexRequest req;
    req.SetMethod("GET");
    JexResponse resp;
    Error err = bare.SendRequest(req, resp);
    ASSERT_NE(errors::As<JexClientError>(err), nullptr);
    EXPECT_EQ(err.Text(), "client configuration should not be null");
  }
  {
    // The caller's host and content type stay; the configured endpoint would lead nowhere.
    conf_->Endpoint = "127.0.0.1:1";
    conf_->ConnectionTimeoutInMillis = 999;
    JexRequest req;
    req.SetMethod("GET");
    req.SetUri("/b/k");
    req.SetEndpoint(emu_->Endpoint());
    req.SetHeader("Content-Type", "text/plain");
    JexResponse resp;
    Error err = client_->SendRequest(req, resp);
    ASSERT_FALSE(err) << err.Text();
    (void)resp.Body()->Close();
    EXPECT_EQ(req.Timeout(), 1);  // below a second is a second, not "no time-out"
    EXPECT_EQ(req.Protocol(), "http");
    auto recs = emu_->Requests();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Header("Content-Type"), "text/plain");
    EXPECT_EQ(recs[0].Header("Host"), emu_->Endpoint());
  }
}

TEST_F(JexClientTest, CanceledContextIsFinal) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  JexRequest req;
  req.SetMethod("GET");
  req.SetUri("/b/k");
  req.SetContext(ctx);
  JexResponse resp;
  Error err = client_->SendRequest(req, resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("execute http request failed! Retried 0 times, error: ", 0), 0u)
      << err.Text();
  EXPECT_NE(err.Text().find("context canceled"), std::string::npos);
}

// The limiters hang on the exclusive client's connections: the upload cannot finish until the
// (fake) clock has given the bucket enough tokens.
TEST_F(JexClientTest, BandwidthLimitersOnTheExclusiveClient) {
  FakeClock clock;
  conf_->UploadRatelimit = 1024;  // 1 MiB/s
  conf_->DownloadRatelimit = 1024;
  auto [client, err] =
      NewJexClientWithExclusiveHTTPClient(conf_, std::make_shared<auth::JexV1Signer>(), &clock);
  ASSERT_FALSE(err);
  ASSERT_NE(client->RateLimiters[0], nullptr);
  ASSERT_NE(client->RateLimiters[1], nullptr);
  EXPECT_EQ(client->RateLimiters[1]->Bandwidth, 1024 * 1024);
  EXPECT_EQ(client->RateLimiters[1]->Limiter->Burst(), 4194304);

  JexRequest req = Put("/b/limited", NewBodyFromBytes(Pattern(2 << 20)).value);
  JexResponse resp;
  Error serr;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    serr = client->SendRequest(req, resp);
    done = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(10)));  // waiting for tokens
  EXPECT_FALSE(done.load());
  auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::chrono::milliseconds given{0};
  while (!done.load() && std::chrono::steady_clock::now() < bound) {
    if (clock.WaitForSleepers(1, std::chrono::milliseconds(20))) {
      clock.Advance(std::chrono::milliseconds(100));
      given += std::chrono::milliseconds(100);
    }
  }
  sender.join();
  ASSERT_FALSE(serr) << serr.Text();
  (void)resp.Body()->Close();
  EXPECT_GE(given, std::chrono::milliseconds(2000));  // 2 MiB at 1 MiB/s, from an empty bucket
  EXPECT_EQ(emu_->Requests().at(0).body_size, 2 << 20);
}

// The extension point of the emulator: a route gets the verified request with its body and
// decoded parameters, and its answer comes back through the client.
TEST_F(JexClientTest, EmulatorRoutesServeVerifiedRequests) {
  emulators::ServedRequest seen;
  emu_->Route(
      "POST", "/svc/.*",
      [&](const emulators::ServedRequest& r) {
        seen = r;
        return Reply::Ok("{\"Name\":\"done\"}");
      },
      /*buffer_body=*/true);
  JexRequest req;
  req.SetMethod("POST");
  req.SetUri("/svc/call");
  req.SetParam("a+b", "c d");
  req.SetBody(NewBodyFromString("{\"x\":1}").value);
  JexResponse resp;
  Error err = client_->SendRequest(req, resp);
  ASSERT_FALSE(err) << err.Text();
  std::string reply;
  EXPECT_FALSE(resp.ParseJsonText([&](std::string_view text) {
    reply = text;
    return Error();
  }));
  EXPECT_EQ(reply, "{\"Name\":\"done\"}");
  EXPECT_EQ(seen.body, "{\"x\":1}");
  EXPECT_EQ(seen.access_key, "AK");
  ASSERT_EQ(seen.params.count("a+b"), 1u);
  EXPECT_EQ(seen.params.find("a+b")->second, "c d");
}

// The default policy against a service that always answers 503: four attempts, the back-off of
// 300, 600 and 1200 ms, and the retry warnings in the core logger.
TEST_F(JexClientTest, DefaultPolicyBackOffAndWarnings) {
  support::TempDir dir("jex_log");
  auto& logger = util::log::DefaultLogger();
  logger.SetLogDir(dir.path());
  logger.SetRotate(util::log::kRotateOneFile, 0);
  logger.SetLevelThreshold(util::log::Level::WARN);
  uint64_t before = logger.Written();
  logger.SetHandler(util::log::kHandlerFile);

  support::RecordingClock clock;
  client_->clock = &clock;
  conf_->Retry = DEFAULT_RETRY_POLICY;
  std::vector<Reply> always503(4, Reply::Error(503, "ServiceUnavailable"));
  emu_->Script("/b/busy", always503);
  JexRequest req;
  req.SetMethod("GET");
  req.SetUri("/b/busy");
  JexResponse resp;
  Error err = client_->SendRequest(req, resp);

  auto se = errors::As<JexServiceError>(err);
  ASSERT_NE(se, nullptr) << err.Text();
  EXPECT_EQ(se->StatusCode, 503);
  EXPECT_EQ(se->RequestId, resp.RequestId());  // the fourth response's error
  EXPECT_EQ(emu_->RequestCount(), 4u);
  using std::chrono::milliseconds;
  EXPECT_EQ(clock.SleepsIn<milliseconds>(),
            (std::vector<milliseconds>{milliseconds(300), milliseconds(600), milliseconds(1200)}));

  // Three policy warnings and three retry warnings.
  // The writer thread may still hold queued records: switch the output off only once written.
  ASSERT_TRUE(logger.WaitWritten(before + 6, std::chrono::seconds(10)));
  logger.SetHandler(util::log::kHandlerNone);
  std::string text = support::ReadFile(dir / "default.log");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(text.find("send request failed, retry for " + std::to_string(n) + " time(s)"),
              std::string::npos)
        << text;
  }
  EXPECT_NE(text.find("retry for service unavailable(503)"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::jex
