#include "mig_worker/client_maps.h"

#include "auth/credentials.h"
#include "base/errors.h"
#include "mig_worker/configure.h"
#include "mig_worker/static_var.h"
#include "safehttp/safehttp.h"
#include "util/util.h"
#include "utils/address_check.h"

namespace tarnwell::mig_worker {

ClientCache ClientMaps;

std::string ClientCache::Key(std::string_view kind,
                             std::initializer_list<std::string_view> fields) {
  // Each text framed by its length: no two different field lists give the same framing.
  std::string framed;
  auto frame = [&](std::string_view s) {
    framed += std::to_string(s.size());
    framed += ':';
    framed += s;
  };
  frame(kind);
  for (std::string_view f : fields) frame(f);
  // Only a digest is kept, so the map holds no secret key in its clear form.
  return util::HmacSha256Hex("tarnwell-worker-client-cache", framed);
}

namespace {

constexpr std::string_view kRukKind = "ruk";
constexpr std::string_view kRukSTSKind = "ruk-sts";
constexpr std::string_view kRukShareKind = "ruk-share";

// The address check of the ruk getters; a host the operator whitelisted passes (the road's
// record check lets it through the same way).
Error checkRukEndpoint(const std::string& endpoint) {
  if (!Cfg.Worker.IsCheckInternalIP) return {};
  Error err = utils::SSRFCheck(endpoint);
  if (err && SafeHTTPClient && SafeHTTPClient->isInWhitelist(endpointHost(endpoint))) err = {};
  if (err) {
    return errors::Errorf("check dest endpoint: %s failed, err: %s", endpoint, err.Text());
  }
  return {};
}

// Every client of the cache sends through the worker's transport settings (RukHTTPClient), so
// the low-speed limit and the [Worker] time-outs hold for object storage traffic too; only
// before StaticVarInit (some tests) does a client fall back to the object storage client's own.
Result<std::shared_ptr<ruk::Client>> newPlainRukClient(const std::string& ak, const std::string& sk,
                                                       const std::string& endpoint) {
  ruk::RukClientConfiguration config;
  config.Ak = ak;
  config.Sk = sk;
  config.Endpoint = endpoint;
  config.RedirectDisabled = true;
  config.HTTPClient = RukHTTPClient;
  auto [c, err] = ruk::NewClientWithConfig(config);
  if (err) return {nullptr, errors::New(err.Text())};
  return {c, {}};
}

// Replaces the client's credentials by session credentials; the client is not stored on failure.
Error useSessionCredentials(ruk::Client& c, const std::string& ak, const std::string& sk,
                            const std::string& token) {
  auto [creds, err] = auth::NewSessionJexCredentials(ak, sk, token);
  if (err) return err;
  c.SetCredentials(creds);
  return {};
}

}  // namespace

Result<std::shared_ptr<ruk::Client>> getRukClient(const std::string& ak, const std::string& sk,
                                                  const std::string& endpoint,
                                                  const std::string& bucketName) {
  if (Error err = checkRukEndpoint(endpoint)) return {nullptr, err};
  const std::string key = ClientCache::Key(kRukKind, {ak, sk, endpoint, bucketName});
  if (auto kept = ClientMaps.Find<ruk::Client>(key)) return {kept, {}};
  auto [c, err] = newPlainRukClient(ak, sk, endpoint);
  if (err) return {nullptr, err};
  ClientMaps.Store(key, c);
  return {c, {}};
}

Result<std::shared_ptr<ruk::Client>> getRukSTSClient(const std::string& ak, const std::string& sk,
                                                     const std::string& sessionToken,
                                                     const std::string& endpoint,
                                                     const std::string& bucketName) {
  if (Error err = checkRukEndpoint(endpoint)) return {nullptr, err};
  const std::string key =
      ClientCache::Key(kRukSTSKind, {ak, sk, sessionToken, endpoint, bucketName});
  if (auto kept = ClientMaps.Find<ruk::Client>(key)) return {kept, {}};
  ruk::RukClientConfiguration config = ruk::NewRukClientConfig(ak, sk, endpoint);
  config.HTTPClient = RukHTTPClient;
  auto [c, err] = ruk::NewClientWithConfig(config);
  if (err) return {nullptr, errors::New(err.Text())};
  if (Error serr = useSessionCredentials(*c, ak, sk, sessionToken)) return {nullptr, serr};
  ClientMaps.Store(key, c);
  return {c, {}};
}

Result<std::shared_ptr<ruk::Client>> getRukShareClient(const std::string& ak, const std::string& sk,
                                                       const std::string& token,
                                                       const std::string& endpoint) {
  const std::string key = ClientCache::Key(kRukShareKind, {ak, sk, token, endpoint});
  if (auto kept = ClientMaps.Find<ruk::Client>(key)) return {kept, {}};
  auto [c, err] = newPlainRukClient(ak, sk, endpoint);
  if (err) return {nullptr, err};
  if (Error serr = useSessionCredentials(*c, ak, sk, token)) return {nullptr, serr};
  ClientMaps.Store(key, c);
  return {c, {}};
}

}  // namespace tarnwell::mig_worker
