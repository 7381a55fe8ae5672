// The core client of the maker's cloud API: completes a JexRequest (endpoint, proxy, time-out,
// standard headers), signs it ("jex-auth-v1"), sends it over its own or the shared HTTP client,
// parses the answer and repeats the exchange under the configured RetryPolicy with back-off.
// One JexClient serves any number of threads at once: a send call keeps its state to itself and
// reads the configuration without a lock, so the configuration must not change while calls run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "auth/signer.h"
#include "base/clock.h"
#include "base/errors.h"
#include "http/client_config.h"
#include "jex/rate_limit.h"
#include "jex/request.h"
#include "jex/response.h"
#include "jex/retry_policy.h"

namespace tarnwell::jex {

// "jex-sdk-core/0.9.267/<compiler version>/<os>/<arch>" of this build.
std::string BuildUserAgent();
// Inline, so that globals defined after this include may use it during static initialisation.
inline const std::string DEFAULT_USER_AGENT = BuildUserAgent();

struct JexClientConfiguration {
  std::string Endpoint;  // host[:port], optionally "scheme://" first; for requests without host
  std::string ProxyUrl;
  std::string Region;
  std::string UserAgent;
  std::shared_ptr<auth::JexCredentials> Credentials;  // null: requests go unsigned
  std::shared_ptr<auth::SignOptions> SignOption;
  std::shared_ptr<const RetryPolicy> Retry;  // null: no retries
  int64_t ConnectionTimeoutInMillis = 0;     // the request time-out; 0 or less: none
  bool CnameEnabled = false;
  std::string BackupEndpoint;
  bool RedirectDisabled = false;
  bool DisableKeepAlives = false;
  bool NoVerifySSL = false;
  std::optional<std::chrono::nanoseconds> DialTimeout;
  std::optional<std::chrono::nanoseconds> KeepAlive;
  std::optional<std::chrono::nanoseconds> ReadTimeout;
  std::optional<std::chrono::nanoseconds> WriteTimeOut;
  std::optional<std::chrono::nanoseconds> TLSHandshakeTimeout;
  std::optional<std::chrono::nanoseconds> IdleConnectionTimeout;
  std::optional<std::chrono::nanoseconds> ResponseHeaderTimeout;
  std::optional<std::chrono::nanoseconds> HTTPClientTimeout;
  std::shared_ptr<http::Client> HTTPClient;
  std::optional<int64_t> UploadRatelimit;    // KiB per second
  std::optional<int64_t> DownloadRatelimit;  // KiB per second

  // The configuration's text form; credentials and options by their own (secret-free) forms.
  std::string String() const;
};

// The core client interface; the object storage client answers it by forwarding.
class Client {
 public:
  virtual ~Client() = default;
  virtual std::shared_ptr<JexClientConfiguration> GetJexClientConfig() const = 0;
  virtual Error SendRequest(JexRequest& req, JexResponse& resp) = 0;
  virtual Error SendRequestFromBytes(JexRequest& req, JexResponse& resp,
                                     std::string_view content) = 0;
  virtual Error SendRequestV2(JexRequest& req, JexResponse& resp) = 0;
};

class JexClient : public Client {
 public:
  JexClient() = default;
  JexClient(std::shared_ptr<JexClientConfiguration> config, std::shared_ptr<auth::Signer> signer)
      : Config(std::move(config)), Signer(std::move(signer)) {}

  std::shared_ptr<JexClientConfiguration> GetJexClientConfig() const override { return Config; }

  // Sends with retries, replaying the body for every retry. A body whose source can seek (a
  // file, a section, bytes in memory) is replayed from that source; any other body is copied
  // into memory while it is sent. Either way its sinks see each byte once. Closes the caller's
  // body stream on every way out.
  Error SendRequest(JexRequest& req, JexResponse& resp) override;
  // Sends content as the body of every attempt (the request's length stays as the caller set).
  // content is read in place, and the request's stream still reads it after the call: keep it
  // alive while the request is in use.
  Error SendRequestFromBytes(JexRequest& req, JexResponse& resp, std::string_view content) override;
  // Sends the request's own stream; a TeeReadNopCloser is marked once and rewound for every
  // retry, any other body ends the call at the first failure that would need a replay.
  Error SendRequestV2(JexRequest& req, JexResponse& resp) override;

  std::shared_ptr<JexClientConfiguration> Config;
  std::shared_ptr<auth::Signer> Signer;
  // Slot 0 the download limiter, slot 1 the upload limiter.
  std::array<std::shared_ptr<RateLimiter>, 2> RateLimiters;
  std::shared_ptr<http::Client> HTTPClient;  // null: the process-wide shared client
  Clock* clock = &RealClock();               // the sleeps between attempts

 private:
  // The request's own client error, a client without configuration or a header name HTTP cannot
  // carry: nothing is sent.
  Error refusedBeforeSending(const JexRequest& req) const;
  void buildHttpRequest(JexRequest& req) const;
  // Logs the answer and parses it into resp; true when the status is below 400.
  bool receive(http::Response hr, JexResponse& resp, bool slowWarning) const;
  bool slowWarningApplies() const;
  const RetryPolicy* policy() const { return Config ? Config->Retry.get() : nullptr; }
  void sleepBeforeRetry(const JexRequest& req, const Error& err, int retries) const;
  // The attempts of one send call under the retry policy; `how` says what differs between calls.
  struct Attempts;
  Error sendWithRetries(JexRequest& req, JexResponse& resp, const Attempts& how);
};

// The request time-out in whole seconds for ConnectionTimeoutInMillis: a positive value rounded
// up (so a time-out below a second is 1 s, never 0, which would mean none); 0 or less stays 0.
int RequestTimeoutSeconds(int64_t millis);

// Whether an exchange took long enough for the slow-response warning (above 5000 whole ms).
bool IsSlowResponse(std::chrono::nanoseconds elapsed);

// The HTTP client settings a JexClientConfiguration asks for (no hooks).
http::ClientConfig HTTPClientConfigOf(const JexClientConfiguration& conf);

// A client with an HTTP client of its own (the configuration's, when it gives one) and the
// configured bandwidth limits hung on its connections; clock drives the limiters' buckets.
Result<std::shared_ptr<JexClient>> NewJexClientWithExclusiveHTTPClient(
    std::shared_ptr<JexClientConfiguration> conf, std::shared_ptr<auth::Signer> sign,
    Clock* clock = &RealClock());
// A client on the process-wide shared HTTP client (set up here when no one did before).
std::shared_ptr<JexClient> NewJexClientWithTimeout(std::shared_ptr<JexClientConfiguration> conf,
                                                   std::shared_ptr<auth::Signer> sign);

}  // namespace tarnwell::jex
