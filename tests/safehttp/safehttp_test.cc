// The safe client's decisions. Its resolver is injected and its transport's dial is redirected
// to a loopback server, so addresses such as 8.8.8.8 are "dialled" without leaving the machine.
#include "safehttp/safehttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/io.h"
#include "base/mutex.h"
#include "http/server/raw_server.h"
#include "util/ip_classify.h"

namespace tarnwell::safehttp {
namespace {

using testing::RawConn;
using testing::RawRequest;
using testing::RawServer;
using testing::SimpleResponse;

// A pattern has to cover the whole text: "abcd" fails "a*c" because the final d is left over. A
// star may stand for nothing, which is why "ac" matches, and an empty pattern matches only empty
// text. Letter case counts.
TEST(Wildcard, Match) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"ac", "a*c", true},      {"abbbc", "a*c", true}, {"abcd", "a*c", false},
      {"", "", true},           {"a", "", false},       {"", "*", true},
      {"anything", "*", true},  {"ABC", "abc", false},  {"a.b.c", "a.*.c", true},
      {"aXbXc", "a*b*c", true}, {"ab", "a*b*c", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(MatchStringWithWildcard(tc.text, tc.pattern), tc.match)
        << tc.text << " ~ " << tc.pattern;
  }
}

TEST(PrivateIP, Classification) {
  for (const char* internal : {"127.0.0.1",
                               "127.255.0.1",
                               "10.1.2.3",
                               "172.16.0.1",
                               "172.31.255.255",
                               "192.168.1.1",
                               "100.64.0.1",
                               "100.127.255.255",
                               "169.254.169.254",
                               "0.0.0.0",
                               "0.1.2.3",
                               "192.0.0.8",
                               "255.255.255.255",
                               "224.0.0.1",
                               "::1",
                               "::",
                               "fe80::1",
                               "fc00::1",
                               "fd12::1",
                               "ff02::1",
                               "::ffff:127.0.0.1",
                               "::ffff:10.0.0.1",
                               "64:ff9b::7f00:1",
                               "2002:7f00:1::1"}) {
    auto [v, err] = isPrivateIP(internal);
    EXPECT_FALSE(err) << internal;
    EXPECT_TRUE(v) << internal;
  }
  for (const char* pub : {"172.32.0.1", "100.128.0.1", "8.8.8.8", "2001:4860:4860::8888"}) {
    auto [v, err] = isPrivateIP(pub);
    EXPECT_FALSE(err) << pub;
    EXPECT_FALSE(v) << pub;
  }
  // A host name gives an error rather than a "public" verdict, so a caller must look at the error
  // before it uses the value.
  auto [v, err] = isPrivateIP("example.com");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "example.com is not a valid IP address");
}

TEST(Whitelist, EntriesAndBoundaries) {
  Client c;
  c.SetWhitelist("exact.example.com", "*.example.org");
  // None of these six patterns is kept, and no error is reported for them; the list read back
  // still holds just the two entries from the call before.
  c.SetWhitelist("*", "*.*", ".*", "*.", "*.tarnwell.com", "*tarnwell-inc.com");
  auto list = c.GetWhitelist();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "exact.example.com");
  EXPECT_EQ(list[1], "*.example.org");
  // Calls add to the list instead of replacing it: the hosts matched by the first call's entries
  // are still accepted in the loop below.
  c.SetWhitelist("*.tarnwell.example", "*example.net", "10.1.*");

  // "*.example.org" covers any depth of subdomain, so a.b.example.org passes. "*example.net"
  // covers both the bare domain and its subdomains.
  for (const char* yes : {"exact.example.com", "a.example.org", "a.b.example.org",
                          "x.tarnwell.example", "example.net", "a.example.net", "10.1.2.3"}) {
    EXPECT_TRUE(c.isInWhitelist(yes)) << yes;
  }
  for (const char* no : {"example.org", "evilexample.net", "sub.exact.example.com", "10.1.evil.com",
                         "10.2.0.1", "EXACT.example.com"}) {
    EXPECT_FALSE(c.isInWhitelist(no)) << no;
  }
}

