// The worker's client cache: one process-wide concurrent map (ClientMaps) from a key formed from
// a task's credentials and addressing to a client kept for the life of the process, and the
// getters that form the key, look it up and make a client on a miss.
//
// A key is made of the getter's kind and each of its fields, every field framed by its length, so
// ("ab", "cd") and ("abc", "d") never meet and one kind never finds another's client; the session
// token is one of the fields, so a task with a new token gets a client that signs with it. The
// map holds a digest of that framing, never the secret key itself.
//
// Thread-safety: every getter may be called from any number of task threads at once; no lock is
// held while a client is made (two threads missing the same key both make one, the last store
// stays). Kept clients are shared by every task that forms their key.
#pragma once

#include <any>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error_value.h"
#include "base/mutex.h"
#include "services/ruk/client.h"
#include "vendor_clients/cos/cos.h"
#include "vendor_clients/fds/fds.h"
#include "vendor_clients/kodo/kodo.h"
#include "vendor_clients/ks3/ks3.h"
#include "vendor_clients/obs/obs.h"
#include "vendor_clients/oss/oss.h"
#include "vendor_clients/tos/tos.h"
#include "vendor_clients/s3/s3.h"

namespace tarnwell::mig_worker {

class ClientCache {
 public:
  // The key of a kind and its fields, in order (a digest of the length-framed texts).
  static std::string Key(std::string_view kind, std::initializer_list<std::string_view> fields);

  // The value kept under key when it holds a T, else null.
  template <class T>
  std::shared_ptr<T> Find(const std::string& key) const {
    MutexLock lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    if (auto* p = std::any_cast<std::shared_ptr<T>>(&it->second)) return *p;
    return nullptr;
  }
  // Stores v under key, replacing whatever is there.
  template <class T>
  void Store(const std::string& key, std::shared_ptr<T> v) {
    MutexLock lk(mu_);
    map_[key] = std::move(v);
  }
  size_t Size() const {
    MutexLock lk(mu_);
    return map_.size();
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, std::any> map_ GUARDED_BY(mu_);
};

// The process-wide map; entries are never dropped while the process runs.
extern ClientCache ClientMaps;

// The object storage client for permanent keys: redirects off, sending through RukHTTPClient (the
// worker's transport settings; static_var.h), the client's defaults otherwise. With the worker's
// IsCheckInternalIP on, the endpoint is checked on every call, before the lookup: "check dest
// endpoint: %s failed, err: %s".
Result<std::shared_ptr<ruk::Client>> getRukClient(const std::string& ak, const std::string& sk,
                                                  const std::string& endpoint,
                                                  const std::string& bucketName);
// The same with session credentials (ak, sk, sessionToken); the endpoint is checked as above.
// Every client of these getters sends through RukHTTPClient.
Result<std::shared_ptr<ruk::Client>> getRukSTSClient(const std::string& ak, const std::string& sk,
                                                     const std::string& sessionToken,
                                                     const std::string& endpoint,
                                                     const std::string& bucketName);
// The client of a shared bucket: session credentials, redirects off, no address check here.
Result<std::shared_ptr<ruk::Client>> getRukShareClient(const std::string& ak, const std::string& sk,
                                                       const std::string& token,
                                                       const std::string& endpoint);

// The KS3 region of an endpoint by its first label ("ks3-cn-beijing" and "ks3-cn-beijing-internal"
// give "BEIJING"); empty for a label the table does not know.
std::string ks3RegionOfEndpoint(const std::string& endpoint);
// The whole label-to-region table (26 rows).
const std::map<std::string, std::string>& ks3EndpointToRegion();

// The host of the Google Cloud Storage XML API.
inline constexpr std::string_view kGoogleStorageHost = "storage.googleapis.com";
// Whether the endpoint's host is that host or one of its subdomains (scheme, port, one trailing
// dot and letter case do not matter).
bool isGoogleStorageEndpoint(const std::string& endpoint);

// ---- Vendor clients (client_maps_vendor.cc) ----
// Each checks its endpoint with CheckUserEndpoint on every call, before the lookup, so a kept
// client never spares the check ("check src endpoint: %s failed, err: %s"), and sends through
// vendorHTTPClient(). Static keys only: no session token is sent or kept in a key.

// The COS client of a bucket's own address (the task's SrcEndpoint, which the road completes with
// the bucket); key ("cos", ak, sk, endpoint). "parse source endpoint error: %s" for an address
// that does not parse.
Result<std::shared_ptr<vendor_clients::cos::Client>> getCosClient(const std::string& ak,
                                                                  const std::string& sk,
                                                                  const std::string& endpoint);
// The S3 client; key ("s3", ak, sk, region, endpoint). Path style exactly when the endpoint is an
// IP literal (utils::CheckIsIP), else virtual-host. An empty region fails with "source region is
// empty" (a Signature V4 scope needs one) and stores nothing.
Result<std::shared_ptr<vendor_clients::s3::Client>> getS3Client(const std::string& ak,
                                                                const std::string& sk,
                                                                const std::string& region,
                                                                const std::string& endpoint);
// The KS3 client, virtual-host addressing; key ("ks3", ak, sk, ks3RegionOfEndpoint(endpoint),
// endpoint).
Result<std::shared_ptr<vendor_clients::ks3::Client>> getKs3Client(const std::string& ak,
                                                                  const std::string& sk,
                                                                  const std::string& endpoint);

// The OSS client of a bucket (virtual-host addressing, Signature V4 in region); key ("oss", ak,
// sk, region, endpoint, bucket).
Result<std::shared_ptr<vendor_clients::oss::Client>> getOssBucket(const std::string& ak,
                                                                  const std::string& sk,
                                                                  const std::string& region,
                                                                  const std::string& endpoint,
                                                                  const std::string& bucket);

// The OBS client, virtual-host addressing, or custom-domain mode (the endpoint as it is, no bucket
// label) exactly when the endpoint is an IP literal (utils::CheckIsIP); key ("obs", ak, sk,
// endpoint).
Result<std::shared_ptr<vendor_clients::obs::Client>> getObsClient(const std::string& ak,
                                                                  const std::string& sk,
                                                                  const std::string& endpoint);

// The TOS client, virtual-host addressing, signed in region; key ("tos", ak, sk, region,
// endpoint). An empty region fails with "source region is empty" and stores nothing.
Result<std::shared_ptr<vendor_clients::tos::Client>> getTosClient(const std::string& ak,
                                                                  const std::string& sk,
                                                                  const std::string& region,
                                                                  const std::string& endpoint);

// The FDS client, buckets in the path; key ("fds", ak, sk, endpoint).
Result<std::shared_ptr<vendor_clients::fds::Client>> getFdsClient(const std::string& ak,
                                                                  const std::string& sk,
                                                                  const std::string& endpoint);

// The Kodo account (keys, and the stat call through vendorHTTPClient()); key ("kodo", ak, sk).
// Both the download domain and the resource host are checked on every call.
Result<std::shared_ptr<vendor_clients::kodo::Client>> getKodoClient(
    const std::string& ak, const std::string& sk, const std::string& domain,
    const std::string& resourceHost);

// The HTTP client of every vendor client: the worker's HTTPClient over DefaultTransport (its dial
// check, LowSpeedTimeout and pool), which speaks HTTP/1.1 unless its transport forces HTTP/2 (the
// worker's never does), so Google Cloud Storage endpoints need no client of their own. Before
// StaticVarInit (tests) a process-wide plain client stands in.
std::shared_ptr<http::Client> vendorHTTPClient();

}  // namespace tarnwell::mig_worker
