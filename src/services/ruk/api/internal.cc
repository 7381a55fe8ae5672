/*
 * Shared last steps for the request functions: applying the options, sending and testing the
 * status in one call, running a request's trackers, and dealing with a reply's ETag, body and
 * embedded error. An empty Error means success in these helpers, and each sequence stops at the
 * first error that is set.
 */
#include "services/ruk/api/internal.h"

#include "jex/errors.h"

namespace tarnwell::ruk::api::internal {

// Strips whole runs of quotes from both ends and keeps those inside: "ab" gives ab, and a string
// made only of quotes gives an empty string.
std::string trimQuotes(std::string etag) {
  size_t b = etag.find_first_not_of('"');
  if (b == std::string::npos) return "";
  size_t e = etag.find_last_not_of('"');
  return etag.substr(b, e - b + 1);
}

void closeBody(const RukResponse& resp) {
  if (auto body = resp.Body()) (void)body->Close();
}

Error handleOptionsFailed(const Error& err) {
  return jex::NewJexClientError(strfmt::Sprintf("Handle options occur error: %s", err.Text()), err);
}

Error send(jex::Client& cli, RukRequest& req, RukResponse& resp, const RukContext* ctx,
           const std::vector<Option>& options) {
  const RukContext callCtx = ctx ? *ctx : newDefaultRukContext();
  if (Error err = handleOptions(req, options)) return handleOptionsFailed(err);
  if (Error err = SendRequest(cli, req, resp, callCtx)) return err;
  if (resp.IsFail()) return resp.ServiceErrorValue();
  return {};
}

Error runTrackers(RukRequest& req) {
  for (const auto& tracker : req.Tracker) {
    if (!tracker) continue;
    if (Error err = tracker(req)) {
      return errors::Errorf("handle request tracker failed: %s", err.Text());
    }
  }
  return {};
}

Error errorInSuccessfulReply(const std::string& code, const std::string& message,
                             const std::string& requestId) {
  if (code.empty()) return {};
  return jex::NewJexServiceError(code, message, requestId, 500);
}

}  // namespace tarnwell::ruk::api::internal
