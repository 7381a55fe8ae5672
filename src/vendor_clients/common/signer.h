// Request signing of the vendor object stores: the Signer interface the clients call, and the two
// families most vendors use, parameterised by each vendor's names: Signature Version 4 (canonical
// request, HMAC-SHA256 key chain; S3 and the stores that copy it) and the HMAC-SHA1 family of
// "<Prefix> ak:signature" over method, digest, type, date, vendor headers and resource (KS3 and
// the stores that copy it). A signer holds only its keys and names: one instance may sign on any
// number of threads at once, each request on one thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_value.h"
#include "vendor_clients/common/request.h"

namespace tarnwell::vendor_clients::common {

// Static keys. No text form: nothing prints them.
struct Credentials {
  std::string AccessKey;
  std::string SecretKey;
};

class Signer {
 public:
  virtual ~Signer() = default;
  // Writes what the scheme adds to req (date and digest headers, "Authorization") for the
  // instant now. Returns the canonical texts as a trace line may show them: query items and
  // header values of the secret list masked (http::MaskQuery, http::MaskHeaderValue).
  virtual Result<std::string> Sign(Request& req,
                                   std::chrono::system_clock::time_point now) const = 0;
};

// ---- Signature Version 4 ----

struct V4Params {
  std::string Region;
  std::string Service = "s3";
  std::string Algorithm = "AWS4-HMAC-SHA256";
  std::string KeyPrefix = "AWS4";  // before the secret key in the first HMAC of the chain
  std::string Terminator = "aws4_request";
  std::string HeaderPrefix = "x-amz-";  // of the date and payload-digest headers
  bool PayloadHeader = true;            // send the payload digest as <prefix>content-sha256
  // Sign only host and the <prefix> headers (TOS), not every header of the request.
  bool OnlyVendorHeaders = false;
  // Sent and signed instead of the body's digest when set ("UNSIGNED-PAYLOAD").
  std::string PayloadValue;
};

class V4Signer : public Signer {
 public:
  V4Signer(Credentials creds, V4Params params)
      : creds_(std::move(creds)), params_(std::move(params)) {}
  Result<std::string> Sign(Request& req, std::chrono::system_clock::time_point now) const override;

 private:
  const Credentials creds_;
  const V4Params params_;
};

// The canonical pieces, for the golden-vector tests.
// Items sorted by escaped name, then escaped value, as "name=value" joined by "&".
std::string V4CanonicalQuery(const std::vector<QueryItem>& query);
// host and every header but the unsigned ones (Authorization, User-Agent, Expect, ...): names in
// lower case, sorted, values trimmed with inner runs of blanks made one, repeated names joined by
// ","; each line "name:value\n". The sorted names go to signedNames.
std::string V4CanonicalHeaders(const Request& req, std::vector<std::string>* signedNames);
// "YYYYMMDDTHHMMSSZ".
std::string V4Timestamp(std::chrono::system_clock::time_point t);

// ---- The HMAC-SHA1 family ----

struct V2Params {
  std::string AuthPrefix;    // "KSS": "Authorization: KSS ak:signature"
  std::string HeaderPrefix;  // "x-kss-": the headers signed in the string to sign
  // The query names that belong to the resource (sub-resources); other items are not signed.
  std::vector<std::string> SubResources;
};

class V2Signer : public Signer {
 public:
  V2Signer(Credentials creds, V2Params params)
      : creds_(std::move(creds)), params_(std::move(params)) {}
  // Sets "Date" to now unless the request has one already.
  Result<std::string> Sign(Request& req, std::chrono::system_clock::time_point now) const override;
  const V2Params& Params() const { return params_; }

 private:
  const Credentials creds_;
  const V2Params params_;
};

// "METHOD\nContent-MD5\nContent-Type\nDate\n" + "<name>:<value>\n" for each vendor header (lower
// case, sorted) + the resource + "?" and the sub-resources sorted by name ("name" or
// "name=value", values unescaped, joined by "&"). A query item is a sub-resource when its name is
// in the list in any case of letters.
std::string V2StringToSign(const Request& req, const V2Params& params);
// Base64 of HMAC-SHA1(secret, stringToSign); an error when the digest cannot be made.
Result<std::string> V2Signature(std::string_view secret, std::string_view stringToSign);

}  // namespace tarnwell::vendor_clients::common
