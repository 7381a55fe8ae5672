// Buckets and listings.
#include "services/ruk/api/bucket.h"

#include "services/ruk/api/bucket_request.h"

namespace tarnwell::ruk::api {
namespace {

// The listing query: only the keys that carry something, and a page of 1000 by default.
BucketCall listingCall(const std::string& bucket, const ListObjectsArgs* args, bool versions) {
  // A plain listing passes an empty sub-resource, so the two kinds of listing differ only in this
  // key and in the version marker below.
  BucketCall call = bucketOp("GET", versions ? "versions" : "", bucket);
  int64_t maxKeys = 0;
  if (args) {
    if (!args->Delimiter.empty()) call.Params.emplace_back("delimiter", args->Delimiter);
    if (!args->Marker.empty()) call.Params.emplace_back("marker", args->Marker);
    if (!args->Prefix.empty()) call.Params.emplace_back("prefix", args->Prefix);
    // A VersionIdMarker set for a plain listing is dropped silently; only the versions listing
    // sends it.
    if (versions && !args->VersionIdMarker.empty()) {
      call.Params.emplace_back("versionIdMarker", args->VersionIdMarker);
    }
    maxKeys = args->MaxKeys;
  }
  // Null args and a MaxKeys of 0 both arrive here as 0 and become "1000"; other values go out as
  // they are, so 50 gives "50" and -1 gives "-1", with no range check here.
  call.Params.emplace_back("maxKeys", maxKeys == 0 ? "1000" : std::to_string(maxKeys));
  return call;
}

}  // namespace

Result<std::shared_ptr<ListBucketsResult>> ListBuckets(jex::Client& cli, const RukContext* ctx,
                                                       const std::vector<Option>& options) {
  // With bucket and sub-resource both empty, the request addresses the endpoint's root, which
  // lists the account's buckets.
  return callJson<ListBucketsResult>(cli, bucketOp("GET", "", ""), ctx, options);
}

Result<std::shared_ptr<ListObjectsResult>> ListObjects(jex::Client& cli, const std::string& bucket,
                                                       const ListObjectsArgs* args,
                                                       const RukContext* ctx,
                                                       const std::vector<Option>& options) {
  return callJson<ListObjectsResult>(cli, listingCall(bucket, args, false), ctx, options);
}

Result<std::shared_ptr<ListObjectsResult>> ListObjectsVersions(
    jex::Client& cli, const std::string& bucket, const ListObjectsArgs* args,
    const RukContext* ctx, const std::vector<Option>& options) {
  return callJson<ListObjectsResult>(cli, listingCall(bucket, args, true), ctx, options);
}

HeadBucketOutput HeadBucket(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                            const std::vector<Option>& options) {
  // Allocated before sending, so that a failed call can still hand the caller whatever status and
  // headers were received.
  auto resp = std::make_shared<RukResponse>();
  bool optionFailed = false;
  Error err = sendBucketCall(cli, bucketOp("HEAD", "", bucket), ctx, options, *resp,
                             &optionFailed);
  // This test has to precede the general one: an option failure also sets err, and the caller
  // would otherwise get an empty response instead of null.
  if (optionFailed) return {err, nullptr};
  if (err) return {err, resp};
  // A successful reply is closed here because the caller needs only status and headers; the result
  // of Close is ignored and does not turn success into an error.
  if (auto body = resp->Body()) (void)body->Close();
  return {{}, resp};
}

Result<std::string> PutBucket(jex::Client& cli, const std::string& bucket,
                              const PutBucketArgs* args, const RukContext* ctx,
                              const std::vector<Option>& options) {
  BucketCall call = bucketOp("PUT", "", bucket);
  if (args) {
    if (!args->TagList.empty()) call.Headers.emplace_back("x-jex-tag-list", args->TagList);
    // The JSON is built before the send, so a record that cannot be encoded returns here and no
    // bucket is created.
    auto [body, err] = jsonBody(args);
    if (err) return {"", err};
    call.Body = std::move(body);
  }
  RukResponse resp;
  if (Error err = sendBucketCall(cli, call, ctx, options, resp)) return {"", err};
  if (auto body = resp.Body()) (void)body->Close();
  return {resp.Header("Location"), {}};
}

Error DeleteBucket(jex::Client& cli, const std::string& bucket, const RukContext* ctx,
                   const std::vector<Option>& options) {
  return callNoResult(cli, bucketOp("DELETE", "", bucket), ctx, options);
}

Result<std::string> GetBucketLocation(jex::Client& cli, const std::string& bucket,
                                      const RukContext* ctx, const std::vector<Option>& options) {
  auto [loc, err] = callJson<LocationType>(
      cli, bucketOp("GET", "location", bucket), ctx, options);
  // loc is dereferenced only after this check, since a failed call need not supply a result.
  if (err) return {"", err};
  return {loc->LocationConstraint, {}};
}

}  // namespace tarnwell::ruk::api
