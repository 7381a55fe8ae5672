/*
 * Builds, sends and decodes the requests of a multipart upload, from its start through the parts
 * to the completion or abort, and the two listings. A function fills a local RukRequest from its
 * arguments, goes through send for options, transport and status, then takes its result from the
 * reply's headers or JSON body. The upload id that the initiation returns must be passed to the
 * later calls; nothing is remembered between calls, so the caller keeps the id and the ETags of
 * the parts. Arguments are checked before send, so a refused one costs no request.
 */
#include "services/ruk/api/multipart.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "jex/errors.h"
#include "services/ruk/api/internal.h"
#include "util/util.h"

namespace tarnwell::ruk::api {

using namespace internal;

namespace {

using Json = nlohmann::ordered_json;

// "id=\"a\",id=\"b\"" for a grant header.
std::string grantHeader(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    // The comma goes in front of each id but the first, so one id gives no comma and an empty list
    // gives an empty string; the callers leave the header out in that case.
    if (!out.empty()) out += ',';
    out += "id=\"" + id + "\"";
  }
  return out;
}

// A traffic limit above 0 outside its bounds is refused; inside them it becomes the header.
Error trafficLimit(RukRequest& req, int64_t limit) {
  // Zero is the default of the argument records and means no limit: no header is set and no error
  // is given. Negative values are treated the same way.
  if (limit <= 0) return {};
  // Both bounds are themselves accepted.
  if (limit < TRAFFIC_LIMIT_MIN || limit > TRAFFIC_LIMIT_MAX) {
    return jex::NewJexClientError(
        strfmt::Sprintf("TrafficLimit must between %d ~ %d, current value:%d", TRAFFIC_LIMIT_MIN,
                        TRAFFIC_LIMIT_MAX, limit));
  }
  req.SetHeader("x-jex-traffic-limit", std::to_string(limit));
  return {};
}

// Addresses a request to an upload that already exists: object URI, method and uploadId. The calls
// that deal with a single part add partNumber themselves; completion, abort and ListParts work on
// the upload as a whole and do not.
void partRequest(RukRequest& req, const std::string& method, const std::string& bucket,
                 const std::string& object, const std::string& uploadId) {
  req.SetUri(getObjectUri(bucket, object));
  req.SetMethod(method);
  req.SetParam("uploadId", uploadId);
  req.SetBucket(bucket);
}

// The part upload shared by the Body and byte-buffer forms, from the body on.
Result<std::string> sendPart(jex::Client& cli, RukRequest& req, RukResponse& resp,
                             const std::shared_ptr<jex::Body>& body, const UploadPartArgs* args,
                             const RukContext* ctx, const std::vector<Option>& options,
                             bool writeMd5) {
  // The body has to be in place before the CRC-64 check is attached and the trackers run, since
  // both are given the request. The trackers run ahead of the argument headers and the options, so
  // they do not see those, and a tracker that fails ends the call with nothing sent.
  req.SetBody(body);
  AddCrc64Check(req, resp);
  if (Error err = runTrackers(req)) return {"", err};
  // Null args leaves out these headers and the traffic limit altogether. With args present the
  // crc32c flag is passed as text in both states, false included.
  if (args) {
    setOptionalNullHeaders(
        req, {{"Content-Md5", args->ContentMD5},
              {"x-jex-content-sha256", args->ContentSha256},
              {"x-jex-content-crc32", args->ContentCrc32},
              {"x-jex-content-crc32c", args->ContentCrc32c},
              {"x-jex-content-crc32c-flag", args->ContentCrc32cFlag ? "true" : "false"},
              {"x-jex-content-crc64ecma", args->ContentCrc64ECMA}});
    if (Error err = trafficLimit(req, args->TrafficLimit)) return {"", err};
    // Only the byte-buffer form asks for this. Its body may have been built with an MD5 of its
    // own, so the caller's digest is written once more after the other headers; without a digest
    // from the caller the header stays as it is.
    if (writeMd5 && !args->ContentMD5.empty()) req.SetHeader("Content-Md5", args->ContentMD5);
  }
  if (Error err = send(cli, req, resp, ctx, options)) return {"", err};
  // A part's result is in the ETag header alone, so the body is closed unread and the ETag is
  // returned without its quotes.
  closeBody(resp);
  return {trimQuotes(resp.Header("Etag")), {}};
}

}  // namespace

// Null args gives the JSON text null, and args without parts gives {"parts":null} rather than an
// empty array. One part with number 1 and ETag e gives {"parts":[{"partNumber":1,"eTag":"e"}]}.
// The parts are neither sorted nor checked for duplicates, so the caller's order is what the
// service receives. The ordered JSON type keeps partNumber ahead of eTag; the library's default
// type would sort the keys.
std::string CompleteMultipartUploadBody(const CompleteMultipartUploadArgs* args) {
  if (!args) return "null";
  Json parts = nullptr;
  if (!args->Parts.empty()) {
    parts = Json::array();
    for (const auto& p : args->Parts)
      parts.push_back(Json{{"partNumber", p.PartNumber}, {"eTag", p.ETag}});
  }
  return Json{{"parts", std::move(parts)}}.dump();
}

