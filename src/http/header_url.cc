// Headers, URLs, status texts and the error types of the transport.
#include "http/header_url.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "http/secrets.h"

namespace tarnwell::http {

// ---------------------------------------------------------------------------------------------
// Errors.

std::string TransportError::Text() const { return text_; }

// An unset cause gives an empty list rather than a list with an unset error in it, so code that
// walks the chain meets real errors only.
std::vector<Error> TransportError::Unwrap() const {
  if (cause_) return {cause_};
  return {};
}

Error NewTransportError(ErrorKind kind, std::string text, Error cause) {
  return MakeError<TransportError>(kind, std::move(text), std::move(cause));
}

// The URL is masked before it is stored, so Url() and Text() both give the masked form and the
// original cannot be had back from this error.
UrlError::UrlError(std::string op, std::string_view url, Error err)
    : op_(std::move(op)), url_(MaskUrl(url)), err_(std::move(err)) {}

// Only the URL is masked here. The cause's text is added as it stands, so an error that names a
// URL has to mask it itself, as parseUrl does through its echo.
std::string UrlError::Text() const { return op_ + " \"" + url_ + "\": " + err_.Text(); }

// The order matters: a TransportError is asked first, so one of kind kTimeout that wraps
// context::DeadlineExceeded reports kTimeout, not kDeadline. The context checks only serve chains
// that hold no TransportError.
ErrorKind KindOf(const Error& err) {
  if (auto t = errors::As<TransportError>(err)) return t->Kind();
  if (errors::Is(err, context::Canceled)) return ErrorKind::kCanceled;
  if (errors::Is(err, context::DeadlineExceeded)) return ErrorKind::kDeadline;
  return ErrorKind::kOther;
}

// A UrlError counts even when its cause is a plain error, so this can be true where KindOf gives
// kOther.
bool IsTransportError(const Error& err) {
  return errors::As<TransportError>(err) != nullptr || errors::As<UrlError>(err) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Headers.

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also finds the NUL that ends its string, so without the test for 0 a NUL byte would
  // pass as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // The length 3 is needed: built from the literal alone, the view would end before the NUL and
  // values holding one would pass. An empty value is valid.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The whole name is checked before any letter changes, so a name with a foreign byte comes back
// untouched, not half converted.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only "-" makes the next letter upper case; after any other character letters are lowered.
    // "content-MD5" becomes "Content-Md5".
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// The new line goes to the end of the list, not to the place of the old one, which matters where
// the order of lines does. The name must not refer to a string inside this Header, since Del would
// destroy it before it is used.
void Header::Set(const std::string& name, std::string value) {
  Del(name);
  entries_.emplace_back(name, std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return strings::EqualFold(e.first, name); });
}

// The text is joined on without a separator, so the caller supplies any blank that belongs between
// the two pieces.
void Header::AppendToLast(std::string_view more) {
  if (!entries_.empty()) entries_.back().second.append(more);
}

// A line with an empty value and a missing line look the same here; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (strings::EqualFold(e.first, name)) return e.second;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (strings::EqualFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (strings::EqualFold(e.first, name)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// URLs.

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned so that c >> 4 stays within 0 to 15; a negative char from 0x80
  // up would index outside kHex. "/" is 0x2F and gives "%2F".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "%" is not in the kept set, so the input must be a raw path: an already escaped "a%20b" would
// become "a%2520b".
std::string EscapePath(std::string_view path) { return PercentEscape(path, "-_.~/$&+,:;=@"); }

// Works byte by byte, so a character of several bytes in UTF-8 gives one %XX for each byte: C3 A9
// becomes "%C3%A9". Unlike QueryEscape, a blank becomes "%20" unless keep holds it.
std::string PercentEscape(std::string_view s, std::string_view keep) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Decodes in one pass and does not look at its own output again: "%2541" gives "%41", not "A". A
// "+" stays a "+", so this does not undo the blanks of QueryEscape.
std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off escape at the end, such as "%4", is
    // copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own step then moves past the "%".
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

namespace {

// Owns one curl URL handle and frees it at the end of the scope. Pass it by reference: a copy
// would free the same handle twice.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    // A part the URL lacks is reported by curl as an error code, so a missing part and a failed
    // read both come out as the empty text.
    if (curl_url_get(h, part, &v, flags) != CURLUE_OK || v == nullptr) return "";
    std::string s(v);
    // The text was allocated by curl and must go back through curl_free, after it has been copied.
    curl_free(v);
    return s;
  }
};

