#include "services/ruk/api/internal.h"

#include "jex/errors.h"
#include "jex/response.h"

namespace tarnwell::ruk::api::internal {

Error typeError(std::string_view key) {
  return errors::Errorf("json: cannot unmarshal %s: wrong type", key);
}

Error readText(const Json& j, std::string_view key, std::string* out) {
  const Json* v = jex::JsonFieldFold(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return typeError(key);
  *out = v->get<std::string>();
  return {};
}

Error readFlag(const Json& j, std::string_view key, bool* out) {
  const Json* v = jex::JsonFieldFold(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return typeError(key);
  *out = v->get<bool>();
  return {};
}

Error readInt(const Json& j, std::string_view key, int64_t* out) {
  const Json* v = jex::JsonFieldFold(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number_integer()) return typeError(key);
  *out = v->get<int64_t>();
  return {};
}

Error readTexts(const Json& j, std::string_view key, std::vector<std::string>* out) {
  auto [v, err] = list(j, key);
  if (err || !v) return err;
  out->clear();
  for (const auto& item : *v) {
    if (!item.is_string()) return typeError(key);
    out->push_back(item.get<std::string>());
  }
  return {};
}

Result<const Json*> member(const Json& j, std::string_view key) {
  const Json* v = jex::JsonFieldFold(j, key);
  if (!v || v->is_null()) return {nullptr, {}};
  if (!v->is_object()) return {nullptr, typeError(key)};
  return {v, {}};
}

Result<const Json*> list(const Json& j, std::string_view key) {
  const Json* v = jex::JsonFieldFold(j, key);
  if (!v || v->is_null()) return {nullptr, {}};
  if (!v->is_array()) return {nullptr, typeError(key)};
  return {v, {}};
}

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
