// The client getters of the vendor sources (COS, S3, KS3, OSS, OBS, TOS, FDS, KODO), on the
// shared client cache.
#include "mig_worker/sources/client_maps_vendor.h"

#include <algorithm>
#include <cctype>

#include "base/errors.h"
#include "http/header_url.h"
#include "http/secrets.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/static_var.h"
#include "utils/address_check.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

namespace {

// Each getter calls this before its cache lookup, so a refused endpoint neither finds nor stores a
// client. The endpoint enters the error text only through MaskUrl, as that text can end up in
// logs.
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

// Finds the client under key, or runs make and stores what it gives. A failed make stores nothing,
// so the next call with that key tries again. No lock is held here between lookup and store: two
// threads that miss together each run make and each return their own client, so make must bear
// being run more than once for a key.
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
  // Set after the caller has filled its copy of the configuration, so these two fields are the
  // same for each kind built here.
  c.HTTPClient = vendorHTTPClient();
  c.Trace = traceSignature;
  auto [client, err] = Client::New(c);
  // The client is returned beside the error; keptOrMade looks at the error first and then drops
  // the client.
  if (err) err = errors::Errorf("wrong source information: %s", err.Text());
  return {client, err};
}

// The client kept under key, else a new one (then kept): fill sets the kind's own fields of its
// configuration, made only on a miss; the endpoint and keys are set here.
template <class Client, class Config, class Fill = void (*)(Config&)>
Result<std::shared_ptr<Client>> keptOrNewVendorClient(
    const std::string& key, const std::string& ak, const std::string& sk,
    const std::string& endpoint, Fill fill = [](Config&) {}) {
  // The lambda captures by reference, which holds because keptOrMade runs it before returning and
  // does not keep it. Within it fill goes first, so a fill that touched the endpoint or keys would
  // be overwritten.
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

// HTTPClient is looked at on each call, but the getters call this only while building a client.
// One cached while the fallback was in use is therefore not handed the worker's client later,
// which is why StaticVarInit has to come before the first real task.
std::shared_ptr<http::Client> vendorHTTPClient() {
  if (HTTPClient) return HTTPClient;
  // A function-local static is initialised once even when threads race to it, so all callers
  // without HTTPClient share one transport.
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
  // Built by hand rather than through keptOrNewVendorClient because a refused configuration has
  // its own error text here, "parse source endpoint error", where the shared helper would say
  // "wrong source information".
  return keptOrMade<vendor_clients::cos::Client>(ClientCache::Key("cos", {ak, sk, endpoint}), [&] {
    vendor_clients::cos::Config c;
    c.Endpoint = endpoint;
    c.AccessKey = ak;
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
  // Tested ahead of the lookup, so no key with an empty region is ever formed for this kind.
  if (region.empty()) return {nullptr, errors::New("source region is empty")};
  return keptOrNewVendorClient<vendor_clients::s3::Client, vendor_clients::s3::Config>(
      ClientCache::Key("s3", {ak, sk, region, endpoint}), ak, sk, endpoint,
      [&](vendor_clients::s3::Config& c) {
        c.Region = region;
        // A bucket label cannot stand in front of an IP: "bucket.10.0.0.5" is no address, so the
        // bucket has to go into the path.
        c.PathStyle = utils::CheckIsIP(endpoint);
      });
}

Result<std::shared_ptr<vendor_clients::ks3::Client>> getKs3Client(const std::string& ak,
                                                                  const std::string& sk,
                                                                  const std::string& endpoint) {
  if (Error err = checkSourceEndpoint(endpoint)) return {nullptr, err};
  // Worked out before the lookup because it is part of the key. There is no empty check as in
  // getS3Client: a label outside the table passes an empty region on to the key and the
  // configuration.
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
  // The bucket is in the key but not in the configuration, so two buckets of one account and
  // endpoint get separate clients with equal settings. The region is taken as given, without an
  // empty check; ossRegionOf can derive one from the endpoint beforehand.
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
  // As for S3, this stands before the lookup and the build, so the caller gets this plain text and
  // not a refusal wrapped as "wrong source information".
  if (region.empty()) return {nullptr, errors::New("source region is empty")};
  return keptOrNewVendorClient<vendor_clients::tos::Client, vendor_clients::tos::Config>(
      ClientCache::Key("tos", {ak, sk, region, endpoint}), ak, sk, endpoint,
      [&](vendor_clients::tos::Config& c) { c.Region = region; });
}

Result<std::shared_ptr<vendor_clients::fds::Client>> getFdsClient(const std::string& ak,
                                                                  const std::string& sk,
                                                                  const std::string& endpoint) {
  if (Error err = checkSourceEndpoint(endpoint)) return {nullptr, err};
  // With no fill passed, the default one runs and changes nothing: endpoint and keys are all this
  // getter sets itself.
  return keptOrNewVendorClient<vendor_clients::fds::Client, vendor_clients::fds::Config>(
      ClientCache::Key("fds", {ak, sk, endpoint}), ak, sk, endpoint);
}

Result<std::shared_ptr<vendor_clients::kodo::Client>> getKodoClient(
    const std::string& ak, const std::string& sk, const std::string& domain,
    const std::string& resourceHost) {
  if (Error err = checkSourceEndpoint(domain)) return {nullptr, err};
  if (Error err = checkSourceEndpoint(resourceHost)) return {nullptr, err};
  // Neither host is in the key or given to the client, so one client serves all domains of an
  // account. That is also why both hosts must be checked above on each call. The make step has no
  // configuration to refuse and returns no error.
  return keptOrMade<vendor_clients::kodo::Client>(ClientCache::Key("kodo", {ak, sk}), [&] {
    return Result<std::shared_ptr<vendor_clients::kodo::Client>>{
        std::make_shared<vendor_clients::kodo::Client>(vendor_clients::kodo::Mac{ak, sk},
                                                       vendorHTTPClient()),
        {}};
  });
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
    // Each row gives two entries, the public label and its "-internal" twin, so 13 rows make 26. A
    // new region needs one row here, and the count stated in the header changes by two.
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
  // Without a dot, find gives npos and the whole rest is the label. The lookup is exact, letter
  // case included.
  std::string label(rest.substr(0, rest.find('.')));
  const auto& table = ks3EndpointToRegion();
  auto it = table.find(label);
  return it == table.end() ? std::string() : it->second;
}

bool isGoogleStorageEndpoint(const std::string& endpoint) {
  // Taken as unsigned char because std::isspace is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  auto b = std::find_if(endpoint.begin(), endpoint.end(), notSpace);
  // base() of the reverse search points one past the last non-space character. For a text of
  // spaces only, b is the end and e the beginning, so the next line gives an empty text, not a
  // backward range.
  auto e = std::find_if(endpoint.rbegin(), endpoint.rend(), notSpace).base();
  std::string text = b < e ? std::string(b, e) : std::string();
  if (text.empty()) return false;
  // A bare "storage.googleapis.com:443" gets a scheme first, so that the parser can tell its host
  // from its port.
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto [url, err] = http::Url::Parse(text);
  if (err) return false;
  std::string host = url.Hostname();
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A host of just "." is empty once its dot is dropped.
  if (host.empty()) return false;
  if (host == kGoogleStorageHost) return true;
  // The leading dot keeps the match on a label border: "b.storage.googleapis.com" passes,
  // "mystorage.googleapis.com" does not. The size test also keeps the subtraction below from
  // wrapping around for shorter hosts.
  const std::string suffix = "." + std::string(kGoogleStorageHost);
  return host.size() > suffix.size() &&
         host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace tarnwell::mig_worker
