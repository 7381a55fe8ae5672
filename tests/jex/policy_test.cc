/*
 * Checks the choices the client makes around a request: whether a failed one is sent again and
 * after what wait, how the token bucket paces traffic, how the configuration prints and how
 * time-outs become seconds. No connection is opened. Errors are built by hand and handed straight
 * to the policy, and the bucket tests run on a fake clock, so waiting ends when the test advances
 * that clock and not with real time. Each test builds its own objects and shares just the default
 * retry policy, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <limits>

#include "http/transport.h"
#include "jex/client.h"
#include "jex/rate_limit.h"
#include "jex/retry_policy.h"

namespace tarnwell::jex {
namespace {

TEST(BackOffRetryPolicy, Delays) {
  const auto& p = *DEFAULT_RETRY_POLICY;
  // The wait doubles from 300 ms: attempt 6 gives 300 * 64 = 19200, and attempt 7 would give 38400
  // but is held at 20000. A count of 1 << 30 must reach that same cap instead of overflowing, and
  // a negative count means no wait.
  struct Case {
    int attempts;
    int64_t ms;
  } cases[] = {{-1, 0},    {0, 300},   {1, 600},     {2, 1200},       {3, 2400},
               {6, 19200}, {7, 20000}, {100, 20000}, {1 << 30, 20000}};
  for (const auto& c : cases) {
    EXPECT_EQ(p.GetDelayBeforeNextRetryInMillis(Error(), c.attempts).count(), c.ms) << c.attempts;
  }
}

TEST(BackOffRetryPolicy, Decisions) {
  // The first argument is the retry budget: with 3, attempts 0 to 2 may retry and attempt 3 may
  // not, whatever the error.
  BackOffRetryPolicy p(3, 20, 1);
  Error net = http::NewTransportError(http::ErrorKind::kReset, "connection reset by peer");
  Error canceled = http::NewTransportError(http::ErrorKind::kCanceled, "context canceled");
  Error deadline =
      http::NewTransportError(http::ErrorKind::kDeadline, "Put x: context deadline exceeded");
  // An empty Error asks about the budget alone. For service errors the status is not always
  // enough: 400 is retried with code Http400 but not with InvalidArgument.
  struct Case {
    const char* what;
    Error err;
    int attempts;
    bool retry;
  } cases[] = {
      {"may retry at all", Error(), 0, true},
      {"budget spent", Error(), 3, false},
      {"network", net, 2, true},
      {"network, budget spent", net, 3, false},
      {"canceled", canceled, 0, false},
      {"deadline", deadline, 0, false},
      {"400 Http400", NewJexServiceError("Http400", "", "", 400), 0, true},
      {"400 other", NewJexServiceError("InvalidArgument", "", "", 400), 0, false},
      {"500", NewJexServiceError("", "", "", 500), 0, true},
      {"502", NewJexServiceError("", "", "", 502), 0, true},
      {"503", NewJexServiceError("", "", "", 503), 0, true},
      {"404", NewJexServiceError("NotFound", "", "", 404), 0, false},
      {"403", NewJexServiceError("AccessDenied", "", "", 403), 0, false},
      {"409 RequestExpired", NewJexServiceError("RequestExpired", "", "", 409), 0, true},
      {"client error", NewJexClientError("x"), 0, false},
      // The final error of a send call carries the transport failure as its cause; it is still
      // a client error, and a caller that hands it to the policy must not get another round.
      {"client error wrapping a transport failure",
       NewJexClientError("execute http request failed! Retried 3 times, error: reset", net), 0,
       false},
      {"transport failure wrapped in context", errors::Errorf("upload part 3: %w", net), 0, true},
      // The request body's own reader failed: sending it again reads the same failure.
      {"body reader failure",
       http::NewTransportError(http::ErrorKind::kBody, "disk read failed", errors::New("x")), 0,
       false},
      {"refused before sending",
       http::NewTransportError(http::ErrorKind::kBadRequest, "http: no Host in request URL"), 0,
       false},
      {"plain error", errors::New("x"), 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.ShouldRetry(c.err, c.attempts), c.retry) << c.what;
  // With a budget of 0 even the first attempt is already spent.
  EXPECT_FALSE(BackOffRetryPolicy(0, 1, 1).ShouldRetry(Error(), 0));
}

TEST(TokenBucket, BurstsAndRefusal) {
  EXPECT_EQ(newTokenBucket(1048576)->Burst(), 4194304);
  // The burst stops growing with the rate: 1 MiB gets four times its rate, but 1 GiB gets 16 MiB
  // and not 4 GiB.
  EXPECT_EQ(newTokenBucket(1073741824)->Burst(), 16777216);
  FakeClock clock;
  TokenBucket b(1000, 5000, &clock);
  EXPECT_FALSE(b.Wait(5001));  // above the burst: refused at once, nothing taken
  EXPECT_NEAR(b.Tokens(), 0, 1e-9);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_NEAR(b.Tokens(), 5000, 1e-9);  // capped at the burst
  // A request of exactly the burst is allowed. The bucket must be full here, since a wait on this
  // thread would leave nobody to advance the clock.
  EXPECT_TRUE(b.Wait(5000));
}

TEST(TokenBucket, StartsEmptyAndWaitsForTheRate) {
  FakeClock clock;
  TokenBucket b(1000, 5000, &clock);
  std::atomic<bool> done{false};
  std::thread t([&] {
    b.Wait(2000);  // two seconds' worth
    done = true;
  });
  // The clock moves only once the thread is asleep in Wait, so the check at 1999 ms looks at a
  // wait that has really begun. At 1000 tokens a second that is 1999 of 2000 tokens, and 2 ms more
  // covers the rest.
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(5)));
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(done.load());
  clock.Advance(std::chrono::milliseconds(2));
  t.join();
  EXPECT_TRUE(done.load());
}

TEST(JexClientConfiguration, TextFormHidesSecrets) {
  JexClientConfiguration conf;
  conf.Endpoint = "ruk.example:80";
  conf.Region = "r1";
  conf.UserAgent = "ua";
  conf.ConnectionTimeoutInMillis = 1200000;
  // The text is compared byte for byte, including the tabs before the last field. Unset
  // credentials and sign options print as <nil>, an unset retry policy as nothing.
  EXPECT_EQ(conf.String(),
            "JexClientConfiguration [\n        Endpoint=ruk.example:80;\n        ProxyUrl=;\n"
            "        Region=r1;\n        UserAgent=ua;\n        Credentials=<nil>;\n"
            "        SignOption=<nil>;\n        RetryPolicy=;\n"
            "        ConnectionTimeoutInMillis=1200000;\n\t\tRedirectDisabled=false\n    ]");
  conf.Credentials = std::make_shared<auth::JexCredentials>(
      auth::JexCredentials{"AK", "TOP-SECRET", "TOKEN-VALUE"});
  conf.SignOption = auth::NewDefaultSignOptions();
  conf.Retry = DEFAULT_RETRY_POLICY;
  std::string text = conf.String();
  EXPECT_NE(text.find("Credentials=ak: AK, sk: ***, sessionToken: ***;"), std::string::npos);
  EXPECT_NE(text.find("RetryPolicy=BackOffRetryPolicy;"), std::string::npos);
  EXPECT_NE(text.find("SignOption=SignOptions [\n"), std::string::npos);
  // Searching the whole text also catches a secret printed through some other field.
  EXPECT_EQ(text.find("TOP-SECRET"), std::string::npos);
  EXPECT_EQ(text.find("TOKEN-VALUE"), std::string::npos);
}

TEST(JexClient, DefaultsAndSlowResponseThreshold) {
  EXPECT_EQ(DEFAULT_USER_AGENT.rfind("jex-sdk-core/0.9.267/", 0), 0u);
  EXPECT_TRUE(DEFAULT_USER_AGENT.ends_with("/linux/amd64"));
  EXPECT_TRUE(IsSlowResponse(std::chrono::milliseconds(5001)));
  // 5000.999 ms is not yet slow while 5001 ms is: a fraction of a millisecond past five seconds
  // does not count.
  EXPECT_FALSE(IsSlowResponse(std::chrono::microseconds(5000999)));
}

// A positive time-out never becomes 0 s, which the transport reads as "no time-out".
TEST(JexClient, RequestTimeoutRoundsUpToWholeSeconds) {
  // Zero and negative values give 0. 1001 ms rounds up to 2 s, and 2^50 ms, far more seconds than
  // an int holds, is clamped to the largest int.
  const struct {
    int64_t millis;
    int seconds;
  } cases[] = {
      {0, 0},    {-5, 0},         {1, 1},
      {500, 1},  {999, 1},        {1000, 1},
      {1001, 2}, {1200000, 1200}, {int64_t{1} << 50, std::numeric_limits<int>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestTimeoutSeconds(c.millis), c.seconds) << c.millis;
  }
}

}  // namespace
}  // namespace tarnwell::jex
