// The transport over real loopback sockets: the exact wire, streaming bodies, connection reuse,
// deadlines and failure kinds.
#include "http/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <latch>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/io.h"
#include "http/client_config.h"
#include "http/request.h"
#include "http/server/raw_server.h"
#include "support/eventually.h"

namespace tarnwell::http {
namespace {

using testing::RawConn;
using testing::RawRequest;
using testing::RawServer;
using testing::SimpleResponse;
using namespace std::chrono_literals;

// Drains the body and then closes it, in that order: a body read to its end lets its connection go
// back to the pool, while one closed early gives it up. A read error reaches the caller only
// through err; callers that pass none check just the returned text.
std::string readAll(const std::shared_ptr<HttpResponse>& resp, Error* err = nullptr) {
  auto [data, e] = io::ReadAll(*resp->Body);
  if (err) *err = e;
  (void)resp->Body->Close();
  return data;
}

// Answers every request on a connection with 200 and the target as the body.
void echoTarget(RawConn& c) {
  // The loop keeps the connection open for further requests, so accepts() counts connections and
  // not requests. It ends when ReadRequest reports that no further request came.
  RawRequest r;
  while (c.ReadRequest(&r)) c.Write(SimpleResponse(200, r.target));
}

// Keeps the first request of each connection in *got and answers it with 200 and body.
RawServer::Handler recordAndAnswer(RawRequest* got, std::string body) {
  // The handler copies the pointer and the body, so *got must outlive the server. It serves one
  // request and returns, which ends the connection. Since *got is filled before the reply is
  // written, a test may read it once it has the response.
  return [got, body](RawConn& c) {
    c.ReadRequest(got);
    c.Write(SimpleResponse(200, body));
  };
}

// Makes a new client around a shared transport. Idle connections belong to the transport, so two
// clients made from the same t reuse each other's connections, which several tests below rely on.
std::shared_ptr<Client> clientWith(std::shared_ptr<Transport> t) {
  auto c = std::make_shared<Client>();
  c->Transport = std::move(t);
  return c;
}

// A body of n zero bytes made on the fly.
class zeros : public io::ReadCloser {
 public:
  // n must not be negative, because the end is recognised by left_ being exactly 0.
  explicit zeros(int64_t n) : left_(n) {}
  Result<size_t> Read(char* p, size_t n) override {
    if (left_ == 0) return {0, io::EOF_};
    // The minimum is taken in 64 bits and k never exceeds either the buffer or the rest, so left_
    // lands exactly on 0. With left_ 10 and a buffer of 8, the reads give 8, then 2, then the end.
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    std::memset(p, 0, k);
    left_ -= static_cast<int64_t>(k);
    return {k, Error()};
  }
  Error Close() override { return Error(); }

 private:
  int64_t left_;
};

// Sends one request per case through Execute and compares what the raw server saw. Each case has
// its own server and transport, so no connection or header is carried over from the case before.
TEST(Transport, ExecuteSendsTheExactWire) {
  struct Case {
    int64_t length;
    std::string want_body;
    bool chunked;
    bool content_length_zero;
  };
  // The same 11-byte body is sent with three lengths. 5 cuts it to "hello" with a Content-Length;
  // -1 means unknown, so all of it goes chunked; 0 sends no body but still states Content-Length:
  // 0.
  const Case cases[] = {
      {5, "hello", false, false}, {-1, "hello world", true, false}, {0, "", false, true}};
  for (const auto& tc : cases) {
    // Declared before srv, so it is destroyed after the server whose handler holds a reference to
    // it.
    RawRequest got;
    RawServer srv([&](RawConn& c) {
      c.ReadRequest(&got);
      c.Write(SimpleResponse(200, ""));
    });
    Request req;
    req.SetHTTPClient(clientWith(std::make_shared<Transport>()));
    req.SetEndpoint("http://" + srv.host());
    req.SetMethod("PUT");
    // The dot segments must survive, since the path is an object name and not something to
    // normalise, while the space, "%", "?" and "#" are escaped to %20, %25, %3F and %23. The
    // unescaped "?" in the expected target comes from the parameter, and an empty value gives
    // "acl" without "=".
    req.SetUri("/bucket/a/../b c%?#");
    req.SetParam("acl", "");
    req.SetHeader("x-jex-meta-Note", "v");
    // Empty and blank values need their own check: libcurl takes a header line with nothing after
    // the colon as a request to leave that header out, so such a value has to be passed in another
    // form to arrive.
    req.SetHeader("x-jex-meta-empty", "");
    req.SetHeader("x-jex-meta-blank", " ");
    req.SetHeader("Content-Length", "999");  // the length decides, not the table
    req.SetBody(io::NopCloser(std::make_shared<io::BytesReader>("hello world")));
    req.SetLength(tc.length);
    auto [resp, err] = Execute(req);
    ASSERT_FALSE(err) << err.Text();
    readAll(resp.HttpResponse());
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.target, "/bucket/a/../b%20c%25%3F%23?acl");
    EXPECT_TRUE(got.HasHeader("x-jex-meta-Note"));
    EXPECT_TRUE(got.HasHeader("x-jex-meta-empty")) << got.head;
    EXPECT_TRUE(got.HasHeader("x-jex-meta-blank")) << got.head;
    // The line breaks on both sides make this match one whole header line, with the name in
    // exactly the case it was set.
    EXPECT_NE(got.head.find("\r\nx-jex-meta-Note: v\r\n"), std::string::npos) << got.head;
    EXPECT_EQ(got.Header("Host"), srv.host());
    // libcurl adds Accept by itself and Expect: 100-continue to some uploads. Neither was set on
    // the request, so neither may appear on the wire.
    EXPECT_FALSE(got.HasHeader("Accept"));
    EXPECT_FALSE(got.HasHeader("Expect"));
    EXPECT_FALSE(got.HasHeader("User-Agent"));
    EXPECT_EQ(got.chunked, tc.chunked) << tc.length;
    EXPECT_EQ(got.body, tc.want_body);
    if (tc.content_length_zero) {
      EXPECT_EQ(got.Header("Content-Length"), "0");
    }
    // 5 and not the 999 set above: the header follows SetLength even when the caller filled in a
    // Content-Length.
    if (tc.length > 0) {
      EXPECT_EQ(got.Header("Content-Length"), "5");
    }
  }
}

TEST(Transport, RefusesHeadersWithLineBreaksBeforeSending) {
  RawServer srv(echoTarget);
  auto client = clientWith(std::make_shared<Transport>());
  // Three bad values come first, then six bad names with the harmless value "v". The NUL row gives
  // its length, as a plain literal would stop at the NUL. The non-ASCII name is split in two
  // literals because "d" is a hex digit and would otherwise join the escape before it.
  const std::pair<std::string, std::string> bad[] = {{"x-jex-meta-a", "v\r\nInjected: 1"},
                                                     {"x-jex-meta-a", "v\nx"},
                                                     {"x-jex-meta-a", {"v\0x", 3}},
                                                     {"bad\rname", "v"},
                                                     {"bad name", "v"},
                                                     {"bad:name", "v"},
                                                     {"bad(name)", "v"},
                                                     {"b\xc3\xa4"
                                                      "d",
                                                      "v"},
                                                     {"", "v"}};
  for (const auto& [name, value] : bad) {
    auto [req, err] = NewRequest("GET", srv.url("/"));
    ASSERT_FALSE(err);
    // The header goes into the table unchecked; it is Do that has to refuse it.
    req->Header.Add(name, value);
    auto [resp, derr] = client->Do(req);
    ASSERT_TRUE(derr) << name;
    EXPECT_EQ(KindOf(derr), ErrorKind::kBadRequest) << derr.Text();
    // Rows with another value than "v" test the value and stop here. The rest have a bad name, and
    // the error has to say that it is the name.
    if (!value.empty() && value != "v") continue;
    EXPECT_NE(derr.Text().find("invalid header field name"), std::string::npos) << derr.Text();
  }
  // No connection was even opened, so the check runs before dialling and not just before writing.
  EXPECT_EQ(srv.accepts(), 0);
}

TEST(Transport, OnlyHttpAndHttpsAreSpokenAlsoOnRedirects) {
  auto client = clientWith(std::make_shared<Transport>());
  for (const char* url : {"ftp://127.0.0.1:1/x", "file://localhost/etc/passwd",
                          "gopher://127.0.0.1:1/", "dict://127.0.0.1:1/"}) {
    auto [resp, err] = client->Get(url);
    ASSERT_TRUE(err) << url;
    // A file URL has no host to speak of and already fails to parse.
    EXPECT_TRUE(err.Text().find("unsupported protocol scheme") != std::string::npos ||
                err.Text().find("missing host") != std::string::npos)
        << err.Text();
  }
  // The first hop is plain HTTP and passes the scheme check, so the refusal can only come from
  // checking the Location target again before following it.
  RawServer srv([](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(&r)) {
      c.Write(SimpleResponse(302, "", "Location: gopher://127.0.0.1:1/x\r\n"));
    }
  });
  auto [resp, err] = client->Get(srv.url("/"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("unsupported protocol scheme \"gopher\""), std::string::npos)
      << err.Text();
}

TEST(Transport, BodyIsPulledAfterTheHeaders) {
  // The server sends the rest of the body only after the client has read the first part, so a
  // transport that buffered the whole body before returning would never finish.
  std::mutex mu;
  std::condition_variable cv;
  bool first_read = false;
  const std::string part(300000, 'a');
  RawServer srv([&](RawConn& c) {
    RawRequest r;
    c.ReadRequest(&r);
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * part.size()) + "\r\n\r\n" +
            part);
    std::unique_lock<std::mutex> l(mu);
    // The predicate is tested under mu, and first_read is set under mu, so the notification cannot
    // slip in between the test and the wait. The 5 s bound lets the handler end when the client
    // stops early.
    cv.wait_for(l, 5s, [&] { return first_read; });
    c.Write(part);
  });
  auto [resp, err] = clientWith(std::make_shared<Transport>())->Get(srv.url("/"));
  ASSERT_FALSE(err) << err.Text();
  char buf[1000];
  // Takes 1000 of the 600000 declared bytes. This succeeds while the server still holds back the
  // second half, which shows that Get returned before the body was complete.
  auto [n, rerr] = io::ReadFull(*resp->Body, buf, sizeof buf);
  ASSERT_FALSE(rerr);
  {
    std::lock_guard<std::mutex> l(mu);
    first_read = true;
  }
  cv.notify_all();
  Error e;
  std::string rest = readAll(resp, &e);
  EXPECT_FALSE(e) << e.Text();
  // 1000 bytes from the first read and 599000 from the rest: nothing is lost or repeated at the
  // join of the two reads.
  EXPECT_EQ(n + rest.size(), 2 * part.size());
}

