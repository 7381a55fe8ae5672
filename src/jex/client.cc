#include "jex/client.h"

#include <functional>
#include <limits>
#include <utility>

#include "base/io.h"
#include "base/strfmt.h"
#include "util/log/log.h"
#include "util/util.h"

namespace tarnwell::jex {
namespace {

#define TW_STR2(x) #x
#define TW_STR(x) TW_STR2(x)
#if defined(__clang__)
#define TW_COMPILER "clang" TW_STR(__clang_major__) "." TW_STR(__clang_minor__)
#elif defined(__GNUC__)
#define TW_COMPILER "gcc" TW_STR(__GNUC__) "." TW_STR(__GNUC_MINOR__)
#else
#define TW_COMPILER "c++"
#endif
#if defined(__linux__)
#define TW_OS "linux"
#else
#define TW_OS "unknown"
#endif
#if defined(__x86_64__)
#define TW_ARCH "amd64"
#elif defined(__aarch64__)
#define TW_ARCH "arm64"
#else
#define TW_ARCH "unknown"
#endif

// A stream whose Close does nothing, so the HTTP layer cannot close what a retry still needs.
// keep holds what r reads from (a replay copy), since the stream stays on the request after the
// send call has returned.
class nopCloseStream : public io::ReadCloser {
 public:
  explicit nopCloseStream(std::shared_ptr<io::Reader> r, std::shared_ptr<const void> keep = {})
      : r_(std::move(r)), keep_(std::move(keep)) {}
  Result<size_t> Read(char* p, size_t n) override { return r_->Read(p, n); }
  Error Close() override { return {}; }

 private:
  std::shared_ptr<io::Reader> r_;
  std::shared_ptr<const void> keep_;
};

// Reads the caller's body for the first attempt and the drain after it: counts the bytes and,
// when the body must be copied, appends them to the replay buffer.
class firstPassStream : public io::ReadCloser {
 public:
  firstPassStream(std::shared_ptr<io::Reader> src, std::shared_ptr<std::string> copy)
      : src_(std::move(src)), copy_(std::move(copy)) {}
  Result<size_t> Read(char* p, size_t n) override {
    auto r = src_->Read(p, n);
    if (r.value > 0) {
      count_ += static_cast<int64_t>(r.value);
      if (copy_) copy_->append(p, r.value);
    }
    return r;
  }
  Error Close() override { return {}; }
  int64_t Count() const { return count_; }

 private:
  std::shared_ptr<io::Reader> src_;
  std::shared_ptr<std::string> copy_;  // null when the body is replayed in place
  int64_t count_ = 0;
};

// What a retry of SendRequest sends again. The caller's body is read once, through its sinks,
// by the first attempt and the drain after it. Replays then come from the body's own seekable
// source (bypassing the sinks) or, when it has none, from a copy kept while the first attempt
// was sent.
class bodyReplay {
 public:
  // length: the request's declared body length, so a copy is made in one allocation.
  bodyReplay(std::shared_ptr<io::ReadCloser> original, int64_t length)
      : original_(std::move(original)) {
    // Look through the body wrappers to the stream that holds the bytes.
    std::shared_ptr<io::Reader> src = original_;
    bool sinks = false;
    for (;;) {
      if (auto tee = std::dynamic_pointer_cast<TeeReadNopCloser>(src)) {
        sinks = sinks || !tee->Writers().empty();
        src = tee->Source();
      } else if (auto body = std::dynamic_pointer_cast<Body>(src)) {
        sinks = sinks || body->Writer() != nullptr;
        src = body->Stream();
      } else {
        break;
      }
    }
    if (auto* seeker = dynamic_cast<io::Seeker*>(src.get())) {
      auto [pos, err] = seeker->Seek(0, io::SeekCurrent);
      if (!err) {
        source_ = std::move(src);
        seeker_ = seeker;
        start_ = pos;
        sinks_ = sinks;
      }
    }
    if (!source_) {
      copy_ = std::make_shared<std::string>();
      if (length > 0) copy_->reserve(static_cast<size_t>(length));
    }
    first_ = std::make_shared<firstPassStream>(original_, copy_);
  }

  bool InPlace() const { return source_ != nullptr; }

  // The stream of the first attempt.
  std::shared_ptr<io::ReadCloser> First() const { return first_; }

