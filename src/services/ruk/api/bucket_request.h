// The one request engine behind the bucket and account requests (bucket.h): the operations
// differ only in what a BucketCall says (method, sub-resource, query, body, where options go)
// and in what they read from the answer (nothing, a header, a JSON record).
// Internal to the request functions; no state, one call per BucketCall.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "jex/body.h"
#include "jex/client.h"
#include "jex/errors.h"
#include "services/ruk/api/bucket_json.h"
#include "services/ruk/api/options.h"
#include "services/ruk/api/request.h"

namespace tarnwell::ruk::api {

struct BucketCall {
  const char* Method = "GET";
  const char* SubResource = "";  // a bare query key; "" for none
  std::string Bucket;            // empty: an account-level request to the endpoint's root
  std::vector<std::pair<std::string, std::string>> Params;  // after the sub-resource
  std::vector<std::pair<std::string, std::string>> Headers;
  bool JsonContentType = false;  // set "application/json;charset=utf-8" before the options
  std::shared_ptr<jex::Body> Body;
  // The body's "Content-Md5" and "Content-Length" win over option headers of those names.
  bool OptionsBeforeBody = false;
  // Sent by the core client itself: the bucket in the path of the configured endpoint, no
  // host-style rules, no "v2" sending, no backup endpoint, no response handlers.
  bool ThroughCore = false;
};

inline BucketCall bucketOp(const char* method, const char* subResource, const std::string& bucket) {
  BucketCall call;
  call.Method = method;
  call.SubResource = subResource;
  call.Bucket = bucket;
  return call;
}

// "Handle options occur error: %s".
Error optionsFailed(const Error& err);

// Builds, sends and status-checks the request; on success resp's body is open for the caller.
// *optionFailed (when given) tells whether the call ended at its options.
Error sendBucketCall(jex::Client& cli, const BucketCall& call, const RukContext* ctx,
                     const std::vector<Option>& options, RukResponse& resp,
                     bool* optionFailed = nullptr);

// The call with its reply body closed.
Error callNoResult(jex::Client& cli, const BucketCall& call, const RukContext* ctx,
                   const std::vector<Option>& options);

// The whole reply body (at most jex::kMaxJsonReplyBytes, as a JSON reply), closed afterwards.
Result<std::string> readReplyBody(RukResponse& resp);

// The call with its reply read as one JSON record.
template <class T>
Result<std::shared_ptr<T>> callJson(jex::Client& cli, const BucketCall& call,
                                    const RukContext* ctx, const std::vector<Option>& options) {
  RukResponse resp;
  if (Error err = sendBucketCall(cli, call, ctx, options, resp)) return {nullptr, err};
  auto [text, rerr] = readReplyBody(resp);
  if (rerr) return {nullptr, rerr};
  auto result = std::make_shared<T>();
  if (Error err = DecodeJson(text, result.get())) return {nullptr, err};
  return {std::move(result), {}};
}

// The record's JSON as a body with its MD5; a null record is the JSON text null.
template <class T>
Result<std::shared_ptr<jex::Body>> jsonBody(const T* record) {
  std::string text = "null";
  if (record) {
    auto [encoded, err] = EncodeJson(*record);
    if (err) return {nullptr, err};
    text = std::move(encoded);
  }
  return jex::NewBodyFromBytes(std::move(text));
}

}  // namespace tarnwell::ruk::api