TEST(Transport, ConnectionsAreReusedAndClosedExactly) {
  // accepts() is the measure here: 1 after five plain requests, 2 after CloseIdleConnections, 3
  // after a body closed early, and still 3 after bodies read to their exact length.
  RawServer srv(echoTarget);
  auto t = std::make_shared<Transport>();
  auto client = clientWith(t);
  for (int i = 0; i < 5; ++i) {
    auto [resp, err] = client->Get(srv.url("/" + std::to_string(i)));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(readAll(resp), "/" + std::to_string(i));
  }
  EXPECT_EQ(srv.accepts(), 1);
  EXPECT_EQ(t->IdleConnCount(), 1u);

  // A connection in use when the idle ones are closed is closed too once it becomes idle.
  auto [resp, err] = client->Get(srv.url("/x"));
  ASSERT_FALSE(err);
  // The connection of "/x" is in use at this moment, so there is nothing idle to close yet. It
  // must be remembered as one to drop, and readAll below then ends it instead of pooling it.
  t->CloseIdleConnections();
  readAll(resp);
  EXPECT_EQ(t->IdleConnCount(), 0u);
  auto [resp2, err2] = client->Get(srv.url("/y"));
  ASSERT_FALSE(err2);
  readAll(resp2);
  // "/y" had to open the second connection. That one was made after the call to
  // CloseIdleConnections, so it is pooled again as usual.
  EXPECT_EQ(srv.accepts(), 2);
  EXPECT_EQ(t->IdleConnCount(), 1u);

  // A body closed before its end gives its connection up.
  auto [resp3, err3] = client->Get(srv.url("/z"));
  ASSERT_FALSE(err3);
  (void)resp3->Body->Close();
  auto [resp4, err4] = client->Get(srv.url("/w"));
  ASSERT_FALSE(err4);
  readAll(resp4);
  // "/z" reused the second connection and gave it up with its body unread, as the leftover bytes
  // would otherwise be taken for the start of the next reply. "/w" therefore opened the third.
  EXPECT_EQ(srv.accepts(), 3);

  // A body read to exactly its declared length and closed without asking for the end keeps its
  // connection (readers of a known size never make that last read).
  for (int i = 0; i < 3; ++i) {
    auto [resp5, err5] = client->Get(srv.url("/exact"));
    ASSERT_FALSE(err5);
    // The echoed target "/exact" is 6 bytes, so buf holds the whole body and ReadFull returns
    // without having met the end. Close must then see from the declared length that nothing is
    // left on the connection.
    ASSERT_EQ(resp5->ContentLength, 6);
    char buf[6];
    auto [n, rerr] = io::ReadFull(*resp5->Body, buf, sizeof buf);
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(std::string(buf, n), "/exact");
    EXPECT_FALSE(resp5->Body->Close());
  }
  EXPECT_EQ(srv.accepts(), 3);
  EXPECT_EQ(t->IdleConnCount(), 1u);
}

TEST(Transport, KeepAlivesOffAndIdleTimeout) {
  RawRequest last;
  RawServer srv([&](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(&r)) {
      // Stored before the reply is written, so the test reads the request that belongs to the
      // response it has just received.
      last = r;
      c.Write(SimpleResponse(200, "x"));
    }
  });
  auto off = std::make_shared<Transport>();
  off->DisableKeepAlives = true;
  // Each round makes a new client but keeps the transport, so the three accepts come from
  // DisableKeepAlives and not from separate pools.
  for (int i = 0; i < 3; ++i) {
    auto [resp, err] = clientWith(off)->Get(srv.url("/"));
    ASSERT_FALSE(err);
    readAll(resp);
  }
  EXPECT_EQ(srv.accepts(), 3);
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_EQ(off->IdleConnCount(), 0u);

  auto idle = std::make_shared<Transport>();
  idle->IdleConnTimeout = 30ms;
  auto [resp, err] = clientWith(idle)->Get(srv.url("/"));
  ASSERT_FALSE(err);
  readAll(resp);
  EXPECT_EQ(idle->IdleConnCount(), 1u);
  // The connection leaves the pool some time after its 30 ms, so the test polls for it instead of
  // sleeping for a fixed time.
  EXPECT_TRUE(support::Eventually([&] { return idle->IdleConnCount() == 0; }));
}

