/*
 * Builds the object storage client and forwards its sends to a replaceable core client.
 * NewClientWithConfig turns the user's settings into a core configuration, a signer and a template
 * context; NewRukContext later copies that template for single calls. The core sits in a snapshot
 * holder: each send loads the current one, and the setters publish a changed copy instead of
 * writing into it.
 */
#include "services/ruk/client.h"

#include "auth/signer.h"
#include "base/strfmt.h"
#include "jex/errors.h"
#include "services/ruk/api/settings.h"

namespace tarnwell::ruk {

// Carries no protocol prefix, so setUriAndEndpoint sends to it over plain "http".
std::string DefaultEndpoint() {
  return std::string(DEFAULT_REGION) + "." + api::kDomainWord + "." + api::kTopLevelLabel;
}

std::string RukClientConfiguration::String() const {
  // The secret key is a literal "***" in the format and has no argument; the other arguments must
  // keep the order of the placeholders.
  return strfmt::Sprintf(
      "RukClientConfiguration [Ak=%s; Sk=***; Endpoint=%s; RedirectDisabled=%v; "
      "PathStyleEnable=%v; DisableKeepAlives=%v; NoVerifySSL=%v; ExclusiveHTTPClient=%v; "
      "RetryPolicy=%s; ApiVersion=%s]",
      Ak, Endpoint, RedirectDisabled, PathStyleEnable, DisableKeepAlives, NoVerifySSL,
      ExclusiveHTTPClient, jex::RetryPolicyTypeName(retryPolicy.get()), ApiVersion);
}

// Redirects off and an exclusive HTTP client are set here, whereas a default-constructed
// RukClientConfiguration has both flags false.
RukClientConfiguration NewRukClientConfig(std::string ak, std::string sk, std::string endpoint) {
  RukClientConfiguration c;
  c.Ak = std::move(ak);
  c.Sk = std::move(sk);
  c.Endpoint = std::move(endpoint);
  c.RedirectDisabled = true;
  c.ExclusiveHTTPClient = true;
  c.retryPolicy = api::DEFAULT_RUK_RETRY_POLICY;
  c.ApiVersion = "v1";
  return c;
}

Client::Client(std::shared_ptr<jex::JexClient> core, RukContext templateContext)
    : core_(std::move(core)), template_(std::move(templateContext)) {}

std::shared_ptr<jex::JexClientConfiguration> Client::GetJexClientConfig() const {
  return core_.Load()->Config;
}

Error Client::SendRequest(jex::JexRequest& req, jex::JexResponse& resp) {
  // Loaded anew for each send and not cached, so that replaced credentials take effect from the
  // next send on.
  return core_.Load()->SendRequest(req, resp);
}

Error Client::SendRequestFromBytes(jex::JexRequest& req, jex::JexResponse& resp,
                                   std::string_view content) {
  return core_.Load()->SendRequestFromBytes(req, resp, content);
}

Error Client::SendRequestV2(jex::JexRequest& req, jex::JexResponse& resp) {
  return core_.Load()->SendRequestV2(req, resp);
}

void Client::SetCredentials(std::shared_ptr<auth::JexCredentials> creds) {
  core_.Update([&](const std::shared_ptr<jex::JexClient>& cur) {
    auto next = std::make_shared<jex::JexClient>(*cur);
    // Copying the core client copies only the pointer to its configuration. The record needs its
    // own copy, or the new credentials would be written into the one that running calls read
    // without a lock.
    next->Config = std::make_shared<jex::JexClientConfiguration>(*cur->Config);
    next->Config->Credentials = creds;
    return next;
  });
}

void Client::SetHTTPClient(std::shared_ptr<http::Client> hc) {
  core_.Update([&](const std::shared_ptr<jex::JexClient>& cur) {
    // The configuration record stays shared with the previous snapshot, as only the client's own
    // HTTPClient pointer changes.
    auto next = std::make_shared<jex::JexClient>(*cur);
    next->HTTPClient = hc;
    return next;
  });
}

RukContext Client::NewRukContext(std::optional<tarnwell::Context> ctx) const {
  RukContext out;
  out.PathStyleEnable = template_.PathStyleEnable;
  out.ApiVersion = template_.ApiVersion;
  out.Ctx = ctx ? *ctx : tarnwell::Context::Background();
  // Off here, unlike in newDefaultRukContext, which turns the MD5 on.
  out.EnableCalcMd5 = false;
  return out;
}

Error Client::applyClientOptions(RukContext& ctx, const Options& options) {
  // The handlers write into a core client; give them a private copy and publish what changed.
  auto cur = core_.Load();
  jex::JexClient scratch = *cur;
  if (Error err = api::HandleRukClientOptions(scratch, ctx, options)) {
    return jex::NewJexClientError(
        strfmt::Sprintf("Handle ruk client options failed: %s", err.Text()), err);
  }
  // Only a changed HTTP client is published, and through SetHTTPClient rather than by storing
  // scratch: that starts from the newest snapshot and so keeps credentials another thread may have
  // set since cur was loaded.
  if (scratch.HTTPClient != cur->HTTPClient) SetHTTPClient(scratch.HTTPClient);
  return {};
}

Result<std::shared_ptr<Client>> NewClient(std::string ak, std::string sk, std::string endpoint) {
  // A named variable is needed because NewClientWithConfig takes a non-const reference and writes
  // defaults into it.
  RukClientConfiguration config =
      NewRukClientConfig(std::move(ak), std::move(sk), std::move(endpoint));
  return NewClientWithConfig(config);
}

Result<std::shared_ptr<Client>> NewClientWithConfig(RukClientConfiguration& config) {
  std::shared_ptr<auth::JexCredentials> creds;
  // One key alone is enough to enter here, so an incomplete pair goes to NewJexCredentials instead
  // of silently giving an unsigned client.
  if (!config.Ak.empty() || !config.Sk.empty()) {
    auto [c, err] = auth::NewJexCredentials(config.Ak, config.Sk);
    if (err) return {nullptr, err};
    creds = c;
  }
  if (!config.retryPolicy) config.retryPolicy = api::DEFAULT_RUK_RETRY_POLICY;
  if (config.ApiVersion.empty()) config.ApiVersion = "v1";

  auto sign = std::make_shared<auth::SignOptions>();
  sign->HeadersToSign = auth::DEFAULT_HEADERS_TO_SIGN;
  sign->Timestamp = 0;
  sign->ExpireSeconds = auth::DEFAULT_EXPIRE_SECONDS;

  auto conf = std::make_shared<jex::JexClientConfiguration>();
  // Unlike the two defaults above, the default endpoint is not written back into config.
  conf->Endpoint = config.Endpoint.empty() ? DefaultEndpoint() : config.Endpoint;
  conf->Region = DEFAULT_REGION;
  conf->UserAgent = jex::DEFAULT_USER_AGENT;
  conf->Credentials = creds;
  conf->SignOption = sign;
  conf->Retry = config.retryPolicy;
  conf->ConnectionTimeoutInMillis = DEFAULT_CONNECTION_TIMEOUT_IN_MILLIS;
  if (config.HTTPClientTimeout) {
    // The cast truncates to whole milliseconds: 1.5 s gives 1500, but anything positive below 1 ms
    // gives 0. Without a time-out the default of 1200000 ms, or 20 minutes, stays.
    conf->ConnectionTimeoutInMillis =
        std::chrono::duration_cast<std::chrono::milliseconds>(*config.HTTPClientTimeout).count();
  }
  conf->RedirectDisabled = config.RedirectDisabled;
  conf->DisableKeepAlives = config.DisableKeepAlives;
  conf->NoVerifySSL = config.NoVerifySSL;
  conf->DialTimeout = config.DialTimeout;
  conf->KeepAlive = config.KeepAlive;
  conf->ReadTimeout = config.ReadTimeout;
  conf->WriteTimeOut = config.WriteTimeOut;
  conf->TLSHandshakeTimeout = config.TLSHandshakeTimeout;
  conf->IdleConnectionTimeout = config.IdleConnectionTimeout;
  conf->ResponseHeaderTimeout = config.ResponseHeaderTimeout;
  conf->HTTPClientTimeout = config.HTTPClientTimeout;
  conf->HTTPClient = config.HTTPClient;
  conf->UploadRatelimit = config.UploadRatelimit;
  conf->DownloadRatelimit = config.DownloadRatelimit;

  // Ctx stays unset in the template; NewRukContext fills it for each call.
  RukContext tmpl;
  tmpl.PathStyleEnable = config.PathStyleEnable;
  tmpl.ApiVersion = config.ApiVersion;
  tmpl.EnableCalcMd5 = false;

  auto signer = std::make_shared<auth::JexV1Signer>();
  std::shared_ptr<jex::JexClient> core;
  // The HTTP client and the rate limits are tested for presence, not value, so even a limit
  // explicitly set to 0 takes this branch. Only this constructor reports an error, which is passed
  // on with its text.
  if (config.ExclusiveHTTPClient || config.HTTPClient || config.UploadRatelimit ||
      config.DownloadRatelimit) {
    auto [c, err] = jex::NewJexClientWithExclusiveHTTPClient(conf, signer);
    if (err) return {nullptr, jex::NewJexClientError(err.Text(), err)};
    core = c;
  } else {
    core = jex::NewJexClientWithTimeout(conf, signer);
  }
  return {std::make_shared<Client>(std::move(core), std::move(tmpl)), {}};
}

}  // namespace tarnwell::ruk