// A connection that reports the address the check asked for, over a loopback socket.
class redirectedConn : public http::Conn {
 public:
  redirectedConn(std::shared_ptr<http::Conn> inner, std::string remote)
      : inner_(std::move(inner)), remote_(std::move(remote)) {}
  // Everything except RemoteAddr is passed through, so the bytes really travel over the inner
  // loopback socket.
  int Fd() const override { return inner_->Fd(); }
  int Release() override { return inner_->Release(); }
  Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  // The client compares the peer of a finished connection with what it approved. Reporting the
  // requested address here lets that check succeed; with the loopback peer showing, the request
  // would fail as in AConnectionToAnUnapprovedPeerIsDropped.
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<http::Conn> inner_;
  std::string remote_;
};

// A transport whose dial records every address and connects to the loopback server instead.
struct Harness {
  RawServer srv{[](RawConn& c) {
    RawRequest r;
    // One connection can carry several requests; the loop ends when no further request can be
    // read.
    while (c.ReadRequest(&r)) {
      if (r.target.rfind("/redirect/", 0) == 0) {
        c.Write(SimpleResponse(302, "", "Location: http://" + r.target.substr(10) + "/\r\n"));
      } else {
        // Echoing the target shows the tests in which form it was sent: a path for a direct
        // request, a whole URL when it goes through a proxy.
        c.Write(SimpleResponse(200, "ok " + r.target));
      }
    }
  }};
  std::shared_ptr<http::Transport> transport = std::make_shared<http::Transport>();
  // Dials can run on several client threads at once, so the list of addresses needs a lock.
  Mutex mu;
  std::vector<std::string> dialled GUARDED_BY(mu);
  std::atomic<int> lookups{0};

  Harness() {
    // The dial function keeps a pointer to this Harness, so the Harness must outlive any client
    // that may still dial. The tests declare it before its clients, which are then destroyed
    // first.
    transport->SetDialContext(
        [this](const Context& ctx, const std::string& network,
               const std::string& address) -> Result<std::shared_ptr<http::Conn>> {
          {
            // The lock covers only the recording, so that one slow connect does not hold up other
            // dials. The address is noted before connecting, so a failed attempt is listed too.
            MutexLock l(mu);
            dialled.push_back(address);
          }
          http::NetDialer d;
          auto [conn, err] = d.DialContext(ctx, network, srv.host());
          if (err) return {nullptr, err};
          return {std::make_shared<redirectedConn>(conn, address), Error()};
        });
  }

  // Each call makes a new client over the one shared transport. The mode is a plain int, so a test
  // can pass any number.
  std::shared_ptr<Client> client(int mode) {
    auto c = std::make_shared<Client>();
    c->Transport = transport;
    c->Mode = mode;
    c->LookupHost = [this](const Context&,
                           const std::string& host) -> Result<std::vector<std::string>> {
      if (util::ParseIPLiteral(host)) return {{host}, Error()};  // as the system resolver does
      // Literal addresses have returned by now, so the counter holds the lookups of names alone.
      ++lookups;
      // The three known names cover a mix of internal and public addresses, internal ones only,
      // and a public one only. Any other name fails as unknown.
      if (host == "mixed.test") return {{"10.0.0.1", "93.184.216.34", "2001:db8::1"}, Error()};
      if (host == "internal.test") return {{"10.0.0.1", "127.0.0.1"}, Error()};
      if (host == "public.test") return {{"93.184.216.34"}, Error()};
      return {{}, errors::New("lookup " + host + ": no such host")};
    };
    return c;
  }

  // Taking the list also empties it, so each check sees just the dials made since the previous
  // one.
  std::vector<std::string> takeDialled() {
    MutexLock l(mu);
    return std::exchange(dialled, {});
  }
};

// The error is overwritten on every call, with an empty one on success, so a test can reuse a
// single Error. A failed request returns an empty body.
std::string get(Client& c, const std::string& url, Error* err) {
  auto [resp, e] = c.Get(url);
  *err = e;
  if (e) return "";
  auto [body, rerr] = io::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  return body;
}

