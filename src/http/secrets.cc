#include "http/secrets.h"

#include <algorithm>
#include <array>
#include <cctype>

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

namespace {

// An Authorization value as a text form may show it: the scheme, the key id and the readable
// parts of a signed request stay, no byte of a signature or a token does.
std::string maskAuthorization(std::string_view value) {
  // Our own form: "jex-auth-v1/<ak>/<date>/<expiry>/<signed headers>/<signature>".
  if (value.starts_with("jex-auth-v1/")) return std::string(value.substr(0, value.rfind('/') + 1));
  size_t blank = value.find(' ');
  if (blank == std::string_view::npos || blank == 0) return "***";
  std::string out(value.substr(0, blank + 1));
  std::string_view rest = value.substr(blank + 1);
  while (!rest.empty() && rest.front() == ' ') {
    out += ' ';
    rest.remove_prefix(1);
  }
  // "<algorithm> Credential=<ak>/<scope>, SignedHeaders=<names>, Signature=<hex>": the key id,
  // the scope and the signed names stay; every other item's value goes.
  if (strings::HasPrefix(strings::ToLower(rest.substr(0, 11)), "credential=")) {
    size_t pos = 0;
    while (pos <= rest.size()) {
      size_t comma = std::min(rest.find(',', pos), rest.size());
      std::string_view item = rest.substr(pos, comma - pos);
      size_t eq = item.find('=');
      std::string_view name = strings::TrimSpace(item.substr(0, eq));
      if (eq == std::string_view::npos) {
        out += item.empty() ? "" : "***";
      } else if (strings::EqualFold(name, "Credential") ||
                 strings::EqualFold(name, "SignedHeaders")) {
        out.append(item);
      } else {
        out.append(item.substr(0, eq + 1));
        out += "***";
      }
      if (comma < rest.size()) out += ',';
      pos = comma + 1;
    }
    return out;
  }
  // "<scheme> <ak>:<signature>" (the V2 signatures and management tokens of the stores): the key
  // id stays. Basic and bearer credentials hold no ":" before their end or a "=".
  size_t mark = rest.find_first_of(":=, ");
  if (mark != std::string_view::npos && mark > 0 && rest[mark] == ':') {
    out.append(rest.substr(0, mark + 1));
  }
  out += "***";
  return out;
}

}  // namespace

