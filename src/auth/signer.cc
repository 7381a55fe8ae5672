/*
 * Signs an HTTP request by setting its Authorization header. Sign derives a key from the secret
 * and a prefix, then uses it in a second HMAC over a canonical text of the method, URI, query and
 * selected headers. The canonical helpers encode and sort their parts, so the same request gives
 * the same text whatever order its tables have. Sign changes only the request's headers, and keeps
 * no state between calls besides constant default options.
 */
#include "auth/signer.h"

#include <algorithm>

#include "base/strfmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/secrets.h"
#include "http/transport.h"
#include "util/log/log.h"
#include "util/util.h"

namespace tarnwell::auth {
namespace {

// The "x-jex-" prefix makes CanonicalHeaders sign this header even when HeadersToSign does not
// list it.
constexpr std::string_view kSecurityToken = "x-jex-security-token";

// Code point at s[i] and its length in bytes; a malformed byte counts as one non-space unit.
size_t CodePointAt(std::string_view s, size_t i, uint32_t* cp) {
  utf8::Decoded d = utf8::Decode(s, i);
  *cp = d.rune == utf8::kInvalid ? 0xFFFFFFFF : static_cast<uint32_t>(d.rune);
  return d.size;
}

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The canonical request as the debug record may show it: the values of secret query parameters
// and headers (a token, an encryption key) masked by the transport's one secret list.
std::string ShownCanonical(std::string_view head, const std::string& query,
                           const std::string& headers) {
  std::vector<std::string> lines = strings::Split(headers, std::string(SIGN_JOINER));
  for (std::string& line : lines) {
    // With no headers the split text holds no colon, and such a line is kept as it is.
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    if (colon != std::string::npos && http::IsSecretHeader(name)) {
      line = name + ":" + http::MaskHeaderValue(name, line.substr(colon + 1));
    }
  }
  return std::string(head) + http::MaskQuery(query) + std::string(SIGN_JOINER) +
         Joined(lines, SIGN_JOINER);
}

}  // namespace

std::string TrimHeaderValue(std::string_view value) {
  size_t begin = 0;
  while (begin < value.size()) {
    uint32_t cp;
    size_t n = CodePointAt(value, begin, &cp);
    if (!IsUnicodeSpace(cp)) break;
    begin += n;
  }
  size_t end = value.size();
  while (end > begin) {
    // Find where the last code point starts (at most three continuation bytes back).
    size_t start = end - 1;
    for (int k = 0;
         k < 3 && start > begin && (static_cast<unsigned char>(value[start]) & 0xC0) == 0x80; ++k) {
      --start;
    }
    uint32_t cp;
    size_t n = CodePointAt(value, start, &cp);
    // The code point must end exactly at end; a malformed tail fails this and stays in the value.
    // For U+3000 (E3 80 80) start steps back two bytes, n is 3, and all three are cut.
    if (start + n != end || !IsUnicodeSpace(cp)) break;
    end = start;
  }
  return std::string(value.substr(begin, end - begin));
}

Error CheckHeaderNames(const http::Request& request) {
  for (const auto& [name, value] : request.Headers()) {
    if (!http::ValidHeaderName(name)) {
      return errors::New(strfmt::Sprintf("invalid header field name %q", name));
    }
  }
  return {};
}

std::string CanonicalURI(std::string_view uri) {
  if (uri.empty()) return "/";
  // One leading slash is dropped and put back below, so "a" and "/a" give the same result.
  if (uri.front() == '/') uri.remove_prefix(1);
  return "/" + util::UriEncode(uri, false);
}

std::string CanonicalQueryString(const http::Request::Table& params) {
  std::vector<std::string> items;
  items.reserve(params.size());
  for (const auto& [key, value] : params) {
    // Authorization carries the signature itself, so it cannot be part of the signed text.
    if (strings::ToLower(key) == "authorization") continue;
    items.push_back(util::UriEncode(key, true) + "=" + util::UriEncode(value, true));
  }
  // Whole encoded pairs are sorted, not keys: "a1=x" comes before "a=x" because "1" is a lower
  // byte than "=".
  std::sort(items.begin(), items.end());
  return Joined(items, "&");
}

std::string CanonicalHeaders(const http::Request::Table& headers,
                             const std::set<std::string>& headersToSign,
                             std::vector<std::string>* signedNames) {
  std::vector<std::string> lines;
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    std::string lower = strings::ToLower(name);
    if (lower == "authorization") continue;
    bool qualifies = headersToSign.count(lower) > 0 ||
                     (strings::HasPrefix(lower, "x-jex-") && lower != "x-jex-request-id");
    if (!qualifies) continue;
    std::string trimmed = TrimHeaderValue(value);
    // A header that is blank after trimming is left out of both lists, so it is neither signed nor
    // named.
    if (trimmed.empty()) continue;
    lines.push_back(util::UriEncode(lower, true) + ":" + util::UriEncode(trimmed, true));
    names.push_back(std::move(lower));
  }
  // The lists are sorted separately and may differ in order: "x-jex-a1:" precedes "x-jex-a:" among
  // the lines, but the name "x-jex-a" precedes "x-jex-a1".
  std::sort(lines.begin(), lines.end());
  std::sort(names.begin(), names.end());
  if (signedNames) *signedNames = std::move(names);
  return Joined(lines, SIGN_JOINER);
}

