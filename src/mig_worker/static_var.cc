#include "mig_worker/static_var.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <limits>

#include "base/errors.h"
#include "base/strfmt.h"
#include "http/client_config.h"
#include "utils/address_check.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {

Chan<Empty>* MaxConcurrencyCh = nullptr;
int64_t MultiMaxConcurrency = 0;
int64_t MaxRetry = 0;
int64_t BlockSize = 0;
int64_t MultipartUploadThreshold = 0;
std::shared_ptr<http::Transport> DefaultTransport;
std::shared_ptr<http::Client> HTTPClient;
std::shared_ptr<safehttp::Client> SafeHTTPClient;
std::shared_ptr<http::Client> RukHTTPClient;
std::string ClientLocalIP;

namespace wlog = worker_log;

namespace {

int clampInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < 0) return 0;
  return static_cast<int>(v);
}

// The host of "host:port", "[v6]:port" or a bare host.
std::string hostOf(const std::string& address) {
  auto [hp, err] = http::SplitHostPort(address);
  if (!err) return hp.first;
  if (address.size() > 1 && address.front() == '[' && address.back() == ']') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

}  // namespace

TransportSettings transportSettingsOf(const Configure& c) {
  using std::chrono::seconds;
  TransportSettings s;
  s.ConnectTimeout = seconds(c.HTTP.ConnectTimeout);
  s.KeepAlive = seconds(c.HTTP.KeepAlive);
  s.IdleConnTimeout = seconds(c.HTTP.IdleConnTimeout);
  s.TLSHandshakeTimeout = seconds(c.HTTP.TLSHandshakeTimeout);
  s.ResponseHeaderTimeout = seconds(c.HTTP.ResponseHeaderTimeout);
  s.LowSpeedTimeout =
      seconds(c.HTTP.LowSpeedTimeout > 0 ? c.HTTP.LowSpeedTimeout : kDefaultLowSpeedTimeout);
  s.InsecureSkipVerify = c.HTTP.InsecureSkipVerify;
  s.MaxIdleConns = clampInt(c.HTTP.MaxIdleConns);
  s.MaxIdleConnsPerHost = clampInt(c.HTTP.MaxIdleConnsPerHost);
  s.IsCheckInternalIP = c.Worker.IsCheckInternalIP;
  s.GetValidAddrsMaxNum = clampInt(c.HTTP.GetValidAddrsMaxNum);
  s.InternalAccessWhites = c.Worker.InternalAccessWhites;
  return s;
}

std::shared_ptr<http::Transport> newWorkerTransport(const TransportSettings& s) {
  http::ClientConfig cfg;
  cfg.DialTimeout = s.ConnectTimeout;
  // A keep-alive of 0 would mean the dialer's default; the setting's 0 means the same here.
  cfg.KeepAlive = s.KeepAlive;
  // Every read and write of a connection must move a byte within the low-speed limit: a stalled
  // peer fails the transfer instead of holding its task for ever.
  cfg.ReadTimeout = s.LowSpeedTimeout;
  cfg.WriteTimeout = s.LowSpeedTimeout;
  cfg.TLSHandshakeTimeout = s.TLSHandshakeTimeout;
  cfg.IdleConnectionTimeout = s.IdleConnTimeout;
  cfg.ResponseHeaderTimeout = s.ResponseHeaderTimeout;
  cfg.NoVerifySSL = s.InsecureSkipVerify;
  std::shared_ptr<http::Transport> t = http::NewTransportCustom(cfg);
  t->MaxIdleConns = s.MaxIdleConns;
  t->MaxIdleConnsPerHost = s.MaxIdleConnsPerHost;
  t->Proxy = nullptr;

  std::shared_ptr<http::Dialer> dialer = http::NewDialer(cfg);
  // The whitelist as the safe client matches it, so both checks let the same hosts through.
  auto whitelist = std::make_shared<safehttp::Client>();
  whitelist->SetWhitelist(s.InternalAccessWhites);
  const bool check = s.IsCheckInternalIP;
  const int maxAddrs = s.GetValidAddrsMaxNum;
  t->SetDialContext([dialer, whitelist, check, maxAddrs](
                        const Context& ctx, const std::string& network,
                        const std::string& address) -> Result<std::shared_ptr<http::Conn>> {
    std::vector<std::string> raddrs{address};
    if (check && !whitelist->isInWhitelist(hostOf(address))) {
      auto [valid, err] = utils::GetValidFetchAddrs(address, maxAddrs);
      if (err)
        return {nullptr, http::NewTransportError(http::ErrorKind::kConnect, err.Text(), err)};
      raddrs = std::move(valid);
    }
    wlog::Logger.Debug("network=%s addr=%s raddrs=%+v", network, address, raddrs);
    for (const std::string& a : raddrs) {
      auto [conn, err] = dialer->DialContext(ctx, network, a);
      if (!err && conn) return {conn, Error()};
      if (ctx.Done()) return {nullptr, err};
    }
    return {nullptr,
            http::NewTransportError(
                http::ErrorKind::kConnect,
                strfmt::Sprintf(
                    "connect to %s via %+v failed, perhaps the URL is an internal network resource",
                    address, raddrs))};
  });
  return t;
}

std::shared_ptr<http::Client> newRukHTTPClient(const TransportSettings& s) {
  auto c = std::make_shared<http::Client>();
  c->Transport = newWorkerTransport(s);
  // The object storage client is made with redirects disabled: a redirect is its caller's answer.
  c->CheckRedirect = [](const http::HttpRequest&,
                        const std::vector<std::shared_ptr<http::HttpRequest>>&) {
    return http::ErrUseLastResponse;
  };
  return c;
}

