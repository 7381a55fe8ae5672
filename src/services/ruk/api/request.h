// The request layer of the object storage client: RukRequest and RukResponse (the core's records
// plus bucket, key, request trackers and response handlers), the per-call RukContext, the
// host-style rules (custom domain, virtual host, path style), the bucket-name and object-key
// checks, SendRequest (one send through the core client, one more on the backup endpoint) and
// RukRetryPolicy. Every request function of this namespace is built on SendRequest.
//
// Thread-safety: the functions and tables here keep no mutable state and may run on any number of
// threads at once; a request, its response and its context belong to the one thread of the call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "jex/client.h"
#include "jex/request.h"
#include "jex/response.h"
#include "jex/retry_policy.h"

namespace tarnwell::ruk::api {

class RukRequest;
class RukResponse;

// A step run just before sending (for example the CRC-64 tracker); an error stops the call.
using RequestTracker = std::function<Error(RukRequest&)>;
// A step run after a successful exchange (for example the CRC-64 comparison).
using ResponseHandler = std::function<Error(RukResponse&)>;

class RukRequest : public jex::JexRequest {
 public:
  const std::string& Bucket() const { return BucketName; }
  void SetBucket(std::string bucket) { BucketName = std::move(bucket); }
  const std::string& Object() const { return ObjectKey; }
  void SetObject(std::string key) { ObjectKey = std::move(key); }

  std::string BucketName;  // empty for account-level requests
  std::string ObjectKey;
  std::vector<RequestTracker> Tracker;
};

class RukResponse : public jex::JexResponse {
 public:
  std::vector<ResponseHandler> Handler;
};

struct RukContext {
  bool PathStyleEnable = false;
  std::optional<tarnwell::Context> Ctx;  // bounds the exchange when present
  std::string ApiVersion;                // "v2" sends with the core's SendRequestV2
  bool EnableCalcMd5 = false;            // whether bodies built for the call get an MD5
};

// PathStyleEnable off, a context that is never cancelled, "v1", MD5 on.
RukContext newDefaultRukContext();

// A body of this many bytes or more asks the server to confirm before it is sent.
inline constexpr int64_t THRESHOLD_100_CONTINUE = 1048576;

// Process-wide tables, built at start-up and only read afterwards.
extern const std::map<std::string, int> VALID_STORAGE_CLASS_TYPE;
extern const std::set<std::string> VALID_RESTORE_TIER;
extern const std::set<std::string> VALID_FORBID_OVERWRITE;
extern const std::set<std::string> GET_OBJECT_ALLOWED_RESPONSE_HEADERS;
extern const std::vector<std::string> DEFAULT_CNAME_LIKE_LIST;

// Decides the request's host, protocol and URI from endpoint (an optional "http://" or
// "https://" and a host with an optional port) by the host-style rules.
void setUriAndEndpoint(const jex::Client& cli, RukRequest& req, const RukContext& ctx,
                       const std::string& endpoint);

// Sets the final host and URI, refuses an invalid bucket name, sends through the core client
// ("v2": SendRequestV2, else SendRequest), tries the backup endpoint once after a failure that
// allows it, refuses a 3xx answer that was not followed (jex::RefuseUnfollowedRedirect; a 304 to
// a conditional request passes) and runs the response handlers. On success resp's body is open
// for the caller.
Error SendRequest(jex::Client& cli, RukRequest& req, RukResponse& resp, const RukContext& ctx);

std::string getDomainWithoutPort(std::string_view host);
bool isIpHost(std::string_view host);
bool isRukHost(std::string_view host);
bool isVirtualHost(std::string_view host);
bool isCnameLikeHost(std::string_view host);
bool needCompatibleBucketAndEndpoint(std::string_view bucket, std::string_view endpoint);
std::string replaceEndpointByBucket(std::string_view bucket, std::string_view endpoint);
std::string getCnameUri(std::string_view uri);

// 3 to 63 characters of lower-case letters, digits and hyphens, a letter or digit at both ends.
bool isValidBucketName(const std::string& bucket);
// Refuses keys holding "..", and keys that are empty or "v1" once cleaned as a path.
Error validateObjectKey(const std::string& objectKey);

std::string getObjectUri(const std::string& bucket, const std::string& object);
std::string getBucketUri(const std::string& bucket);

// The core's back-off policy that also retries a 403 (the service answers one while a fresh
// credential or a bucket's settings have not reached every front end yet).
class RukRetryPolicy : public jex::BackOffRetryPolicy {
 public:
  RukRetryPolicy(int maxErrorRetry, int64_t maxDelayInMillis, int64_t baseIntervalInMillis)
      : jex::BackOffRetryPolicy(maxErrorRetry, maxDelayInMillis, baseIntervalInMillis) {}
  bool ShouldRetry(const Error& err, int attempts) const override;
};

// 3 retries, 300 ms doubled per retry, at most 20 s. Inline so that globals defined after this
// header may use it during static initialisation.
inline const std::shared_ptr<const jex::RetryPolicy> DEFAULT_RUK_RETRY_POLICY =
    std::make_shared<const RukRetryPolicy>(3, 20000, 300);

}  // namespace tarnwell::ruk::api
