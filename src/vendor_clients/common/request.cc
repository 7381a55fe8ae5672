/*
 * Turns an endpoint text, a bucket and a key into the request record that is signed and sent, and
 * converts HTTP dates in both directions. ParseEndpoint settles scheme and host; NewObjectRequest
 * then derives the path on the wire and the resource to sign from one escaped key, so the two
 * agree on its spelling. The query stays a list of plain items until RawQuery escapes them in
 * their order. The date functions work in UTC and do not depend on the locale.
 */
#include "vendor_clients/common/request.h"

#include <ctime>

#include "base/errors.h"
#include "base/strings.h"
#include "http/secrets.h"
#include "util/util.h"

namespace tarnwell::vendor_clients::common {

Result<Endpoint> ParseEndpoint(std::string_view text, std::string_view defaultScheme) {
  std::string_view rest = strings::TrimSpace(text);
  // Errors show the text masked: an endpoint may carry a password or a signed query.
  const std::string shown = http::MaskUrl(text);
  Endpoint ep;
  // Only "://" marks a scheme, so the colon of a port is not taken for one: "host:9000/" gets the
  // default scheme, the Host "host:9000" and the path "/".
  if (size_t p = rest.find("://"); p != std::string_view::npos) {
    ep.Scheme = strings::ToLower(rest.substr(0, p));
    rest = rest.substr(p + 3);
  } else {
    ep.Scheme = std::string(defaultScheme);
  }
  // The check comes after both branches, so it holds for a caller's defaultScheme too.
  if (ep.Scheme != "http" && ep.Scheme != "https") {
    return {{}, errors::Errorf("endpoint %q: scheme %q is not http or https", shown, ep.Scheme)};
  }
  // The host ends at the first of these three characters, so a query or fragment right behind it
  // lands in path and is refused below instead of becoming part of the host.
  size_t slash = rest.find_first_of("/?#");
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  ep.Host = std::string(rest.substr(0, slash));
  if (ep.Host.empty()) return {{}, errors::Errorf("endpoint %q has no host", shown)};
  // A user part would otherwise stay in Host and go from there into the Host line and the URL.
  if (ep.Host.find('@') != std::string::npos) {
    return {{}, errors::Errorf("endpoint %q: a user part is not allowed", shown)};
  }
  if (!path.empty() && path != "/") {
    return {{}, errors::Errorf("endpoint %q: a path is not allowed", shown)};
  }
  return {ep, {}};
}

namespace {

// "host" of "host:port"; an IPv6 literal keeps its brackets.
std::string hostWithoutPort(std::string_view host) {
  // A cut at the first colon would break an IPv6 literal: "[::1]:443" has to give "[::1]". Without
  // a closing bracket the text comes back whole.
  if (strings::HasPrefix(host, "[")) {
    size_t close = host.find(']');
    return std::string(close == std::string_view::npos ? host : host.substr(0, close + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

}  // namespace

// The flag says whether "/" is escaped as well; a key keeps its slashes, a query text does not.
std::string EscapeKey(std::string_view key) { return util::UriEncode(key, false); }
std::string EscapeQuery(std::string_view text) { return util::UriEncode(text, true); }

std::string Request::RawQuery() const {
  std::string out;
  for (const auto& q : Query) {
    if (!out.empty()) out += '&';
    out += EscapeQuery(q.Name);
    // The items {"acl", ""} and {"versionId", "a/b"} give "acl&versionId=a%2Fb".
    if (!q.Value.empty()) {
      out += '=';
      out += EscapeQuery(q.Value);
    }
  }
  return out;
}

std::string Request::Url() const {
  std::string u = Scheme + "://" + Host + Path;
  std::string q = RawQuery();
  if (!q.empty()) u += "?" + q;
  return u;
}

Request NewObjectRequest(std::string method, const Endpoint& ep, Addressing addressing,
                         std::string_view bucket, std::string_view key) {
  Request r;
  r.Method = std::move(method);
  r.Scheme = ep.Scheme;
  // The slash is added whatever the key begins with, so the key "/a" gives "//a" and stays
  // distinct from "a". Only the key is escaped; the bucket goes in as given.
  const std::string escaped = "/" + EscapeKey(key);
  const std::string bucketPart = "/" + std::string(bucket);
  // For bucket "b", key "a b" and endpoint host "host:9000", kVirtualHost gives Host
  // "b.host:9000", Path "/a%20b" and Resource "/b/a%20b"; kPath gives Host "host:9000" and
  // "/b/a%20b" for both others; kCustomDomain signs "/host/a%20b". There is no default case, so a
  // new Addressing value needs its own, or Host and Path stay empty.
  switch (addressing) {
    case Addressing::kVirtualHost:
      r.Host = std::string(bucket) + "." + ep.Host;
      r.Path = escaped;
      r.Resource = bucketPart + escaped;
      break;
    case Addressing::kPath:
      r.Host = ep.Host;
      r.Path = bucketPart + escaped;
      r.Resource = r.Path;
      break;
    case Addressing::kBucketHost:
      r.Host = ep.Host;
      r.Path = escaped;
      r.Resource = escaped;
      break;
    case Addressing::kCustomDomain:
      r.Host = ep.Host;
      r.Path = escaped;
      r.Resource = "/" + hostWithoutPort(ep.Host) + escaped;
      break;
  }
  return r;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  // The cast drops the fraction toward zero: 1.9 seconds gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string FormatHTTPDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r fills the caller's tm, where gmtime would share one buffer between threads.
  gmtime_r(&t, &tm);
  // Names written out here: strftime's %a and %b follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  // Fixed widths make a four-digit year come out at the 29 bytes that ParseHTTPDate demands: 0
  // gives "Thu, 01 Jan 1970 00:00:00 GMT".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  return FormatHTTPDate(UnixSeconds(t));
}

// The length is tested first, so the fixed positions used after it all lie inside text.
std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Mon, 02 Jan 2006 15:04:05 GMT": 29 bytes at fixed places.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' ||
      (text.substr(25) != " GMT" && text.substr(25) != " UTC")) {
    return std::nullopt;
  }
  // A byte that is not a digit gives -1, which the range checks below refuse; for the year, -1 -
  // 1900 is below 0 as well.
  auto num = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == kMonths[i]) mon = i;
  }
  bool dayOk = false;
  // The weekday only has to be one of the seven names; the result comes from the date and time
  // alone.
  for (auto d : kDays) dayOk = dayOk || text.substr(0, 3) == d;
  std::tm tm{};
  tm.tm_mday = num(5, 2);
  tm.tm_year = num(12, 4) - 1900;
  tm.tm_hour = num(17, 2);
  tm.tm_min = num(20, 2);
  tm.tm_sec = num(23, 2);
  tm.tm_mon = mon;
  // Second 60 is let through for a leap second; timegm carries 23:59:60 into 00:00:00 of the next
  // day. Years before 1900 are refused, as tm_year is then negative.
  if (!dayOk || mon < 0 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_year < 0 || tm.tm_hour < 0 ||
      tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace tarnwell::vendor_clients::common
