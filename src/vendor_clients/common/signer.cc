/*
 * Builds the exact text that two HMAC schemes sign and writes the outcome back into the request as
 * its Authorization header. Both Sign methods first check the headers, then set the date and drop
 * an old Authorization, and only then build the text, so that it covers the headers as they now
 * stand. The helpers that build the text read the request without changing it. Masking works on a
 * copy made for the returned trace and does not touch the signed bytes. Whatever the text covers
 * must stay unchanged until the request is sent, or the receiver computes another signature.
 */
#include "vendor_clients/common/signer.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "base/base64.h"
#include "base/errors.h"
#include "base/strings.h"
#include "http/secrets.h"
#include "util/util.h"

namespace tarnwell::vendor_clients::common {

namespace {

// Headers a proxy or the transport may change on the way: never signed.
bool unsignedHeader(std::string_view lower) {
  return lower == "authorization" || lower == "user-agent" || lower == "expect" ||
         lower == "x-amzn-trace-id" || lower == "transfer-encoding" || lower == "content-length";
}

// A run of blanks is only remembered when met and written as one space once another character
// follows, so "a \t b" becomes "a b".
std::string collapseBlanks(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : strings::TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Lower-case name to its values (repeated names joined by ","), sorted by name.
std::map<std::string, std::string> headerMap(const http::Header& h, std::string_view prefix,
                                             bool collapse) {
  std::map<std::string, std::string> m;
  for (const auto& [name, value] : h) {
    std::string lower = strings::ToLower(name);
    // The name is already in lower case here, so a prefix holding capitals would match nothing.
    if (!prefix.empty() && !strings::HasPrefix(lower, prefix)) continue;
    std::string v = collapse ? collapseBlanks(value) : std::string(strings::TrimSpace(value));
    // emplace leaves an existing entry alone and reports it, so a repeated name with values "a"
    // and "b" ends as "a,b", in the order the header yields them.
    auto [it, fresh] = m.emplace(lower, v);
    if (!fresh) it->second += "," + v;
  }
  return m;
}

// A canonical text as a trace line may show it: "name:value" lines with their value masked by the
// secret list, a query line masked as a query.
std::string maskLines(std::string_view text, size_t queryLine) {
  std::vector<std::string> lines = strings::Split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string& l = lines[i];
    // With npos as queryLine this is never true, and no line is treated as a query.
    if (i == queryLine) {
      l = http::MaskQuery(l);
      continue;
    }
    size_t colon = l.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    l = l.substr(0, colon + 1) + http::MaskHeaderValue(l.substr(0, colon), l.substr(colon + 1));
  }
  return strings::Join(lines, "\n");
}

}  // namespace

std::string V4Timestamp(std::chrono::system_clock::time_point t) {
  std::time_t s = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  // gmtime_r fills a local struct, so concurrent signers share no buffer, and it gives UTC, which
  // the literal Z in the format states.
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string V4CanonicalQuery(const std::vector<QueryItem>& query) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& q : query) items.emplace_back(EscapeQuery(q.Name), EscapeQuery(q.Value));
  // Sorting comes after escaping because the order is that of the escaped bytes. Items b=2, a=9,
  // a=1 give "a=1&a=9&b=2"; an empty value still keeps its "=".
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& [n, v] : items) {
    if (!out.empty()) out += '&';
    out += n + "=" + v;
  }
  return out;
}

std::string V4CanonicalHeaders(const Request& req, std::vector<std::string>* signedNames) {
  std::map<std::string, std::string> m = headerMap(req.Header, "", true);
  for (auto it = m.begin(); it != m.end();) {
    // erase returns the next element; stepping on from an erased iterator would be undefined.
    it = unsignedHeader(it->first) ? m.erase(it) : std::next(it);
  }
  // Replaces the value of a Host header, if there was one, so the signed host is req.Host. The map
  // puts it in sorted place.
  m["host"] = req.Host;
  std::string out;
  for (const auto& [n, v] : m) {
    out += n + ":" + v + "\n";
    // Names are appended without clearing the vector, so the caller passes an empty one, or null
    // if it needs no names.
    if (signedNames) signedNames->push_back(n);
  }
  return out;
}

