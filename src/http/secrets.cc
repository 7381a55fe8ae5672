#include "http/secrets.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "http/header_url.h"

namespace tarnwell::http {
namespace {

// Headers that carry a signature, a token, a credential or a key.
constexpr std::array<std::string_view, 18> kSecretHeaders = {
    "authorization",
    "proxy-authorization",
    "cookie",
    "set-cookie",
    "x-jex-security-token",
    "x-jex-server-side-encryption-customer-key",
    "x-jex-copy-source-server-side-encryption-customer-key",
    // The object stores this system reads as sources.
    "x-amz-security-token",
    "x-amz-server-side-encryption-customer-key",
    "x-amz-copy-source-server-side-encryption-customer-key",
    "x-oss-security-token",
    "x-oss-server-side-encryption-customer-key",
    "x-oss-copy-source-server-side-encryption-customer-key",
    "x-cos-security-token",
    "x-cos-server-side-encryption-customer-key",
    "x-cos-copy-source-server-side-encryption-customer-key",
    "x-tos-security-token",
    "x-obs-security-token",
};

// Query parameters of presigned and signed links whose names hold none of the words below.
constexpr std::array<std::string_view, 4> kSecretParams = {
    "sig",         // SAS-style links
    "sign",        // generic download links
    "q-ak",        // COS presigned links: the access key id
    "delegation",  // the WebHDFS delegation token
};

// A parameter whose name holds one of these (in any case) carries a secret: this catches the
// signature, credential, token and key-id parameters of every store this system reads
// ("X-Amz-Signature", "X-Tos-Credential", "security-token", "AWSAccessKeyId", "spacetoken",
// "agentToken", our own "authorization"), and names no list can know ("apikey", "auth",
// "password", "SecurityToken"), at the cost of some that are no secret ("max-keys").
constexpr std::array<std::string_view, 7> kSecretWords = {
    "token", "secret", "signature", "password", "credential", "key", "auth",
};

template <size_t N>
bool inList(const std::array<std::string_view, N>& list, std::string_view name) {
  for (std::string_view s : list) {
    if (strings::EqualFold(s, name)) return true;
  }
  return false;
}

}  // namespace

bool IsSecretHeader(std::string_view name) { return inList(kSecretHeaders, name); }

bool IsSecretParam(std::string_view raw_name) {
  std::string name = raw_name.find('%') != std::string_view::npos ? PercentDecode(raw_name)
                                                                  : std::string(raw_name);
  // A header's secret sent as a parameter (presigned links carry their token headers so).
  if (inList(kSecretParams, name) || inList(kSecretHeaders, name)) return true;
  std::string lower = strings::ToLower(name);
  for (std::string_view word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string MaskHeaderValue(std::string_view name, std::string_view value) {
  if (strings::EqualFold(name, "authorization")) {
    // The scheme, key id and scope stay readable; what follows the last "/" is the signature.
    size_t slash = value.rfind('/');
    if (slash == std::string_view::npos) return "***";
    return std::string(value.substr(0, slash + 1));
  }
  if (IsSecretHeader(name)) return "***";
  // A header may carry a whole link (a fetch source, a redirect), presigned ones included.
  if (value.find("://") != std::string_view::npos) return MaskUrl(value);
  return std::string(value);
}

std::string MaskQuery(std::string_view raw_query) {
  std::string out;
  size_t pos = 0;
  while (pos <= raw_query.size()) {
    // Servers split on ";" as on "&" (the older form encoding), so a value after ";" is an item.
    size_t amp = raw_query.find_first_of("&;", pos);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view item = raw_query.substr(pos, amp - pos);
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    if (pos > 0) out += raw_query[pos - 1];
    if (eq != std::string_view::npos && IsSecretParam(key)) {
      out.append(key);
      out += '=';
      if (strings::EqualFold(key, "authorization")) {
        // Parameter values are percent-encoded, so the signature's "/" may read "%2F".
        std::string value(item.substr(eq + 1));
        std::string plain = strings::ReplaceAll(strings::ReplaceAll(value, "%2F", "/"), "%2f", "/");
        out += MaskHeaderValue(key, plain);
      } else {
        out += "***";
      }
    } else {
      out.append(item);
    }
    pos = amp + 1;
  }
  return out;
}

std::optional<UserPart> FindUserPart(std::string_view url) {
  size_t scheme = url.find("://");
  size_t begin = scheme == std::string_view::npos ? 0 : scheme + 3;
  // A scheme is letters, digits, "+", "-" and "."; "://" later in the text is no scheme's.
  if (scheme != std::string_view::npos &&
      url.substr(0, scheme).find_first_of("/?#@") != std::string_view::npos) {
    begin = 0;
  }
  size_t first_at = url.find('@', begin);
  if (first_at == std::string_view::npos) return std::nullopt;
  size_t end = std::min(url.find_first_of("/?#", first_at), url.size());
  size_t at = url.rfind('@', end - 1);
  size_t user_end = std::min(url.find(':', begin), at);
  if (url.substr(begin, user_end - begin).find_first_of("/?#") != std::string_view::npos) {
    return std::nullopt;
  }
  return UserPart{begin, at};
}

namespace {

// Shows a password in the authority ("user:password@host", proxy URLs) as "***" and gives where
// the query may begin: a password may hold "?" and "#" itself.
size_t maskPassword(std::string& url) {
  if (auto up = FindUserPart(url)) {
    size_t colon = url.find(':', up->begin);
    if (colon < up->at) {
      url.replace(colon + 1, up->at - colon - 1, "***");
      return colon + 5;  // after ":***@"
    }
    return up->at + 1;
  }
  return 0;
}

}  // namespace

std::string CutQuery(std::string_view text) {
  std::string url(text);
  size_t from = maskPassword(url);
  size_t cut = url.find_first_of("?#", from);
  if (cut != std::string::npos) url.resize(cut);
  return url;
}

std::string MaskUrl(std::string_view text) {
  std::string url(text);
  size_t query_from = maskPassword(url);
  size_t hash = url.find('#', query_from);
  size_t q = url.find('?', query_from);
  if (q > hash) q = std::string::npos;  // a "?" in the fragment begins no query
  std::string_view view(url);
  std::string out(view.substr(0, q == std::string::npos ? hash : q + 1));
  if (q != std::string::npos) {
    out += MaskQuery(view.substr(q + 1, hash == std::string::npos ? hash : hash - q - 1));
  }
  // A fragment is never sent, but links put tokens there (implicit grants, share links): it is
  // shown as one masked piece.
  if (hash != std::string::npos) out += hash + 1 < url.size() ? "#***" : "#";
  return out;
}

}  // namespace tarnwell::http