TEST(Transport, ResponseHeaderTimeoutFires) {
  // "/ok" is answered; anything else meets silence, on a new or on a reused connection.
  RawServer srv([](RawConn& c) {
    // Any target but "/ok" ends the loop unanswered. The handler then keeps the connection open
    // until the client closes it or 5 s pass, so the client sees silence and not a close.
    RawRequest r;
    while (c.ReadRequest(&r) && r.target == "/ok") c.Write(SimpleResponse(200, "ok"));
    c.WaitClosed(5000);
  });
  auto t = std::make_shared<Transport>();
  t->ResponseHeaderTimeout = 100ms;
  // The first round meets the silence on a new connection. The second sends "/ok" first, so that
  // "/silent" goes out on the pooled one. That makes two accepts in all; a third would mean that a
  // timed-out request was sent again on a fresh connection.
  for (bool reused : {false, true}) {
    if (reused) {
      auto [ok, err] = clientWith(t)->Get(srv.url("/ok"));
      ASSERT_FALSE(err) << err.Text();
      readAll(ok);
    }
    auto start = std::chrono::steady_clock::now();
    auto [resp, err] = clientWith(t)->Get(srv.url("/silent"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err) << reused;
    EXPECT_EQ(KindOf(err), ErrorKind::kTimeout);
    EXPECT_NE(err.Text().find("timeout awaiting response headers"), std::string::npos)
        << err.Text();
    // The lower bound shows that the wait was not cut short. The upper bound of 2 s is well below
    // the 5 s the server holds on, so it was the time-out that ended the call and not a close by
    // the server.
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 2s);
  }
  EXPECT_EQ(srv.accepts(), 2);
}

// The reading thread is held still (a signal handler that sleeps on it, as a stopped process
// would be) past the response-header time-out while the reply arrives: the reply is used, and
// the request is not sent again. Then the same for a body: bytes that came while the reader
// paused are read, not taken for a stalled connection.
std::atomic<bool> pausedNow{false};
// The length of the pause, read inside the signal handler. It must stay below 1000, because
// pauseHere puts it in the nanosecond field alone, which takes no full second.
std::atomic<int> pauseMillis{0};
extern "C" void pauseHere(int) {
  // The flag is set before the sleep, so pause() returns while the thread is still held. 600 ms
  // become 600,000,000 ns, and when another signal interrupts the sleep, the loop goes on with the
  // remaining time that nanosleep wrote back into ts.
  pausedNow.store(true);
  timespec ts{0, static_cast<long>(pauseMillis.load()) * 1'000'000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Installs pauseHere for SIGUSR1 for the length of one test and puts the previous handler back
// afterwards. Without a handler the signal would end the process.
class PausedReader : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa {};
    // sa_flags stays 0, so SA_RESTART is not set: a blocking call interrupted by the signal
    // returns EINTR once the pause is over, and the code under test has to cope with that.
    sa.sa_handler = pauseHere;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
    pauseMillis = 600;
  }
  void TearDown() override { sigaction(SIGUSR1, &old_, nullptr); }
  // Holds the thread `reader` still and waits until it is.
  static void pause(pthread_t reader) {
    // Cleared before the signal is sent. Clearing it afterwards could wipe out the flag the
    // handler had just set, and the wait below would then fail.
    pausedNow = false;
    pthread_kill(reader, SIGUSR1);
    ASSERT_TRUE(support::Eventually([] { return pausedNow.load(); }));
  }
  struct sigaction old_ {};
};

TEST_F(PausedReader, AReplyThatCameDuringThePauseIsUsed) {
  // The thread to hold is the one that runs the test and waits inside Get. It is taken here
  // because the handler, which sends the signal, runs on a thread of the server.
  const pthread_t reader = pthread_self();
  std::atomic<int> requests{0};
  RawServer srv([&](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(&r)) {
      // Counted as soon as the request is read, so a second sending would show as 2 even if its
      // reply were never used.
      ++requests;
      pause(reader);  // the reply arrives while the reader sleeps, 3 time-outs long
      c.Write(SimpleResponse(200, "committed"));
    }
  });
  auto t = std::make_shared<Transport>();
  t->ResponseHeaderTimeout = 200ms;
  auto [resp, err] = clientWith(t)->Get(srv.url("/complete"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(readAll(resp), "committed");
  // One request only: a caller that was told of a time-out might repeat a commit which the server
  // had already carried out.
  EXPECT_EQ(requests.load(), 1);
}

TEST_F(PausedReader, BodyBytesThatCameDuringThePauseAreRead) {
  const pthread_t reader = pthread_self();
  // Keeps the pause from starting before "ab" has been read, so that it is the read waiting for
  // "cd" that gets interrupted.
  std::latch firstRead(1);
  RawServer srv([&](RawConn& c) {
    RawRequest r;
    c.ReadRequest(&r);
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
    firstRead.wait();
    // The reader sleeps for 600 ms, three times its read limit of 200 ms, and "cd" arrives
    // meanwhile. On waking, the limit has passed but the bytes are there, and the bytes have to
    // win.
    pause(reader);
    c.Write("cd");
    c.WaitClosed(5000);
  });
  ClientConfig cfg;
  cfg.ReadTimeout = 200ms;
  auto dialer = NewDialer(MergeWithDefaultConfig({&cfg}));
  auto t = std::make_shared<Transport>();
  // The read limit lives in the dialer, which applies it to the connections it makes, so the
  // transport has to dial through it. The lambda keeps its own copy of dialer.
  t->SetDialContext([dialer](const Context& ctx, const std::string& n, const std::string& a) {
    return dialer->DialContext(ctx, n, a);
  });
  auto [resp, err] = clientWith(t)->Get(srv.url("/"));
  ASSERT_FALSE(err) << err.Text();
  char buf[2];
  auto [n, rerr] = resp->Body->Read(buf, sizeof buf);
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_EQ(std::string(buf, n), "ab");
  firstRead.count_down();  // the next read waits for bytes, and is held still meanwhile
  Error rest;
  EXPECT_EQ(readAll(resp, &rest), "cd");
  EXPECT_FALSE(rest) << rest.Text();
}

// A request its context's send check holds back is never written: the check is asked once the
// connection is up, just before the request would go out, and the context is cancelled with it.
TEST(Transport, ASendCheckHoldsTheRequestBack) {
  std::atomic<int> requests{0};
  RawServer srv([&](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(&r, 2000)) {
      ++requests;
      c.Write(SimpleResponse(200, "sent"));
    }
  });
  int asked = 0;
  // The check refuses every time and counts its calls. asked must end at 1: a refusal is final and
  // must not lead to another attempt on a new connection.
  auto [ctx, cancel] = WithSendCheck(Context::Background(), [&]() -> Error {
    ++asked;
    return errors::New("the lease may end first");
  });
  auto [req, err] = NewRequestWithContext(ctx, "POST", srv.url("/commit"),
                                          std::make_shared<io::BytesReader>("body"));
  ASSERT_FALSE(err);
  auto [resp, derr] = clientWith(std::make_shared<Transport>())->Do(req);
  ASSERT_TRUE(derr);
  // The leading ": " shows that the check's text comes wrapped in the error of the request and
  // does not replace it.
  EXPECT_NE(derr.Text().find(": the lease may end first"), std::string::npos) << derr.Text();
  EXPECT_EQ(KindOf(derr), ErrorKind::kCanceled);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(srv.WaitAccepts(1, 5000));  // asked on a connection that is up
  EXPECT_EQ(requests.load(), 0);
}

