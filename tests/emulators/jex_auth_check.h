// The service side of "jex-auth-v1": rebuilds the canonical request from what arrived on the wire
// (method, raw path, raw query, headers) and checks the Authorization value against it.
// Written separately from the client's signer on purpose, so that the two cannot share a mistake;
// both are pinned by the same worked example in the tests. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::emulators {

// A request as the service sees it: nothing decoded yet.
struct WireRequest {
  std::string method;
  std::string raw_path;   // the path of the request line, still percent-encoded
  std::string raw_query;  // the text after "?", still percent-encoded; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent

  // First value under the name, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // First value of a query key (decoded key compared exactly, value decoded); empty when absent.
  std::string QueryValue(std::string_view key) const;
};

// The parts of "jex-auth-v1/<ak>/<date>/<expire>/<signed;names>/<signature>".
struct AuthParts {
  std::string access_key;
  std::string date;
  int64_t expire_seconds = 0;
  std::vector<std::string> signed_names;
  std::string signature;
  std::string prefix;  // the first four parts joined by "/", the text the signing key is made from
};

// Splits an Authorization value; false (with the reason in why) when it is not of the scheme.
bool ParseAuthorization(std::string_view value, AuthParts* parts, std::string* why);

// Percent-decoding of one URI component; malformed escapes stay as they are.
std::string PercentDecode(std::string_view text);
// The parameters of a raw query in order, keys and values decoded ("+" stays "+"); an item
// without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> DecodeQuery(std::string_view raw_query);
// The service's own percent-encoding: unreserved bytes stay, "/" stays unless encode_slash.
std::string PercentEncode(std::string_view text, bool encode_slash);
// Trims the white space the scheme ignores (ASCII space characters and the Unicode separators).
std::string TrimSpaceUnicode(std::string_view text);
// Two lower-case hexadecimal digits per byte.
std::string HexLower(const unsigned char* p, size_t n);
// Lower-case hexadecimal HMAC-SHA256.
std::string HexHmacSha256(std::string_view key, std::string_view message);
// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SSZ"; false when the text is not of that form.
bool ParseIsoDate(std::string_view text, int64_t* seconds);

// The canonical request over the headers named in signed_names (lower case). A named header that
// is absent or has an empty value is reported in missing (first one) and the text is still built.
std::string CanonicalRequestFromWire(const WireRequest& req,
                                     const std::vector<std::string>& signed_names,
                                     std::string* missing);

struct EmulatedCredential {
  std::string secret_key;
  std::string session_token;  // empty for permanent keys
};

// What the service answers to the authorization of one request.
struct AuthVerdict {
  bool ok = false;
  std::string code;     // error code when refused
  std::string message;  // error message when refused
  std::string access_key;
  std::string canonical_request;  // as the service computed it (for test diagnostics)
};

using CredentialLookup = std::function<bool(const std::string& access_key, EmulatedCredential*)>;

// Verifies the Authorization header (or the "authorization" query parameter of a presigned URL),
// the validity window against now_seconds and the session token.
AuthVerdict VerifyJexAuth(const WireRequest& req, const CredentialLookup& lookup,
                          int64_t now_seconds);

}  // namespace tarnwell::emulators