// Starts an upload and returns the record with its UploadId. Bad values are handled in two ways:
// an unknown storage class or canned ACL ends the call with an error, while a tagging string or
// directive that is not accepted is left out and the upload still starts.
tarnwell::Result<std::shared_ptr<InitiateMultipartUploadResult>> InitiateMultipartUpload(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& contentType, const InitiateMultipartUploadArgs* args, const RukContext* ctx,
    const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  req.SetUri(getObjectUri(bucket, object));
  req.SetMethod("POST");
  // The parameter has no value; its presence on a POST to the object's URI is what asks for a new
  // upload. ListMultipartUploads uses the same parameter with GET on the bucket.
  req.SetParam("uploads", "");
  req.SetBucket(bucket);
  req.SetHeader("Content-Type", contentType.empty() ? "application/octet-stream" : contentType);
  if (args) {
    setOptionalNullHeaders(req, {{"Cache-Control", args->CacheControl},
                                 {"Content-Disposition", args->ContentDisposition},
                                 {"Expires", args->Expires},
                                 {"Content-Encoding", args->ContentEncoding}});
    // Only a positive value is sent, so the default of 0 means no expiry header.
    if (args->ObjectExpires > 0) {
      req.SetHeader("x-jex-object-expires", std::to_string(args->ObjectExpires));
    }
    if (!args->CopySource.empty()) {
      req.SetHeader("x-jex-copy-source", util::UriEncode(args->CopySource, false));
    }
    if (!args->GrantRead.empty()) req.SetHeader("x-jex-grant-read", grantHeader(args->GrantRead));
    if (!args->GrantFullControl.empty()) {
      req.SetHeader("x-jex-grant-full-control", grantHeader(args->GrantFullControl));
    }
    if (!args->StorageClass.empty()) {
      if (!validStorageClass(args->StorageClass)) {
        return {nullptr,
                jex::NewJexClientError("invalid storage class value: " + args->StorageClass)};
      }
      req.SetHeader("x-jex-storage-class", args->StorageClass);
    }
    if (!args->ObjectTagging.empty()) {
      // Validation also yields the escaped form, and that form, not the caller's text, goes into
      // the header.
      auto [valid, escaped] = validObjectTagging(args->ObjectTagging);
      if (valid) req.SetHeader("x-jex-tagging", escaped);
    }
    // The comparison is exact and case-sensitive: "Copy" sets no header.
    if (args->TaggingDirective == "copy" || args->TaggingDirective == "replace") {
      req.SetHeader("x-jex-tagging-directive", args->TaggingDirective);
    }
    if (!args->CannedAcl.empty()) {
      if (!validCannedAcl(args->CannedAcl)) {
        return {nullptr, jex::NewJexClientError("invalid canned acl value: " + args->CannedAcl)};
      }
      req.SetHeader("x-jex-acl", args->CannedAcl);
    }
  }
  if (Error err = send(cli, req, resp, ctx, options)) return {nullptr, err};
  auto result = std::make_shared<InitiateMultipartUploadResult>();
  if (Error err = readReply(resp, result.get())) return {nullptr, err};
  return {std::move(result), {}};
}

// Uploads one part from a Body and returns its ETag. The part number is passed on as given, with
// no range check here. A null body is refused first, because sendPart takes the body as present.
tarnwell::Result<std::string> UploadPart(jex::Client& cli, const std::string& bucket,
                                         const std::string& object, const std::string& uploadId,
                                         int partNumber, const std::shared_ptr<jex::Body>& content,
                                         const UploadPartArgs* args, const RukContext* ctx,
                                         const std::vector<Option>& options) {
  if (!content) return {"", jex::NewJexClientError("upload part content should not be empty")};
  RukRequest req;
  RukResponse resp;
  partRequest(req, "PUT", bucket, object, uploadId);
  req.SetParam("partNumber", std::to_string(partNumber));
  return sendPart(cli, req, resp, content, args, ctx, options, false);
}