  // Before a retry: read the rest of the caller's body (its sinks see every byte, and a copy is
  // complete), then give the stream the retry sends. A failed read ends the call.
  Result<std::shared_ptr<io::ReadCloser>> Next() {
    bool skipDrain = InPlace() && !sinks_;  // nothing would see the rest, and nothing is copied
    if (!drained_ && !skipDrain) {
      char buf[64 * 1024];
      for (;;) {
        auto [n, err] = first_->Read(buf, sizeof(buf));
        (void)n;
        if (err == io::EOF_) break;
        if (err) return {nullptr, err};
      }
      drained_ = true;
    }
    if (!InPlace()) {
      return {std::make_shared<nopCloseStream>(io::BytesReader::View(*copy_), copy_), {}};
    }
    if (auto [pos, err] = seeker_->Seek(start_, io::SeekStart); err) return {nullptr, err};
    if (skipDrain) return {std::make_shared<nopCloseStream>(source_), {}};
    return {std::make_shared<nopCloseStream>(io::LimitReader(source_, first_->Count())), {}};
  }

 private:
  std::shared_ptr<io::ReadCloser> original_;
  std::shared_ptr<io::Reader> source_;  // the seekable source of an in-place replay, or null
  io::Seeker* seeker_ = nullptr;
  int64_t start_ = 0;
  bool sinks_ = false;
  // The copy of a body that cannot be replayed in place (null otherwise); shared with the
  // streams put on the request, which outlive this object.
  std::shared_ptr<std::string> copy_;
  std::shared_ptr<firstPassStream> first_;
  bool drained_ = false;
};

Error executeFailed(int retries, const Error& err) {
  return NewJexClientError(
      strfmt::Sprintf("execute http request failed! Retried %d times, error: %v", retries, err),
      err);
}

Error replayFailed(const Error& err) {
  return NewJexClientError(strfmt::Sprintf("read request body for retry failed: %v", err), err);
}

}  // namespace

std::string BuildUserAgent() {
  return std::string("jex-sdk-core") + "/0.9.267" + "/" TW_COMPILER + "/" TW_OS + "/" TW_ARCH;
}

std::string JexClientConfiguration::String() const {
  std::string creds = Credentials ? Credentials->String() : "<nil>";
  std::string opts = SignOption ? SignOption->String() : "<nil>";
  return strfmt::Sprintf(
      "JexClientConfiguration [\n        Endpoint=%s;\n        ProxyUrl=%s;\n        Region=%s;\n"
      "        UserAgent=%s;\n        Credentials=%v;\n        SignOption=%v;\n"
      "        RetryPolicy=%v;\n        ConnectionTimeoutInMillis=%v;\n\t\tRedirectDisabled=%v\n"
      "    ]",
      Endpoint, ProxyUrl, Region, UserAgent, creds, opts, RetryPolicyTypeName(Retry.get()),
      ConnectionTimeoutInMillis, RedirectDisabled);
}

Error JexClient::refusedBeforeSending(const JexRequest& req) const {
  if (req.ClientError()) return req.ClientError();
  if (!Config) return NewJexClientError("client configuration should not be null");
  // Refused before signing, so no name is signed one way and sent another.
  if (Error err = auth::CheckHeaderNames(req)) return NewJexClientError(err.Text(), err);
  return {};
}

void JexClient::buildHttpRequest(JexRequest& req) const {
  req.BuildHttpRequest();
  const JexClientConfiguration& conf = *Config;
  if (req.Host().empty()) req.SetEndpoint(conf.Endpoint);
  if (req.Protocol().empty()) req.SetProtocol("http");
  if (!conf.ProxyUrl.empty()) req.SetProxyUrl(conf.ProxyUrl);
  req.SetTimeout(RequestTimeoutSeconds(conf.ConnectionTimeoutInMillis));
  req.SetHeader("Host", req.Host());
  req.SetHeader("User-Agent", conf.UserAgent);
  req.SetHeader("x-jex-date", util::FormatISO8601Date(util::NowUTCSeconds()));
  if (req.Header("Content-Type").empty()) {
    req.SetHeader("Content-Type", "application/json;charset=utf-8");
  }
  if (conf.Credentials && Signer) {
    Signer->Sign(&req, conf.Credentials.get(), conf.SignOption.get());
  }
  if (HTTPClient) req.SetHTTPClient(HTTPClient);
}

bool JexClient::slowWarningApplies() const {
  return !Config->UploadRatelimit.has_value() && !Config->DownloadRatelimit.has_value();
}

bool JexClient::receive(http::Response hr, JexResponse& resp, bool slowWarning) const {
  resp.SetHttpResponse(std::move(hr));
  resp.ParseResponse();
  auto elapsed = resp.ElapsedTime();
  util::log::Infof("receive http response: status: %s, debugId: %s, requestId: %s, elapsed: %v",
                   resp.StatusText(), resp.DebugId(), resp.RequestId(), elapsed);
  if (slowWarning && IsSlowResponse(elapsed) && slowWarningApplies()) {
    util::log::Warnf("request time more than 5 second, debugId: %s, requestId: %s, elapsed: %v",
                     resp.DebugId(), resp.RequestId(), elapsed);
  }
  if (util::log::DefaultLogger().Enabled(util::log::Level::DEBUG)) {
    for (const auto& [name, value] : resp.Headers()) util::log::Debugf("%s=%s", name, value);
  }
  return resp.StatusCode() < 400;
}

void JexClient::sleepBeforeRetry(const JexRequest& req, const Error& err, int retries) const {
  auto delay = policy()->GetDelayBeforeNextRetryInMillis(err, retries);
  if (delay.count() <= 0) return;
  clock->Sleep(delay, req.Context().value_or(Context()));
}

// What differs between the send calls: how an attempt gets its body and how the body goes back
// for the next one. The loop, the retry decisions, the sleeps and the texts are shared.
struct JexClient::Attempts {
  bool slowWarning = true;
  // Before every attempt (may be empty).
  std::function<void()> prepare;
  // After the delay of a granted retry: puts the body back for the next attempt; an error ends
  // the call with it. Empty when there is nothing to put back.
  std::function<Error(const Error& failure)> rewind;
  // Whether the retry's warning comes before the rewind (a replay that reads the rest of the body
  // is announced first) or after it (a body that cannot go back ends the call unannounced).
  bool warnBeforeRewind = true;
};

Error JexClient::sendWithRetries(JexRequest& req, JexResponse& resp, const Attempts& how) {
  const RetryPolicy* retry = policy();
  // A call whose context has ended (cancelled, past its deadline, or held back by its send
  // check) is not sent again: no retry of it could go out.
  auto ended = [&req] { return req.Context() && req.Context()->Done(); };
  for (int retries = 0;;) {
    if (how.prepare) how.prepare();
    auto [hr, err] = http::Execute(req);
    Error failure;
    if (err) {
      if (!retry || ended() || !retry->ShouldRetry(err, retries)) {
        return executeFailed(retries, err);
      }
      failure = err;
    } else {
      if (receive(std::move(hr), resp, how.slowWarning)) return {};
      failure = resp.ServiceErrorValue();
      if (!retry || ended() || !retry->ShouldRetry(failure, retries)) return failure;
    }
    sleepBeforeRetry(req, failure, retries);
    if (ended()) return err ? executeFailed(retries, err) : failure;
    if (how.rewind && !how.warnBeforeRewind) {
      if (Error end = how.rewind(failure)) return end;
    }
    ++retries;
    if (err) {
      util::log::Warnf("send request failed: %v, retry for %d time(s)", err, retries);
    } else {
      util::log::Warnf("send request failed, retry for %d time(s)", retries);
    }
    if (how.rewind && how.warnBeforeRewind) {
      if (Error end = how.rewind(failure)) return end;
    }
  }
}

Error JexClient::SendRequest(JexRequest& req, JexResponse& resp) {
  if (Error err = refusedBeforeSending(req)) return err;
  buildHttpRequest(req);
  util::log::Infof("send http request: %v", req);

  auto closer = io::CloseOnExit(req.Body());
  const RetryPolicy* retry = policy();
  std::unique_ptr<bodyReplay> replay;
  if (req.Body() && retry && retry->ShouldRetry(Error(), 0)) {
    replay = std::make_unique<bodyReplay>(req.Body(), req.Length());
    req.http::Request::SetBody(replay->First());
  }
  Attempts how;
  if (replay) {
    how.rewind = [&](const Error&) {
      auto [next, err] = replay->Next();
      if (err) return replayFailed(err);
      req.http::Request::SetBody(next);
      return Error();
    };
  }
  return sendWithRetries(req, resp, how);
}

Error JexClient::SendRequestFromBytes(JexRequest& req, JexResponse& resp,
                                      std::string_view content) {
  if (Error err = refusedBeforeSending(req)) return err;
  buildHttpRequest(req);
  util::log::Infof("send http request: %v", req);
  Attempts how;
  how.slowWarning = false;
  how.prepare = [&] {
    req.http::Request::SetBody(std::make_shared<nopCloseStream>(io::BytesReader::View(content)));
  };
  return sendWithRetries(req, resp, how);
}

Error JexClient::SendRequestV2(JexRequest& req, JexResponse& resp) {
  if (Error err = refusedBeforeSending(req)) return err;
  buildHttpRequest(req);
  util::log::Infof("send http request v2: %v", req);
  auto tee = std::dynamic_pointer_cast<TeeReadNopCloser>(req.Body());
  if (tee) tee->Mark();
  Attempts how;
  // A retry needs the body back at its mark; a body that cannot go back ends the call with the
  // failure it would have retried.
  how.warnBeforeRewind = false;
  how.rewind = [&](const Error& failure) {
    if (req.Body() && (!tee || tee->Reset())) return failure;
    return Error();
  };
  return sendWithRetries(req, resp, how);
}

int RequestTimeoutSeconds(int64_t millis) {
  if (millis <= 0) return 0;
  constexpr int64_t kMax = std::numeric_limits<int>::max();
  if (millis / 1000 >= kMax) return static_cast<int>(kMax);
  return static_cast<int>((millis + 999) / 1000);
}

bool IsSlowResponse(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() > 5000;
}

http::ClientConfig HTTPClientConfigOf(const JexClientConfiguration& conf) {
  http::ClientConfig cc;
  cc.RedirectDisabled = conf.RedirectDisabled;
  cc.DisableKeepAlives = conf.DisableKeepAlives;
  cc.NoVerifySSL = conf.NoVerifySSL;
  cc.DialTimeout = conf.DialTimeout;
  cc.KeepAlive = conf.KeepAlive;
  cc.ReadTimeout = conf.ReadTimeout;
  cc.WriteTimeout = conf.WriteTimeOut;
  cc.TLSHandshakeTimeout = conf.TLSHandshakeTimeout;
  cc.IdleConnectionTimeout = conf.IdleConnectionTimeout;
  cc.ResponseHeaderTimeout = conf.ResponseHeaderTimeout;
  cc.HTTPClientTimeout = conf.HTTPClientTimeout;
  return cc;
}

Result<std::shared_ptr<JexClient>> NewJexClientWithExclusiveHTTPClient(
    std::shared_ptr<JexClientConfiguration> conf, std::shared_ptr<auth::Signer> sign,
    Clock* clock) {
  if (!conf) return {nullptr, NewJexClientError("client configuration should not be null")};
  http::ClientConfig cc = HTTPClientConfigOf(*conf);
  auto client = std::make_shared<JexClient>(conf, std::move(sign));
  if (conf->UploadRatelimit) {
    auto limiter = newRateLimiter(*conf->UploadRatelimit * 1024, clock);
    cc.PostWrite.push_back(
        [limiter](size_t n, const Error&) { limiter->LimitBandwidth(static_cast<int64_t>(n)); });
    client->RateLimiters[1] = limiter;
  }
  if (conf->DownloadRatelimit) {
    auto limiter = newRateLimiter(*conf->DownloadRatelimit * 1024, clock);
    cc.PostRead.push_back(
        [limiter](size_t n, const Error&) { limiter->LimitBandwidth(static_cast<int64_t>(n)); });
    client->RateLimiters[0] = limiter;
  }
  if (conf->HTTPClient) {
    // A caller's client keeps its own transport: the limiters above hang on nothing.
    if (Error err = http::InitWithSpecifiedClient(conf->HTTPClient)) return {nullptr, err};
    client->HTTPClient = conf->HTTPClient;
  } else {
    client->HTTPClient = http::InitExclusiveHTTPClient(cc);
  }
  return {std::move(client), {}};
}

std::shared_ptr<JexClient> NewJexClientWithTimeout(std::shared_ptr<JexClientConfiguration> conf,
                                                   std::shared_ptr<auth::Signer> sign) {
  if (conf) http::InitClientWithTimeout(HTTPClientConfigOf(*conf));
  return std::make_shared<JexClient>(std::move(conf), std::move(sign));
}

}  // namespace tarnwell::jex
