#include "mig_worker/client_maps.h"

#include <algorithm>
#include <cctype>

#include "auth/credentials.h"
#include "base/errors.h"
#include "http/header_url.h"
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

const std::map<std::string, std::string>& ks3EndpointToRegion() {
  static const std::map<std::string, std::string> table = [] {
    const std::pair<const char*, const char*> rows[] = {
        {"ks3-cn-beijing", "BEIJING"},
        {"ks3-cn-shanghai", "SHANGHAI"},
        {"ks3-cn-guangzhou", "GUANGZHOU"},
        {"ks3-cn-qinghai", "QINGHAI"},
        {"ks3-cn-qingyang", "QINGYANG"},
        {"ks3-cn-ningxia", "NINGXIA"},
        {"ks3-cn-qingdao", "QINGDAO"},
        {"ks3-cn-hk-1", "HONGKONG"},
        {"ks3-rus", "RUSSIA"},
        {"ks3-sgp", "SINGAPORE"},
        {"ks3-jr-beijing", "JR_BEIJING"},
        {"ks3-jr-shanghai", "JR_SHANGHAI"},
        {"ks3-gov-beijing", "GOV_BEIJING"},
    };
    std::map<std::string, std::string> t;
    for (const auto& [label, region] : rows) {
      t[label] = region;
      t[std::string(label) + "-internal"] = region;
    }
    return t;
  }();
  return table;
}

std::string ks3RegionOfEndpoint(const std::string& endpoint) {
  std::string_view rest = endpoint;
  // Split at "//": exactly two pieces give the part after the scheme.
  size_t first = rest.find("//");
  if (first != std::string_view::npos && rest.find("//", first + 2) == std::string_view::npos) {
    rest = rest.substr(first + 2);
  }
  std::string label(rest.substr(0, rest.find('.')));
  const auto& table = ks3EndpointToRegion();
  auto it = table.find(label);
  return it == table.end() ? std::string() : it->second;
}

bool isGoogleStorageEndpoint(const std::string& endpoint) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  auto b = std::find_if(endpoint.begin(), endpoint.end(), notSpace);
  auto e = std::find_if(endpoint.rbegin(), endpoint.rend(), notSpace).base();
  std::string text = b < e ? std::string(b, e) : std::string();
  if (text.empty()) return false;
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto [url, err] = http::Url::Parse(text);
  if (err) return false;
  std::string host = url.Hostname();
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host.empty()) return false;
  if (host == kGoogleStorageHost) return true;
  const std::string suffix = "." + std::string(kGoogleStorageHost);
  return host.size() > suffix.size() &&
         host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace tarnwell::mig_worker