void JexV1Signer::Sign(http::Request* request, const JexCredentials* credentials,
                       const SignOptions* options) const {
  if (!request) {
    util::log::Fatal("request should not be null for sign");
    return;
  }
  if (!credentials) {
    util::log::Fatal("credentials should not be null for sign");
    return;
  }
  // This runs before the request is touched, so a bad name leaves it unchanged. Sign returns
  // nothing, and the log line is the only report.
  if (Error err = CheckHeaderNames(*request)) {
    util::log::Errorf("request not signed: %v", err);
    return;
  }
  static const SignOptions kDefaults = *NewDefaultSignOptions();
  const SignOptions& opts = options ? *options : kDefaults;

  int64_t ts = opts.Timestamp != 0 ? opts.Timestamp : util::NowUTCSeconds();
  std::string date = util::FormatISO8601Date(ts);

  // The token must be set before CanonicalHeaders runs, or the signature would not cover it. A
  // non-empty token already among the query parameters is signed there, and no header is added.
  if (!credentials->SessionToken.empty()) {
    auto it = request->Params().find(std::string(kSecurityToken));
    if (it == request->Params().end() || it->second.empty()) {
      request->SetHeader(std::string(kSecurityToken), credentials->SessionToken);
    }
  }

  // With the id "AK" and default options this reads "jex-auth-v1/AK/<date>/1800". The same prefix
  // opens the Authorization value, so key and header must use the same date and lifetime.
  std::string prefix = std::string(JEX_AUTH_VERSION) + "/" + credentials->AccessKeyId + "/" + date +
                       "/" + std::to_string(opts.ExpireSeconds);
  std::string signingKey = util::HmacSha256Hex(credentials->SecretAccessKey, prefix);

  std::vector<std::string> signedNames;
  std::string head = request->Method() + std::string(SIGN_JOINER) + CanonicalURI(request->Uri()) +
                     std::string(SIGN_JOINER);
  std::string query = CanonicalQueryString(request->Params());
  std::string headers = CanonicalHeaders(request->Headers(), opts.HeadersToSign, &signedNames);
  // GET on "/a" with the parameter x=1 and the header Host: h gives four lines: "GET", "/a",
  // "x=1", "host:h".
  std::string canonical = head + query + std::string(SIGN_JOINER) + headers;
  // The level is checked first so that the masked copy is built only when it will be logged; the
  // signature uses the unmasked text.
  if (util::log::DefaultLogger().Enabled(util::log::Level::DEBUG)) {
    util::log::Debugf("CanonicalRequest data:\n%s", ShownCanonical(head, query, headers));
  }

  std::string signature = util::HmacSha256Hex(signingKey, canonical);
  std::string authPrefix = prefix + "/" + Joined(signedNames, SIGN_HEADER_JOINER) + "/";
  request->SetHeader("Authorization", authPrefix + signature);
  // Only the prefix and the signed names are logged, not the signature.
  util::log::Infof("Authorization=%s", authPrefix);
}

}  // namespace tarnwell::auth
