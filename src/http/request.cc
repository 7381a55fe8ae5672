/*
 * Assembles a request's URL and log text from parts that are set one by one, and reads a reply
 * through accessors that tolerate a missing one. The protocol feeds the default port, so it has to
 * be set before the host, as SetEndpoint does. QueryString supplies the tail of GenerateUrl, whose
 * result String prints masked. Without an HttpResponse, the Response accessors give empty text, 0,
 * -1 or null instead of failing.
 */
#include "http/request.h"

#include "base/strfmt.h"
#include "base/strings.h"
#include "http/secrets.h"
#include "util/util.h"

namespace tarnwell::http {

void Request::SetHTTPClient(std::shared_ptr<Client> client) {
  if (client) httpClient_ = std::move(client);
}

void Request::SetContext(std::optional<tarnwell::Context> ctx) {
  if (ctx) ctx_ = std::move(ctx);
}

std::string Request::Endpoint() const {
  if (host_.empty()) return "";
  return protocol_ + "://" + host_;
}

void Request::SetEndpoint(const std::string& endpoint) {
  size_t sep = endpoint.find("://");
  if (sep != std::string::npos) {
    protocol_ = endpoint.substr(0, sep);
    SetHost(endpoint.substr(sep + 3));
  } else {
    protocol_ = "http";
    SetHost(endpoint);
  }
}

// The host text keeps its port, and port_ holds the number as well. A port once set sticks: "h:81"
// followed by "g" leaves 81, and the defaults apply only while port_ is 0.
void Request::SetHost(std::string host) {
  host_ = std::move(host);
  size_t colon = host_.find(':');
  if (colon != std::string::npos) {
    auto [p, err] = strings::ParseInt(std::string_view(host_).substr(colon + 1), 10, 64);
    if (!err) port_ = static_cast<int>(p);
  }
  if (port_ == 0) {
    if (protocol_ == "http") {
      port_ = 80;
    } else if (protocol_ == "https") {
      port_ = 443;
    }
  }
}

// Matches the name exactly as it was set, case included, unlike Response::GetHeader. An absent
// header and an empty one both read as empty text.
std::string Request::Header(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? "" : it->second;
}

void Request::SetHeader(const std::string& name, std::string value) {
  headers_[name] = std::move(value);
}

std::string Request::Param(const std::string& key) const {
  auto it = params_.find(key);
  return it == params_.end() ? "" : it->second;
}

void Request::SetParam(const std::string& key, std::string value) {
  params_[key] = std::move(value);
}

// The table is sorted by key, so the result doesn't depend on the order of the SetParam calls: b
// empty and a set to 1 give "a=1&b".
std::string Request::QueryString() const {
  std::string out;
  for (const auto& [k, v] : params_) {
    if (!out.empty()) out += '&';
    out += util::UriEncode(k, true);
    if (!v.empty()) {
      out += '=';
      out += util::UriEncode(v, true);
    }
  }
  return out;
}

std::string Request::GenerateUrl(bool addPort) const {
  if (addPort) {
    return strfmt::Sprintf("%s://%s:%d%s?%s", protocol_, host_, port_, uri_, QueryString());
  }
  return strfmt::Sprintf("%s://%s%s?%s", protocol_, host_, uri_, QueryString());
}

// The URL and each header value pass through a mask before they enter the text; a field added here
// that can hold a secret needs the same.
std::string Request::String() const {
  std::string lines;
  for (const auto& [name, value] : headers_) {
    if (!lines.empty()) lines += '\n';
    lines += '\t';
    lines += name;
    lines += '=';
    lines += MaskHeaderValue(name, value);
  }
  return strfmt::Sprintf("\t%s %s\n%v", method_, MaskUrl(GenerateUrl(false)), lines);
}

std::string Response::StatusText() const { return httpResponse_ ? httpResponse_->Status : ""; }

int Response::StatusCode() const { return httpResponse_ ? httpResponse_->StatusCode : 0; }

std::string Response::Protocol() const { return httpResponse_ ? httpResponse_->Proto : ""; }

std::string Response::GetHeader(const std::string& name) const {
  return httpResponse_ ? httpResponse_->Header.Get(name) : "";
}

// Names that differ only in case fall together: "x-a: 1" followed by "X-A: 2" gives the single
// entry "X-A" with the value 1.
std::map<std::string, std::string> Response::GetHeaders() const {
  std::map<std::string, std::string> out;
  if (!httpResponse_) return out;
  for (const auto& [name, value] : httpResponse_->Header) {
    out.emplace(CanonicalHeaderKey(name), value);  // emplace keeps the first value
  }
  return out;
}

int64_t Response::ContentLength() const {
  return httpResponse_ ? httpResponse_->ContentLength : -1;
}

// Shares the stream with the HttpResponse, so reading or closing it here affects both.
std::shared_ptr<io::ReadCloser> Response::Body() const {
  return httpResponse_ ? httpResponse_->Body : nullptr;
}

}  // namespace tarnwell::http