// Headers then part of the body, then `gap` of silence, then the rest, in `pieces` steps.
RawServer::Handler dribble(std::chrono::milliseconds gap, int pieces) {
  // Sleeps before each byte, the first included, so a gap beyond the read limit strikes right
  // after the headers. With 5 pieces and 20 ms the body takes about 100 ms. A failed write means
  // that the client has gone, and ends the handler early.
  return [gap, pieces](RawConn& c) {
    RawRequest r;
    c.ReadRequest(&r);
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pieces) + "\r\n\r\n");
    for (int i = 0; i < pieces; ++i) {
      std::this_thread::sleep_for(gap);
      if (!c.Write("x")) return;
    }
    c.WaitClosed(5000);
  };
}

TEST(Transport, ReadWaitLimitsPerConnection) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> read_timeout;
    std::chrono::nanoseconds small_interval;
    std::chrono::milliseconds gap;
    bool fails;
  };
  // With a gap of 400 ms, the first row exceeds its own limit of 80 ms. The second has no limit of
  // its own and falls back to the small interval of 80 ms. In the other two rows that interval is
  // 600 s, which puts it out of play. The last waits 20 ms at a time against 150 ms.
  const Case cases[] = {
      {"own read time-out, silence", 80ms, 600s, 400ms, true},
      {"no read time-out: the small interval", std::nullopt, 80ms, 400ms, true},
      {"steady trickle within the limit", 150ms, 600s, 20ms, false},
  };
  for (const auto& tc : cases) {
    RawServer srv(dribble(tc.gap, 5));
    ClientConfig cfg;
    cfg.ReadTimeout = tc.read_timeout;
    auto dialer = NewDialer(MergeWithDefaultConfig({&cfg}));
    dialer->smallInterval = tc.small_interval;
    auto t = std::make_shared<Transport>();
    t->SetDialContext([dialer](const Context& ctx, const std::string& n, const std::string& a) {
      return dialer->DialContext(ctx, n, a);
    });
    auto [resp, err] = clientWith(t)->Get(srv.url("/"));
    // The headers are sent at once, so Get succeeds in the failing cases too; the time-out has to
    // appear in the body read.
    ASSERT_FALSE(err) << tc.name << ": " << err.Text();
    Error rerr;
    std::string body = readAll(resp, &rerr);
    if (tc.fails) {
      ASSERT_TRUE(rerr) << tc.name;
      EXPECT_EQ(KindOf(rerr), ErrorKind::kTimeout) << tc.name;
      EXPECT_NE(rerr.Text().find("i/o timeout"), std::string::npos) << rerr.Text();
    } else {
      EXPECT_FALSE(rerr) << tc.name << ": " << rerr.Text();
      EXPECT_EQ(body, "xxxxx");
    }
  }
}

TEST(Transport, WriteWaitLimitWhenThePeerStopsReading) {
  RawServer srv([](RawConn& c) {
    RawRequest r;
    // Reads the head alone and then holds the connection open, so the socket buffers fill up and
    // the client's writes block.
    c.ReadHead(&r);
    c.Hold(5000);  // never reads the body
  });
  ClientConfig cfg;
  cfg.WriteTimeout = 100ms;
  auto t = NewTransportCustom(MergeWithDefaultConfig({&cfg}));
  auto [req, err] = NewRequest("PUT", srv.url("/"));
  ASSERT_FALSE(err);
  // 1 GiB is far more than the socket buffers take in, and zeros makes it without holding it in
  // memory. Body and ContentLength are set by hand here and have to agree, or the upload would
  // fail for its length instead.
  req->Body = std::make_shared<zeros>(int64_t{1} << 30);
  req->ContentLength = int64_t{1} << 30;
  auto [resp, derr] = clientWith(t)->Do(req);
  ASSERT_TRUE(derr);
  EXPECT_EQ(KindOf(derr), ErrorKind::kTimeout);
  // The text names the write side, so it was the write limit that fired and not some wait for the
  // response.
  EXPECT_NE(derr.Text().find("write tcp"), std::string::npos) << derr.Text();
}

TEST(Transport, AfterAnEarlyErrorReplyTheReadLimitApplies) {
  // The server answers 403 at once without reading the upload, then sends its body steadily:
  // sending has stopped, so a write limit far below the body's time must not fire.
  RawServer srv([](RawConn& c) {
    RawRequest r;
    c.ReadHead(&r);
    c.Write("HTTP/1.1 403 Forbidden\r\nContent-Length: 8\r\n\r\n");
    for (int i = 0; i < 8; ++i) {
      // Eight bytes 40 ms apart take about 320 ms, over five times the write limit of 60 ms, while
      // each gap stays far below the read limit of 2 s.
      std::this_thread::sleep_for(40ms);
      if (!c.Write("x")) return;
    }
    c.WaitClosed(5000);
  });
  ClientConfig cfg;
  cfg.WriteTimeout = 60ms;
  cfg.ReadTimeout = 2s;
  auto t = NewTransportCustom(MergeWithDefaultConfig({&cfg}));
  auto [req, err] = NewRequest("PUT", srv.url("/"));
  ASSERT_FALSE(err);
  req->Body = std::make_shared<zeros>(int64_t{1} << 30);
  req->ContentLength = int64_t{1} << 30;
  auto [resp, derr] = clientWith(t)->Do(req);
  // The upload is still unfinished at this point. A complete error reply counts as the result of
  // the exchange and is not turned into a write failure.
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_EQ(resp->StatusCode, 403);
  Error rerr;
  EXPECT_EQ(readAll(resp, &rerr), "xxxxxxxx");
  EXPECT_FALSE(rerr) << rerr.Text();
}

