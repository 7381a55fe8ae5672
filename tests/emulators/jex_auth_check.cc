#include "emulators/jex_auth_check.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tarnwell::emulators {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one UTF-8 code point starting at s[i]; returns its length (1 for a stray byte).
size_t DecodeAt(std::string_view s, size_t i, uint32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *cp = 0xFFFD;
    return 1;
  }
  uint32_t v = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      *cp = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (c & 0x3F);
  }
  *cp = v;
  return n;
}

bool IsSpaceCodePoint(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DecodeQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view item = raw.substr(pos, amp - pos);
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(PercentDecode(item), "");
      } else {
        out.emplace_back(PercentDecode(item.substr(0, eq)), PercentDecode(item.substr(eq + 1)));
      }
    }
    pos = amp + 1;
  }
  return out;
}

std::string WireRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

bool WireRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFoldAscii(h.first, name)) return true;
  }
  return false;
}

std::string WireRequest::QueryValue(std::string_view key) const {
  for (const auto& [k, v] : DecodeQuery(raw_query)) {
    if (k == key) return v;
  }
  return "";
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string PercentEncode(std::string_view text, bool encode_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && !encode_slash);
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string TrimSpaceUnicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t cp;
    size_t n = DecodeAt(text, begin, &cp);
    if (!IsSpaceCodePoint(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    uint32_t cp;
    size_t n = DecodeAt(text, start, &cp);
    if (start + n != end || !IsSpaceCodePoint(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string HexHmacSha256(std::string_view key, std::string_view message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &len);
  return HexLower(md, len);
}

std::string HexLower(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xF]);
  }
  return out;
}

bool ParseIsoDate(std::string_view text, int64_t* seconds) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  auto num = [&](size_t at, size_t n, int* v) {
    *v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      *v = *v * 10 + (text[i] - '0');
    }
    return true;
  };
  std::tm tm{};
  int y, mo, d, h, mi, s;
  if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d) || !num(11, 2, &h) || !num(14, 2, &mi) ||
      !num(17, 2, &s)) {
    return false;
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  *seconds = static_cast<int64_t>(timegm(&tm));
  return true;
}

bool ParseAuthorization(std::string_view value, AuthParts* parts, std::string* why) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (true) {
    size_t slash = value.find('/', pos);
    if (slash == std::string_view::npos) {
      fields.push_back(value.substr(pos));
      break;
    }
    fields.push_back(value.substr(pos, slash - pos));
    pos = slash + 1;
  }
  if (fields.size() != 6 || fields[0] != "jex-auth-v1") {
    *why = "authorization is not of the form jex-auth-v1/ak/date/expire/headers/signature";
    return false;
  }
  parts->access_key = std::string(fields[1]);
  parts->date = std::string(fields[2]);
  parts->expire_seconds = 0;
  if (fields[3].empty()) {
    *why = "authorization has no validity";
    return false;
  }
  for (char c : fields[3]) {
    if (c < '0' || c > '9') {
      *why = "authorization validity is not a number";
      return false;
    }
    parts->expire_seconds = parts->expire_seconds * 10 + (c - '0');
  }
  parts->signed_names.clear();
  std::string_view names = fields[4];
  size_t p = 0;
  while (!names.empty() && p <= names.size()) {
    size_t semi = names.find(';', p);
    if (semi == std::string_view::npos) semi = names.size();
    parts->signed_names.emplace_back(names.substr(p, semi - p));
    p = semi + 1;
  }
  parts->signature = std::string(fields[5]);
  parts->prefix = std::string(value.substr(
      0, fields[0].size() + fields[1].size() + fields[2].size() + fields[3].size() + 3));
  return true;
}

