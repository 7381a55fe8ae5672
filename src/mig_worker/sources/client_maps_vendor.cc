// The client getters of the vendor sources (COS, S3, KS3, OSS, OBS, TOS, FDS, KODO), on the
// shared client cache.
#include "base/errors.h"
#include "http/secrets.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/static_var.h"
#include "utils/address_check.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace {

Error checkSourceEndpoint(const std::string& endpoint) {
  if (Error err = CheckUserEndpoint(endpoint)) {
    return errors::Errorf("check src endpoint: %s failed, err: %s", http::MaskUrl(endpoint),
                          err.Text());
  }
  return {};
}

// The canonical texts of each signature go to the trace level only (already masked).
void traceSignature(const std::string& text) {
  worker_log::Logger.Trace("vendor request signed: %s", text);
}

template <class C, class Make>
Result<std::shared_ptr<C>> keptOrMade(const std::string& key, Make make) {
  if (auto kept = ClientMaps.Find<C>(key)) return {kept, {}};
  auto [c, err] = make();
  if (err) return {nullptr, err};
  ClientMaps.Store(key, c);
  return {c, {}};
}

// A vendor client from its kind's configuration, over the worker's HTTP client with the
// signature trace; a configuration the client refuses is "wrong source information".
template <class Client, class Config>
Result<std::shared_ptr<Client>> newVendorClient(Config c) {
  c.HTTPClient = vendorHTTPClient();
  c.Trace = traceSignature;
  auto [client, err] = Client::New(c);
  if (err) err = errors::Errorf("wrong source information: %s", err.Text());
  return {client, err};
}

// The client kept under key, else a new one (then kept): fill sets the kind's own fields of its
// configuration, made only on a miss; the endpoint and keys are set here.
template <class Client, class Config, class Fill = void (*)(Config&)>
Result<std::shared_ptr<Client>> keptOrNewVendorClient(
    const std::string& key, const std::string& ak, const std::string& sk,
    const std::string& endpoint, Fill fill = [](Config&) {}) {
  return keptOrMade<Client>(key, [&] {
    Config c;
    fill(c);
    c.Endpoint = endpoint;
    c.AccessKey = ak;
    c.SecretKey = sk;
    return newVendorClient<Client>(c);
  });
}

}  // namespace

std::shared_ptr<http::Client> vendorHTTPClient() {
  if (HTTPClient) return HTTPClient;
  static const std::shared_ptr<http::Client> fallback = [] {
    auto c = std::make_shared<http::Client>();
    c->Transport = std::make_shared<http::Transport>();
    return c;
  }();
  return fallback;
}

Result<std::shared_ptr<vendor_clients::cos::Client>> getCosClient(const std::string& ak,
                                                                  const std::string& sk,
                                                                  const std::string& endpoint) {
  if (Error err = checkSourceEndpoint(endpoint)) return {nullptr, err};
  return keptOrMade<vendor_clients::cos::Client>(ClientCache::Key("cos", {ak, sk, endpoint}), [&] {
    vendor_clients::cos::Config c;
    c.BucketURL = endpoint;
    c.SecretID = ak;
    c.SecretKey = sk;
    c.HTTPClient = vendorHTTPClient();
    c.Trace = traceSignature;
    auto [client, err] = vendor_clients::cos::Client::New(c);
    if (err) err = errors::Errorf("parse source endpoint error: %s", err.Text());
    return Result<std::shared_ptr<vendor_clients::cos::Client>>{client, err};
  });
}

Result<std::shared_ptr<vendor_clients::s3::Client>> getS3Client(const std::string& ak,
                                                                const std::string& sk,
                                                                const std::string& region,
                                                                const std::string& endpoint) {
  if (Error err = checkSourceEndpoint(endpoint)) return {nullptr, err};
  if (region.empty()) return {nullptr, errors::New("source region is empty")};
  return keptOrNewVendorClient<vendor_clients::s3::Client, vendor_clients::s3::Config>(
      ClientCache::Key("s3", {ak, sk, region, endpoint}), ak, sk, endpoint,
      [&](vendor_clients::s3::Config& c) {
        c.Region = region;
        c.PathStyle = utils::CheckIsIP(endpoint);
      });
}

