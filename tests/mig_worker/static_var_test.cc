/*
 * Tests how the worker decides which addresses it may use and connect to, and the shared state
 * StaticVarInit builds from the configuration. The transport tests build their own clients from a
 * settings record, point them at a raw loopback server and compare what a dial does with what the
 * endpoint check says about the same URL. Loopback serves as the internal address, so a refusal
 * needs no outside network. The last test fills the global Cfg, calls StaticVarInit and reads the
 * globals back; it resets Cfg and drops one shared client at its end because they outlive it.
 */
#include "mig_worker/static_var.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "base/io.h"
#include "http/server/raw_server.h"
#include "mig_worker/client_maps.h"

namespace tarnwell::mig_worker {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RawConn;
using testing::RawRequest;
using testing::RawServer;
using testing::SimpleResponse;

// The storage is zeroed, so the port stays 0. The result of inet_pton is not looked at, so text
// must be a valid IPv4 literal: a malformed one would silently test 0.0.0.0.
sockaddr_storage v4(const char* text) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, text, &a->sin_addr);
  return ss;
}

sockaddr_storage v6(const char* text) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a->sin6_addr);
  return ss;
}

TEST(WorkerLocalAddress, OnlyNonLoopbackIPv4AndItsMappedForm) {
  struct Case {
    sockaddr_storage addr;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {v4("10.1.2.3"), "10.1.2.3"},
      {v4("127.0.0.1"), nullptr},
      {v4("127.9.9.9"), nullptr},
      {v6("::ffff:192.0.2.7"), "192.0.2.7"},
      {v6("::ffff:127.0.0.1"), nullptr},
      {v6("2001:db8::1"), nullptr},
      {v6("::1"), nullptr},
  };
  for (const Case& tc : cases) {
    auto ip = getIPFromAddr(reinterpret_cast<const sockaddr*>(&tc.addr));
    if (tc.want == nullptr) {
      EXPECT_FALSE(ip.has_value());
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << tc.want;
    char text[INET_ADDRSTRLEN];
    // The result holds the four address bytes in network order, the form inet_ntop reads.
    inet_ntop(AF_INET, ip->data(), text, sizeof text);
    EXPECT_STREQ(text, tc.want);
  }
  EXPECT_FALSE(getIPFromAddr(nullptr).has_value());
  // The outcome depends on the machine running the test, so either a fixed error text or an
  // address is accepted.
  auto [ip, err] = ExternalIP();
  if (err) {
    EXPECT_EQ(err.Text(), "connected to the network?");
  } else {
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
}

// The worker's transport and its two clients, built as StaticVarInit builds them.
struct Clients {
  std::shared_ptr<http::Transport> transport;
  http::Client plain;
  std::shared_ptr<safehttp::Client> safe;

  // The order matters: plain must already hold the transport when newSafeClient receives both.
  explicit Clients(const TransportSettings& s) {
    transport = newWorkerTransport(s);
    plain.Transport = transport;
    safe = newSafeClient(transport, plain, s);
  }
};

TransportSettings settings(bool check, std::vector<std::string> whites = {}) {
  TransportSettings s;
  s.ConnectTimeout = seconds(5);
  s.ResponseHeaderTimeout = seconds(10);
  s.LowSpeedTimeout = seconds(10);
  s.MaxIdleConns = 10;
  s.MaxIdleConnsPerHost = 2;
  s.IsCheckInternalIP = check;
  s.GetValidAddrsMaxNum = 4;
  s.InternalAccessWhites = std::move(whites);
  return s;
}

// The error may come from the request or, after good headers, from reading the body; the stalled
// body test relies on the second.
Result<std::string> get(const http::Client& c, const std::string& url) {
  auto [resp, err] = c.Get(url);
  if (err) return {"", err};
  auto [body, rerr] = io::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  return {body, rerr};
}

TEST(WorkerTransport, InternalAddressesRefusedOnlyWhenCheckedAndNotWhitelisted) {
  RawServer srv([](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(&r)) c.Write(SimpleResponse(200, "reached"));
  });
  const std::string url = srv.url("/obj");
  struct Case {
    const char* name;
    TransportSettings s;
    bool reached;
  };
  const Case cases[] = {
      {"switch off: no check", settings(false), true},
      {"switch on: loopback refused", settings(true), false},
      {"switch on, address whitelisted", settings(true, {"127.0.0.1"}), true},
      {"switch on, address pattern whitelisted", settings(true, {"127.0.*"}), true},
      {"switch on, other host whitelisted", settings(true, {"store.example"}), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case builds its own transport, so neither its settings nor a connection kept open by an
    // earlier case can carry over.
    Clients c(tc.s);
    // Both clients go through the same check: the safe one's wraps the shared dial step.
    auto [body, err] = get(c.plain, url);
    auto [resp, serr] = c.safe->Get(url);
    if (resp) (void)resp->Body->Close();
    if (tc.reached) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(body, "reached");
      EXPECT_FALSE(serr) << serr.Text();
    } else {
      ASSERT_TRUE(err);
      // A refused address surfaces as a connect failure, not as an HTTP answer.
      EXPECT_EQ(http::KindOf(err), http::ErrorKind::kConnect) << err.Text();
      EXPECT_TRUE(serr);
    }
    // The endpoint check that sources run before they build a client agrees with the dial.
    Error pre = checkUserEndpoint(*c.safe, url);
    // With the switch off no error is expected; with it on, an error is expected exactly where the
    // dial failed, as for the whitelist naming only store.example.
    EXPECT_EQ(static_cast<bool>(pre), !tc.reached && tc.s.IsCheckInternalIP) << pre.Text();
  }
}

TEST(WorkerTransport, UserEndpointCheckReadsEveryForm) {
  Clients on(settings(true, {"*.store.internal", "10.1.*"}));
  struct Case {
    const char* endpoint;
    bool refused;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000/bucket/key", true},
      {"https://user:pw@192.168.1.10/x", true},
      {"10.0.0.5:80", true},
      {"[::1]:8080", true},
      {"http://[fe80::1]/x", true},
      {"localhost", true},
      {"10.1.4.4", false},                    // whitelisted by pattern
      {"https://a.store.internal/x", false},  // whitelisted by name, never resolved
      {"https://93.184.215.14/x?y", false},   // public literal
      {"http:///nohost", true},
  };
  for (const Case& tc : cases) {
    Error err = checkUserEndpoint(*on.safe, tc.endpoint);
    EXPECT_EQ(static_cast<bool>(err), tc.refused) << tc.endpoint << ": " << err.Text();
  }
  Clients off(settings(false));
  EXPECT_FALSE(checkUserEndpoint(*off.safe, "http://127.0.0.1/"));
}

TEST(WorkerTransport, StalledBodyFailsAtTheLowSpeedLimit) {
  RawServer srv([](RawConn& c) {
    RawRequest r;
    if (!c.ReadRequest(&r)) return;
    // The headers promise 1000 bytes and only the 7 of "partial" follow, so the client gets its
    // response and then waits inside the body.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    c.Hold(20000);  // sends nothing more until the client gives up
  });
  TransportSettings s = settings(false);
  // Far below the 10 second limits and the server's hold, so this limit is the one that ends the
  // read.
  s.LowSpeedTimeout = milliseconds(200);
  Clients c(s);
  auto [body, err] = get(c.plain, srv.url("/big"));
  ASSERT_TRUE(err);
  EXPECT_EQ(http::KindOf(err), http::ErrorKind::kTimeout) << err.Text();
}

}  // namespace
}  // namespace tarnwell::mig_worker