std::string MaskHeaderValue(std::string_view name, std::string_view value) {
  if (strings::EqualFold(name, "authorization")) return maskAuthorization(value);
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
        // Parameter values are percent-encoded, so the signature's "/" may read "%2F". Only our
        // own presigned form keeps its head: any other is no header value as it stands (a raw
        // blank is no part of an encoded value), so nothing of it is shown.
        std::string value(item.substr(eq + 1));
        std::string plain = strings::ReplaceAll(strings::ReplaceAll(value, "%2F", "/"), "%2f", "/");
        out += plain.starts_with("jex-auth-v1/") ? MaskHeaderValue(key, plain) : "***";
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

namespace {

// What follows the host of an authority's host and port: nothing, a port of digits, or a text
// no port can be (the head of a password holding a raw "/", "?" or "#"; an empty port, which
// RFC 3986 allows and nobody writes, is read so too).
enum class PortForm { kNone, kDigits, kOther };

PortForm portForm(std::string_view hostport) {
  size_t colon;
  if (!hostport.empty() && hostport.front() == '[') {  // an IP literal: "[v6]" or "[v6]:port"
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return PortForm::kOther;
    if (close + 1 == hostport.size()) return PortForm::kNone;
    if (hostport[close + 1] != ':') return PortForm::kOther;
    colon = close + 1;
  } else {
    colon = hostport.find(':');
    if (colon == std::string_view::npos) return PortForm::kNone;
  }
  std::string_view port = hostport.substr(colon + 1);
  if (port.empty()) return PortForm::kOther;
  for (char c : port) {
    if (c < '0' || c > '9') return PortForm::kOther;
  }
  return PortForm::kDigits;
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool isScheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// Where a URL's authority lies, as every mask reads it.
struct Authority {
  size_t begin = 0;                    // after "scheme://"; 0 for a text without a scheme
  size_t end = 0;                      // its first "/", "?" or "#", or the text's end
  size_t at = std::string_view::npos;  // the "@" that ends its user part, if it has one
  // The port of an authority without a user part, followed at once by a query or fragment that
  // holds an "@": it may as well be the head of a password holding a raw "?" or "#"
  // ("http://u:12?ab@host"), so it is masked with the query.
  bool port_may_be_password = false;
  // Read on past a port that is no port, to an "@" whose host is no plain host: that "@" may as
  // well stand in the path, query or fragment of a malformed URL ("http://h:x/p?a=b@c&token=..."),
  // so everything after the first ":" is masked as one.
  bool unsure = false;
  // Read on past a raw "?" or "#": what follows the authority may be the rest of a query, so it
  // is not shown (MaskUrl gives what CutQuery gives).
  bool crossed = false;
};

// A host and port as people write them: a name or an IP literal, then ":" and digits or nothing.
bool plainHost(std::string_view hostport) {
  if (hostport.empty()) return false;
  size_t end;
  if (hostport.front() == '[') {
    end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    for (char c : hostport.substr(1, end - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '%') {
        return false;
      }
    }
    end += 1;
  } else {
    end = std::min(hostport.find(':'), hostport.size());
    for (char c : hostport.substr(0, end)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' &&
          c != '~' && c != '%') {
        return false;
      }
    }
  }
  return portForm(hostport) != PortForm::kOther && (end == hostport.size() || hostport[end] == ':');
}

size_t authorityEnd(std::string_view url, size_t from) {
  return std::min(url.find_first_of("/?#", from), url.size());
}

Authority parseAuthority(std::string_view url) {
  Authority a;
  size_t sep = url.find("://");
  if (sep != std::string_view::npos && isScheme(url.substr(0, sep))) a.begin = sep + 3;
  a.end = authorityEnd(url, a.begin);
  PortForm form;
  bool readOn = false;
  for (;;) {
    size_t at = a.end > a.begin ? url.rfind('@', a.end - 1) : std::string_view::npos;
    a.at = at != std::string_view::npos && at >= a.begin ? at : std::string_view::npos;
    size_t host = a.at == std::string_view::npos ? a.begin : a.at + 1;
    form = portForm(url.substr(host, a.end - host));
    // An authority whose port is no port ("user:pa#ss@proxy:3128", as raw proxy settings are
    // written) is a user part whose password holds a delimiter: it runs on to an "@" that ends
    // it. A well-formed authority is never read on, so an "@" of a path, query or fragment is
    // never a user part.
    if (form != PortForm::kOther) break;
    size_t next = url.find('@', a.end);
    if (next == std::string_view::npos) break;
    a.end = authorityEnd(url, next);
    readOn = true;
  }
  if (readOn) {
    size_t host = a.at == std::string_view::npos ? a.begin : a.at + 1;
    a.unsure = !plainHost(url.substr(host, a.end - host));
    a.crossed = url.substr(a.begin, host - a.begin).find_first_of("?#") != std::string_view::npos;
  }
  a.port_may_be_password = a.at == std::string_view::npos && form == PortForm::kDigits &&
                           a.end < url.size() && url[a.end] != '/' &&
                           url.find('@', a.end) != std::string_view::npos;
  return a;
}

// Shows the password of the authority (and a port that may be one) as "***" in place; gives
// where the authority now ends.
size_t maskAuthority(std::string& url, const Authority& a) {
  size_t from = std::string::npos, to = a.at;
  if (a.at != std::string_view::npos) {
    size_t colon = url.find(':', a.begin);
    if (colon < a.at) from = colon + 1;
  } else if (a.port_may_be_password) {
    from = url.rfind(':', a.end - 1) + 1;
    to = a.end;
  }
  if (from == std::string::npos) return a.end;
  url.replace(from, to - from, "***");
  return a.end - (to - from) + 3;
}

}  // namespace

std::optional<UserPart> FindUserPart(std::string_view url) {
  Authority a = parseAuthority(url);
  if (a.at == std::string_view::npos) return std::nullopt;
  return UserPart{a.begin, a.at};
}

namespace {

// The authority as the masks read it. A raw password may hold an "@" and then a "/", "?" or "#"
// ("user:p@ss/word@proxy:3128"): read alone, its authority ends at that delimiter with a host of
// no port, and the password's tail would be shown as a path. So while a later "@" follows an
// authority with a password and a host of no port, the masks read on to the last "@", as they do
// past a port that is no port, and mask everything up to it. A host with its port
// ("u:pw@h:1/x@y") is taken as it reads. Read on past a "?" or "#", the later "@" may as well
// be one of a query or fragment ("u:pw@h/p#x@tail"): what follows it is shown only in the form a
// proxy setting takes, a host with its port; else nothing after the password's ":" is.
Authority maskedAuthority(std::string_view url) {
  Authority a = parseAuthority(url);
  if (a.unsure || a.at == std::string_view::npos) return a;
  std::string_view user = url.substr(a.begin, a.at - a.begin);
  if (user.find(':') == std::string_view::npos) return a;
  if (portForm(url.substr(a.at + 1, a.end - a.at - 1)) != PortForm::kNone) return a;
  size_t last = url.rfind('@');
  if (last == std::string_view::npos || last < a.end) return a;
  a.at = last;
  a.end = authorityEnd(url, last);
  const std::string_view host = url.substr(last + 1, a.end - last - 1);
  a.crossed = url.substr(a.begin, last - a.begin).find_first_of("?#") != std::string_view::npos;
  a.unsure = !plainHost(host) || (a.crossed && portForm(host) != PortForm::kDigits);
  return a;
}

std::string maskUnsure(std::string_view url, const Authority& a) {
  size_t colon = url.find(':', a.begin);
  return std::string(url.substr(0, colon == std::string_view::npos ? a.begin : colon + 1)) + "***";
}

}  // namespace

std::string CutQuery(std::string_view text) {
  std::string url(text);
  const Authority a = maskedAuthority(text);
  if (a.unsure) return maskUnsure(text, a);
  size_t from = maskAuthority(url, a);
  size_t cut = a.crossed ? from : url.find_first_of("?#", from);
  if (cut != std::string::npos) url.resize(cut);
  return url;
}

std::string MaskUrl(std::string_view text) {
  std::string url(text);
  const Authority a = maskedAuthority(text);
  if (a.unsure) return maskUnsure(text, a);
  size_t query_from = maskAuthority(url, a);
  size_t hash = url.find('#', query_from);
  size_t q = url.find('?', query_from);
  if (q > hash) q = std::string::npos;  // a "?" in the fragment begins no query
  std::string_view view(url);
  if (a.crossed) return url.substr(0, query_from);  // as CutQuery gives it
  std::string out(view.substr(0, q == std::string::npos ? hash : q + 1));
  if (q != std::string::npos) {
    std::string_view query = view.substr(q + 1, hash == std::string::npos ? hash : hash - q - 1);
    if (!a.port_may_be_password) {
      out += MaskQuery(query);
    } else if (!query.empty()) {
      out += "***";
    }
  }
  // A fragment is never sent, but links put tokens there (implicit grants, share links): it is
  // shown as one masked piece.
  if (hash != std::string::npos) out += hash + 1 < url.size() ? "#***" : "#";
  return out;
}

}  // namespace tarnwell::http
