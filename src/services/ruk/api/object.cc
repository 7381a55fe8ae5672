/*
 * Stores, reads and describes single objects, and reads their ACL. The metadata and ACL calls use
 * the common send step, while PutObject and GetObject spell out the same sequence of options,
 * sending and status test, PutObject in order to put its CRC-64 check and trackers in between.
 * What differs most is the reply's body: it is decoded, closed unread, or, in GetObject, handed to
 * the caller still open.
 */
#include "services/ruk/api/object.h"

#include "base/strings.h"
#include "jex/errors.h"
#include "services/ruk/api/internal.h"
#include "util/log/log.h"

namespace tarnwell::ruk::api {

using namespace internal;

// Uploads a body as one object and returns its ETag with a record filled from the reply's headers.
// Everything in args is checked before sending. The options are taken by value because the fields
// of args are appended to them.
PutObjectOutput PutObject(jex::Client& cli, const std::string& bucket, const std::string& object,
                          const std::shared_ptr<jex::Body>& body, const PutObjectArgs* args,
                          const RukContext* ctx, std::vector<Option> options) {
  RukRequest req;
  RukResponse resp;
  req.SetUri(getObjectUri(bucket, object));
  req.SetMethod("PUT");
  req.SetBucket(bucket);
  // This test must stay ahead of the args block, which calls body->Size() without a further check.
  if (!body) return {"", nullptr, jex::NewJexClientError("PutObject body should not be emtpy")};
  const RukContext callCtx = ctx ? *ctx : newDefaultRukContext();
  req.SetBody(body);

  bool wantCallback = false;
  if (args) {
    const SSEHeaders& sse = args->Encryption;
    setOptionalNullHeaders(
        req, {{"Cache-Control", args->CacheControl},
              {"Content-Disposition", args->ContentDisposition},
              {"Content-Type", args->ContentType},
              {"Expires", args->Expires},
              {"x-jex-content-sha256", args->ContentSha256},
              {"x-jex-content-crc32", args->ContentCrc32},
              {"x-jex-content-crc32c", args->ContentCrc32c},
              {"x-jex-content-crc32c-flag", args->ContentCrc32cFlag ? "true" : "false"},
              {"Content-Encoding", args->ContentEncoding},
              {"x-jex-server-side-encryption", sse.ServerSideEncryption},
              {"x-jex-server-side-encryption-customer-key", sse.SSECKey},
              {"x-jex-server-side-encryption-ruk-kms-key-id", sse.SSEKmsKeyId},
              {"x-jex-server-side-encryption-customer-key-md5", sse.SSECKeyMD5},
              {"x-jex-forbid-overwrite", args->ForbidOverwrite ? "true" : "false"},
              {"x-jex-content-crc64ecma", args->ContentCrc64ECMA}});

    // A ContentLength of 10 for a body of 6 bytes is refused here. A length of 0, or one equal to
    // the body's size, passes both this test and the next, and the body is sent whole.
    if (body->Size() < args->ContentLength) {
      return {"", nullptr,
              jex::NewJexClientError(strfmt::Sprintf("ContentLength %d is bigger than body size %d",
                                                     args->ContentLength, body->Size()))};
    }
    // With a body of 10 bytes and a ContentLength of 4, a new body is made from the first 4 bytes
    // that the stream yields, and it replaces the one set above.
    if (args->ContentLength > 0 && args->ContentLength < body->Size()) {
      // The whole body's MD5 would not match the prefix that is sent (the service refuses such a
      // request), so the prefix gets its own MD5 when the body carried one, else none.
      bool md5 = !body->ContentMD5().empty();
      auto [prefix, perr] =
          jex::NewBodyFromSizedReaderV2(*body->Stream(), args->ContentLength, md5);
      if (perr) return {"", nullptr, jex::NewJexClientError(perr.Text(), perr)};
      // The digest of the whole body has to go before the prefix is set. If the prefix carries no
      // MD5, nothing would overwrite the old header.
      req.MutableHeaders().erase("Content-Md5");
      req.SetBody(prefix);
      req.SetHeader("Content-Length", std::to_string(args->ContentLength));
    }
    // Only a positive limit is checked, and both bounds are accepted; 0 means that no limit was
    // asked for.
    if (args->TrafficLimit > 0 &&
        (args->TrafficLimit < TRAFFIC_LIMIT_MIN || args->TrafficLimit > TRAFFIC_LIMIT_MAX)) {
      return {"", nullptr,
              errors::Errorf("TrafficLimit must between %d ~ %d, current value:%d",
                             TRAFFIC_LIMIT_MIN, TRAFFIC_LIMIT_MAX, args->TrafficLimit)};
    }
    if (!args->StorageClass.empty() && !validStorageClass(args->StorageClass)) {
      return {"", nullptr, errors::Errorf("invalid storage class value: %s", args->StorageClass)};
    }
    if (Error err = setUserMetadata(req, &args->UserMeta)) return {"", nullptr, err};
    // Remembered for the end of the call: with a Process that begins with "callback" the reply's
    // body is decoded into the result, otherwise it is closed unread.
    wantCallback = strings::HasPrefix(args->Process, "callback");
    options.push_back(api::ObjectExpires(args->ObjectExpires));
    options.push_back(api::ContentMD5(args->ContentMD5));
    options.push_back(api::CannedAcl(args->CannedAcl));
    options.push_back(api::Process(args->Process));
    options.push_back(api::TaggingStr(args->ObjectTagging));
    options.push_back(api::StorageClass(args->StorageClass));
    options.push_back(api::TrafficLimit(args->TrafficLimit));
    options.push_back(api::IfMatch(args->IfMatch));
    options.push_back(api::IfNoneMatch(args->IfNoneMatch));
  }
  // Without a type from args, one is derived from the object's key. This happens before the
  // options are applied, so the default is already in place when they run.
  if (req.Header("Content-Type").empty())
    req.SetHeader("Content-Type", getDefaultContentType(object));
  if (Error err = handleOptions(req, options)) return {"", nullptr, handleOptionsFailed(err)};

  // The trackers run after the options here, so they see the request with the options applied; in
  // the part uploads they run before them.
  AddCrc64Check(req, resp);
  if (Error err = runTrackers(req)) return {"", nullptr, err};
  if (Error err = SendRequest(cli, req, resp, callCtx)) return {"", nullptr, err};
  if (resp.IsFail()) return {"", nullptr, resp.ServiceErrorValue()};

  auto result = std::make_shared<PutObjectResult>();
  Error gerr = handleGetOptions(
      resp, {getHeader("x-jex-version-id", &result->VersionId),
             getHeader("x-jex-storage-class", &result->StorageClass),
             getHeader("x-jex-content-crc32", &result->ContentCrc32),
             getHeader("x-jex-content-crc32c", &result->ContentCrc32c),
             getHeader("x-jex-server-side-encryption", &result->ServerSideEncryption),
             getHeader("x-jex-content-crc64ecma", &result->ContentCrc64ECMA)});
  // The body is still open at this point, since neither branch below has been reached, so this
  // path has to close it itself.
  if (gerr) {
    closeBody(resp);
    return {
        "", nullptr,
        jex::NewJexClientError(strfmt::Sprintf("Handle get options error: %s", gerr.Text()), gerr)};
  }
  // The body is closed once on either path: readReply closes it after decoding, even when decoding
  // fails.
  if (wantCallback) {
    if (Error jerr = readReply(resp, result.get())) return {"", nullptr, jerr};
  } else {
    closeBody(resp);
  }
  return {trimQuotes(resp.Header("Etag")), std::move(result), {}};
}

// Opens an object for reading. Metadata comes from the headers and the content stays in the
// result's Body, which is not closed here: the caller must read and close it. An empty key is
// refused before a request is built.
tarnwell::Result<std::shared_ptr<GetObjectResult>> GetObject(
    jex::Client& cli, const std::string& bucket, const std::string& object, const RukContext* ctx,
    const std::map<std::string, std::string>* args, const std::vector<int64_t>& ranges,
    const std::vector<Option>& options) {
  if (object.empty()) return {nullptr, errors::New("get object don't accept \"\" as a parameter")};
  const RukContext callCtx = ctx ? *ctx : newDefaultRukContext();
  RukRequest req;
  RukResponse resp;
  req.SetUri(getObjectUri(bucket, object));
  req.SetMethod("GET");
  req.SetBucket(bucket);
  if (args) {
    for (const auto& [key, value] : *args) {
      // A key in the allowed set is sent with "response" put in front of it, and a key that starts
      // with "x-jex-" is sent unchanged. Other keys are dropped without an error.
      if (GET_OBJECT_ALLOWED_RESPONSE_HEADERS.count(key)) {
        req.SetParam("response" + key, value);
      } else if (strings::HasPrefix(key, "x-jex-")) {
        req.SetParam(key, value);
      }
    }
  }
  // One value is an open start: {5} gives bytes=5-, from offset 5 to the end. Two values are first
  // and last offset, both included, as HTTP defines it: {0, 99} gives bytes=0-99, which is 100
  // bytes. Further values are ignored, an empty list asks for the whole object, and the order of
  // the two is not checked.
  if (ranges.size() == 1) {
    req.SetHeader("Range", strfmt::Sprintf("bytes=%d-", ranges[0]));
  } else if (ranges.size() >= 2) {
    req.SetHeader("Range", strfmt::Sprintf("bytes=%d-%d", ranges[0], ranges[1]));
  }
  if (Error err = handleOptions(req, options)) return {nullptr, handleOptionsFailed(err)};
  if (Error err = SendRequest(cli, req, resp, callCtx)) return {nullptr, err};
  if (resp.IsFail()) return {nullptr, resp.ServiceErrorValue()};
  auto result = std::make_shared<GetObjectResult>();
  fillObjectMeta(resp, *result);
  result->Body = resp.Body();
  return {std::move(result), {}};
}

// Asks with HEAD, so only headers come back. They are read by the same fillObjectMeta that
// GetObject uses, which keeps the metadata of both calls alike.
tarnwell::Result<std::shared_ptr<GetObjectMetaResult>> GetObjectMeta(
    jex::Client& cli, const std::string& bucket, const std::string& object, const RukContext* ctx,
    const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  req.SetUri(getObjectUri(bucket, object));
  req.SetMethod("HEAD");
  req.SetBucket(bucket);
  if (Error err = send(cli, req, resp, ctx, options)) return {nullptr, err};
  auto result = std::make_shared<GetObjectMetaResult>();
  fillObjectMeta(resp, *result);
  closeBody(resp);
  return {std::move(result), {}};
}

tarnwell::Result<std::shared_ptr<GetObjectAclResult>> GetObjectAcl(
    jex::Client& cli, const std::string& bucket, const std::string& object, const RukContext* ctx,
    const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  req.SetUri(getObjectUri(bucket, object));
  req.SetMethod("GET");
  // The valueless acl parameter makes this GET return the access list in place of the object's
  // content; the JSON body is then decoded and closed by readReply.
  req.SetParam("acl", "");
  req.SetBucket(bucket);
  if (Error err = send(cli, req, resp, ctx, options)) return {nullptr, err};
  auto result = std::make_shared<GetObjectAclResult>();
  if (Error err = readReply(resp, result.get())) return {nullptr, err};
  return {std::move(result), {}};
}

}  // namespace tarnwell::ruk::api