Result<std::string> V4Signer::Sign(Request& req, std::chrono::system_clock::time_point now) const {
  if (params_.Region.empty()) return {{}, errors::New("signature version 4 needs a region")};
  // Checked before anything is written, so a request refused here is left as it was.
  for (const auto& [name, value] : req.Header) {
    if (!http::ValidHeaderName(name) || !http::ValidHeaderValue(value)) {
      return {{}, errors::Errorf("header %q cannot be signed as it would be sent", name)};
    }
  }
  const std::string stamp = V4Timestamp(now);
  // "20300102T030405Z" gives "20300102". Header, scope and string to sign share the one stamp, so
  // they cannot disagree across a midnight.
  const std::string date = stamp.substr(0, 8);
  const std::string payload =
      params_.PayloadValue.empty() ? util::Sha256Hex(req.Body) : params_.PayloadValue;
  req.Header.Set(params_.HeaderPrefix + "date", stamp);
  if (params_.PayloadHeader) req.Header.Set(params_.HeaderPrefix + "content-sha256", payload);
  // If signing fails further down, the request carries no Authorization rather than a stale one.
  req.Header.Del("Authorization");

  std::vector<std::string> names;
  std::string headers;
  if (params_.OnlyVendorHeaders) {
    // The copy keeps Host, so V4CanonicalHeaders still adds the host line after the other headers
    // are filtered out.
    Request only = req;
    only.Header = http::Header();
    for (const auto& [name, value] : req.Header) {
      if (strings::HasPrefix(strings::ToLower(name), params_.HeaderPrefix)) only.Header.Add(name, value);
    }
    headers = V4CanonicalHeaders(only, &names);
  } else {
    headers = V4CanonicalHeaders(req, &names);
  }
  const std::string signedHeaders = strings::Join(names, ";");
  // headers already ends in a newline, so the "\n" after it makes the blank line between the
  // headers and the list of names. The path goes in as it stands, without escaping here.
  const std::string canonical = req.Method + "\n" + req.Path + "\n" + V4CanonicalQuery(req.Query) +
                                "\n" + headers + "\n" + signedHeaders + "\n" + payload;
  const std::string scope =
      date + "/" + params_.Region + "/" + params_.Service + "/" + params_.Terminator;
  const std::string toSign =
      params_.Algorithm + "\n" + stamp + "\n" + scope + "\n" + util::Sha256Hex(canonical);

  // Each HMAC's raw output is the key of the next, in the same order as the parts of scope: date,
  // region, service, terminator.
  std::string key = util::HmacSha256(params_.KeyPrefix + creds_.SecretKey, date);
  key = util::HmacSha256(key, params_.Region);
  key = util::HmacSha256(key, params_.Service);
  key = util::HmacSha256(key, params_.Terminator);
  const std::string mac = util::HmacSha256(key, toSign);
  if (mac.empty()) return {{}, errors::New("signature version 4: the HMAC could not be made")};
  req.Header.Set("Authorization", params_.Algorithm + " Credential=" + creds_.AccessKey + "/" +
                                      scope + ", SignedHeaders=" + signedHeaders +
                                      ", Signature=" + util::HexEncode(mac));
  return {"canonical request:\n" + maskLines(canonical, 2) + "\nstring to sign:\n" + toSign, {}};
}

std::string V2StringToSign(const Request& req, const V2Params& params) {
  // An empty digest or type still gives its newline, so a GET with neither starts "GET\n\n\n" and
  // then the date.
  std::string out = req.Method + "\n" +
                    std::string(strings::TrimSpace(req.Header.Get("Content-MD5"))) + "\n" +
                    std::string(strings::TrimSpace(req.Header.Get("Content-Type"))) + "\n" +
                    std::string(strings::TrimSpace(req.Header.Get("Date"))) + "\n";
  // Unlike the Version 4 text, inner runs of blanks in the values are kept.
  for (const auto& [n, v] : headerMap(req.Header, params.HeaderPrefix, false)) {
    out += n + ":" + v + "\n";
  }
  out += req.Resource;
  std::vector<std::pair<std::string, std::string>> sub;
  for (const auto& q : req.Query) {
    // Matched without regard to case (OBS lists "versionid" for the "versionId" it is sent as),
    // signed as sent.
    const std::string lower = strings::ToLower(q.Name);
    if (std::any_of(params.SubResources.begin(), params.SubResources.end(),
                    [&](const std::string& s) { return strings::ToLower(s) == lower; })) {
      sub.emplace_back(q.Name, q.Value);
    }
  }
  // Stable, so items with the same name stay in request order.
  std::stable_sort(sub.begin(), sub.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < sub.size(); ++i) {
    // With uploadId and partNumber in the list, the query uploadId=7, x=1, partNumber=2 gives
    // "?partNumber=2&uploadId=7".
    out += i == 0 ? "?" : "&";
    out += sub[i].first;
    if (!sub[i].second.empty()) out += "=" + sub[i].second;
  }
  return out;
}

Result<std::string> V2Signature(std::string_view secret, std::string_view stringToSign) {
  std::string mac = util::HmacSha1(secret, stringToSign);
  if (mac.empty()) return {{}, errors::New("HMAC-SHA1 could not be made")};
  return {base64::Encode(mac), {}};
}

Result<std::string> V2Signer::Sign(Request& req, std::chrono::system_clock::time_point now) const {
  for (const auto& [name, value] : req.Header) {
    if (!http::ValidHeaderName(name) || !http::ValidHeaderValue(value)) {
      return {{}, errors::Errorf("header %q cannot be signed as it would be sent", name)};
    }
  }
  // Must come before V2StringToSign, which reads the Date header.
  if (!req.Header.Has("Date")) req.Header.Set("Date", FormatHTTPDate(now));
  req.Header.Del("Authorization");
  const std::string toSign = V2StringToSign(req, params_);
  auto [sig, err] = V2Signature(creds_.SecretKey, toSign);
  if (err) return {{}, err};
  req.Header.Set("Authorization", params_.AuthPrefix + " " + creds_.AccessKey + ":" + sig);
  return {"string to sign:\n" + maskLines(toSign, std::string::npos), {}};
}

}  // namespace tarnwell::vendor_clients::common
