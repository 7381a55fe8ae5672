/*
 * Turns the argument records of object calls into HTTP requests, sends them and unpacks the
 * replies into result records. Some values are set straight on the request; others are appended as
 * options behind the caller's own and become headers or parameters when the options are run.
 * Argument checks come before the send, so a refused value costs no round trip. A result that
 * carries a stream hands the reply body on open, while the other calls read or close it before
 * returning. A failed call returns a null result beside its error.
 */
#include "services/ruk/api/object_ops.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "jex/errors.h"
#include "services/ruk/api/internal.h"
#include "util/log/log.h"
#include "util/util.h"

namespace tarnwell::ruk::api {
namespace {

using Json = nlohmann::ordered_json;

// The argument rules that copies, fetches and appends share; the first failure ends the call.
Error storageClassRule(std::vector<Option>& options, const std::string& storageClass) {
  // An empty class means the caller set none; that is no error and adds no option.
  if (storageClass.empty()) return {};
  // The test has to come before StorageClass(), which answers an unknown value with an absent
  // option. Without it a misspelt class would silently drop out of the request instead of failing
  // the call.
  if (!validStorageClass(storageClass)) {
    return jex::NewJexClientError("invalid storage class value: " + storageClass);
  }
  options.push_back(StorageClass(storageClass));
  return {};
}

// Zero and negative limits count as unset and add nothing. A positive limit must lie between the
// two bounds, both included. TrafficLimit() drops a value outside them without a word, so the
// range is tested here to give the caller an error.
Error trafficLimitRule(std::vector<Option>& options, int64_t limit) {
  if (limit <= 0) return {};
  if (limit < TRAFFIC_LIMIT_MIN || limit > TRAFFIC_LIMIT_MAX) {
    return jex::NewJexClientError(
        strfmt::Sprintf("TrafficLimit must between %d ~ %d, current value:%d", TRAFFIC_LIMIT_MIN,
                        TRAFFIC_LIMIT_MAX, limit));
  }
  options.push_back(TrafficLimit(limit));
  return {};
}

// The start of every request here: an object's URI, the method, the bucket.
void begin(RukRequest& req, const char* method, const std::string& bucket,
           const std::string& object) {
  req.SetUri(getObjectUri(bucket, object));
  req.SetMethod(method);
  req.SetBucket(bucket);
}

// The spelling matters to setOptionalNullHeaders, which leaves out a header whose value is
// "false": a cleared flag therefore sends no header, a set one sends "true".
const char* flagText(bool flag) { return flag ? "true" : "false"; }

Json tableOrNull(const std::optional<std::map<std::string, std::string>>& table) {
  if (!table) return Json(nullptr);
  // Starting from an object keeps an empty table apart from an absent one: the first is written as
  // {}, the second as null.
  Json j = Json::object();
  for (const auto& [k, v] : *table) j[k] = v;
  return j;
}

}  // namespace

// Members come out in the order they are added, because Json is the ordered variant. Without a
// SelectRequest the text is {"selectRequest":null}. With only Expression set to "e" it is
// {"selectRequest":{"expression":"e","expressionType":"","inputSerialization":null,"outputSerialization":null,"requestProgress":null}}.
std::string SelectObjectBody(const SelectObjectArgs& args) {
  Json request(nullptr);
  if (const auto& r = args.SelectRequest) {
    request = Json::object();
    request["expression"] = r->Expression;
    request["expressionType"] = r->ExpressionType;
    // Keep the parentheses: with braces the JSON library may read nullptr as the single element of
    // an array.
    Json in(nullptr), out(nullptr), progress(nullptr);
    // The brace list becomes a JSON object, not an array, because each of its elements is a pair
    // that begins with a string.
    if (const auto& i = r->InputSerialization) {
      in = Json{{"compressionType", i->CompressionType},
                {"csv", tableOrNull(i->CsvParams)},
                {"json", tableOrNull(i->JsonParams)}};
    }
    if (const auto& o = r->OutputSerialization) {
      out = Json{{"outputHeader", o->OutputHeader},
                 {"csv", tableOrNull(o->CsvParams)},
                 {"json", tableOrNull(o->JsonParams)}};
    }
    if (const auto& p = r->RequestProgress) progress = Json{{"enabled", p->Enabled}};
    request["inputSerialization"] = std::move(in);
    request["outputSerialization"] = std::move(out);
    request["requestProgress"] = std::move(progress);
  }
  Json doc = Json::object();
  doc["selectRequest"] = std::move(request);
  // Texts that are not UTF-8 are replaced rather than failing the query's serialisation.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Runs the options onto the request and sends it here, without internal::send. A failure reply is
// turned into the service's error before any of its headers are parsed.
tarnwell::Result<std::shared_ptr<OptionsObjectResult>> OptionsObject(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const OptionsObjectArgs& args, const RukContext* ctx, std::vector<Option> options) {
  RukRequest req;
  RukResponse resp;
  begin(req, "OPTIONS", bucket, object);
  std::string requestHeaders;
  for (const auto& h : args.RequestHeaders) {
    // The comma goes in front of each later name, so {"a", "b"} gives "a,b" with nothing trailing.
    if (!requestHeaders.empty()) requestHeaders += ",";
    requestHeaders += h;
  }
  // Appended behind the caller's options, so the argument wins when both set the same header: the
  // options fill a table keyed by name, and the last write stays.
  if (!args.Origin.empty()) options.push_back(setHeader("Origin", args.Origin));
  if (!args.RequestMethod.empty()) {
    options.push_back(setHeader("Access-Control-Request-Method", args.RequestMethod));
  }
  if (!requestHeaders.empty()) {
    options.push_back(setHeader("Access-Control-Request-Headers", requestHeaders));
  }
  if (Error err = handleOptions(req, options)) {
    return {nullptr,
            jex::NewJexClientError(strfmt::Sprintf("Handle options error: %s", err.Text()), err)};
  }
  // A null ctx falls back to a new default context; otherwise the call works on a copy of the
  // caller's.
  const RukContext callCtx = ctx ? *ctx : newDefaultRukContext();
  if (Error err = SendRequest(cli, req, resp, callCtx)) return {nullptr, err};
  if (resp.IsFail()) return {nullptr, resp.ServiceErrorValue()};
  // The options below store through pointers into this record, so it has to exist first. A header
  // missing from the reply leaves the member's initial value, for example MaxAge 0.
  auto result = std::make_shared<OptionsObjectResult>();
  Error gerr = handleGetOptions(
      resp, {getHeader("Access-Control-Allow-Credentials", &result->AllowCredentials),
             getHeader("Access-Control-Allow-Headers", &result->AllowHeaders),
             getHeader("Access-Control-Allow-Methods", &result->AllowMethods),
             getHeader("Access-Control-Allow-Origin", &result->AllowOrigin),
             getHeader("Access-Control-Expose-Headers", &result->ExposeHeaders),
             getHeader("Access-Control-Max-Age", &result->MaxAge)});
  // Closed before gerr is looked at, so that the error return and the normal one both leave the
  // body closed.
  internal::closeBody(resp);
  if (gerr) {
    return {nullptr, jex::NewJexClientError(
                         strfmt::Sprintf("Handle get options error: %s", gerr.Text()), gerr)};
  }
  return {std::move(result), {}};
}

// The source travels in a request header and no body is set. The checks on directive, storage
// class, traffic limit and user metadata all return before the send. The reply is then judged
// twice: first whether it can be read, then whether it reports an error although it arrived as a
// success.
tarnwell::Result<std::shared_ptr<CopyObjectResult>> CopyObject(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& source, const CopyObjectArgs* args, const RukContext* ctx,
    std::vector<Option> options) {
  if (source.empty()) return {nullptr, jex::NewJexClientError("copy source should not be null")};
  RukRequest req;
  RukResponse resp;
  begin(req, "PUT", bucket, object);
  std::string copySource = source;
  // With source "/b/k" and version "v1" the text is "/b/k?versionId=v1" before it is encoded.
  if (args && !args->SrcVersionId.empty()) copySource += "?versionId=" + args->SrcVersionId;
  req.SetHeader("x-jex-copy-source", util::UriEncode(copySource, false));

  if (args) {
    const SSEHeaders& sse = args->Encryption;
    // No field needs its own test here: the callee leaves out empty values, the text "false" and
    // names that are not in allowedOptionalHeaders().
    setOptionalNullHeaders(req, {{"Cache-Control", args->CacheControl},
                                 {"Content-Disposition", args->ContentDisposition},
                                 {"Content-Encoding", args->ContentEncoding},
                                 {"Content-Range", args->ContentRange},
                                 {"Content-Type", args->ContentType},
                                 {"Expires", args->Expires},
                                 {"Last-Modified", args->LastModified},
                                 {"Etag", args->ETag},
                                 {"Content-Md5", args->ContentMD5},
                                 {"x-jex-content-sha256", args->ContentSha256},
                                 {"x-jex-object-type", args->ObjectType},
                                 {"x-jex-next-append-offset", args->NextAppendOffset},
                                 {"x-jex-copy-source-if-match", args->IfMatch},
                                 {"x-jex-copy-source-if-none-match", args->IfNoneMatch},
                                 {"x-jex-copy-source-if-modified-since", args->IfModifiedSince},
                                 {"x-jex-copy-source-if-unmodified-since", args->IfUnmodifiedSince},
                                 {"x-jex-content-crc32c", args->ContentCrc32c},
                                 {"x-jex-content-crc32c-flag", flagText(args->ContentCrc32cFlag)},
                                 {"x-jex-server-side-encryption", sse.ServerSideEncryption},
                                 {"x-jex-server-side-encryption-customer-key", sse.SSECKey},
                                 {"x-jex-server-side-encryption-ruk-kms-key-id", sse.SSEKmsKeyId},
                                 {"x-jex-server-side-encryption-customer-key-md5", sse.SSECKeyMD5},
                                 {"x-jex-content-crc64ecma", args->ContentCrc64ECMA}});
    // Zero or fewer days yield an absent option. Such an option may sit in the list, because
    // runOptions skips it.
    options.push_back(ObjectExpires(args->ObjectExpires));
    const std::string& md = args->MetadataDirective;
    // The comparison is exact, so "Copy" is refused. An empty directive sends no header and is no
    // error.
    if (md == "copy" || md == "replace") {
      options.push_back(setHeader("x-jex-metadata-directive", md));
    } else if (!md.empty()) {
      return {nullptr, jex::NewJexClientError("invalid metadata directive value: " + md)};
    }
    const std::string& td = args->TaggingDirective;
    if (td == "copy" || td == "replace") {
      options.push_back(setHeader("x-jex-tagging-directive", td));
    }
    // Sends the escaped form of the tags; a text that validObjectTagging refuses adds no header
    // and raises no error.
    options.push_back(TaggingStr(args->ObjectTagging));
    if (Error err = storageClassRule(options, args->StorageClass)) return {nullptr, err};
    if (Error err = trafficLimitRule(options, args->TrafficLimit)) return {nullptr, err};
    // Unlike the storage class, an ACL name that validCannedAcl does not know gives no error here;
    // its header is simply left out.
    options.push_back(CannedAcl(args->CannedAcl));
    // Goes straight onto the request instead of through the options, so an entry that is too large
    // ends the call at this point.
    if (Error err = setUserMetadata(req, &args->UserMeta)) return {nullptr, err};
  }
  if (Error err = internal::send(cli, req, resp, ctx, options)) return {nullptr, err};

  auto result = std::make_shared<CopyObjectResult>();
  if (Error jerr = internal::readReply(resp, result.get())) return {nullptr, jerr};
  // Has to follow readReply, which fills the three fields passed here. The request id is the one
  // from the JSON at this stage, since the header's value is merged in further down.
  if (Error err =
          internal::errorInSuccessfulReply(result->Code, result->Message, result->RequestId)) {
    return {nullptr, err};
  }
  // The reply headers take precedence over the decoded JSON; an absent header leaves the decoded
  // value in place.
  if (std::string v = resp.Header("x-jex-version-id"); !v.empty()) result->VersionId = v;
  if (std::string id = resp.Header("x-jex-request-id"); !id.empty()) result->RequestId = id;
  return {std::move(result), {}};
}

tarnwell::Result<std::shared_ptr<GetObjectResult>> GetObjectWithArgs(
    jex::Client& cli, const std::string& bucket, const std::string& object, const RukContext* ctx,
    const GetObjectArgs* args, std::vector<Option> options) {
  if (object.empty()) return {nullptr, errors::New("get object don't accept \"\" as a parameter")};
  RukRequest req;
  RukResponse resp;
  begin(req, "GET", bucket, object);
  if (args) {
    // Keys from the allowed set are sent with "response" put in front, and keys with the service's
    // own prefix are sent unchanged. Any other key is ignored without an error.
    for (const auto& [key, value] : args->Params) {
      if (GET_OBJECT_ALLOWED_RESPONSE_HEADERS.count(key)) {
        req.SetParam("response" + key, value);
      } else if (strings::HasPrefix(key, "x-jex-")) {
        req.SetParam(key, value);
      }
    }
    const auto& r = args->Ranges;
    // {500} gives "bytes=500-", everything from byte 500 on. {0, 499} gives "bytes=0-499", which
    // is 500 bytes because HTTP ranges include both ends. An empty vector sends no range, and
    // elements after the second are ignored.
    if (r.size() == 1) {
      req.SetHeader("Range", strfmt::Sprintf("bytes=%d-", r[0]));
    } else if (r.size() >= 2) {
      req.SetHeader("Range", strfmt::Sprintf("bytes=%d-%d", r[0], r[1]));
    }
    // Empty conditions add nothing. The two dates must also be in HTTP form: one that isHttpDate
    // refuses is dropped, and the request goes out without that condition.
    options.push_back(IfMatch(args->IfMatch));
    options.push_back(IfNoneMatch(args->IfNoneMatch));
    options.push_back(IfModifiedSince(args->IfModifiedSince));
    options.push_back(IfUnModifiedSince(args->IfUnModifiedSince));
  }
  if (Error err = internal::send(cli, req, resp, ctx, options)) return {nullptr, err};
  auto result = std::make_shared<GetObjectResult>();
  // Reads the reply headers alone, so the stream handed over on the next line is still unread.
  fillObjectMeta(resp, *result);
  result->Body = resp.Body();
  return {std::move(result), {}};
}

// The options come by const reference because nothing is appended to them: the query type goes
// into a parameter and the query itself into the JSON body.
tarnwell::Result<std::shared_ptr<SelectObjectResult>> SelectObject(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const SelectObjectArgs& args, const RukContext* ctx, const std::vector<Option>& options) {
  RukRequest req;
  RukResponse resp;
  begin(req, "POST", bucket, object);
  // The POST calls here start out alike; this parameter without a value is what tells them apart,
  // "select", "fetch" or "append".
  req.SetParam("select", "");
  req.SetParam("type", args.SelectType);
  auto [body, berr] = jex::NewBodyFromBytes(SelectObjectBody(args));
  if (berr) return {nullptr, berr};
  req.SetBody(body);
  if (Error err = internal::send(cli, req, resp, ctx, options)) return {nullptr, err};
  auto result = std::make_shared<SelectObjectResult>();
  result->Body = resp.Body();
  return {std::move(result), {}};
}

tarnwell::Result<std::shared_ptr<FetchObjectResult>> FetchObject(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& source, const FetchObjectArgs* args, const RukContext* ctx,
    std::vector<Option> options) {
  if (source.empty()) return {nullptr, jex::NewJexClientError("invalid fetch source value: ")};
  RukRequest req;
  RukResponse resp;
  begin(req, "POST", bucket, object);
  req.SetParam("fetch", "");
  req.SetHeader("x-jex-fetch-source", source);
  if (args) {
    setOptionalNullHeaders(req, {{"Content-Encoding", args->ContentEncoding}});
    options.push_back(ObjectExpires(args->ObjectExpires));
    const std::string& mode = args->FetchMode;
    // An exact match is needed, so "Sync" is refused before anything is sent. An empty mode is
    // accepted and sends no header.
    if (mode == "sync" || mode == "async") {
      options.push_back(setHeader("x-jex-fetch-mode", mode));
    } else if (!mode.empty()) {
      return {nullptr, jex::NewJexClientError("invalid fetch mode value: " + mode)};
    }
    if (Error err = storageClassRule(options, args->StorageClass)) return {nullptr, err};
    if (!args->FetchCallBackAddress.empty()) {
      options.push_back(setHeader("x-jex-callback-address", args->FetchCallBackAddress));
    }
  }
  if (Error err = internal::send(cli, req, resp, ctx, options)) return {nullptr, err};
  auto result = std::make_shared<FetchObjectResult>();
  if (Error jerr = internal::readReply(resp, result.get())) return {nullptr, jerr};
  return {std::move(result), {}};
}

tarnwell::Result<std::shared_ptr<AppendObjectResult>> AppendObject(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    const std::shared_ptr<jex::Body>& content, const AppendObjectArgs* args, const RukContext* ctx,
    std::vector<Option> options) {
  // Tested first because the pointer is dereferenced for its size after the send.
  if (!content) return {nullptr, jex::NewJexClientError("AppendObject body should not be emtpy")};
  RukRequest req;
  RukResponse resp;
  begin(req, "POST", bucket, object);
  req.SetParam("append", "");
  req.SetBody(content);
  if (args) {
    // A negative offset is refused before any other argument is used.
    if (args->Offset < 0) {
      return {nullptr, jex::NewJexClientError(
                           strfmt::Sprintf("invalid append offset value: %d", args->Offset))};
    }
    if (args->Offset > 0) req.SetParam("offset", std::to_string(args->Offset));
    setOptionalNullHeaders(req, {{"Cache-Control", args->CacheControl},
                                 {"Content-Disposition", args->ContentDisposition},
                                 {"Content-Md5", args->ContentMD5},
                                 {"Content-Type", args->ContentType},
                                 {"Expires", args->Expires},
                                 {"x-jex-content-sha256", args->ContentSha256},
                                 {"x-jex-content-crc32", args->ContentCrc32},
                                 {"x-jex-content-crc32c", args->ContentCrc32c},
                                 {"x-jex-content-crc32c-flag", flagText(args->ContentCrc32cFlag)},
                                 {"Content-Encoding", args->ContentEncoding},
                                 {"x-jex-content-crc64ecma", args->ContentCrc64ECMA}});
    options.push_back(ObjectExpires(args->ObjectExpires));
    if (Error err = storageClassRule(options, args->StorageClass)) return {nullptr, err};
    if (Error err = setUserMetadata(req, &args->UserMeta)) return {nullptr, err};
    if (Error err = trafficLimitRule(options, args->TrafficLimit)) return {nullptr, err};
  }
  if (Error err = internal::send(cli, req, resp, ctx, options)) return {nullptr, err};
  auto result = std::make_shared<AppendObjectResult>();
  Error gerr =
      handleGetOptions(resp, {getHeader("Content-Md5", &result->ContentMD5),
                              getHeader("x-jex-content-crc32", &result->ContentCrc32),
                              getHeader("x-jex-content-crc32c", &result->ContentCrc32c),
                              getHeader("x-jex-content-crc64ecma", &result->ContentCrc64ECMA)});
  // The send has returned without an error by now, so the append counts as done and a problem with
  // these headers is merely logged. An error here could lead a caller to append the same bytes a
  // second time.
  if (gerr) util::log::Warnf("Handle get options error: %s", gerr.Text());
  auto [next, perr] = strings::ParseInt(resp.Header("x-jex-next-append-offset"), 10, 64);
  result->NextAppendOffset = perr ? content->Size() : next;
  // A missing header leaves ETag empty; a value sent as "abc" with its quotes is stored as abc.
  if (std::string etag = resp.Header("Etag"); !etag.empty()) {
    result->ETag = internal::trimQuotes(etag);
  }
  // Closed here because the result holds copies of header values and gives the caller no stream to
  // close.
  internal::closeBody(resp);
  return {std::move(result), {}};
}

}  // namespace tarnwell::ruk::api
