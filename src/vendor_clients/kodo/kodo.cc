/*
 * Makes signed download addresses by plain text functions, and asks a management endpoint for a
 * file's size and type. For a download, the result of MakePublicURL goes into MakePrivateURL,
 * which signs that text as it stands, so escaping has to be finished by then. Stat puts bucket and
 * key into the path, signs with ManagementToken, sends the request and reads the JSON reply.
 */
#include "vendor_clients/kodo/kodo.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/errors.h"
#include "base/strings.h"
#include "http/header_url.h"
#include "util/util.h"
#include "vendor_clients/common/document.h"

namespace tarnwell::vendor_clients::kodo {

std::string EscapeKey(std::string_view key) {
  return http::PercentEscape(key, "-._~!$&'()*+,;=:@/[]");
}

Result<std::string> MakePublicURL(std::string_view domain, std::string_view key) {
  std::string d(domain);
  while (!d.empty() && d.back() == '/') d.pop_back();
  auto [u, err] = http::Url::Parse(d);
  if (err) return {{}, errors::Errorf("parse download domain %s: %s", d, err.Text())};
  // An address can parse and still lack a usable scheme or a host, so this is checked apart from
  // the parse error.
  if ((u.Scheme != "http" && u.Scheme != "https") || u.Host.empty()) {
    return {{}, errors::Errorf("parse download domain %s: not an http or https address with a host",
                               d)};
  }
  return {d + "/" + EscapeKey(key), {}};
}

std::string UrlSafeBase64(std::string_view data) {
  std::string b = base64::Encode(data);
  for (char& c : b) {
    // "+" and "/" have meanings of their own inside an address; the "=" padding is kept.
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b;
}

std::string MakePrivateURL(const Mac& mac, std::string_view publicURL, int64_t deadline) {
  std::string u(publicURL);
  u += u.find('?') == std::string::npos ? "?e=" : "&e=";
  u += std::to_string(deadline);
  const std::string digest = util::HmacSha1(mac.SecretKey, u);
  if (digest.empty()) return {};
  return u + "&token=" + mac.AccessKey + ":" + UrlSafeBase64(digest);
}

std::string ManagementToken(const Mac& mac, std::string_view url, std::string_view body) {
  std::string_view rest = url;
  if (size_t at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  size_t slash = rest.find('/');
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const std::string digest = util::HmacSha1(mac.SecretKey, target + "\n" + std::string(body));
  return "QBox " + mac.AccessKey + ":" + UrlSafeBase64(digest);
}

std::string EncodedEntry(std::string_view bucket, std::string_view key) {
  // URL-safe Base64 holds no "/", so a key with slashes stays one path segment in Stat.
  return UrlSafeBase64(std::string(bucket) + ":" + std::string(key));
}

Result<FileInfo> Client::Stat(std::string_view resourceHost, std::string_view bucket,
                              std::string_view key, const Context& ctx) const {
  std::string host(resourceHost);
  while (!host.empty() && host.back() == '/') host.pop_back();
  // A host given without a scheme gets https; one that names its scheme keeps it.
  if (host.find("://") == std::string::npos) host = "https://" + host;
  const std::string url = host + "/stat/" + EncodedEntry(bucket, key);
  auto [u, perr] = http::Url::Parse(url);
  if (perr) return {{}, errors::Errorf("kodo resource host %s: %s", host, perr.Text())};
  auto req = std::make_shared<http::HttpRequest>();
  req->Method = "GET";
  req->URL = u;
  req->Host = u.Host;
  req->Ctx = ctx;
  req->Header.Set("Authorization", ManagementToken(mac_, url, ""));
  // A copy, so that the redirect rule set next does not reach other users of the shared client. A
  // redirect then comes back as the reply itself and fails the check for status 200.
  http::Client c = *http_;
  c.CheckRedirect = [](const http::HttpRequest&,
                       const std::vector<std::shared_ptr<http::HttpRequest>>&) {
    return http::ErrUseLastResponse;
  };
  auto [resp, err] = c.Do(req);
  if (err) return {{}, err};
  std::string text;
  if (resp->Body) {
    auto [t, rerr] = common::ReadDocument(*resp->Body);
    (void)resp->Body->Close();
    // Looked at only after Close, so the body is closed on a failed read as well.
    if (rerr) return {{}, errors::Errorf("kodo stat: %s", rerr.Text())};
    text = t;
  }
  nlohmann::json doc = common::ParseJsonDocument(text);
  // The body is parsed before this check because an error reply carries its reason in the same
  // JSON form.
  if (resp->StatusCode != 200) {
    std::string reason =
        doc.is_object() && doc.contains("error") && doc["error"].is_string() ? doc["error"] : "";
    return {{}, errors::Errorf("kodo stat: status %d, error %q, reqid %s", resp->StatusCode,
                               reason, resp->Header.Get("X-Reqid"))};
  }
  if (!doc.is_object() || !doc.contains("fsize") || !doc["fsize"].is_number_integer()) {
    return {{}, errors::New("kodo stat: the reply holds no file size")};
  }
  FileInfo fi;
  fi.Fsize = doc["fsize"].get<int64_t>();
  // A reply without a type is a standard file (the service leaves out the default).
  if (doc.contains("type")) {
    // A type that is present but not an integer is refused, since leaving it at 0 would report a
    // standard file.
    if (!doc["type"].is_number_integer()) {
      return {{}, errors::New("kodo stat: the reply's type is no number")};
    }
    fi.Type = doc["type"].get<int>();
  }
  // Hash and MIME type are optional: if missing or not strings, they stay empty and the call still
  // succeeds.
  if (doc.contains("hash") && doc["hash"].is_string()) fi.Hash = doc["hash"];
  if (doc.contains("mimeType") && doc["mimeType"].is_string()) fi.MimeType = doc["mimeType"];
  return {fi, {}};
}

}  // namespace tarnwell::vendor_clients::kodo