namespace tarnwell::mig_worker {
namespace {

// The one test that builds the process-wide state (it is built once per process).
TEST(WorkerStaticVarInit, BuildsTheStateFromTheCheckedRecord) {
  // Starts from a fresh record, so only the values set below differ from a new Configure.
  Cfg = Configure();
  Cfg.Worker.MaxBandWidth = 13107200;  // as CheckValid leaves them: bytes
  Cfg.Worker.MaxMemUsed = int64_t{8} << 30;
  Cfg.Worker.MaxConcurrency = 3;
  Cfg.Worker.MaxRetry = 4;
  Cfg.Worker.IsCheckInternalIP = true;
  Cfg.Worker.InternalAccessWhites = {"*.store.internal"};
  Cfg.HTTP.GetValidAddrsMaxNum = 2;
  Cfg.Migration.MultiMaxConcurrency = 5;
  Cfg.Migration.BlockSize = 8 << 20;
  Cfg.Migration.MultipartUploadThreshold = 100 << 20;
  StaticVarInit();
  ASSERT_NE(DefaultFlowControl, nullptr);
  EXPECT_EQ(DefaultFlowControl->TotalBandWidth(), 13107200);
  EXPECT_EQ(DefaultFlowControl->TotalMemUsed(), int64_t{8} << 30);
  // 40 MiB is the 5 concurrent parts times the 8 MiB block size set above.
  EXPECT_EQ(DefaultFlowControl->MaxMultiSize(), int64_t{40} << 20);
  ASSERT_NE(MaxConcurrencyCh, nullptr);
  EXPECT_EQ(MaxConcurrencyCh->Cap(), 3u);
  EXPECT_EQ(MaxRetry, 4);
  EXPECT_EQ(MultiMaxConcurrency, 5);
  EXPECT_EQ(BlockSize, 8 << 20);
  EXPECT_EQ(MultipartUploadThreshold, 100 << 20);
  ASSERT_TRUE(DefaultTransport && HTTPClient && SafeHTTPClient);
  EXPECT_EQ(HTTPClient->Transport, DefaultTransport);
  EXPECT_EQ(SafeHTTPClient->Transport, DefaultTransport);
  EXPECT_EQ(SafeHTTPClient->Mode, safehttp::ModeCheck);
  EXPECT_FALSE(ClientLocalIP.empty());
  // A true value here is an error, meaning the endpoint is refused.
  EXPECT_TRUE(CheckUserEndpoint("http://127.0.0.1:9000/x"));
  EXPECT_FALSE(CheckUserEndpoint("https://a.store.internal/x"));
  // Requests of the plain client are checked from the start: the loopback server is never reached.
  RawServer srv([](RawConn& c) { c.Write(SimpleResponse(200, "reached")); });
  auto [resp, err] = HTTPClient->Get(srv.url("/"));
  ASSERT_TRUE(err);
  EXPECT_EQ(http::KindOf(err), http::ErrorKind::kConnect);
  // No accepted connection shows that the refusal came before connecting, not after an answer.
  EXPECT_EQ(srv.accepts(), 0);

  // The object storage clients of the cache send through a transport of the same settings,
  // with the same check on every dial.
  ASSERT_TRUE(RukHTTPClient);
  EXPECT_NE(RukHTTPClient->Transport, DefaultTransport);
  auto [rresp, rerr] = RukHTTPClient->Get(srv.url("/"));
  ASSERT_TRUE(rerr);
  EXPECT_EQ(http::KindOf(rerr), http::ErrorKind::kConnect);
  EXPECT_EQ(srv.accepts(), 0);
  // The endpoint matches the whitelist entry *.store.internal. The three ways of getting a client
  // must all end up on the one shared HTTP client.
  for (auto got : {getRukClient("AK", "SK", "https://a.store.internal", "b"),
                   getRukSTSClient("AK", "SK", "T", "https://a.store.internal", "b"),
                   getRukShareClient("AK", "SK", "T", "https://a.store.internal")}) {
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value->Core()->HTTPClient, RukHTTPClient);
  }
  // The later tests of this program reach their loopback emulators with clients of their own.
  RukHTTPClient = nullptr;
  // Puts the record back so that later tests don't inherit these limits; the other globals built
  // here stay in place.
  Cfg = Configure();
}

}  // namespace
}  // namespace tarnwell::mig_worker