TEST(Transport, CancelAndDeadlineKeepTheirTexts) {
  std::latch first_request(1);  // the server has the whole request: the call awaits its answer
  std::atomic<bool> counted{false};
  RawServer srv([&](RawConn& c) {
    RawRequest r;
    c.ReadRequest(&r);
    // The handler runs for each connection, and the later blocks connect to this server too.
    // Counting a latch down below zero is undefined, so the exchange lets just the first request
    // through.
    if (!counted.exchange(true)) first_request.count_down();
    c.WaitClosed(5000);
  });
  auto client = clientWith(std::make_shared<Transport>());
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancels only after the server has read the request, so that the cancellation meets a call
    // waiting for its answer and not one still connecting.
    std::thread canceller([&, cancel = cancel] {
      first_request.wait();
      cancel();
    });
    auto [req, err] = NewRequestWithContext(ctx, "GET", srv.url("/"));
    auto [resp, derr] = client->Do(req);
    // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would end the process.
    canceller.join();
    ASSERT_TRUE(derr);
    EXPECT_EQ(KindOf(derr), ErrorKind::kCanceled);
    EXPECT_NE(derr.Text().find("context canceled"), std::string::npos) << derr.Text();
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
    auto [req, err] = NewRequestWithContext(ctx, "GET", srv.url("/"));
    auto [resp, derr] = client->Do(req);
    ASSERT_TRUE(derr);
    EXPECT_EQ(KindOf(derr), ErrorKind::kDeadline);
    EXPECT_NE(derr.Text().find("context deadline exceeded"), std::string::npos) << derr.Text();
  }
  {
    // The copy shares the transport and changes only its own Timeout. A client's time limit has to
    // give the same kind and text as a deadline in the context, so callers need not tell them
    // apart.
    Client timed = *client;
    timed.Timeout = 50ms;
    auto [resp, derr] = timed.Get(srv.url("/"));
    ASSERT_TRUE(derr);
    EXPECT_EQ(KindOf(derr), ErrorKind::kDeadline);
    EXPECT_NE(derr.Text().find("context deadline exceeded"), std::string::npos) << derr.Text();
  }
}