// `echo` is the text an error names: the masked URL, or nothing.
Result<Url> fromCurl(const CurlUrl& u, const std::optional<std::string>& echo) {
  Url out;
  out.Scheme = strings::ToLower(u.Get(CURLUPART_SCHEME));
  std::string host = u.Get(CURLUPART_HOST);
  if (host.empty()) {
    if (!echo) return {{}, errors::New("invalid URL: missing host")};
    return {{}, errors::Errorf("parse %q: missing host", *echo)};
  }
  // No default-port flag is passed, so the port is empty unless the URL names one, and Host keeps
  // the form that was written. Curl returns an IPv6 host with its brackets, so adding ":port"
  // stays unambiguous.
  std::string port = u.Get(CURLUPART_PORT);
  out.Host = port.empty() ? host : host + ":" + port;
  out.Path = u.Get(CURLUPART_PATH);
  if (out.Path.empty()) out.Path = "/";
  out.RawQuery = u.Get(CURLUPART_QUERY);
  return {out, Error()};
}

// Without the first flag curl would refuse schemes it does not know here, before the scheme check
// made when sending. CURLU_PATH_AS_IS keeps dot segments, which curl would otherwise resolve and
// so change the path.
constexpr unsigned kParseFlags =
    CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_URLENCODE | CURLU_ALLOW_SPACE;

Result<Url> parseUrl(const std::string& text, const std::optional<std::string>& echo) {
  CurlUrl u;
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), kParseFlags);
  if (rc != CURLUE_OK) {
    // The reason comes from curl's fixed text for the code, so it holds nothing of the input.
    if (!echo) return {{}, errors::Errorf("invalid URL: %s", curl_url_strerror(rc))};
    return {{}, errors::Errorf("parse %q: %s", *echo, curl_url_strerror(rc))};
  }
  return fromCurl(u, echo);
}

}  // namespace

Result<Url> Url::Parse(const std::string& text) { return parseUrl(text, MaskUrl(text)); }

Result<Url> Url::ParseSecret(const std::string& text) { return parseUrl(text, std::nullopt); }

Result<Url> Url::ResolveReference(const std::string& ref) const {
  CurlUrl u;
  std::string base = Href();
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), kParseFlags) != CURLUE_OK) {
    return {{}, errors::Errorf("parse %q: bad base URL", MaskUrl(base))};
  }
  // A relative reference is resolved against the base; the dot segments of the reference are
  // resolved as the RFC says, the rest of the path is kept as written.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, ref.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) {
    return {{}, errors::Errorf("parse %q: %s", MaskUrl(ref), curl_url_strerror(rc))};
  }
  return fromCurl(u, MaskUrl(ref));
}

std::string Url::Hostname() const {
  if (!Host.empty() && Host[0] == '[') {
    size_t close = Host.find(']');
    return Host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  size_t colon = Host.rfind(':');
  // A port is cut off only at a single colon. An IPv6 address without brackets, such as "::1", has
  // several and is returned whole.
  if (colon != std::string::npos && Host.find(':') == colon) return Host.substr(0, colon);
  return Host;
}

// Follows the same rules as Hostname, so the two agree on where the host ends. In "[::1]:8080" the
// bracket closes at index 4, the colon is at 5 and the port starts at 6.
std::string Url::Port() const {
  size_t start = 0;
  if (!Host.empty() && Host[0] == '[') {
    start = Host.find(']');
    if (start == std::string::npos) return "";
    if (start + 1 < Host.size() && Host[start + 1] == ':') return Host.substr(start + 2);
    return "";
  }
  size_t colon = Host.rfind(':', std::string::npos);
  if (colon == std::string::npos || Host.find(':') != colon) return "";
  return Host.substr(colon + 1);
}

std::string Url::PortOrDefault() const {
  std::string p = Port();
  if (!p.empty()) return p;
  // The comparison is case-sensitive and any scheme but "https" gets 80. Parsed URLs have their
  // scheme lowered in fromCurl; a Url filled in by hand must do the same.
  return Scheme == "https" ? "443" : "80";
}

std::string Url::RequestTarget() const {
  std::string out = Path.empty() ? "/" : Path;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

// ResolveReference parses this form again as its base, so it has to stay unmasked; String is the
// masked one.
std::string Url::Href() const { return Scheme + "://" + Host + RequestTarget(); }

std::string Url::String() const { return MaskUrl(Href()); }

// Stricter than Url::Port: a missing port and an unbracketed IPv6 address are errors. The port's
// text is not checked, so "h:" gives "h" and an empty port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto missing = [&](const char* why) {
    return Result<std::pair<std::string, std::string>>{
        {}, errors::Errorf("address %s: %s", address, why)};
  };
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return missing("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return missing("missing port in address");
    }
    // The brackets are removed: "[::1]:443" gives "::1" and "443", which JoinHostPort turns back
    // into the same address.
    return {{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))},
            Error()};
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return missing("missing port in address");
  if (address.find(':') != colon) return missing("too many colons in address");
  return {{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))}, Error()};
}

// The host must come without brackets, as SplitHostPort and Hostname give it; "[::1]" would be
// bracketed a second time.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    // A valid code without a case, such as 418, ends here too, so an empty text does not mean the
    // code is invalid.
    default:
      return "";
  }
}

}  // namespace tarnwell::http
