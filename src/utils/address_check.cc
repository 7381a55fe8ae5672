#include "utils/address_check.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "base/strings.h"

namespace tarnwell::utils {

namespace {

class GetaddrinfoResolver : public Resolver {
 public:
  Result<std::vector<util::IPAddress>> LookupHost(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
      return {{}, errors::Errorf("lookup %s: %s", host, why)};
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    std::vector<util::IPAddress> out;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      util::IPAddress a;
      if (ai->ai_family == AF_INET) {
        a.is_v4 = true;
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr,
                    4);
      } else if (ai->ai_family == AF_INET6) {
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr,
                    16);
      } else {
        continue;
      }
      bool seen = false;
      for (const auto& b : out) seen = seen || b == a;
      if (!seen) out.push_back(a);
    }
    if (out.empty()) return {{}, errors::Errorf("lookup %s: no such host", host)};
    return {std::move(out), {}};
  }
};

std::atomic<Resolver*> g_resolver{nullptr};

// Process-wide and never destroyed: checks may run on threads that outlive main.
Mutex& g_domain_mu = *new Mutex();
std::string& g_domain GUARDED_BY(g_domain_mu) = *new std::string();

// The private and shared IPv4 ranges and 127.0.0.1, reported with their own text; every other
// internal address is reported with the resolution text.
bool isPrivateRange(const util::IPAddress& a) {
  if (!a.is_v4) return false;
  auto kind = util::ClassifyAddress(a);
  if (kind == util::AddressKind::kPrivate || kind == util::AddressKind::kShared) return true;
  return a.bytes[0] == 127 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 1;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strings::EqualFold(s.substr(0, prefix.size()), prefix);
}

std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The host of a URL (without port, brackets or zone), as curl reads it, so the host checked is
// the host that a curl-based client would connect to (curl also normalises numeric IPv4 forms).
Result<std::string> urlHost(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return {{}, errors::New("parse url failed: out of memory")};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return {{}, errors::Errorf("parse url failed: %s", curl_url_strerror(rc))};
  char* host = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  if (rc != CURLUE_OK) return {{}, errors::Errorf("parse url failed: %s", curl_url_strerror(rc))};
  std::string out(stripBrackets(host));
  curl_free(host);
  if (out.empty()) return {{}, errors::New("parse url failed: no host")};
  return {std::move(out), {}};
}

// The host test behind SSRFCheck.
Error checkFetchUrl(const std::string& host) {
  if (util::HostInDomain(host, ObjectStorageDomain())) return {};
  auto [addrs, err] = LookupHost(host);
  if (err) return err;
  for (const auto& a : addrs) {
    if (isPrivateRange(a)) {
      return errors::Errorf("host: %s has an internal address: %s", host, a.String());
    }
  }
  // Loopback, link-local and every other internal kind. The first look-up's answer is reused
  // rather than asking the resolver a second time, which could only answer differently.
  for (const auto& a : addrs) {
    if (util::IsInternalAddress(a)) {
      return errors::Errorf("host: %s has an internal ip addrress: %s in the resolution", host,
                            a.String());
    }
  }
  return {};
}

}  // namespace

Resolver& SystemResolver() {
  static GetaddrinfoResolver* r = new GetaddrinfoResolver();
  return *r;
}

void SetResolver(Resolver* resolver) { g_resolver.store(resolver, std::memory_order_release); }

Result<std::vector<util::IPAddress>> LookupHost(const std::string& host) {
  if (auto lit = util::ParseIPLiteral(host)) return {{*lit}, {}};
  Resolver* r = g_resolver.load(std::memory_order_acquire);
  return (r != nullptr ? *r : SystemResolver()).LookupHost(host);
}

void SetObjectStorageDomain(std::string domain) {
  MutexLock l(g_domain_mu);
  g_domain = std::move(domain);
}

std::string ObjectStorageDomain() {
  MutexLock l(g_domain_mu);
  return g_domain;
}

bool CheckInternalIP(std::string_view address) { return util::IsInternalIPLiteral(address); }

Error SSRFCheck(std::string_view source) {
  std::string url(source);
  // Only a real scheme counts: "httpbin.example:80" is a host, not a URL.
  if (!hasPrefixFold(source, "http://") && !hasPrefixFold(source, "https://")) {
    url = "http://" + url;
  }
  auto [host, err] = urlHost(url);
  if (err) return err;
  return checkFetchUrl(host);
}

Result<std::vector<std::string>> GetValidFetchAddrs(std::string_view text, int max) {
  if (max < 1) return {{}, errors::Errorf("invalid max addrs num: %d", max)};
  std::string host(text);
  std::string port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close != std::string_view::npos && (close + 1 == text.size() || text[close + 1] == ':')) {
      host = std::string(text.substr(1, close - 1));
      if (close + 1 < text.size()) port = std::string(text.substr(close + 2));
    }
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos &&
                                            text.find(':', colon + 1) == std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  }
  if (util::HostInDomain(host, ObjectStorageDomain())) return {{std::string(text)}, {}};

  auto [addrs, err] = LookupHost(host);
  if (err) return {{}, err};
  std::vector<std::string> out;
  int refused = 0;
  for (const auto& a : addrs) {
    if (util::IsInternalAddress(a)) {
      ++refused;
      continue;
    }
    std::string s = a.String();
    if (!port.empty()) s = (a.is_v4 ? s : "[" + s + "]") + ":" + port;
    out.push_back(std::move(s));
    if (static_cast<int>(out.size()) >= max) break;
  }
  if (!out.empty()) return {std::move(out), {}};
  return {{}, errors::New(refused > 0 ? "no valid addrs" : "get empty addrs")};
}

bool CheckIsIP(std::string_view endpoint) {
  std::string_view s = endpoint;
  if (s.starts_with("http://")) s.remove_prefix(7);
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 != s.size() && s[close + 1] != ':') return false;
    auto a = util::ParseIPLiteral(s.substr(1, close - 1));
    return a && !a->is_v4;
  }
  if (util::ParseIPLiteral(s)) return true;  // a bare IPv6 literal holds colons of its own
  if (size_t colon = s.rfind(':'); colon != std::string_view::npos) s = s.substr(0, colon);
  return util::ParseIPLiteral(s).has_value();
}

}  // namespace tarnwell::utils
