#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "http/server/raw_client.h"
#include "rpc/client.h"
#include "rpc/net.h"
#include "rpc/server.h"
#include "support/eventually.h"

namespace tarnwell::rpc {
namespace {

using nlohmann::json;

using Raw = testing::RawClient;

std::string handshake(std::string_view token, std::string_view path = kCallPath,
                      std::string_view upgrade = kUpgradeProtocol) {
  return strfmt::Sprintf("GET %s HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: %s\r\n"
                         "Security-Token: %s\r\n\r\n",
                         path, upgrade, token);
}

// The calls and methods of these tests hold trees; the call layer carries their text.
Error call(Client& c, std::string_view method, const json& params, json& result,
           const Context& ctx = Context()) {
  std::string text;
  Error err = c.Call(method, params.dump(), text, ctx);
  if (!err) result = json::parse(text);
  return err;
}

Handler tree(std::function<Error(const json&, json&)> fn) {
  return [fn = std::move(fn)](std::string_view params, std::string& result) -> Error {
    json r;
    Error err = fn(json::parse(params), r);
    result = r.dump();
    return err;
  };
}

std::string callFrame(uint64_t seq, std::string_view method, json params) {
  return internal::Frame(json{{"seq", seq}, {"method", method}, {"params", params}}.dump());
}

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override { start(ServerOptions{"tok"}); }
  // Waiting handlers end before what they wait on goes.
  void TearDown() override {
    release();
    server_->Stop();
  }
  void release() {
    if (!released_.exchange(true)) open_.set_value();
  }

