/*
 * Requests here take one path: NewRequest places the bucket and key, the caller adds headers and
 * query items, and Send signs the result and hands it to the HTTP client. Additions must come
 * before Send, because the signer sees the request only as it stands then. HeadObject, GetObject
 * and GetObjectAcl sort the reply by status: an accepted one becomes a value, and any other goes
 * to ReplyError, which also reads and closes its body. HeadFieldsClient adds one step after that,
 * from headers to an ObjectHead.
 */
#include "vendor_clients/common/client.h"

#include "base/errors.h"
#include "base/strings.h"

namespace tarnwell::vendor_clients::common {

// A missing header and an empty one stay apart: the first gives nullopt, the second an empty
// string. The vendor's fields are looked up under the lower-cased prefix, which relies on header
// lookups that ignore case.
ObjectHead ParseObjectHead(const http::Header& h, std::string_view vendorPrefix) {
  ObjectHead o;
  auto opt = [&](std::string_view name) -> std::optional<std::string> {
    if (!h.Has(name)) return std::nullopt;
    return h.Get(name);
  };
  if (h.Has("Content-Length")) {
    auto [n, err] = strings::ParseInt(strings::TrimSpace(h.Get("Content-Length")));
    // A length that does not parse or is negative leaves the field absent, so a value that is
    // present is at least 0.
    if (!err && n >= 0) o.ContentLength = n;
  }
  o.CacheControl = opt("Cache-Control");
  o.ContentDisposition = opt("Content-Disposition");
  o.ContentType = opt("Content-Type");
  o.ETag = opt("ETag");
  o.LastModifiedText = h.Get("Last-Modified");
  o.LastModified = ParseHTTPDate(o.LastModifiedText);
  const std::string prefix = strings::ToLower(vendorPrefix);
  o.StorageClass = opt(prefix + "storage-class");
  o.Restore = opt(prefix + "restore");
  o.VersionId = opt(prefix + "version-id");
  const std::string meta = prefix + "meta-";
  // Names are lower-cased before the prefix is cut off: with the prefix "x-amz-",
  // "X-Amz-Meta-Owner" is stored under "owner". Names that differ only in case share one key, and
  // the one met last wins.
  for (const auto& [name, value] : h) {
    std::string lower = strings::ToLower(name);
    if (strings::HasPrefix(lower, meta)) o.Metadata[lower.substr(meta.size())] = value;
  }
  return o;
}

Result<std::shared_ptr<ObjectClient>> NewObjectClient(const ClientConfig& config,
                                                      Addressing addressing,
                                                      std::shared_ptr<const Signer> signer,
                                                      std::string requestIdHeader) {
  // A bad endpoint ends here, before a client exists; a null signer or HTTP client is refused
  // later, in ObjectClient::New. The configuration's AccessKey and SecretKey are not read here, so
  // signing rests on the signer alone.
  auto [ep, err] = ParseEndpoint(config.Endpoint);
  if (err) return {nullptr, err};
  ClientOptions o;
  o.endpoint = ep;
  o.addressing = addressing;
  o.signer = std::move(signer);
  o.httpClient = config.HTTPClient;
  o.requestIdHeader = std::move(requestIdHeader);
  o.trace = config.Trace;
  o.now = config.Now;
  return ObjectClient::New(std::move(o));
}

Result<ObjectHead> HeadFieldsClient::HeadObject(std::string_view bucket, std::string_view key,
                                                const Context& ctx) const {
  // This method hides the one of BucketClient, which is not virtual: a call through a BucketClient
  // reference gets the plain reply instead of the parsed fields.
  auto [reply, err] = core_->HeadObject(bucket, key, ctx);
  if (err) return {{}, err};
  return {ParseObjectHead(reply.Header, headerPrefix_), {}};
}

ObjectClient::ObjectClient(ClientOptions options) : options_(std::move(options)) {
  // The client is copied so that the redirect rule set below stays off the caller's own object.
  // The null test matters only to code that uses the public constructor directly, since New
  // refuses a null client.
  if (options_.httpClient) http_ = *options_.httpClient;
  // Stopping at the redirect means that a 302 reaches the status checks below like any other
  // status they do not accept, and becomes a ServiceError.
  http_.CheckRedirect = [](const http::HttpRequest&,
                           const std::vector<std::shared_ptr<http::HttpRequest>>&) {
    return http::ErrUseLastResponse;
  };
}

Result<std::shared_ptr<ObjectClient>> ObjectClient::New(ClientOptions options) {
  // Send calls the signer through its pointer without a test, so this check is what keeps a null
  // one out.
  if (!options.signer) return {nullptr, errors::New("vendor client: no signer")};
  if (!options.httpClient) return {nullptr, errors::New("vendor client: no HTTP client")};
  if (options.endpoint.Host.empty()) return {nullptr, errors::New("vendor client: no endpoint")};
  return {std::make_shared<ObjectClient>(std::move(options)), {}};
}

Request ObjectClient::NewRequest(std::string method, std::string_view bucket,
                                 std::string_view key) const {
  return NewObjectRequest(std::move(method), options_.endpoint, options_.addressing, bucket, key);
}

Result<std::shared_ptr<http::HttpResponse>> ObjectClient::Send(Request& req,
                                                               const Context& ctx) const {
  using R = Result<std::shared_ptr<http::HttpResponse>>;
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  // Signing has to come before the fields are copied into out: a header or query item put on req
  // after the copy would not be sent.
  auto [trace, serr] = options_.signer->Sign(req, now);
  if (serr) return R{nullptr, errors::Errorf("sign %s request: %w", req.Method, serr)};
  // The trace comes after a successful signature and before the send, so a request that then fails
  // on the network has still been traced.
  if (options_.trace) options_.trace(req.Method + " " + req.Path + "\n" + trace);

  auto out = std::make_shared<http::HttpRequest>();
  out->Method = req.Method;
  // The path exactly as escaped and signed (a URL parser could normalise it).
  out->URL = http::Url{req.Scheme, req.Host, req.Path, req.RawQuery()};
  out->Host = req.Host;
  out->Header = req.Header;
  out->Ctx = ctx;
  if (!req.Body.empty()) {
    out->Body = io::NopCloser(std::make_shared<io::BytesReader>(req.Body));
    out->ContentLength = static_cast<int64_t>(req.Body.size());
    // GetBody may run after req is gone, so it holds its own copy of the bytes. Each call gives a
    // new reader at the first byte, for a client that has to send the body again.
    std::string body = req.Body;
    out->GetBody = [body]() -> Result<std::shared_ptr<io::ReadCloser>> {
      return {io::NopCloser(std::make_shared<io::BytesReader>(body)), {}};
    };
  }
  return http_.Do(out);
}

namespace {

// With keepBody the result shares the open body of r, and closing it falls to whoever receives the
// reply. Without it Body stays null, so the body must be dealt with before the response is
// dropped.
ObjectReply replyOf(const http::HttpResponse& r, bool keepBody) {
  ObjectReply o;
  o.StatusCode = r.StatusCode;
  o.Header = r.Header;
  o.ContentLength = r.ContentLength;
  if (keepBody) o.Body = r.Body;
  return o;
}

}  // namespace

Result<ObjectReply> ObjectClient::HeadObject(std::string_view bucket, std::string_view key,
                                             const Context& ctx) const {
  Request req = NewRequest("HEAD", bucket, key);
  auto [resp, err] = Send(req, ctx);
  if (err) return {{}, err};
  if (resp->StatusCode != 200) return {{}, ReplyError(*resp, options_.requestIdHeader)};
  if (resp->Body) (void)resp->Body->Close();
  // A HEAD reply's Content-Length is the object's, not this reply's (which has no body).
  ObjectReply o = replyOf(*resp, false);
  // When the HTTP client reports -1, the header supplies the length: " 1024 " gives 1024. Text
  // that does not parse leaves it at -1.
  if (o.ContentLength < 0 && resp->Header.Has("Content-Length")) {
    auto [n, perr] = strings::ParseInt(strings::TrimSpace(resp->Header.Get("Content-Length")));
    if (!perr) o.ContentLength = n;
  }
  return {o, {}};
}

Result<ObjectReply> ObjectClient::GetObject(std::string_view bucket, std::string_view key,
                                            const GetOptions& read, const Context& ctx) const {
  Request req = NewRequest("GET", bucket, key);
  if (!read.Range.empty()) req.Header.Set("Range", read.Range);
  if (!read.IfMatch.empty()) req.Header.Set("If-Match", read.IfMatch);
  if (!read.VersionId.empty()) req.Query.push_back({"versionId", read.VersionId});
  auto [resp, err] = Send(req, ctx);
  if (err) return {{}, err};
  // Both statuses pass whatever was asked, because a server may ignore Range and answer 200 with
  // the whole object; a caller that sent a range has to look at StatusCode.
  if (resp->StatusCode != 200 && resp->StatusCode != 206) {
    return {{}, ReplyError(*resp, options_.requestIdHeader)};
  }
  return {replyOf(*resp, true), {}};
}

Result<AccessControlPolicy> ObjectClient::GetObjectAcl(std::string_view bucket,
                                                       std::string_view key,
                                                       const Context& ctx) const {
  Request req = NewRequest("GET", bucket, key);
  req.Query.push_back({"acl", ""});
  auto [resp, err] = Send(req, ctx);
  if (err) return {{}, err};
  if (resp->StatusCode != 200) return {{}, ReplyError(*resp, options_.requestIdHeader)};
  // A reply without a body counts as an empty text, which the XML parser then refuses, so it ends
  // as an error and not as an empty policy.
  auto [text, rerr] = resp->Body ? ReadDocument(*resp->Body) : Result<std::string>{"", {}};
  // Closing before rerr is looked at covers the failed read as well as the good one.
  if (resp->Body) (void)resp->Body->Close();
  if (rerr) return {{}, rerr};
  return ParseAccessControlPolicy(text);
}

}  // namespace tarnwell::vendor_clients::common
