// The vendor sources' clients on the worker's client cache (ClientMaps, client_maps.h): the
// getters of the COS, S3, KS3, OSS, OBS, TOS, FDS and KODO clients, the tables they read (KS3
// regions by endpoint label, the Google Cloud Storage host) and the HTTP client they all send
// through. Only the sources use them; the cache itself and the RUK getters are the worker's.
//
// Thread-safety: as the cache's getters, every getter may be called from any number of task
// threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error_value.h"
#include "http/client.h"
#include "vendor_clients/cos/cos.h"
#include "vendor_clients/fds/fds.h"
#include "vendor_clients/kodo/kodo.h"
#include "vendor_clients/ks3/ks3.h"
#include "vendor_clients/obs/obs.h"
#include "vendor_clients/oss/oss.h"
#include "vendor_clients/s3/s3.h"
#include "vendor_clients/tos/tos.h"

namespace tarnwell::mig_worker {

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
