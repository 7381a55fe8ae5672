/*
 * Routes each object storage request to a host and sends it through the core client. SendRequest
 * drives the rest: setUriAndEndpoint picks host, protocol and URI, the bucket name is checked, the
 * request goes out, and some failures lead to a second routing and send on the backup endpoint
 * before the response handlers run. Routing expects a URI whose first segment is the bucket, as
 * getObjectUri and getBucketUri build it, and drops that segment when the host already stands for
 * the bucket. Each routing must therefore start from the URI as first built.
 */
#include "services/ruk/api/request.h"

#include <arpa/inet.h>


#include "base/strings.h"
#include "jex/body.h"
#include "jex/errors.h"
#include "services/ruk/api/settings.h"
#include "util/log/log.h"

namespace tarnwell::ruk::api {

const std::map<std::string, int> VALID_STORAGE_CLASS_TYPE = {
    {"STANDARD", 0}, {"STANDARD_IA", 1},  {"COLD", 2},
    {"ARCHIVE", 3},  {"MAZ_STANDARD", 4}, {"MAZ_STANDARD_IA", 5}};
const std::set<std::string> VALID_RESTORE_TIER = {"Standard", "Expedited", "LowCost"};
const std::set<std::string> VALID_FORBID_OVERWRITE = {"false", "true"};
const std::set<std::string> GET_OBJECT_ALLOWED_RESPONSE_HEADERS = {
    "ContentDisposition", "ContentType",    "ContentLanguage", "Expires",
    "CacheControl",       "ContentEncoding"};
// Entries are compared with a lower-cased host, so they must be lower-case themselves.
const std::vector<std::string> DEFAULT_CNAME_LIKE_LIST = {kCdnSuffix};

namespace {

// Splits at every dot and keeps empty labels: "a..b" gives "a", "" and "b", and an empty host
// gives one empty label, so callers can rely on the count. The views point into the host text,
// which must outlive them; callers hold it in a local string.
std::vector<std::string_view> labels(std::string_view host) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(host.substr(start));
      return out;
    }
    out.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
}

// Puts the host text on the request with the protocol of the endpoint it came from. The port is
// cleared first, so that a later call (the backup try) takes the port of its own host.
void setHost(RukRequest& req, const std::string& host, const std::string& protocol) {
  req.SetProtocol(protocol);
  req.SetPort(0);
  req.SetHost(host);
}

// Whether the failure allows one more try on the backup endpoint.
bool backupWorthy(const Error& err) {
  if (errors::As<jex::JexClientError>(err)) return true;
  if (auto se = errors::As<jex::JexServiceError>(err)) {
    switch (se->StatusCode) {
      case 500:
      case 502:
      case 503:
        return true;
      // A 400 qualifies only with the code "Http400"; other statuses, such as 403 or 504, end the
      // call with the first error.
      case 400:
        return se->Code == "Http400";
      default:
        return false;
    }
  }
  return false;
}

// Only the exact text "v2" selects SendRequestV2; an empty or unknown version is sent like "v1".
Error sendOnce(jex::Client& cli, RukRequest& req, RukResponse& resp, const RukContext& ctx) {
  if (ctx.ApiVersion == "v2") return cli.SendRequestV2(req, resp);
  return cli.SendRequest(req, resp);
}

}  // namespace

RukContext newDefaultRukContext() {
  RukContext ctx;
  ctx.PathStyleEnable = false;
  ctx.Ctx = tarnwell::Context::Background();
  ctx.ApiVersion = "v1";
  ctx.EnableCalcMd5 = true;
  return ctx;
}

std::string getDomainWithoutPort(std::string_view host) {
  // Without a colon find returns npos, and substr then yields the whole host.
  return std::string(host.substr(0, host.find(':')));
}

bool isIpHost(std::string_view host) {
  std::string domain = getDomainWithoutPort(host);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, domain.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, domain.c_str(), buf) == 1;
}

bool isRukHost(std::string_view host) {
  std::string domain = getDomainWithoutPort(host);
  auto parts = labels(domain);
  return parts.size() == 3 && parts[1] == kDomainWord && parts[2] == kTopLevelLabel;
}