// Does the work of UploadPart for bytes in memory: it wraps them in a Body and joins the same path
// in sendPart. The content is a pointer so that a missing buffer, which is refused, can be told
// from an empty one, which is sent.
tarnwell::Result<std::string> UploadPartFromBytes(jex::Client& cli, const std::string& bucket,
                                                  const std::string& object,
                                                  const std::string& uploadId, int partNumber,
                                                  const std::string* content,
                                                  const UploadPartArgs* args, const RukContext* ctx,
                                                  const std::vector<Option>& options) {
  if (!content) return {"", jex::NewJexClientError("upload part content should not be empty")};
  // The context is settled here and not left to send, because EnableCalcMd5 is needed to build the
  // body. The same copy is then handed on, so the body and the send work with one set of settings.
  const RukContext callCtx = ctx ? *ctx : newDefaultRukContext();
  RukRequest req;
  RukResponse resp;
  partRequest(req, "PUT", bucket, object, uploadId);
  req.SetParam("partNumber", std::to_string(partNumber));
  auto [body, berr] = jex::NewBodyFromBytesV2(*content, callCtx.EnableCalcMd5);
  if (berr) return {"", errors::Errorf("new body failed: %s", berr.Text())};
  return sendPart(cli, req, resp, body, args, &callCtx, options, true);
}

// Has the service fill a part from an existing object, so no body is set on the request. Unlike an
// uploaded part, the result is a JSON record in the reply's body, and a successful status alone
// does not prove that the copy took place: the record's Code must be empty too.
tarnwell::Result<std::shared_ptr<CopyObjectResult>> UploadPartCopy(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& source, const std::string& uploadId, int partNumber,
    const UploadPartCopyArgs* args, const RukContext* ctx, const std::vector<Option>& options) {
  if (source.empty()) {
    return {nullptr, jex::NewJexClientError("upload part copy source should not be empty")};
  }
  RukRequest req;
  RukResponse resp;
  partRequest(req, "PUT", bucket, object, uploadId);
  req.SetParam("partNumber", std::to_string(partNumber));
  req.SetHeader("x-jex-copy-source", util::UriEncode(source, false));
  if (args) {
    setOptionalNullHeaders(
        req, {{"x-jex-copy-source-range", args->SourceRange},
              {"x-jex-copy-source-if-match", args->IfMatch},
              {"x-jex-copy-source-if-none-match", args->IfNoneMatch},
              {"x-jex-copy-source-if-modified-since", args->IfModifiedSince},
              {"x-jex-copy-source-if-unmodified-since", args->IfUnmodifiedSince},
              {"x-jex-content-crc32c", args->ContentCrc32c},
              {"x-jex-content-crc32c-flag", args->ContentCrc32cFlag ? "true" : "false"},
              {"x-jex-content-crc64ecma", args->ContentCrc64ECMA}});
    if (Error err = trafficLimit(req, args->TrafficLimit)) return {nullptr, err};
  }
  if (Error err = send(cli, req, resp, ctx, options)) return {nullptr, err};
  auto result = std::make_shared<CopyObjectResult>();
  if (Error err = readReply(resp, result.get())) return {nullptr, err};
  // The id in the header, when there is one, replaces the one from the body. This has to come
  // before the next check, which copies RequestId into the error it makes.
  if (std::string id = resp.Header("x-jex-request-id"); !id.empty()) result->RequestId = id;
  if (Error err = errorInSuccessfulReply(result->Code, result->Message, result->RequestId)) {
    return {nullptr, err};
  }
  return {std::move(result), {}};
}

