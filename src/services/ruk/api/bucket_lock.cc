// Object lock, user quota and share links.
#include "base/mutex.h"
#include "base/strfmt.h"
#include "services/ruk/api/bucket.h"
#include "services/ruk/api/bucket_request.h"
#include "services/ruk/api/settings.h"

// The share-link service's host by default; the deployment may name another at build time
// (-DTARNWELL_RUK_SHARE_LINK_HOST='"..."') or at run time (SetShareLinkEndpoint).
#ifndef TARNWELL_RUK_SHARE_LINK_HOST
#define TARNWELL_RUK_SHARE_LINK_HOST "share." TARNWELL_RUK_DOMAIN_WORD ".com"
#endif

namespace tarnwell::ruk::api {
namespace {

// A request with a record body whose digest and length win over option headers.
template <class T>
Error sendRecord(jex::Client& cli, BucketCall call, const T* record, const RukContext* ctx,
                 const std::vector<Option>& options) {
  // A null record is not refused: jsonBody turns it into the JSON text null and the request still
  // goes out. A record that cannot be encoded ends here, before anything is sent.
  auto [body, err] = jsonBody(record);
  if (err) return err;
  call.Body = std::move(body);
  call.OptionsBeforeBody = true;
  return callNoResult(cli, call, ctx, options);
}

// The empty bucket makes sendBucketCall leave the URI empty, so the request addresses the account
// and "userQuota" is its only query key.
BucketCall accountOp(const char* method) { return bucketOp(method, "userQuota", ""); }

// The share-link service's host, which SetShareLinkEndpoint may change while calls read it.
struct ShareLinkHost {
  Mutex mu;
  std::string endpoint GUARDED_BY(mu) = TARNWELL_RUK_SHARE_LINK_HOST;
};
// The host is built on first use, which C++ makes thread-safe, and every caller in the process
// shares the one instance. Access to its endpoint still needs mu.
ShareLinkHost& shareLinkHost() {
  static ShareLinkHost host;
  return host;
}

}  // namespace

Error InitBucketObjectLock(jex::Client& cli, const std::string& bucket,
                           const InitBucketObjectLockArgs* args, const RukContext* ctx,
                           const std::vector<Option>& options) {
  return sendRecord(cli, bucketOp("POST", "objectlock", bucket), args, ctx, options);
}

Result<std::shared_ptr<BucketObjectLockResult>> GetBucketObjectLock(
    jex::Client& cli, const std::string& bucket, const RukContext* ctx,
    const std::vector<Option>& options) {
  return callJson<BucketObjectLockResult>(cli, bucketOp("GET", "objectlock", bucket), ctx,
                                          options);
}

Error DeleteBucketObjectLock(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                             const std::vector<Option>& options) {
  return callNoResult(cli, bucketOp("DELETE", "objectlock", bucket), ctx, options);
}

Error CompleteBucketObjectLock(jex::Client& cli, const std::string& bucket,
                               const RukContext* ctx, const std::vector<Option>& options) {
  // Completion sends no record, so call.Body stays null; the sub-resource alone tells the service
  // what to do.
  return callNoResult(cli, bucketOp("POST", "completeobjectlock", bucket), ctx, options);
}

Error ExtendBucketObjectLock(jex::Client& cli, const std::string& bucket,
                             const ExtendBucketObjectLockArgs* args, const RukContext* ctx,
                             const std::vector<Option>& options) {
  return sendRecord(cli, bucketOp("POST", "extendobjectlock", bucket), args, ctx, options);
}

Error PutUserQuota(jex::Client& cli, const UserQuotaArgs* args, const RukContext* ctx,
                   const std::vector<Option>& options) {
  return sendRecord(cli, accountOp("PUT"), args, ctx, options);
}

Result<std::shared_ptr<UserQuotaArgs>> GetUserQuota(jex::Client& cli, const RukContext* ctx,
                                                    const std::vector<Option>& options) {
  // The record that PutUserQuota writes is also the one read back here, so a change to its keys
  // affects both directions.
  return callJson<UserQuotaArgs>(cli, accountOp("GET"), ctx, options);
}

Error DeleteUserQuota(jex::Client& cli, const RukContext* ctx,
                      const std::vector<Option>& options) {
  return callNoResult(cli, accountOp("DELETE"), ctx, options);
}

void SetShareLinkEndpoint(std::string endpoint) {
  ShareLinkHost& host = shareLinkHost();
  // A GetRukShareLink call that has already copied the endpoint finishes with the old one; later
  // calls see the new value.
  MutexLock lock(host.mu);
  host.endpoint = std::move(endpoint);
}

std::string ShareLinkEndpoint() {
  ShareLinkHost& host = shareLinkHost();
  MutexLock lock(host.mu);
  // The returned copy is made before the lock is released, so callers never hold a reference into
  // the guarded string.
  return host.endpoint;
}

Result<std::string> GetRukShareLink(jex::Client& cli, const std::string& bucket,
                                    const std::string& prefix, const std::string& shareCode,
                                    int64_t duration, const RukContext* ctx,
                                    const std::vector<Option>& options) {
  RukRequest req;
  std::string endpoint = ShareLinkEndpoint();
  // The request carries a signature and the link's share code: never over plain HTTP unless the
  // setting asks for it by name.
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  req.SetEndpoint(endpoint);
  req.SetParam("action", "");
  req.SetMethod("POST");
  req.SetUri("");
  const RukContext callCtx = ctx ? *ctx : newDefaultRukContext();
  if (callCtx.Ctx) req.SetContext(callCtx.Ctx);

  // The length is counted in bytes: "abc123" passes, "abc12" does not, and an empty code is sent
  // on as an empty string.
  if (!shareCode.empty() && shareCode.size() != 6) {
    return {"", errors::New("shareCode length must be 0 or 6")};
  }
  // Both bounds are inclusive seconds: 60 and 64800 (18 * 3600) pass, 59 and 64801 fail.
  if (duration < 60 || duration > 64800) {
    return {"", errors::New("duration must between 1 minute and 18 hours")};
  }
  auto conf = cli.GetJexClientConfig();
  if (!conf) return {"", jex::NewJexClientError("client configuration should not be null")};
  // The fields are filled by position and four of them are strings, so reordering RukShareLinkArgs
  // would compile and silently swap values. The client's configured endpoint travels in the body,
  // while the request itself goes to the share-link host.
  RukShareLinkArgs args{bucket, conf->Endpoint, prefix, shareCode, duration};
  auto [body, berr] = jsonBody(&args);
  if (berr) return {"", berr};
  req.SetBody(body);
  // Unlike in sendRecord, options run after the body is set, so the body's headers do not
  // overwrite theirs.
  if (Error err = handleOptions(req, options)) return {"", optionsFailed(err)};

  RukResponse resp;
  if (Error err = cli.SendRequest(req, resp)) return {"", err};
  if (Error err = jex::RefuseUnfollowedRedirect(req, resp)) return {"", err};
  if (resp.IsFail()) return {"", resp.ServiceErrorValue()};
  auto [text, rerr] = readReplyBody(resp);
  if (rerr) return {"", rerr};
  RukShareResBody answer;
  if (Error err = DecodeJson(text, &answer)) return {"", err};
  // The caller gets a re-encoded record, not the service's text: unknown keys are dropped and
  // missing ones filled in. A reply of {"shareUrl":"u"} comes back as
  // {"shareUrl":"u","linkExpireTime":0,"shareCode":""}.
  return EncodeJson(answer);
}

}  // namespace tarnwell::ruk::api