  void start(ServerOptions o, int port = 0) {
    server_ = std::make_unique<Server>(o);
    server_->Register("Test", "Echo", tree([this](const json& p, json& r) -> Error {
      echoes_.fetch_add(1);
      r = p;
      return {};
    }));
    server_->Register("Test", "Fail", tree([](const json&, json&) -> Error {
      return errors::New("it failed");
    }));
    server_->Register("Test", "Big", tree([](const json& p, json& r) -> Error {
      r = std::string(p.get<size_t>(), 'z');
      return {};
    }));
    server_->Register("Test", "Wait", tree([this](const json&, json& r) -> Error {
      gate_.wait();
      r = "waited";
      return {};
    }));
    server_->Register(
        "Test", "Where",
        tree([](const json&, json& r) -> Error {
          r = static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
          return {};
        }),
        CallMode::kInline);
    server_->Register("Test", "Who",
                      [](const CallInfo& call, std::string_view, std::string& result) -> Error {
                        result = call.sameProcess ? "true" : "false";
                        return {};
                      });
    ASSERT_FALSE(server_->Start("127.0.0.1:" + std::to_string(port)));
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

  std::unique_ptr<Client> dial(const std::string& token = "tok") {
    auto [c, err] = Client::Dial(addr(), {token});
    EXPECT_FALSE(err) << err.Text();
    return std::move(c);
  }

  std::unique_ptr<Server> server_;
  std::atomic<int> echoes_{0};
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  std::atomic<bool> released_{false};
};

TEST_F(RpcTest, CallsErrorsAndUnknownMethods) {
  auto c = dial();
  json r;
  ASSERT_FALSE(call(*c, "Test.Echo", json{{"a", 1}, {"b", "ü"}}, r));
  EXPECT_EQ(r, (json{{"a", 1}, {"b", "ü"}}));
  EXPECT_EQ(call(*c, "Test.Fail", json::object(), r).Text(), "it failed");
  EXPECT_EQ(call(*c, "Test.Nope", json::object(), r).Text(), "no such method: Test.Nope");
  // A failed call leaves the connection usable.
  ASSERT_FALSE(call(*c, "Test.Echo", 7, r));
  EXPECT_EQ(r, 7);
  EXPECT_FALSE(c->Broken());
}

TEST_F(RpcTest, ConcurrentCallsShareTheConnectionAndRepliesComeOutOfOrder) {
  auto c = dial();
  auto slow = std::async(std::launch::async, [&] {
    json r;
    Error err = call(*c, "Test.Wait", nullptr, r);
    return err ? err.Text() : r.get<std::string>();
  });
  // Calls after the waiting one are answered while it still waits.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        json r;
        if (!call(*c, "Test.Echo", t * 1000 + i, r) && r == t * 1000 + i) ok.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 400);
  EXPECT_EQ(server_->Connections(), 1u);
  release();
  EXPECT_EQ(slow.get(), "waited");
}

// An inline method runs on the connection's reader, one call after the other, and is answered
// while a call of a threaded method of the same connection still runs.
TEST_F(RpcTest, InlineCallsRunOnTheConnectionsReader) {
  auto c = dial();
  std::thread waiting([&] {
    json r;
    EXPECT_FALSE(call(*c, "Test.Wait", json::object(), r));
    EXPECT_EQ(r, "waited");
  });
  json a, b;
  ASSERT_FALSE(call(*c, "Test.Where", json::object(), a));
  ASSERT_FALSE(call(*c, "Test.Where", json::object(), b));
  EXPECT_EQ(a, b);
  release();
  waiting.join();
}

TEST_F(RpcTest, HandshakeRefusals) {
  struct Case {
    std::string request;
    std::string status;  // the start of the answer
  } cases[] = {
      {handshake("bad"), "HTTP/1.1 403 Forbidden"},
      {handshake(""), "HTTP/1.1 403 Forbidden"},
      {handshake("tok", "/other"), "HTTP/1.1 404 Not Found"},
      {handshake("tok", kCallPath, "websocket"), "HTTP/1.1 400 Bad Request"},
      {"POST /tarnwell/rpc HTTP/1.1\r\nUpgrade: tarnwell-rpc/1\r\nSecurity-Token: tok\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    Raw raw(server_->Port());
    // A call sent along with a refused handshake is never run.
    raw.send(c.request + callFrame(1, "Test.Echo", 1));
    std::string got = raw.readToEnd();
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.request << " -> " << got;
  }
  EXPECT_EQ(echoes_.load(), 0);

  auto [client, err] = Client::Dial(addr(), {"wrong"});
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(err.Text(), "handshake with " + addr() + " refused: 403 invalid token");
}

TEST_F(RpcTest, EmptyTokenAdmitsOnlyAnEmptyOne) {
  start(ServerOptions{""});
  auto [bad, err] = Client::Dial(addr(), {"x"});
  EXPECT_TRUE(err);
  auto c = dial("");
  json r;
  EXPECT_FALSE(call(*c, "Test.Echo", 1, r));
  // No token header at all counts as the empty token.
  Raw raw(server_->Port());
  raw.send("GET /tarnwell/rpc HTTP/1.1\r\nUpgrade: tarnwell-rpc/1\r\n\r\n");
  raw.send(callFrame(5, "Test.Echo", "x"));
  // The reply frame comes after the 101 head.
  std::string got = raw.readUntil(R"({"result":"x","seq":5})");
  EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
  EXPECT_NE(got.find(R"({"result":"x","seq":5})"), std::string::npos) << got;
}

// A connection this process dialled presents its nonce; one of another process (here raw, with
// no nonce or another one) is not taken for this process's.
TEST_F(RpcTest, CallsKnowWhetherTheirConnectionIsThisProcesss) {
  auto c = dial();
  json r;
  ASSERT_FALSE(call(*c, "Test.Who", nullptr, r));
  EXPECT_EQ(r, true);
  EXPECT_EQ(ProcessNonce().size(), 32u);
  EXPECT_EQ(ProcessNonce(), ProcessNonce());
  std::string other(ProcessNonce());
  other[0] = other[0] == '0' ? '1' : '0';
  for (const std::string& header :
       {std::string(), "Process-Nonce: " + other + "\r\n", std::string("Process-Nonce:\r\n")}) {
    Raw raw(server_->Port());
    raw.send("GET /tarnwell/rpc HTTP/1.1\r\nUpgrade: tarnwell-rpc/1\r\nSecurity-Token: tok\r\n" +
             header + "\r\n" + callFrame(3, "Test.Who", nullptr));
    std::string got = raw.readUntil(R"("seq":3})");
    EXPECT_NE(got.find(R"({"result":false,"seq":3})"), std::string::npos) << header << got;
  }
}

TEST_F(RpcTest, DebugPageListsMethodsAndCounts) {
  auto c = dial();
  json r;
  ASSERT_FALSE(call(*c, "Test.Echo", 1, r));
  ASSERT_FALSE(call(*c, "Test.Echo", 1, r));
  (void)call(*c, "Test.Fail", 1, r);
  Raw raw(server_->Port());
  raw.send("GET /debug/rpc HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string page = raw.readToEnd();
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(page.find("<tr><td>Test</td><td>Echo</td><td>2</td><td>0</td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr><td>Test</td><td>Fail</td><td>1</td><td>1</td></tr>"),
            std::string::npos);
  EXPECT_NE(page.find("call connections open: 1"), std::string::npos);
}

TEST_F(RpcTest, StartsOnce) {
  EXPECT_EQ(server_->Start("127.0.0.1:0").Text(), "server already started");
  Server other;
  Error err = other.Start("127.0.0.1:" + std::to_string(server_->Port()));
  EXPECT_NE(err.Text().find("Address already in use"), std::string::npos) << err.Text();
}

TEST_F(RpcTest, ServerRestartShutsTheConnectionDownAndARedialWorks) {
  auto c = dial();
  json r;
  ASSERT_FALSE(call(*c, "Test.Echo", 1, r));
  const int port = server_->Port();
  server_->Stop();
  EXPECT_EQ(call(*c, "Test.Echo", 1, r).Text(), "connection is shut down");
  EXPECT_TRUE(errors::Is(call(*c, "Test.Echo", 1, r), ErrShutdown));
  EXPECT_TRUE(c->Broken());
  // While the agent is away the dial fails; once it is back on its port the redial works.
  auto [none, derr] = Client::Dial(addr(), {"tok"});
  EXPECT_TRUE(derr);
  start(ServerOptions{"tok"}, port);
  auto again = dial();
  ASSERT_FALSE(call(*again, "Test.Echo", 2, r));
  EXPECT_EQ(r, 2);
}

TEST_F(RpcTest, PendingCallFailsWhenTheConnectionGoes) {
  auto c = dial();
  auto slow = std::async(std::launch::async, [&] {
    json r;
    return call(*c, "Test.Wait", nullptr, r).Text();
  });
  // Close from another thread while the call waits for its reply.
  while (echoes_.load() == 0) {
    json r;
    ASSERT_FALSE(call(*c, "Test.Echo", 1, r));
  }
  c->Close();
  EXPECT_EQ(slow.get(), "connection is shut down");
  release();
}

TEST_F(RpcTest, ContextEndsTheWait) {
  auto c = dial();
  auto [ctx, cancel] = WithCancel(Context());
  auto slow = std::async(std::launch::async, [&, ctx = ctx] {
    json r;
    return call(*c, "Test.Wait", nullptr, r, ctx).Text();
  });
  cancel();
  EXPECT_EQ(slow.get(), "context canceled");
  release();
  json r;
  ASSERT_FALSE(call(*c, "Test.Echo", 3, r));  // the late reply of the cancelled call is dropped
  EXPECT_EQ(r, 3);
}

TEST_F(RpcTest, IdleConnectionsAndOversizedFramesAreClosed) {
  ServerOptions o{"tok"};
  o.idle_timeout = std::chrono::milliseconds(50);
  o.max_frame = 1024;
  start(o);
  {
    Raw idle(server_->Port());
    idle.send(handshake("tok"));
    std::string got = idle.readToEnd();  // the server closes it: no "<timeout>"
    EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: "
                   "tarnwell-rpc/1\r\n\r\n");
  }
  {
    Raw big(server_->Port());
    big.send(handshake("tok") + std::string("\x00\x00\x04\x01", 4) + std::string(1025, 'x'));
    std::string got = big.readToEnd();
    EXPECT_EQ(got.find("<timeout>"), std::string::npos);
  }
  {
    Raw junk(server_->Port());
    junk.send(handshake("tok") + internal::Frame("not json"));
    EXPECT_EQ(junk.readToEnd().find("<timeout>"), std::string::npos);
  }
  // A reply above the bound fails its call and keeps the connection.
  auto c = dial();
  json r;
  EXPECT_EQ(call(*c, "Test.Big", 2000, r).Text().rfind("reply of ", 0), 0u);
  EXPECT_FALSE(call(*c, "Test.Echo", 1, r));
}

// Waits (bounded) until the server counts n connections before their handshake.
bool waitPending(const Server& s, size_t n) {
  return support::Eventually([&] { return s.PendingConnections() == n; });
}

// Every connection that has not shown the token holds a thread: at most max_pending at once,
// one more is closed on arrival, and a slot that frees admits the next. Upgraded connections
// leave the count, so any number of them may be open.
TEST_F(RpcTest, ConnectionsBeforeTheirHandshakeAreCapped) {
  ServerOptions o{"tok"};
  o.max_pending = 2;
  o.handshake_timeout = std::chrono::minutes(1);  // the silent peers stay pending meanwhile
  start(o);
  auto first = std::make_unique<Raw>(server_->Port());
  Raw second(server_->Port());
  ASSERT_TRUE(waitPending(*server_, 2));
  {
    Raw over(server_->Port());
    EXPECT_EQ(over.readToEnd(), "");  // closed at once, nothing read or answered
  }
  EXPECT_EQ(server_->RefusedConnections(), 1u);
  auto [none, err] = Client::Dial(addr(), {"tok"});
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(err);
  EXPECT_EQ(server_->RefusedConnections(), 2u);

  first.reset();  // one silent peer goes: its slot frees
  ASSERT_TRUE(waitPending(*server_, 1));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(dial());
    json r;
    ASSERT_FALSE(call(*clients.back(), "Test.Echo", i, r)) << i;
    EXPECT_EQ(r, i);
  }
  EXPECT_EQ(server_->Connections(), 4u);
  EXPECT_EQ(server_->PendingConnections(), 1u);
  // The debug page is one request: it takes the free slot while it is answered.
  Raw page(server_->Port());
  page.send("GET /debug/rpc HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(page.readToEnd().find("connections before their handshake: 2; closed on arrival "
                                  "(too many): 2"),
            std::string::npos);
}

