// The request layer shared by the vendor object-store clients (src/vendor_clients/<vendor>/): a
// vendor's endpoint, the escaping of object keys and query items, and the request record that a
// signer signs and the client sends. Plain values and pure functions, safe from any thread; a
// Request belongs to one call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_value.h"
#include "http/header_url.h"

namespace tarnwell::vendor_clients::common {

// A vendor endpoint as the task names it: "https://host:port", "host:port" or "host".
struct Endpoint {
  std::string Scheme;  // "http" or "https"
  std::string Host;    // host with ":port" when given; IPv6 in brackets
};

// The endpoint of a text; defaultScheme when it has no "://". Refused: an empty host, a user
// part, a scheme other than http and https, and a path other than "/", which a signed request
// would have to carry in every path and resource.
Result<Endpoint> ParseEndpoint(std::string_view text, std::string_view defaultScheme = "https");

// An object key as a path: unreserved bytes (A-Z a-z 0-9 - _ . ~) and "/" stay, every other byte
// becomes %XX with upper-case hex, so "+", "%", blanks and non-ASCII bytes name the key exactly and
// "//" stays. The same text is the path on the wire and in the canonical requests.
std::string EscapeKey(std::string_view key);
// A query name or value: unreserved bytes stay, every other byte becomes %XX ("/" and a blank too;
// a blank is never "+").
std::string EscapeQuery(std::string_view text);

// One query item, unescaped; an empty value goes on the wire as the name alone ("?acl").
struct QueryItem {
  std::string Name;
  std::string Value;
};

// Where the bucket goes.
enum class Addressing {
  kVirtualHost,  // "bucket.host/key"
  kPath,         // "host/bucket/key"
  kBucketHost,   // the endpoint is the bucket's own address already: "host/key"
  // The endpoint is a domain of the bucket's own (OBS's custom-domain mode): "host/key" with no
  // bucket anywhere on the wire, signed as the resource "/<host without its port>/key".
  kCustomDomain,
};

struct Request {
  std::string Method;
  std::string Scheme;
  std::string Host;  // the Host line, also the URL's authority
  std::string Path;  // escaped, beginning with "/"
  // The resource the schemes of the HMAC-SHA1 family sign: "/bucket" followed by the path of a
  // bucket in the host or in the path alike; the path itself for a bucket-bound endpoint; the
  // host without its port followed by the path for a custom domain.
  std::string Resource;
  std::vector<QueryItem> Query;  // in the order they go on the wire
  http::Header Header;           // Host and Content-Length are the transport's
  std::string Body;              // small documents only; sent with its length

  // The query as sent: each item escaped, "name" or "name=value", joined by "&".
  std::string RawQuery() const;
  // scheme://host/path?query, secrets included: for sending, never for a text.
  std::string Url() const;
};

// The request of method for bucket/key under ep.
Request NewObjectRequest(std::string method, const Endpoint& ep, Addressing addressing,
                         std::string_view bucket, std::string_view key);

// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
std::string FormatHTTPDate(int64_t unixSeconds);
// Seconds since the epoch of an HTTP date in the form above (the zone text GMT or UTC); nullopt
// for anything else.
std::optional<int64_t> ParseHTTPDate(std::string_view text);
int64_t UnixSeconds(std::chrono::system_clock::time_point t);

}  // namespace tarnwell::vendor_clients::common