Result<std::shared_ptr<vendor_clients::ks3::Client>> getKs3Client(const std::string& ak,
                                                                  const std::string& sk,
                                                                  const std::string& endpoint) {
  if (Error err = checkSourceEndpoint(endpoint)) return {nullptr, err};
  const std::string region = ks3RegionOfEndpoint(endpoint);
  return keptOrNewVendorClient<vendor_clients::ks3::Client, vendor_clients::ks3::Config>(
      ClientCache::Key("ks3", {ak, sk, region, endpoint}), ak, sk, endpoint,
      [&](vendor_clients::ks3::Config& c) { c.Region = region; });
}

Result<std::shared_ptr<vendor_clients::oss::Client>> getOssBucket(const std::string& ak,
                                                                  const std::string& sk,
                                                                  const std::string& region,
                                                                  const std::string& endpoint,
                                                                  const std::string& bucket) {
  if (Error err = checkSourceEndpoint(endpoint)) return {nullptr, err};
  return keptOrNewVendorClient<vendor_clients::oss::Client, vendor_clients::oss::Config>(
      ClientCache::Key("oss", {ak, sk, region, endpoint, bucket}), ak, sk, endpoint,
      [&](vendor_clients::oss::Config& c) { c.Region = region; });
}

Result<std::shared_ptr<vendor_clients::obs::Client>> getObsClient(const std::string& ak,
                                                                  const std::string& sk,
                                                                  const std::string& endpoint) {
  if (Error err = checkSourceEndpoint(endpoint)) return {nullptr, err};
  // An IP endpoint is a domain of the bucket's own: no bucket label goes in front of it.
  return keptOrNewVendorClient<vendor_clients::obs::Client, vendor_clients::obs::Config>(
      ClientCache::Key("obs", {ak, sk, endpoint}), ak, sk, endpoint,
      [&](vendor_clients::obs::Config& c) { c.CustomDomain = utils::CheckIsIP(endpoint); });
}

Result<std::shared_ptr<vendor_clients::tos::Client>> getTosClient(const std::string& ak,
                                                                  const std::string& sk,
                                                                  const std::string& region,
                                                                  const std::string& endpoint) {
  if (Error err = checkSourceEndpoint(endpoint)) return {nullptr, err};
  if (region.empty()) return {nullptr, errors::New("source region is empty")};
  return keptOrNewVendorClient<vendor_clients::tos::Client, vendor_clients::tos::Config>(
      ClientCache::Key("tos", {ak, sk, region, endpoint}), ak, sk, endpoint,
      [&](vendor_clients::tos::Config& c) { c.Region = region; });
}

Result<std::shared_ptr<vendor_clients::fds::Client>> getFdsClient(const std::string& ak,
                                                                  const std::string& sk,
                                                                  const std::string& endpoint) {
  if (Error err = checkSourceEndpoint(endpoint)) return {nullptr, err};
  return keptOrNewVendorClient<vendor_clients::fds::Client, vendor_clients::fds::Config>(
      ClientCache::Key("fds", {ak, sk, endpoint}), ak, sk, endpoint);
}

Result<std::shared_ptr<vendor_clients::kodo::Client>> getKodoClient(
    const std::string& ak, const std::string& sk, const std::string& domain,
    const std::string& resourceHost) {
  if (Error err = checkSourceEndpoint(domain)) return {nullptr, err};
  if (Error err = checkSourceEndpoint(resourceHost)) return {nullptr, err};
  return keptOrMade<vendor_clients::kodo::Client>(ClientCache::Key("kodo", {ak, sk}), [&] {
    return Result<std::shared_ptr<vendor_clients::kodo::Client>>{
        std::make_shared<vendor_clients::kodo::Client>(vendor_clients::kodo::Mac{ak, sk},
                                                       vendorHTTPClient()),
        {}};
  });
}

}  // namespace tarnwell::mig_worker