std::shared_ptr<safehttp::Client> newSafeClient(const std::shared_ptr<http::Transport>& t,
                                                const http::Client& plain,
                                                const TransportSettings& s,
                                                http::LookupHostFunc lookup) {
  auto safe = std::make_shared<safehttp::Client>();
  safe->Transport = t;
  safe->CheckRedirect = plain.CheckRedirect;
  safe->Jar = plain.Jar;
  safe->Timeout = plain.Timeout;
  safe->LookupHost = std::move(lookup);
  if (s.IsCheckInternalIP) {
    safe->Mode = safehttp::ModeCheck;
    for (const std::string& w : s.InternalAccessWhites) safe->SetWhitelist(w);
  } else {
    safe->Mode = safehttp::ModeOpen;
  }
  // Now rather than at its first request: the check wraps the shared transport's dial step, and
  // the plain client's requests must not go out unchecked until the safe client is first used.
  safe->Prepare();
  return safe;
}

void StaticVarInit() {
  // Process-wide and never destroyed: task threads use them until the process ends.
  DefaultFlowControl =
      new FlowControl(Cfg.Worker.MaxBandWidth,
                      saturatingMul(Cfg.Migration.BlockSize, Cfg.Migration.MultiMaxConcurrency),
                      Cfg.Worker.MaxMemUsed);
  MaxConcurrencyCh =
      new Chan<Empty>(static_cast<size_t>(std::max<int64_t>(Cfg.Worker.MaxConcurrency, 1)));
  MultiMaxConcurrency = Cfg.Migration.MultiMaxConcurrency;
  MaxRetry = Cfg.Worker.MaxRetry;
  BlockSize = Cfg.Migration.BlockSize;
  MultipartUploadThreshold = Cfg.Migration.MultipartUploadThreshold;

  TransportSettings s = transportSettingsOf(Cfg);
  DefaultTransport = newWorkerTransport(s);
  HTTPClient = std::make_shared<http::Client>();
  HTTPClient->Transport = DefaultTransport;
  SafeHTTPClient = newSafeClient(DefaultTransport, *HTTPClient, s);
  RukHTTPClient = newRukHTTPClient(s);

  auto [ip, err] = ExternalIP();
  ClientLocalIP = err ? "0.0.0.0" : ip;
}

std::string endpointHost(const std::string& endpoint) {
  // The authority of "scheme://user@host:port/path?query", or of "host:port/path".
  std::string rest = endpoint;
  if (size_t p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  return hostOf(rest);
}

Error checkUserEndpoint(const safehttp::Client& safe, const std::string& endpoint) {
  std::string host = endpointHost(endpoint);
  if (host.empty()) return errors::Errorf("endpoint %q has no host", endpoint);
  // Whitelisted, or (checking mode) an IP literal that is not internal.
  if (safe.isValidHost(host)) return {};
  auto [valid, err] = safe.getValidAddrs(Context::Background(), host);
  if (err) return errors::Errorf("check endpoint %s: %w", endpoint, err);
  // Every address must pass, not only some: a name that also points inside is refused here even
  // though the dial step would connect only to its outside addresses.
  auto [all, lerr] = safe.LookupHost ? safe.LookupHost(Context::Background(), host)
                                     : safehttp::netLookupHostFunc(Context::Background(), host);
  if (valid.empty() || lerr || valid.size() != all.size()) {
    return errors::Errorf("endpoint %s is an internal network resource, refused", endpoint);
  }
  return {};
}

Error CheckUserEndpoint(const std::string& endpoint) {
  if (!Cfg.Worker.IsCheckInternalIP || !SafeHTTPClient) return {};
  return checkUserEndpoint(*SafeHTTPClient, endpoint);
}

std::optional<std::array<uint8_t, 4>> getIPFromAddr(const sockaddr* addr) {
  if (addr == nullptr) return std::nullopt;
  std::array<uint8_t, 4> ip{};
  if (addr->sa_family == AF_INET) {
    std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
  } else if (addr->sa_family == AF_INET6) {
    const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) != 0) return std::nullopt;
    std::memcpy(ip.data(), b + 12, 4);
  } else {
    return std::nullopt;
  }
  if (ip[0] == 127) return std::nullopt;  // loopback
  return ip;
}

Result<std::string> ExternalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return {"", errors::Errorf("list interface addresses: %s", std::strerror(errno))};
  }
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);
  // Interfaces in their index order, as the system lists them.
  struct if_nameindex* names = if_nameindex();
  std::vector<std::string> order;
  if (names != nullptr) {
    for (struct if_nameindex* n = names; n->if_index != 0; ++n) order.emplace_back(n->if_name);
    if_freenameindex(names);
  }
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {  // interfaces without an index
    bool known = false;
    for (const auto& o : order) known = known || o == a->ifa_name;
    if (!known) order.emplace_back(a->ifa_name);
  }
  for (const std::string& name : order) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (name != a->ifa_name) continue;
      if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
      if (auto ip = getIPFromAddr(a->ifa_addr)) {
        return {strfmt::Sprintf("%d.%d.%d.%d", (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]), Error()};
      }
    }
  }
  return {"", errors::New("connected to the network?")};
}

}  // namespace tarnwell::mig_worker
