// The object client every vendor client is made of: one endpoint, one way of addressing buckets,
// one signer and the HTTP client its caller hands over (the worker's, so that dial-time address
// checks, time-outs and the connection pool are the same for every vendor). It builds, signs and
// sends the three object requests the sources need (HEAD, whole or ranged GET, GET "?acl") and
// turns a reply it did not expect into a ServiceError.
//
// An ObjectClient is immutable once made and safe for concurrent use by any number of threads;
// each call is one request on the calling thread. Redirects are not followed: a signed request is
// never sent on to another address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error_value.h"
#include "http/client.h"
#include "vendor_clients/common/document.h"
#include "vendor_clients/common/request.h"
#include "vendor_clients/common/signer.h"

namespace tarnwell::vendor_clients::common {

struct ClientOptions {
  Endpoint endpoint;
  Addressing addressing = Addressing::kVirtualHost;
  std::shared_ptr<const Signer> signer;
  std::shared_ptr<http::Client> httpClient;  // required: the caller's client
  std::string requestIdHeader;               // "x-amz-request-id", ...
  // Receives the canonical texts of each signature (already masked), for a trace line; null: none.
  std::function<void(const std::string&)> trace;
  // The clock of the signatures; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// What a GET asks for beyond the object's name.
struct GetOptions {
  std::string Range;  // "bytes=a-b"; empty: the whole object
  // The version the read must still find, each sent only when set: "If-Match" (the stores that
  // honour it answer 412 for any other entity) and the query item "versionId".
  std::string IfMatch;
  std::string VersionId;
};

// A reply whose status the client accepted.
struct ObjectReply {
  int StatusCode = 0;
  http::Header Header;
  int64_t ContentLength = -1;  // -1 when the reply declares none
  // GET only: the body, open; the caller closes it on every way out.
  std::shared_ptr<io::ReadCloser> Body;
};

// What the vendors' HEAD replies carry in common, each field only when the reply has it.
struct ObjectHead {
  std::optional<int64_t> ContentLength;
  std::optional<std::string> CacheControl;
  std::optional<std::string> ContentDisposition;
  std::optional<std::string> ContentType;
  std::optional<std::string> ETag;
  std::optional<int64_t> LastModified;  // Unix seconds; absent also when the date does not parse
  std::string LastModifiedText;         // the header as sent
  std::optional<std::string> StorageClass;      // <prefix>storage-class
  std::optional<std::string> Restore;           // <prefix>restore
  std::optional<std::string> VersionId;         // <prefix>version-id
  std::map<std::string, std::string> Metadata;  // <prefix>meta-<name>, by name (lower case)
};
// The fields of a HEAD reply's headers; vendorPrefix is the vendor's header prefix ("x-amz-").
ObjectHead ParseObjectHead(const http::Header& h, std::string_view vendorPrefix);

class ObjectClient {
 public:
  // Refuses options without a signer or an HTTP client.
  static Result<std::shared_ptr<ObjectClient>> New(ClientOptions options);

  // The request of method for bucket/key at this endpoint, not signed yet.
  Request NewRequest(std::string method, std::string_view bucket, std::string_view key) const;
  // Signs req and sends it; the reply whatever its status, its body open for the caller.
  Result<std::shared_ptr<http::HttpResponse>> Send(Request& req, const Context& ctx = {}) const;

  // 200 only; any other status is a ServiceError with the status line as its text.
  Result<ObjectReply> HeadObject(std::string_view bucket, std::string_view key,
                                 const Context& ctx = {}) const;
  // The object, or the range and version that read names. 200 and 206 come back with their body
  // open (the caller checks that the reply is what it asked for); any other status (a 412 of a
  // refused If-Match too) is a ServiceError from the reply's error document.
  Result<ObjectReply> GetObject(std::string_view bucket, std::string_view key,
                                const GetOptions& read = {}, const Context& ctx = {}) const;
  // 200 with its policy document (at most kMaxDocumentSize); any other status a ServiceError.
  Result<AccessControlPolicy> GetObjectAcl(std::string_view bucket, std::string_view key,
                                           const Context& ctx = {}) const;

  const ClientOptions& Options() const { return options_; }
  // The HTTP client requests go through (the caller's, without redirects).
  const http::Client& HTTPClient() const { return http_; }

  explicit ObjectClient(ClientOptions options);

 private:
  const ClientOptions options_;
  http::Client http_;
};

// What every vendor client is made from; a vendor's Config adds its own fields to these.
struct ClientConfig {
  std::string Endpoint;  // "[scheme://]host[:port]"; https without a scheme
  std::string AccessKey;
  std::string SecretKey;
  std::shared_ptr<http::Client> HTTPClient;  // required
  std::function<void(const std::string&)> Trace;
  std::function<std::chrono::system_clock::time_point()> Now;
};

// The object client of one vendor: the configuration's endpoint (parsed here), HTTP client, trace
// and clock, with the vendor's addressing, signer and request-id header.
Result<std::shared_ptr<ObjectClient>> NewObjectClient(const ClientConfig& config,
                                                      Addressing addressing,
                                                      std::shared_ptr<const Signer> signer,
                                                      std::string requestIdHeader);

// The part of a vendor client that is the object client's own: HEAD and GET of an object in a
// bucket, their replies as they came, and the object client for the vendor's other requests.
// Immutable and safe for concurrent use, as the object client.
class BucketClient {
 public:
  explicit BucketClient(std::shared_ptr<ObjectClient> core) : core_(std::move(core)) {}

  // The object's metadata as the reply's headers (looked up without regard to case).
  Result<ObjectReply> HeadObject(std::string_view bucket, std::string_view key,
                                 const Context& ctx = {}) const {
    return core_->HeadObject(bucket, key, ctx);
  }
  // The whole object, or the range and version read names: the reply (200 or 206) with its body
  // open.
  Result<ObjectReply> GetObject(std::string_view bucket, std::string_view key,
                                const GetOptions& read = {}, const Context& ctx = {}) const {
    return core_->GetObject(bucket, key, read, ctx);
  }
  // The request layer, for other requests (tests seed a store through it).
  const ObjectClient& Core() const { return *core_; }

 protected:
  std::shared_ptr<ObjectClient> core_;
};

// A BucketClient whose HeadObject gives the reply's fields (ParseObjectHead with the vendor's
// header prefix) instead of the reply, as the S3 and KS3 sources read them.
class HeadFieldsClient : public BucketClient {
 public:
  HeadFieldsClient(std::shared_ptr<ObjectClient> core, std::string headerPrefix)
      : BucketClient(std::move(core)), headerPrefix_(std::move(headerPrefix)) {}

  Result<ObjectHead> HeadObject(std::string_view bucket, std::string_view key,
                                const Context& ctx = {}) const;

 private:
  const std::string headerPrefix_;
};

}  // namespace tarnwell::vendor_clients::common