std::string CanonicalRequestFromWire(const WireRequest& req,
                                     const std::vector<std::string>& signed_names,
                                     std::string* missing) {
  std::string path = PercentDecode(req.raw_path);
  std::string uri;
  if (path.empty()) {
    uri = "/";
  } else {
    std::string_view rest = path;
    if (rest.front() == '/') rest.remove_prefix(1);
    uri = "/" + PercentEncode(rest, false);
  }

  std::vector<std::string> items;
  for (const auto& [k, v] : DecodeQuery(req.raw_query)) {
    if (Lower(k) == "authorization") continue;
    items.push_back(PercentEncode(k, true) + "=" + PercentEncode(v, true));
  }
  std::sort(items.begin(), items.end());
  std::string query;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) query += "&";
    query += items[i];
  }

  std::vector<std::string> lines;
  for (const auto& name : signed_names) {
    std::string value;
    bool found = false;
    for (const auto& [k, v] : req.headers) {
      if (Lower(k) == name) {
        value = TrimSpaceUnicode(v);
        found = true;
        break;
      }
    }
    if (!found || value.empty()) {
      if (missing && missing->empty()) *missing = name;
      continue;
    }
    lines.push_back(PercentEncode(name, true) + ":" + PercentEncode(value, true));
  }
  std::sort(lines.begin(), lines.end());
  std::string headers;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) headers += "\n";
    headers += lines[i];
  }
  return req.method + "\n" + uri + "\n" + query + "\n" + headers;
}

AuthVerdict VerifyJexAuth(const WireRequest& req, const CredentialLookup& lookup,
                          int64_t now_seconds) {
  AuthVerdict v;
  auto refuse = [&](std::string code, std::string message) {
    v.ok = false;
    v.code = std::move(code);
    v.message = std::move(message);
    return v;
  };
  std::string auth = req.Header("Authorization");
  if (auth.empty()) auth = req.QueryValue("authorization");
  if (auth.empty()) return refuse("AccessDenied", "authorization is missing");
  AuthParts parts;
  std::string why;
  if (!ParseAuthorization(auth, &parts, &why)) return refuse("AccessDenied", why);
  v.access_key = parts.access_key;
  EmulatedCredential cred;
  if (!lookup || !lookup(parts.access_key, &cred)) {
    return refuse("InvalidAccessKeyId", "the access key id does not exist");
  }
  // Every service header the request carries must be covered by the signature.
  for (const auto& [k, val] : req.headers) {
    std::string name = Lower(k);
    if (name.rfind("x-jex-", 0) != 0 || name == "x-jex-request-id") continue;
    if (TrimSpaceUnicode(val).empty()) continue;
    if (std::find(parts.signed_names.begin(), parts.signed_names.end(), name) ==
        parts.signed_names.end()) {
      return refuse("SignatureDoesNotMatch", "header " + name + " is not signed");
    }
  }
  std::string missing;
  v.canonical_request = CanonicalRequestFromWire(req, parts.signed_names, &missing);
  if (!missing.empty()) {
    return refuse("SignatureDoesNotMatch", "signed header " + missing + " is missing");
  }
  std::string key = HexHmacSha256(cred.secret_key, parts.prefix);
  std::string expected = HexHmacSha256(key, v.canonical_request);
  if (expected.size() != parts.signature.size() ||
      CRYPTO_memcmp(expected.data(), parts.signature.data(), expected.size()) != 0) {
    return refuse("SignatureDoesNotMatch",
                  "the request signature we calculated does not match the signature you provided");
  }
  int64_t signed_at = 0;
  if (!ParseIsoDate(parts.date, &signed_at)) {
    return refuse("AccessDenied", "authorization date is malformed");
  }
  if (now_seconds > signed_at + parts.expire_seconds) {
    return refuse("RequestExpired", "the request has expired");
  }
  std::string token = req.QueryValue("x-jex-security-token");
  if (token.empty()) token = req.Header("x-jex-security-token");
  if (cred.session_token.empty()) {
    if (!token.empty()) return refuse("InvalidSecurityToken", "the security token is invalid");
  } else if (token.empty()) {
    return refuse("InvalidSecurityToken", "the security token is missing");
  } else if (token != cred.session_token) {
    return refuse("InvalidSecurityToken", "the security token is invalid");
  }
  v.ok = true;
  return v;
}

}  // namespace tarnwell::emulators