TEST(SafeClient, CheckingModeRefusesInternalAddresses) {
  Harness h;
  auto c = h.client(ModeCheck);
  for (const char* host :
       {"127.0.0.1", "10.1.2.3", "172.20.0.1", "192.168.1.1", "100.100.0.1", "169.254.169.254",
        "0.0.0.0", "192.0.0.8", "[::1]", "[::ffff:7f00:1]", "[fd00::1]"}) {
    Error err;
    get(*c, std::string("http://") + host + "/", &err);
    ASSERT_TRUE(err) << host;
    std::string addr = std::string(host) + ":80";
    // The brackets list the addresses that were approved for dialling. Empty brackets mean the
    // request was refused before any connection was tried. The URL has no port, so the default 80
    // appears.
    EXPECT_NE(err.Text().find("connect to " + addr + " via [] failed"), std::string::npos)
        << err.Text();
  }
  EXPECT_TRUE(h.takeDialled().empty());
  for (const char* host : {"172.32.0.1", "100.128.0.1", "8.8.8.8"}) {
    Error err;
    EXPECT_EQ(get(*c, std::string("http://") + host + "/x", &err), "ok /x") << err.Text();
    c->Transport->CloseIdleConnections();
  }
  EXPECT_EQ(h.takeDialled(),
            (std::vector<std::string>{"172.32.0.1:80", "100.128.0.1:80", "8.8.8.8:80"}));
  EXPECT_EQ(h.lookups.load(), 0);
}

TEST(SafeClient, NamesAreResolvedAndOnlyApprovedAddressesDialled) {
  Harness h;
  auto c = h.client(ModeCheck);
  Error err;
  EXPECT_EQ(get(*c, "http://mixed.test:8080/a", &err), "ok /a") << err.Text();
  EXPECT_EQ(h.takeDialled(), (std::vector<std::string>{"93.184.216.34:8080"}));
  // The order of the resolver is kept. With a port in the input each result gets it back, with
  // brackets around IPv6; without one the bare addresses are returned.
  EXPECT_EQ(c->getValidAddrs(Context(), "mixed.test:81").value,
            (std::vector<std::string>{"93.184.216.34:81", "[2001:db8::1]:81"}));
  EXPECT_EQ(c->getValidAddrs(Context(), "mixed.test").value,
            (std::vector<std::string>{"93.184.216.34", "2001:db8::1"}));

  get(*c, "http://internal.test/", &err);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("connect to internal.test:80 via [] failed"), std::string::npos)
      << err.Text();
  // A refused signed link names its URL without the link's signature, credential or token.
  get(*c, "http://internal.test/k?X-Amz-Credential=AKID%2Fx&X-Amz-Signature=sig-secret&e=1", &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("sig-secret"), std::string::npos) << err.Text();
  // Searching for the part before the escaped slash catches the credential whether the message
  // shows it escaped or decoded.
  EXPECT_EQ(err.Text().find("AKID"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("X-Amz-Signature=***&e=1"), std::string::npos) << err.Text();
  get(*c, "http://nx.test/", &err);
  ASSERT_TRUE(err);
  // A failed lookup passes on the resolver's own text and has no "via" list, which tells it apart
  // from a refusal.
  EXPECT_NE(err.Text().find("connect to nx.test:80 failed: lookup nx.test: no such host"),
            std::string::npos)
      << err.Text();
  EXPECT_TRUE(h.takeDialled().empty());
}

TEST(SafeClient, WhitelistAndModes) {
  Harness h;
  auto check = h.client(ModeCheck);
  check->SetWhitelist("10.1.*", "internal.test");
  Error err;
  EXPECT_EQ(get(*check, "http://10.1.2.3/", &err), "ok /") << err.Text();
  get(*check, "http://10.2.0.1/", &err);
  EXPECT_TRUE(err);
  int before = h.lookups;
  EXPECT_EQ(get(*check, "http://internal.test/", &err), "ok /") << err.Text();
  EXPECT_EQ(h.lookups.load(), before);  // a whitelisted name goes to the dialer unresolved
  EXPECT_EQ(h.takeDialled(), (std::vector<std::string>{"10.1.2.3:80", "internal.test:80"}));

  Harness h2;
  auto wl = h2.client(ModeWhitelist);
  wl->SetWhitelist("internal.test");
  get(*wl, "http://8.8.8.8/", &err);
  EXPECT_TRUE(err);
  EXPECT_EQ(get(*wl, "http://internal.test/", &err), "ok /") << err.Text();
  EXPECT_EQ(h2.takeDialled(), (std::vector<std::string>{"internal.test:80"}));

  Harness h3;
  auto open = h3.client(ModeOpen);
  EXPECT_EQ(get(*open, "http://127.0.0.1/", &err), "ok /") << err.Text();
  EXPECT_EQ(h3.lookups.load(), 0);

  Harness h4;
  // With mode 3 even a public address is refused, and before any dial.
  auto none = h4.client(3);
  get(*none, "http://8.8.8.8/", &err);
  EXPECT_TRUE(err);
  EXPECT_TRUE(h4.takeDialled().empty());
}