// Asks the service to join the parts and returns the finished object's record. The body is
// supplied by the caller, for instance from CompleteMultipartUploadBody; args->Parts is not read
// here. Success is settled in three steps: the status in send, the code inside the body, then the
// CRC-32C if the caller gave one. The options are taken by value because entries from args are
// appended to them.
tarnwell::Result<std::shared_ptr<CompleteMultipartUploadResult>> CompleteMultipartUpload(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& uploadId, const std::shared_ptr<jex::Body>& body,
    const CompleteMultipartUploadArgs* args, const RukContext* ctx, std::vector<Option> options) {
  if (!body) return {nullptr, jex::NewJexClientError("upload body info should not be emtpy")};
  RukRequest req;
  RukResponse resp;
  partRequest(req, "POST", bucket, object, uploadId);
  req.SetBody(body);
  if (args) {
    // Metadata that cannot be set ends the call before the completion is sent, so the upload is
    // not completed by this call.
    if (Error err = setUserMetadata(req, &args->UserMeta)) return {nullptr, err};
    setOptionalNullHeaders(
        req, {{"x-jex-process", args->Process},
              {"x-jex-content-crc32", args->ContentCrc32},
              {"x-jex-content-crc32c", args->ContentCrc32c},
              {"x-jex-content-crc32c-flag", args->ContentCrc32cFlag ? "true" : "false"},
              {"x-jex-content-crc64ecma", args->ContentCrc64ECMA}});
    // These entries follow the caller's own options in the list, and are added even when the
    // fields hold their defaults.
    options.push_back(ObjectExpires(args->ObjectExpires));
    options.push_back(IfMatch(args->IfMatch));
    options.push_back(IfNoneMatch(args->IfNoneMatch));
  }
  if (Error err = send(cli, req, resp, ctx, options)) return {nullptr, err};
  auto result = std::make_shared<CompleteMultipartUploadResult>();
  // The service sends its status before it assembles the object; an assembly that fails is told
  // by a "code" in the body of that successful reply.
  std::string code, message, requestId;
  if (Error err = resp.ParseJsonText([&](std::string_view text) {
        return decodeCompletion(text, result.get(), &code, &message, &requestId);
      })) {
    return {nullptr, err};
  }
  // As in UploadPartCopy, the header's id takes precedence and must be in place before the error
  // is built.
  if (std::string id = resp.Header("x-jex-request-id"); !id.empty()) requestId = id;
  // A failed assembly returns here without a record, ahead of the checksum comparison, which makes
  // sense only for an object that was put together.
  if (Error err = errorInSuccessfulReply(code, message, requestId)) return {nullptr, err};
  // Only text targets, which cannot fail.
  (void)handleGetOptions(resp, {getHeader("x-jex-content-crc32", &result->ContentCrc32),
                          getHeader("x-jex-content-crc32c", &result->ContentCrc32c),
                          getHeader("x-jex-version-id", &result->VersionId),
                          getHeader("x-jex-content-crc64ecma", &result->ContentCrc64ECMA)});
  // The values are compared as text, and only if the caller supplied one. An empty value on the
  // service's side therefore counts as a mismatch as well. The service has reported the completion
  // as successful by this point, so the record goes back beside the error and the caller can still
  // see which object was made.
  if (args && !args->ContentCrc32c.empty() && args->ContentCrc32c != result->ContentCrc32c) {
    Error mismatch =
        jex::NewJexClientError(strfmt::Sprintf("crc32 is inconsistence, client: %s, server: %s",
                                               args->ContentCrc32c, result->ContentCrc32c));
    return {std::move(result), mismatch};
  }
  return {std::move(result), {}};
}

// Drops an upload by its id. The status decides the outcome, so the reply's body is closed without
// being read.
Error AbortMultipartUpload(jex::Client& cli, const std::string& bucket, const std::string& object,
                           const std::string& uploadId, const RukContext* ctx,
                           const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  partRequest(req, "DELETE", bucket, object, uploadId);
  if (Error err = send(cli, req, resp, ctx, options)) return err;
  closeBody(resp);
  return {};
}

// Fetches a single page of an upload's parts. Nothing here loops while IsTruncated is set; a
// caller that wants more calls again with a new marker. The marker is text in the arguments but a
// number in the result, so it has to be converted on the way.
tarnwell::Result<std::shared_ptr<ListPartsResult>> ListParts(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& uploadId, const ListPartsArgs* args, const RukContext* ctx,
    const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  partRequest(req, "GET", bucket, object, uploadId);
  if (args) {
    // An empty marker or a MaxParts of 0 or less is not sent, which leaves the starting point and
    // page size to the service.
    if (!args->PartNumberMarker.empty()) req.SetParam("partNumberMarker", args->PartNumberMarker);
    if (args->MaxParts > 0) req.SetParam("maxParts", std::to_string(args->MaxParts));
  }
  if (Error err = send(cli, req, resp, ctx, options)) return {nullptr, err};
  auto result = std::make_shared<ListPartsResult>();
  if (Error err = readReply(resp, result.get())) return {nullptr, err};
  return {std::move(result), {}};
}

// Lists a bucket's uploads, one page per call. There is no object or upload id to address, so the
// request is set up here against the bucket's URI and not by partRequest.
tarnwell::Result<std::shared_ptr<ListMultipartUploadsResult>> ListMultipartUploads(
    jex::Client& cli, const std::string& bucket, const ListMultipartUploadsArgs* args,
    const RukContext* ctx, const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  req.SetUri(getBucketUri(bucket));
  req.SetMethod("GET");
  req.SetParam("uploads", "");
  req.SetBucket(bucket);
  // Each filter is sent only when it is set: empty strings and a MaxUploads of 0 or less are left
  // out of the query.
  if (args) {
    if (!args->Delimiter.empty()) req.SetParam("delimiter", args->Delimiter);
    if (!args->KeyMarker.empty()) req.SetParam("keyMarker", args->KeyMarker);
    if (!args->Prefix.empty()) req.SetParam("prefix", args->Prefix);
    if (args->MaxUploads > 0) req.SetParam("maxUploads", std::to_string(args->MaxUploads));
  }
  if (Error err = send(cli, req, resp, ctx, options)) return {nullptr, err};
  auto result = std::make_shared<ListMultipartUploadsResult>();
  if (Error err = readReply(resp, result.get())) return {nullptr, err};
  return {std::move(result), {}};
}

}  // namespace tarnwell::ruk::api
