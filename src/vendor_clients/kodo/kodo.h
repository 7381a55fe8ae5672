// Our client of Qiniu Kodo: the signed private download address of an object (read by the caller
// with plain GET requests) and the stat call of the management API for its size and storage type,
// signed with the management token ("QBox ak:sign") and sent through the caller's HTTP client.
// Pure functions and an immutable client, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error_value.h"
#include "http/client.h"

namespace tarnwell::vendor_clients::kodo {

// The account's keys. No text form: nothing prints them.
struct Mac {
  std::string AccessKey;
  std::string SecretKey;
};

// A key as it goes into a download address: A-Z a-z 0-9 and "-._~!$&'()*+,;=:@/[]" stay (as the
// vendor's SDK keeps them; the token is computed over this text), every other byte becomes %XX
// (upper-case hex). "%", "?" and "#" are always escaped, so a key names exactly its object and
// never starts a query.
std::string EscapeKey(std::string_view key);
// The public address: the domain with every trailing "/" removed, "/", the escaped key. The
// domain must be an absolute http or https address with a host: "parse download domain %s: ...".
Result<std::string> MakePublicURL(std::string_view domain, std::string_view key);
// The private address of a public one valid until deadline (Unix seconds): "?e=" (or "&e=" when
// the address holds a "?") and the deadline, then "&token=ak:" and the URL-safe Base64 of
// HMAC-SHA1(secret key, the address so far). Empty when the HMAC cannot be made.
std::string MakePrivateURL(const Mac& mac, std::string_view publicURL, int64_t deadline);
// URL-safe Base64 (with padding).
std::string UrlSafeBase64(std::string_view data);
// The management token of a request: "QBox ak:" and the URL-safe Base64 of HMAC-SHA1(secret key,
// path and "?query" of url, "\n", body).
std::string ManagementToken(const Mac& mac, std::string_view url, std::string_view body);
// URL-safe Base64 of "bucket:key".
std::string EncodedEntry(std::string_view bucket, std::string_view key);

// What stat reports of a file.
struct FileInfo {
  int64_t Fsize = 0;
  int Type = 0;  // storage type: 0 standard, 1 infrequent, 2 archive, 3 deep archive, ...
  std::string Hash;
  std::string MimeType;
};

class Client {
 public:
  Client(Mac mac, std::shared_ptr<http::Client> httpClient)
      : mac_(std::move(mac)), http_(std::move(httpClient)) {}
  // GET <resourceHost>/stat/<EncodedEntry>; a reply other than 200 is an error naming its status
  // and the service's "error" text; a 200 without an "fsize" number is an error too (a missing
  // "type" is 0, which the service leaves out).
  Result<FileInfo> Stat(std::string_view resourceHost, std::string_view bucket,
                        std::string_view key, const Context& ctx = {}) const;
  const Mac& Credentials() const { return mac_; }

 private:
  const Mac mac_;
  const std::shared_ptr<http::Client> http_;
};

}  // namespace tarnwell::vendor_clients::kodo