TEST(SafeClient, EveryRedirectHopIsChecked) {
  Harness h;
  auto c = h.client(ModeCheck);
  Error err;
  // The first hop goes to a public literal and the second to a name that resolves to a public
  // address, so both pass. In the next request the first hop is just as acceptable, but the error
  // names the second.
  EXPECT_EQ(get(*c, "http://8.8.8.8/redirect/public.test", &err), "ok /") << err.Text();
  get(*c, "http://8.8.8.8/redirect/169.254.169.254", &err);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("connect to 169.254.169.254:80 via [] failed"), std::string::npos)
      << err.Text();
}

TEST(SafeClient, ThroughAProxyTheTargetIsCheckedToo) {
  Harness h;
  h.transport->Proxy = [](const http::HttpRequest&) -> Result<std::string> {
    return {"http://8.8.4.4:3128", Error()};
  };
  auto c = h.client(ModeCheck);
  Error err;
  // The dialer sees only the proxy's address, so the target needs a check of its own.
  EXPECT_EQ(get(*c, "http://public.test/p", &err), "ok http://public.test/p") << err.Text();
  EXPECT_EQ(h.takeDialled(), (std::vector<std::string>{"8.8.4.4:3128"}));
  for (const char* url : {"http://10.0.0.1/", "http://mixed.test/", "http://internal.test/"}) {
    get(*c, url, &err);
    EXPECT_TRUE(err) << url;
  }
  EXPECT_TRUE(h.takeDialled().empty());
}

TEST(SafeClient, SharedTransportChecksForEveryClientAndPreparesOnce) {
  Harness h;
  auto a = h.client(ModeCheck);
  auto b = h.client(ModeCheck);
  a->Prepare();
  b->Prepare();
  b->Prepare();
  // A plain client on the same transport dials through the checks as well.
  http::Client plain;
  // This client has no checks of its own, so the refusal has to come from the dial function that
  // Prepare installed on the shared transport.
  plain.Transport = h.transport;
  auto [resp, err] = plain.Get("http://127.0.0.1/");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("via [] failed"), std::string::npos) << err.Text();

  // First use from many threads at once: one preparation, every request answered.
  Harness h2;
  auto c = h2.client(ModeCheck);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Error e;
      if (get(*c, "http://8.8.8.8/", &e) == "ok /") ++ok;
    });
  }
  // All threads are joined before the count is read and before the client and harness they hold by
  // reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST(SafeClient, AConnectionToAnUnapprovedPeerIsDropped) {
  // An inner dial that goes elsewhere than it was asked (here: loopback) is caught at connect
  // time by the peer of the connection it made.
  RawServer srv([](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(&r)) c.Write(SimpleResponse(200, "reached"));
  });
  auto t = std::make_shared<http::Transport>();
  // No redirectedConn here: the connection reports its true loopback peer.
  t->SetDialContext([&](const Context& ctx, const std::string& network, const std::string&) {
    return http::NetDialer().DialContext(ctx, network, srv.host());
  });
  Client c;
  c.Transport = t;
  auto [resp, err] = c.Get("http://8.8.8.8/");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("connect to 8.8.8.8:80 via [8.8.8.8:80] failed"), std::string::npos)
      << err.Text();
}

TEST(SafeClient, FromHTTPClient) {
  EXPECT_EQ(FromHTTPClient(nullptr), nullptr);
  auto plain = std::make_shared<http::Client>();
  auto t = std::make_shared<http::Transport>();
  plain->Transport = t;
  plain->Timeout = std::chrono::seconds(7);
  auto c = FromHTTPClient(plain);
  ASSERT_NE(c, nullptr);
  // The transport is shared with the plain client, not copied, and the timeout is carried over.
  // Mode and whitelist start out strict: checking, with no exceptions.
  EXPECT_EQ(c->Transport, t);
  EXPECT_EQ(c->Timeout, std::chrono::seconds(7));
  EXPECT_EQ(c->Mode, ModeCheck);
  EXPECT_TRUE(c->GetWhitelist().empty());
}

}  // namespace
}  // namespace tarnwell::safehttp