TEST(Transport, FailureKinds) {
  auto client = clientWith(std::make_shared<Transport>());
  int closed_port;
  {
    // The server is destroyed at the end of this block, which leaves a port number that nobody
    // listens on, so the connection is refused.
    RawServer gone([](RawConn&) {});
    closed_port = gone.port();
  }
  auto [r1, refused] = client->Get("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_TRUE(refused);
  EXPECT_EQ(KindOf(refused), ErrorKind::kConnect);
  EXPECT_NE(refused.Text().find("connection refused"), std::string::npos) << refused.Text();

  // Cut mid-body: only once the call has the headers, so that it is the body read that fails.
  std::promise<void> has_headers;
  std::shared_future<void> headers_seen = has_headers.get_future().share();
  RawServer cut([headers_seen](RawConn& c) {
    RawRequest r;
    c.ReadRequest(&r);
    // Declares 100000 bytes and sends 1000, so the reset below falls in the middle of the body.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a'));
    headers_seen.wait_for(std::chrono::seconds(20));
    c.Reset();
  });
  auto [r2, err2] = client->Get(cut.url("/"));
  // Released before the assertion, so that the handler is not left waiting out its 20 s when Get
  // has failed.
  has_headers.set_value();
  ASSERT_FALSE(err2) << err2.Text();
  Error body_err;
  readAll(r2, &body_err);
  ASSERT_TRUE(body_err);
  EXPECT_EQ(KindOf(body_err), ErrorKind::kReset) << body_err.Text();

  // Reads the request and returns without a word, which closes the connection before any reply
  // byte. To the caller this is the same kind as a reset.
  RawServer mute([](RawConn& c) {
    RawRequest r;
    c.ReadRequest(&r);
  });
  auto [r3, err3] = client->Get(mute.url("/"));
  ASSERT_TRUE(err3);
  EXPECT_EQ(KindOf(err3), ErrorKind::kReset) << err3.Text();
}

TEST(Transport, TlsHandshakeTimeoutAndTlsFailure) {
  // The TCP connection is accepted but the handshake gets no answer for 5 s, so only the handshake
  // limit of 100 ms can end the call in time.
  RawServer silent([](RawConn& c) { c.Hold(5000); });
  auto t = std::make_shared<Transport>();
  t->TLSHandshakeTimeout = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto [r1, err1] = clientWith(t)->Get("https://" + silent.host() + "/");
  ASSERT_TRUE(err1);
  EXPECT_EQ(KindOf(err1), ErrorKind::kTimeout);
  EXPECT_NE(err1.Text().find("TLS handshake timeout"), std::string::npos) << err1.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Plain HTTP bytes arrive where a TLS record is due. The handshake fails by its content and not
  // by time, hence kTLS here and kTimeout above.
  RawServer plain([](RawConn& c) {
    c.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    c.WaitClosed(2000);
  });
  auto [r2, err2] = clientWith(std::make_shared<Transport>())->Get("https://" + plain.host() + "/");
  ASSERT_TRUE(err2);
  EXPECT_EQ(KindOf(err2), ErrorKind::kTLS) << err2.Text();
}

TEST(Transport, ChunkedRepliesAndHooksCountBodyBytes) {
  RawRequest got;
  RawServer srv([&](RawConn& c) {
    c.ReadRequest(&got);
    c.Write(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n"
        "0\r\n\r\n");
    c.WaitClosed(2000);
  });
  std::atomic<size_t> read_bytes{0}, written_bytes{0};
  ClientConfig cfg;
  // The hooks are given body bytes without framing: the chunks of 5 and 6 bytes count as 11,
  // without their size lines, and the request counts 1234 without its head.
  cfg.PostRead.push_back([&](size_t n, const Error&) { read_bytes += n; });
  cfg.PostWrite.push_back([&](size_t n, const Error&) { written_bytes += n; });
  auto client = InitExclusiveHTTPClient(cfg);
  auto [req, err] =
      NewRequest("POST", srv.url("/"), std::make_shared<io::BytesReader>(std::string(1234, 'b')));
  auto [resp, derr] = client->Do(req);
  ASSERT_FALSE(derr) << derr.Text();
  // A chunked reply declares no length, which is shown as -1.
  EXPECT_EQ(resp->ContentLength, -1);
  EXPECT_EQ(readAll(resp), "hello world");
  EXPECT_EQ(got.body.size(), 1234u);
  EXPECT_EQ(read_bytes.load(), 11u);
  EXPECT_EQ(written_bytes.load(), 1234u);
}

TEST(Transport, RedirectsFollowedInOurLoopOrHandedBack) {
  std::atomic<int> hops{0};
  RawServer srv([&](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(&r)) {
      if (r.target == "/final") {
        // Echoes the method and the body, so the client's result tells whether a redirect kept
        // them.
        c.Write(SimpleResponse(200, r.method + " " + r.body));
      } else if (r.target == "/badloc") {
        // The host opens a bracket that is never closed, so the URL cannot be parsed. Its query
        // carries values that must not turn up in the error text.
        c.Write(SimpleResponse(
            302, "",
            "Location: http://[bad/k?x-jex-security-token=tok-secret&authorization=sig\r\n"));
      } else if (r.target == "/307") {
        ++hops;
        c.Write(SimpleResponse(307, "", "Location: /final\r\n"));
      } else {
        ++hops;
        // Counts down: "/3" leads to "/2", "/1" and then "/final". The target must be a number
        // here, since std::stoi throws on anything else; the named targets are therefore handled
        // above.
        int n = std::stoi(r.target.substr(1));
        c.Write(SimpleResponse(
            302, "",
            "Location: /" + (n > 1 ? std::to_string(n - 1) : std::string("final")) + "\r\n"));
      }
    }
  });
  auto client = clientWith(std::make_shared<Transport>());
  std::vector<std::string> seen;
  // Called before each hop with the next request and those already made. An empty Error lets the
  // redirect go on. Three hops stay below the limit of 5, so the check only records here.
  client->CheckRedirect = [&](const HttpRequest& next, const auto& via) {
    seen.push_back(next.URL.Path);
    return via.size() > 5 ? errors::New("too many") : Error();
  };
  auto [resp, err] = client->Get(srv.url("/3"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(readAll(resp), "GET ");
  EXPECT_EQ(seen, (std::vector<std::string>{"/2", "/1", "/final"}));

  // A Location that does not parse fails the exchange; its text keeps secrets out.
  auto [bad, berr] = client->Get(srv.url("/badloc"));
  ASSERT_TRUE(berr);
  EXPECT_NE(berr.Text().find("failed to parse Location header"), std::string::npos) << berr.Text();
  EXPECT_EQ(berr.Text().find("tok-secret"), std::string::npos) << berr.Text();

  // 307 keeps the method and sends the body again.
  auto [post, perr] =
      client->Post(srv.url("/307"), "text/plain", std::make_shared<io::BytesReader>("data"));
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(readAll(post), "POST data");

  // With redirects off the 3xx comes back unchanged.
  ClientConfig cfg;
  cfg.RedirectDisabled = true;
  auto exclusive = InitExclusiveHTTPClient(cfg);
  int before = hops;
  auto [r3, err3] = exclusive->Get(srv.url("/3"));
  ASSERT_FALSE(err3);
  EXPECT_EQ(r3->StatusCode, 302);
  EXPECT_EQ(r3->Header.Get("location"), "/2");
  readAll(r3);
  // One hop: the server saw "/3" and nothing after it, so the transport did not follow the
  // redirect behind the caller's back either.
  EXPECT_EQ(hops - before, 1);
}

TEST(Transport, ACrossHostRedirectDropsEverySecretHeader) {
  RawRequest at_other;
  RawServer other(recordAndAnswer(&at_other, "other"));
  RawRequest at_same;
  RawServer srv([&](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(&r)) {
      if (r.target == "/away") {
        c.Write(SimpleResponse(302, "", "Location: " + other.url("/there") + "\r\n"));
      } else if (r.target == "/near") {
        c.Write(SimpleResponse(302, "", "Location: /here\r\n"));
      } else {
        // Only the target after the redirect gets here, so at_same holds the headers of the second
        // request and not of the one the test built.
        at_same = r;
        c.Write(SimpleResponse(200, "same"));
      }
    }
  });
  const char* secret[] = {"Authorization",
                          "Cookie",
                          "x-jex-security-token",
                          "x-jex-server-side-encryption-customer-key",
                          "x-jex-copy-source-server-side-encryption-customer-key",
                          "X-Amz-Security-Token",
                          "Proxy-Authorization"};
  auto client = clientWith(std::make_shared<Transport>());
  for (const char* target : {"/away", "/near"}) {
    auto [req, err] = NewRequest("GET", srv.url(target));
    ASSERT_FALSE(err);
    for (const char* h : secret) req->Header.Add(h, "secret-value");
    req->Header.Add("x-jex-meta-a", "kept");
    auto [resp, derr] = client->Do(req);
    ASSERT_FALSE(derr) << derr.Text();
    readAll(resp);
    const RawRequest& got = std::string(target) == "/away" ? at_other : at_same;
    EXPECT_EQ(got.Header("x-jex-meta-a"), "kept") << target;
    for (const char* h : secret) {
      // Another host gets none of them; the same host keeps them all.
      EXPECT_EQ(got.HasHeader(h), std::string(target) == "/near") << target << " " << h;
    }
  }
}

TEST(Transport, RequestProxyIsUsedAndATargetNameIsNotResolvedHere) {
  RawRequest got;
  RawServer proxy(recordAndAnswer(&got, "via proxy"));
  Request req;
  req.SetHTTPClient(clientWith(std::make_shared<Transport>()));
  // Names under .invalid are reserved and never resolve, so the call can only succeed if the name
  // is left to the proxy.
  req.SetEndpoint("http://origin.invalid:8080");
  req.SetMethod("GET");
  req.SetUri("/k");
  req.SetProxyUrl("http://" + proxy.host());
  auto [resp, err] = Execute(req);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(readAll(resp.HttpResponse()), "via proxy");
  // An HTTP proxy is sent the absolute URL as the request target, not just the path, because it
  // has to learn the origin from it.
  EXPECT_EQ(got.target, "http://origin.invalid:8080/k");
  EXPECT_FALSE(got.HasHeader("Proxy-Authorization"));

  // Credentials in the proxy URL go to the proxy (decoded), never into a text.
  Request authed = req;
  authed.SetProxyUrl("http://user:p%40ss@" + proxy.host());
  auto [r1, err1] = Execute(authed);
  ASSERT_FALSE(err1) << err1.Text();
  readAll(r1.HttpResponse());
  EXPECT_EQ(got.Header("Proxy-Authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss

  // A raw password holding "#", "/", "?" or "@" (as proxy settings are often written) is all
  // the password, up to the last "@" of the authority.
  struct Raw {
    std::string userinfo, basic;
  };
  // By strict URL rules the authority ends at the first "#", "/" or "?", which would cut these
  // passwords short: "user:12#34/5" would look like a host "user" with port 12. The last row but
  // one shows that percent escapes are decoded all the same.
  const Raw raws[] = {
      {"user:pa#ss", "Basic dXNlcjpwYSNzcw=="},    // user:pa#ss
      {"user:a/b?c@d", "Basic dXNlcjphL2I/Y0Bk"},  // user:a/b?c@d
      {"user:%23x%2F", "Basic dXNlcjojeC8="},      // user:#x/
      {"user:12#34/5", "Basic dXNlcjoxMiMzNC81"},  // digits first: no port for all that
  };
  for (const auto& raw : raws) {
    Request r = req;
    r.SetProxyUrl("http://" + raw.userinfo + "@" + proxy.host());
    auto [rr, rerr] = Execute(r);
    ASSERT_FALSE(rerr) << raw.userinfo << ": " << rerr.Text();
    readAll(rr.HttpResponse());
    EXPECT_EQ(got.Header("Proxy-Authorization"), raw.basic) << raw.userinfo;
  }

  // A proxy URL that does not parse or names no proxy fails without showing it.
  for (const char* url : {"http://user:pw-secret@[bad", "http://user:pw#-secret@[bad",
                          "ftp://user:pw/-secret@h:1", "http://user:pw?-secret@"}) {
    Request bad = req;
    bad.SetProxyUrl(url);
    auto [r2, err2] = Execute(bad);
    ASSERT_TRUE(err2) << url;
    EXPECT_EQ(KindOf(err2), ErrorKind::kProxy) << err2.Text();
    // Each URL in the table carries "-secret" in its password, so one search covers them all.
    EXPECT_EQ(err2.Text().find("-secret"), std::string::npos) << err2.Text();
    EXPECT_NE(err2.Text().find("proxy URL"), std::string::npos) << err2.Text();
  }
}

// Reads exactly n bytes from a raw socket within a bound.
bool readExactly(int fd, char* p, size_t n) {
  // recv may return fewer bytes than asked for, so p and n move on until nothing is left. Each
  // wait is bounded by 5 s on its own. A time-out, an error or a close by the peer gives false,
  // and n of 0 gives true without touching the socket.
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return false;
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

TEST(Transport, SocksProxyIsGivenTheTargetName) {
  // A SOCKS5 proxy that records the target it is asked for and then answers as the origin.
  std::string target_host;
  int target_type = 0;
  RawServer proxy([&](RawConn& c) {
    char b[300];
    // The SOCKS5 greeting is a version byte, a count of methods and then that many method bytes.
    // The cast keeps a count above 127 from turning negative where char is signed.
    if (!readExactly(c.fd(), b, 2) || !readExactly(c.fd(), b + 2, static_cast<uint8_t>(b[1]))) {
      return;
    }
    // Version 5, method 0: no authentication. The explicit length is needed because the string
    // holds a NUL.
    c.Write(std::string("\x05\x00", 2));
    if (!readExactly(c.fd(), b, 4)) return;
    target_type = b[3];
    // The fourth byte of the request is the address type: 3 is a name with a length byte before
    // it, 1 is an IPv4 address of 4 bytes. A length is at most 255, so it fits in b. The IPv4
    // branch lets a locally resolved address be recorded and reported by the checks below.
    if (b[3] == 3) {
      char len;
      if (!readExactly(c.fd(), &len, 1) || !readExactly(c.fd(), b, static_cast<uint8_t>(len))) {
        return;
      }
      target_host.assign(b, static_cast<uint8_t>(len));
    } else if (b[3] == 1) {
      if (!readExactly(c.fd(), b, 4)) return;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, b, text, sizeof text);
      target_host = text;
    } else {
      return;
    }
    // The two bytes of the port follow the address. They have to be taken off the connection, or
    // they would be read as the start of the HTTP request.
    if (!readExactly(c.fd(), b, 2)) return;
    c.Write(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    RawRequest r;
    if (c.ReadRequest(&r)) c.Write(SimpleResponse(200, "via socks"));
  });
  // Both spellings must hand over the name. In curl's own reading, "socks5" resolves it locally
  // and only "socks5h" leaves it to the proxy.
  for (const char* scheme : {"socks5", "socks5h"}) {
    target_host.clear();
    Request req;
    req.SetHTTPClient(clientWith(std::make_shared<Transport>()));
    req.SetEndpoint("http://origin.invalid:8080");
    req.SetMethod("GET");
    req.SetUri("/k");
    req.SetProxyUrl(std::string(scheme) + "://" + proxy.host());
    auto [resp, err] = Execute(req);
    ASSERT_FALSE(err) << scheme << ": " << err.Text();
    EXPECT_EQ(readAll(resp.HttpResponse()), "via socks");
    // The name goes to the proxy: nothing here resolves it, least of all to a stand-in address.
    EXPECT_EQ(target_type, 3) << scheme;
    EXPECT_EQ(target_host, "origin.invalid") << scheme;
  }
}

TEST(Transport, TimeInHooksIsNoWaitForTheConnection) {
  // A bandwidth limiter holds the transfer inside its hook; that time is ours, not the peer's,
  // so the per-connection limits must not count it.
  RawRequest got;
  RawServer srv([&](RawConn& c) {
    c.ReadRequest(&got);
    c.Write(SimpleResponse(200, std::string(2 * 20000, 'r')));
    c.WaitClosed(5000);
  });
  ClientConfig cfg;
  cfg.ReadTimeout = 50ms;
  cfg.WriteTimeout = 50ms;
  // Each hook sleeps for 120 ms, more than twice the limits of 50 ms, so counting hook time as
  // waiting would fail the exchange.
  cfg.PostRead.push_back([](size_t, const Error&) { std::this_thread::sleep_for(120ms); });
  cfg.PostWrite.push_back([](size_t, const Error&) { std::this_thread::sleep_for(120ms); });
  auto client = clientWith(NewTransportCustom(MergeWithDefaultConfig({&cfg})));
  auto [req, err] =
      NewRequest("PUT", srv.url("/"), std::make_shared<io::BytesReader>(std::string(3, 'w')));
  ASSERT_FALSE(err);
  auto [resp, derr] = client->Do(req);
  ASSERT_FALSE(derr) << derr.Text();
  char buf[20000];
  // The 40000-byte body is read in two halves, so that reading goes on after the read hook has
  // already held the transfer.
  for (int i = 0; i < 2; ++i) {
    auto [n, rerr] = io::ReadFull(*resp->Body, buf, sizeof buf);
    ASSERT_FALSE(rerr) << i << ": " << rerr.Text();
  }
  (void)resp->Body->Close();
  EXPECT_EQ(got.body, "www");
}

// Gives its bytes together with its last word: an error or the end.
class lastWord : public io::ReadCloser {
 public:
  lastWord(std::string data, Error last) : data_(std::move(data)), last_(std::move(last)) {}
  Result<size_t> Read(char* p, size_t n) override {
    // The last word is given once, together with the final bytes; a read after that gives the
    // plain end, even if the last word was an error.
    if (data_.empty()) return {0, io::EOF_};
    size_t k = std::min(n, data_.size());
    std::memcpy(p, data_.data(), k);
    data_.erase(0, k);
    // Bytes and error can come in the same result, so a reader has to take the k bytes and still
    // heed the error. "hello" read with room for 3 gives 3 bytes without an error, then 2 bytes
    // with last_.
    return {k, data_.empty() ? last_ : Error()};
  }
  Error Close() override { return Error(); }

 private:
  std::string data_;
  Error last_;
};

// Answers every request that arrived whole and counts them.
RawServer::Handler countComplete(std::atomic<int>* complete) {
  return [complete](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(&r, 2000)) {
      // Reached only when ReadRequest took in a whole request, so a body cut off in the middle
      // leaves the count alone.
      ++*complete;
      c.Write(SimpleResponse(200, ""));
    }
  };
}

TEST(Transport, ARequestBodyThatFailsIsNeverSentAsComplete) {
  std::atomic<int> complete{0};
  RawServer srv(countComplete(&complete));
  auto client = clientWith(std::make_shared<Transport>());
  const Error disk = errors::New("disk gone");
  struct Case {
    int64_t length;
    Error last;
    const char* text;
  };
  // With -1 the closing chunk must not be sent after the failure. With 10 the body stays short.
  // With 5 the bytes alone would complete the request, so the error has to be noticed before the
  // last of them go out. The last row ends without an error, but too early.
  const Case cases[] = {
      {-1, disk, "disk gone"},
      {10, disk, "disk gone"},
      {5, disk, "disk gone"},  // the last bytes of the declared length come with the failure
      {10, io::EOF_, "ContentLength=10 with Body length 5"},
  };
  for (const auto& tc : cases) {
    auto [req, err] = NewRequest("PUT", srv.url("/"));
    ASSERT_FALSE(err);
    req->Body = std::make_shared<lastWord>("hello", tc.last);
    req->ContentLength = tc.length;
    auto [resp, derr] = client->Do(req);
    ASSERT_TRUE(derr) << tc.length << " " << tc.text;
    EXPECT_EQ(KindOf(derr), ErrorKind::kBody) << derr.Text();
    EXPECT_NE(derr.Text().find(tc.text), std::string::npos) << derr.Text();
    if (tc.last == disk) {
      // The original error must still be found inside the wrapped one, so that callers can tell
      // their own failure from one of the network.
      EXPECT_TRUE(errors::Is(derr, disk)) << derr.Text();
    }
  }
  EXPECT_EQ(complete.load(), 0);
}

// A sink that refuses every write, as a digest that failed does.
class refusingSink : public io::Writer {
 public:
  explicit refusingSink(Error err) : err_(std::move(err)) {}
  // Reports no byte taken along with the error, which the tee passes on as the failure of the
  // read.
  Result<size_t> Write(const char*, size_t) override { return {0, err_}; }

 private:
  Error err_;
};

TEST(Transport, ABodyWhoseTeeSinkFailsEndsTheExchangeWithTheSinksError) {
  std::atomic<int> complete{0};
  RawServer srv(countComplete(&complete));
  const Error digest = errors::New("digest failed");
  // 11 is the true length of "hello world" and -1 sends it chunked, so both ways of framing a body
  // are covered.
  for (int64_t length : {int64_t{11}, int64_t{-1}}) {
    auto body = io::NopCloser(io::TeeReader(std::make_shared<io::BytesReader>("hello world"),
                                            std::make_shared<refusingSink>(digest)));
    auto [req, err] = NewRequest("PUT", srv.url("/"));
    ASSERT_FALSE(err);
    req->Body = body;
    req->ContentLength = length;
    auto [resp, derr] = clientWith(std::make_shared<Transport>())->Do(req);
    ASSERT_TRUE(derr) << length;
    EXPECT_EQ(KindOf(derr), ErrorKind::kBody) << derr.Text();
    EXPECT_TRUE(errors::Is(derr, digest)) << derr.Text();
    EXPECT_NE(errors::As<TransportError>(derr), nullptr);
  }
  EXPECT_EQ(complete.load(), 0);
}

TEST(Transport, RepliesWhoseLengthCannotBeTrustedAreRefused) {
  struct Case {
    const char* name;
    std::string head;  // after the status line
    const char* text;  // in the error; empty: accepted with body "hello"
  };
  // Twenty digits do not fit in 64 bits. Lengths that differ leave it open where the body ends and
  // the next reply starts, so they are refused; repeated lengths that agree count as one, here 5.
  const Case cases[] = {
      {"overflow", "Content-Length: 99999999999999999999\r\n", "invalid Content-Length"},
      {"negative", "Content-Length: -5\r\n", "Content-Length"},
      {"two that differ", "Content-Length: 5\r\nContent-Length: 6\r\n", "conflicting"},
      {"a list that differs", "Content-Length: 5, 6\r\n", "conflicting"},
      {"two that agree", "Content-Length: 5\r\nContent-Length: 5\r\n", ""},
      {"a list that agrees", "Content-Length: 5, 5\r\n", ""},
  };
  for (const auto& tc : cases) {
    RawServer srv([&](RawConn& c) {
      RawRequest r;
      c.ReadRequest(&r);
      c.Write("HTTP/1.1 200 OK\r\n" + tc.head + "\r\nhello");
      // The connection stays open after "hello", so an accepted body has to end by its length and
      // not by the close.
      c.WaitClosed(2000);
    });
    auto [resp, err] = clientWith(std::make_shared<Transport>())->Get(srv.url("/"));
    if (*tc.text == 0) {
      ASSERT_FALSE(err) << tc.name << ": " << err.Text();
      EXPECT_EQ(resp->ContentLength, 5) << tc.name;
      EXPECT_EQ(readAll(resp), "hello") << tc.name;
      continue;
    }
    ASSERT_TRUE(err) << tc.name;
    EXPECT_EQ(KindOf(err), ErrorKind::kProtocol) << tc.name << ": " << err.Text();
    EXPECT_NE(err.Text().find(tc.text), std::string::npos) << tc.name << ": " << err.Text();
  }
}

TEST(Transport, ABodyCutShortEndsWithAnUnexpectedEnd) {
  // In turn: 10 of 100 bytes; a chunk of hex a, which is 10, with 5 bytes in it; a whole chunk
  // without the closing zero chunk; then short bodies where the connection would close anyway, so
  // that the close alone could pass for the end.
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n01234",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n",
      "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100\r\n\r\n0123456789",
      // A coding curl reads up to the close, while the length said more.
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: identity\r\n\r\n012345",
  };
  for (const auto& reply : replies) {
    RawServer srv([&](RawConn& c) {
      RawRequest r;
      c.ReadRequest(&r);
      c.Write(reply);  // and the connection closes in order
    });
    auto [resp, err] = clientWith(std::make_shared<Transport>())->Get(srv.url("/"));
    // The headers are whole in each reply, so the call itself succeeds and the shortfall shows
    // only when the body is read.
    ASSERT_FALSE(err) << reply << ": " << err.Text();
    Error rerr;
    readAll(resp, &rerr);
    ASSERT_TRUE(rerr) << reply;
    // A plain end would tell the caller that the body was complete, and truncated data would be
    // taken for good.
    EXPECT_NE(rerr, io::EOF_);
    EXPECT_TRUE(errors::Is(rerr, io::ErrUnexpectedEOF)) << reply << ": " << rerr.Text();
  }
}

TEST(Transport, AHeaderBlockOverTheLimitSaysSo) {
  // The first reply breaks the limit with a single line of 204800 bytes. The second does it with
  // 2000 lines of about 1000 bytes, each modest by itself, so the sum has to be limited as well.
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n",
      "HTTP/1.1 200 OK\r\n" +
          [] {
            std::string lines;
            for (int i = 0; i < 2000; ++i)
              lines += "X-Many-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
            return lines;
          }() +
          "\r\n",
  };
  for (const auto& reply : replies) {
    RawServer srv([&](RawConn& c) {
      RawRequest r;
      c.ReadRequest(&r);
      c.Write(reply);
      c.WaitClosed(2000);
    });
    auto [resp, err] = clientWith(std::make_shared<Transport>())->Get(srv.url("/"));
    ASSERT_TRUE(err) << reply.size();
    EXPECT_EQ(KindOf(err), ErrorKind::kHeaderTooLarge) << err.Text();
    EXPECT_NE(err.Text().find("response header too large"), std::string::npos) << err.Text();
    // The text of a general memory failure would send a maintainer looking in the wrong place, so
    // it must not show through.
    EXPECT_EQ(err.Text().find("Out of memory"), std::string::npos) << err.Text();
  }
}

TEST(Transport, LookupEndsWithItsContext) {
  // The system resolver cannot be interrupted; a context still ends the wait for it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The same context is used before and after the cancel, so the different results come from the
  // cancellation and not from the name.
  auto [addrs, err] = LookupHost(ctx, "localhost");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(addrs.empty());
  cancel();
  auto [none, cerr] = LookupHost(ctx, "localhost");
  ASSERT_TRUE(cerr);
  EXPECT_EQ(KindOf(cerr), ErrorKind::kCanceled);
  EXPECT_EQ(cerr.Text(), "lookup localhost: context canceled");
  // The context is already cancelled here and the call still succeeds, because an address literal
  // is returned as it is, with nothing to wait for.
  auto [ip, ierr] = LookupHost(ctx, "127.0.0.1");  // a literal needs no resolver
  EXPECT_FALSE(ierr);
  EXPECT_EQ(ip, std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
}  // namespace tarnwell::http