// Four labels, the first one the bucket: "photos.bj" followed by the service's two domain labels
// passes, while the same host without "photos" has three and belongs to isRukHost. The port is
// ignored.
bool isVirtualHost(std::string_view host) {
  std::string domain = getDomainWithoutPort(host);
  auto parts = labels(domain);
  return parts.size() == 4 && !parts[0].empty() && parts[0].size() <= 64 &&
         parts[2] == kDomainWord && parts[3] == kTopLevelLabel;
}

bool isCnameLikeHost(std::string_view host) {
  std::string lower = strings::ToLower(host);
  for (const auto& suffix : DEFAULT_CNAME_LIKE_LIST) {
    if (strings::HasSuffix(lower, suffix)) return true;
  }
  return isVirtualHost(host);
}

// True when a virtual host names a bucket other than the request's, so that setUriAndEndpoint
// swaps the first label instead of sending to the wrong bucket.
bool needCompatibleBucketAndEndpoint(std::string_view bucket, std::string_view endpoint) {
  if (bucket.empty() || !isVirtualHost(endpoint)) return false;
  return endpoint.substr(0, endpoint.find('.')) != bucket;
}

// Keeps everything from the first dot on, including a port; an endpoint without a dot is replaced
// entirely by the bucket.
std::string replaceEndpointByBucket(std::string_view bucket, std::string_view endpoint) {
  size_t dot = endpoint.find('.');
  if (dot == std::string_view::npos) return std::string(bucket);
  return std::string(bucket) + std::string(endpoint.substr(dot));
}

std::string getCnameUri(std::string_view uri) {
  if (uri.empty()) return "";
  // The search starts at 1 to skip the leading slash: "/photos/a/b" becomes "/a/b", and "/photos"
  // alone becomes "/".
  size_t slash = uri.find('/', 1);
  if (slash == std::string_view::npos) return "/";
  return std::string(uri.substr(slash));
}

void setUriAndEndpoint(const jex::Client& cli, RukRequest& req, const RukContext& ctx,
                       const std::string& endpoint) {
  std::string protocol = "http";
  std::string host = endpoint;
  if (strings::HasPrefix(host, "https://")) {
    host = host.substr(8);
    protocol = "https";
  } else if (strings::HasPrefix(host, "http://")) {
    host = host.substr(7);
  }
  const std::string& bucket = req.BucketName;
  std::string uri = req.Uri();
  auto conf = cli.GetJexClientConfig();
  bool cname = conf && conf->CnameEnabled;
  // Custom-domain style comes first, as a virtual host would fail isRukHost below and be taken for
  // path style. The bucket leaves the URI because the host already implies it.
  if (cname || isCnameLikeHost(host)) {
    std::string target = host;
    if (needCompatibleBucketAndEndpoint(bucket, host))
      target = replaceEndpointByBucket(bucket, host);
    setHost(req, target, protocol);
    // Path style keeps the bucket in the URI. It also serves IP addresses and foreign hosts, where
    // a bucket label in front of the host could not be expected to resolve, and account-level
    // requests, which have no bucket to add.
    req.SetUri(getCnameUri(uri));
  } else if (isIpHost(host) || !isRukHost(host) || bucket.empty() || ctx.PathStyleEnable) {
    setHost(req, host, protocol);
  } else {
    // With bucket "photos", the host gains the label "photos." in front and the URI "/photos/a"
    // shrinks to "/a".
    setHost(req, bucket + "." + host, protocol);
    req.SetUri(getCnameUri(uri));
  }
}

