/*
 * Turns a BucketCall into a request, sends it by one of two routes and reduces a failed status to
 * an error. sendBucketCall does the shared work and leaves a successful reply's body open. The
 * caller must then finish with that body, either by closing it unread, as callNoResult does, or by
 * draining it through readReplyBody.
 */
#include "services/ruk/api/bucket_request.h"

#include "base/io.h"
#include "base/strfmt.h"

namespace tarnwell::ruk::api {

Error optionsFailed(const Error& err) {
  return jex::NewJexClientError(strfmt::Sprintf("Handle options occur error: %s", err.Text()), err);
}

Error sendBucketCall(jex::Client& cli, const BucketCall& call, const RukContext* ctx,
                     const std::vector<Option>& options, RukResponse& resp,
                     bool* optionFailed) {
  RukRequest req;
  req.SetUri(call.Bucket.empty() ? "" : getBucketUri(call.Bucket));
  req.SetMethod(call.Method);
  if (*call.SubResource) req.SetParam(call.SubResource, "");
  req.SetBucket(call.Bucket);
  const RukContext callCtx = ctx ? *ctx : newDefaultRukContext();

  // Params and headers go in before the options, so options are applied on top of them.
  for (const auto& [key, value] : call.Params) req.SetParam(key, value);
  for (const auto& [key, value] : call.Headers) req.SetHeader(key, value);
  if (call.JsonContentType) req.SetHeader("Content-Type", "application/json;charset=utf-8");
  if (!call.OptionsBeforeBody) req.SetBody(call.Body);
  if (Error err = handleOptions(req, options)) {
    // The flag is only ever raised here, so the caller must start it at false.
    if (optionFailed) *optionFailed = true;
    return optionsFailed(err);
  }
  if (call.OptionsBeforeBody) req.SetBody(call.Body);

  if (call.ThroughCore) {
    // Checked here as well, although the request layer's checks do not run: a name that could
    // not be a bucket must not end up in a path either.
    if (!call.Bucket.empty() && !isValidBucketName(call.Bucket)) {
      return jex::NewJexClientError(strfmt::Sprintf("invalid bucket name: %s", call.Bucket));
    }
    if (callCtx.Ctx) req.SetContext(callCtx.Ctx);
    if (Error err = cli.SendRequest(req, resp)) return err;
    if (Error err = jex::RefuseUnfollowedRedirect(req, resp)) return err;
  } else {
    if (Error err = SendRequest(cli, req, resp, callCtx)) return err;
  }
  if (resp.IsFail()) return resp.ServiceErrorValue();
  return {};
}

Result<std::string> readReplyBody(RukResponse& resp) {
  auto body = resp.Body();
  // A reply without a body gives the same error that DecodeJson gives for an empty text.
  if (!body) return {"", io::EOF_};
  auto [text, err] = io::ReadAllLimit(*body, jex::kMaxJsonReplyBytes, "reply");
  (void)body->Close();
  // The error is checked only after the close, so a failed or oversized read releases the body
  // too.
  if (err) return {"", err};
  return {std::move(text), {}};
}

Error callNoResult(jex::Client& cli, const BucketCall& call, const RukContext* ctx,
                   const std::vector<Option>& options) {
  RukResponse resp;
  if (Error err = sendBucketCall(cli, call, ctx, options, resp)) return err;
  if (auto body = resp.Body()) (void)body->Close();
  return {};
}

}  // namespace tarnwell::ruk::api
