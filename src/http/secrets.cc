#include "http/secrets.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace tarnwell::http {
namespace {

// Headers that carry a signature, a token or a key.
constexpr std::array<std::string_view, 5> kSecretHeaders = {
    "authorization",
    "proxy-authorization",
    "x-jex-security-token",
    "x-jex-server-side-encryption-customer-key",
    "x-jex-copy-source-server-side-encryption-customer-key",
};

// Query parameters of presigned links that carry the same things.
constexpr std::array<std::string_view, 2> kSecretParams = {
    "authorization",
    "x-jex-security-token",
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
bool IsSecretParam(std::string_view name) { return inList(kSecretParams, name); }

std::string MaskHeaderValue(std::string_view name, std::string_view value) {
  if (strings::EqualFold(name, "authorization")) {
    // The scheme, key id and scope stay readable; what follows the last "/" is the signature.
    size_t slash = value.rfind('/');
    if (slash == std::string_view::npos) return "***";
    return std::string(value.substr(0, slash + 1));
  }
  if (IsSecretHeader(name)) return "***";
  return std::string(value);
}

std::string MaskQuery(std::string_view raw_query) {
  std::string out;
  size_t pos = 0;
  while (pos <= raw_query.size()) {
    size_t amp = raw_query.find('&', pos);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view item = raw_query.substr(pos, amp - pos);
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    if (pos > 0) out += '&';
    if (eq != std::string_view::npos && IsSecretParam(key)) {
      out.append(key);
      out += '=';
      // Parameter values are percent-encoded, so the signature's "/" may read "%2F".
      std::string value(item.substr(eq + 1));
      std::string plain = strings::ReplaceAll(strings::ReplaceAll(value, "%2F", "/"), "%2f", "/");
      out += MaskHeaderValue(key, plain);
    } else {
      out.append(item);
    }
    pos = amp + 1;
  }
  return out;
}

std::string MaskUrl(std::string_view text) {
  // A password in the authority ("user:password@host", proxy URLs) is a secret as well.
  std::string url(text);
  if (size_t scheme = url.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = std::min(url.find_first_of("/?#", start), url.size());
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    size_t colon = url.find(':', start);
    if (at != std::string::npos && at >= start && colon < at) {
      url.replace(colon + 1, at - colon - 1, "***");
    }
  }
  size_t q = url.find('?');
  if (q == std::string::npos) return url;
  size_t hash = url.find('#', q);
  std::string_view view(url);
  std::string_view query = view.substr(q + 1, hash == std::string::npos ? hash : hash - q - 1);
  std::string out(view.substr(0, q + 1));
  out += MaskQuery(query);
  if (hash != std::string::npos) out.append(view.substr(hash));
  return out;
}

}  // namespace tarnwell::http