Error SendRequest(jex::Client& cli, RukRequest& req, RukResponse& resp, const RukContext& ctx) {
  auto conf = cli.GetJexClientConfig();
  if (!conf) return jex::NewJexClientError("client configuration should not be null");
  // Saved before routing, which may strip the bucket segment; the backup try needs the full URI
  // again.
  const std::string builtUri = req.Uri();
  setUriAndEndpoint(cli, req, ctx, conf->Endpoint);
  // An empty name passes, since account-level requests carry none.
  if (!req.BucketName.empty() && !isValidBucketName(req.BucketName)) {
    return jex::NewJexClientError(strfmt::Sprintf("invalid bucket name: %s", req.BucketName));
  }
  if (ctx.Ctx) req.SetContext(ctx.Ctx);
  // Every large body waits for the server's go-ahead, so a refused request does not send it.
  if (req.Body() && req.Length() >= THRESHOLD_100_CONTINUE) req.SetHeader("Expect", "100-continue");

  // The core replaces the request's stream while it sends; keep the body to rewind it.
  const std::shared_ptr<io::ReadCloser> body = req.Body();
  auto tee = std::dynamic_pointer_cast<jex::TeeReadNopCloser>(body);
  // Marked before the first send, so that Reset below has a position to return to.
  if (tee) tee->Mark();

  Error err = sendOnce(cli, req, resp, ctx);
  if (err) {
    // A request without a body can always be repeated; one with a body only if it is a
    // TeeReadNopCloser whose Reset succeeds. Any other stream may be partly consumed, so the first
    // error is returned. Reset runs here even when the failure turns out not to allow a backup
    // try.
    bool rewound = !body || (tee && !tee->Reset());
    if (!backupWorthy(err) || conf->BackupEndpoint.empty() || !rewound) return err;
    util::log::Warnf("send request failed: %v, try backup endpoint %s", err, conf->BackupEndpoint);
    // Routing the already stripped URI again would remove part of the key: "/a/b" would become
    // "/b".
    req.SetUri(builtUri);
    setUriAndEndpoint(cli, req, ctx, conf->BackupEndpoint);
    if (body && ctx.ApiVersion != "v2") req.http::Request::SetBody(body);
    // The handlers live in the response, so they are moved out before it is replaced; otherwise
    // the checks registered for the call would be lost after a backup success.
    auto handlers = std::move(resp.Handler);
    resp = RukResponse();
    resp.Handler = std::move(handlers);
    if (Error backupErr = sendOnce(cli, req, resp, ctx)) return backupErr;
  }
  // A redirect handed back unfollowed holds nothing of what was asked (a put it answers stored
  // nothing).
  if (Error rerr = jex::RefuseUnfollowedRedirect(req, resp)) return rerr;
  // Handlers run in list order and the first error ends the call, although the server has by then
  // already carried out the request.
  for (const auto& handler : resp.Handler) {
    if (!handler) continue;
    if (Error herr = handler(resp)) return herr;
  }
  return {};
}

// 3 to 63 characters of [a-z0-9-], neither end a "-". Checked by hand: every request passes here,
// and a std::regex match cost about 3% of a small object's processor time.
bool isValidBucketName(const std::string& bucket) {
  // The length test comes first, so front() and back() never meet an empty string.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(bucket.front()) || !alnum(bucket.back())) return false;
  for (char c : bucket) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

Error validateObjectKey(const std::string& objectKey) {
  auto refused = [&] { return errors::Errorf("invalid object key: %s", objectKey); };
  // Refuses two dots anywhere, so "a..b" fails as well as "a/../b".
  if (strings::Contains(objectKey, "..")) return refused();
  std::string cleaned;
  // The cleaned form serves the check only; the key itself is not changed. "/./v1/" cleans to "v1"
  // and is refused, while "v1/a" passes.
  for (const auto& seg : strings::Split(objectKey, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (!cleaned.empty()) cleaned += '/';
    cleaned += seg;
  }
  if (cleaned.empty() || cleaned == "v1") return refused();
  return {};
}

std::string getObjectUri(const std::string& bucket, const std::string& object) {
  return "/" + bucket + "/" + object;
}

std::string getBucketUri(const std::string& bucket) { return "/" + bucket; }

bool RukRetryPolicy::ShouldRetry(const Error& err, int attempts) const {
  // Tested before the 403 case, so that a lasting 403 also stops: with a limit of 3, attempts 0 to
  // 2 may retry and 3 may not.
  if (attempts >= MaxErrorRetry()) return false;
  if (auto se = errors::As<jex::JexServiceError>(err); se && se->StatusCode == 403) {
    util::log::Warnf("retry for service forbidden(403)");
    return true;
  }
  return jex::BackOffRetryPolicy::ShouldRetry(err, attempts);
}

}  // namespace tarnwell::ruk::api