// A peer that sends no request is closed once the handshake time has passed, without an answer.
TEST_F(RpcTest, SilentConnectionIsClosedAtTheHandshakeDeadline) {
  ServerOptions o{"tok"};
  o.handshake_timeout = std::chrono::milliseconds(200);
  start(o);
  const auto begin = std::chrono::steady_clock::now();
  Raw silent(server_->Port());
  EXPECT_EQ(silent.readToEnd(), "");  // the server's close, well before the read bound
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
  ASSERT_TRUE(waitPending(*server_, 0));
  EXPECT_EQ(ServerOptions{}.handshake_timeout, std::chrono::seconds(2));
  EXPECT_EQ(ServerOptions{}.max_pending, 256u);
}

TEST(RpcDialTest, RefusedAndMalformedAddresses) {
  // A port nothing listens on: bind one, close it again.
  int port;
  {
    auto [s, err] = internal::Listen("127.0.0.1:0");
    ASSERT_FALSE(err);
    port = internal::LocalPort(s);
  }
  auto [c, err] = Client::Dial("127.0.0.1:" + std::to_string(port), {});
  EXPECT_NE(err.Text().find("onnection refused"), std::string::npos) << err.Text();
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "::1:80", "[::1"}) {
    EXPECT_TRUE(Client::Dial(bad, {}).err) << bad;
  }
}

TEST(RpcTokenTest, TokenEqual) {
  EXPECT_TRUE(TokenEqual("", ""));
  EXPECT_TRUE(TokenEqual("abc", "abc"));
  EXPECT_FALSE(TokenEqual("abc", "abd"));
  EXPECT_FALSE(TokenEqual("abc", "abcd"));
  EXPECT_FALSE(TokenEqual("", "a"));
}

}  // namespace
}  // namespace tarnwell::rpc
