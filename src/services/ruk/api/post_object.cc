/*
 * Uploads an object as a multipart form signed through a policy, and separately builds presigned
 * URLs without sending anything. For an upload, PostObject turns the limits and expiry into policy
 * JSON, signs its Base64 text, writes the form fields and then the file through
 * MultipartFormWriter, and sends the finished bytes as the request body. The writer is used in a
 * fixed order: fields, file part, Close, then TakeBytes. URL building shares none of this; it
 * fills a request, has the signer sign it and moves the signature into the query string.
 */
#include "services/ruk/api/post_object.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "jex/body.h"
#include "jex/errors.h"
#include "jex/response.h"
#include "services/ruk/api/internal.h"
#include "util/log/log.h"
#include "util/util.h"

namespace tarnwell::ruk::api {
namespace {

using Json = nlohmann::ordered_json;

// The explicit length 3 keeps the NUL in the search set; a view made from the bare literal would
// end before it.
bool holdsLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

// Quotes and backslashes of a field name escaped, as form parsers expect inside name="...".
std::string escapeQuotes(std::string_view s) {
  // A name such as a"b becomes a\"b, so the quote does not end the name parameter early.
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

MultipartFormWriter::MultipartFormWriter() {
  // 244 random bits: no form content will hold the boundary by chance.
  for (int i = 0; i < 2; ++i) {
    for (char c : util::NewUUID()) {
      if (c != '-') boundary_ += c;
    }
  }
}

// The boundary is fixed at construction, so this value matches the form bytes whenever it is read.
std::string MultipartFormWriter::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

Error MultipartFormWriter::WriteField(const std::string& name, const std::string& value) {
  return WritePart(name, value);
}

// Appends one part: delimiter line, disposition header, blank line, content, line break. A line
// break in the name would end the header line and start another, so such a name is refused before
// anything is appended. The content goes in by length and unescaped, so binary data with NULs
// stays intact.
Error MultipartFormWriter::WritePart(const std::string& name, std::string_view content) {
  if (holdsLineBreakOrNul(name)) {
    return errors::Errorf("form field name %q holds a line break or NUL", name);
  }
  form_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + escapeQuotes(name) +
           "\"\r\n\r\n";
  form_.append(content.data(), content.size());
  form_ += "\r\n";
  return {};
}

// The trailing "--" marks the end of the form. Call it once, after the last part, because form
// parsers ignore what follows it.
void MultipartFormWriter::Close() { form_ += "--" + boundary_ + "--\r\n"; }

// For bucket "b", key "k" and limits 1 and 10 the conditions are
// [{"bucket":"b"},{"key":"k"},["content-length-range",1,10]]. A bucket or key that is not valid
// UTF-8 makes dump throw, which comes back as an error.
Result<std::string> PostPolicyJson(const std::string& bucket, const std::string& object,
                                   int64_t lower, int64_t upper, const std::string& expiration) {
  Json doc = Json::object();
  doc["conditions"] = Json::array({Json{{"bucket", bucket}}, Json{{"key", object}},
                                   Json::array({"content-length-range", lower, upper})});
  doc["expiration"] = expiration;
  try {
    return {doc.dump(), {}};
  } catch (const Json::exception& e) {
    return {"", errors::Errorf("json: %s", e.what())};
  }
}

std::string PolicyExpiration(std::chrono::system_clock::time_point now,
                             std::chrono::nanoseconds after) {
  // Rounds down to whole seconds, so the policy never outlives the requested span: 10:00:00.9 plus
  // 60 seconds gives 10:01:00.
  auto at = std::chrono::floor<std::chrono::seconds>(now + after);
  return util::FormatISO8601Date(at.time_since_epoch().count());
}

tarnwell::Result<std::shared_ptr<PostObjectResult>> PostObject(
    jex::Client& cli, const std::string& bucket, const std::string& object,
    std::string_view content, const PostObjectArgs* args, const RukContext* ctx,
    std::vector<Option> options) {
  if (!args) return {nullptr, jex::NewJexClientError("post object argument is nil.")};
  RukRequest req;
  RukResponse resp;
  req.SetMethod("POST");
  req.SetUri(getBucketUri(bucket));
  req.SetBucket(bucket);

  auto conf = cli.GetJexClientConfig();
  if (!conf || !conf->Credentials) {
    return {nullptr, jex::NewJexClientError("post object needs credentials to sign its policy")};
  }
  // This reference points into what conf holds, so conf has to stay in scope while the key pair is
  // in use.
  const auth::JexCredentials& creds = *conf->Credentials;
  auto [policyJson, jerr] =
      PostPolicyJson(bucket, object, args->ContentLengthLower, args->ContentLengthUpper,
                     PolicyExpiration(std::chrono::system_clock::now(), args->Expiration));
  if (jerr) return {nullptr, jerr};
  std::string policy = base64::Encode(policyJson);
  // The signature covers the Base64 text, not the JSON, so the "policy" field must carry exactly
  // this string.
  std::string signature = util::HmacSha256Hex(creds.SecretAccessKey, policy);

  options.push_back(SetPostField("accessKey", creds.AccessKeyId));
  options.push_back(SetPostField("policy", policy));
  options.push_back(SetPostField("signature", signature));
  options.push_back(SetPostField("key", object));
  MultipartFormWriter form;
  // Fields go in ahead of the file, so a reader that streams the form knows the policy and key
  // before the content begins.
  if (Error err = handlePostOptions(form, options)) {
    return {nullptr, jex::NewJexClientError(
                         strfmt::Sprintf("Handle post options error: %s", err.Text()), err)};
  }
  if (Error err = form.WritePart("file", content)) return {nullptr, err};
  form.Close();

  auto contentReader = io::BytesReader::View(content);
  auto [md5, merr] =
      util::CalculateContentMD5(*contentReader, static_cast<int64_t>(content.size()));
  if (merr) return {nullptr, merr};
  std::string contentType = form.ContentType();
  auto [body, berr] = jex::NewBodyFromBytesV2(form.TakeBytes(), false);
  if (berr) return {nullptr, berr};
  // The service checks the digest against the file it takes from the form, not the form.
  body->SetContentMD5(md5);
  req.SetBody(body);
  req.SetHeader("Content-Type", contentType);
  // Second pass over the same list: the form fields were taken above, and now the headers and
  // query parameters go onto the request.
  if (Error err = handleOptions(req, options)) {
    return {nullptr,
            jex::NewJexClientError(strfmt::Sprintf("Handle options error: %s", err.Text()), err)};
  }

  const RukContext callCtx = ctx ? *ctx : newDefaultRukContext();
  if (Error err = SendRequest(cli, req, resp, callCtx)) return {nullptr, err};
  if (resp.IsFail()) return {nullptr, resp.ServiceErrorValue()};
  auto result = std::make_shared<PostObjectResult>();
  Error gerr = handleGetOptions(
      resp, {getHeader("Etag", &result->ETag), getHeader("Content-Md5", &result->ContentMD5),
             getHeader("x-jex-content-crc32", &result->ContentCrc32)});
  // Closed before gerr is looked at, so both the error return and the normal one release the body.
  internal::closeBody(resp);
  if (gerr) {
    return {nullptr, jex::NewJexClientError(
                         strfmt::Sprintf("Handle get options error: %s", gerr.Text()), gerr)};
  }
  result->ETag = internal::trimQuotes(result->ETag);
  return {std::move(result), {}};
}

// Returns an empty string when it refuses, with the reason only logged or printed, so callers must
// test for that. An empty method counts as GET, and the object key is validated for GET alone.
std::string GeneratePresignedUrlInternal(const jex::JexClientConfiguration& configuration,
                                         const auth::Signer& signer, const std::string& bucket,
                                         const std::string& object, int64_t expireInSeconds,
                                         const std::map<std::string, std::string>* headers,
                                         const std::string& method,
                                         const std::map<std::string, std::string>* params,
                                         bool pathStyle) {
  http::Request req;
  req.SetMethod(method.empty() ? "GET" : method);
  if (!bucket.empty() && !isValidBucketName(bucket)) {
    util::log::Warnf("invalid bucket name: %s", bucket);
    return "";
  }
  if (req.Method() == "GET") {
    if (Error err = validateObjectKey(object)) {
      std::fputs(strfmt::Sprintf("cannot generate presigned url: %v", err).c_str(), stdout);
      std::fflush(stdout);
      return "";
    }
  }
  if (!configuration.Credentials) {
    util::log::Warnf("cannot generate presigned url: the client has no credentials");
    return "";
  }
  req.SetEndpoint(configuration.Endpoint);
  std::string scheme = req.Protocol().empty() ? "http" : req.Protocol();
  std::string host = req.Host();
  bool cname = configuration.CnameEnabled || isCnameLikeHost(host);
  std::string uri;
  // With bucket "b", object "a/k" and host "h.example", this branch gives host "b.h.example" and
  // path "/a/k"; path style keeps the host and gives "/b/a/k". An IP address cannot take a bucket
  // prefix, so it uses path style too. A CNAME host is left without the prefix.
  if (!pathStyle && !bucket.empty() && !isIpHost(host)) {
    uri = "/" + object;
    if (!cname) host = bucket + "." + host;
  } else {
    uri = "/" + bucket + "/" + object;
    if (cname) uri = getCnameUri(uri);
  }
  req.SetUri(uri);
  req.SetHeader("Host", host);
  if (headers) {
    // These reach the signer but not the returned string, which holds just scheme, host, path and
    // query.
    for (const auto& [name, value] : *headers) req.SetHeader(name, value);
  }
  if (params) {
    for (const auto& [key, value] : *params) req.SetParam(key, value);
  }
  // A copy, so the expiry set below does not change the client's shared configuration; an expiry
  // of 0 keeps the one from the options.
  auth::SignOptions opts =
      configuration.SignOption ? *configuration.SignOption : *auth::NewDefaultSignOptions();
  if (expireInSeconds != 0) opts.ExpireSeconds = static_cast<int>(expireInSeconds);
  const auth::JexCredentials& creds = *configuration.Credentials;
  // Has to be set before Sign, like the other parameters, so that the signer sees it.
  if (!creds.SessionToken.empty()) req.SetParam("x-jex-security-token", creds.SessionToken);
  signer.Sign(&req, &creds, &opts);
  // A plain URL carries no headers, so the signature moves into the query. It is added after Sign
  // because it is the result of signing and cannot be part of the signed input.
  req.SetParam("authorization", req.Header("Authorization"));
  return strfmt::Sprintf("%s://%s%s?%s", scheme, host, util::UriEncode(uri, false),
                         req.QueryString());
}

}  // namespace tarnwell::ruk::api
