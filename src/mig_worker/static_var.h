// The worker's process-wide state, built once by StaticVarInit from `Cfg` after CheckValid and
// only read afterwards (the quotas and the slots of MaxConcurrencyCh change as tasks run):
// the quotas, the semaphore of running tasks, the tuning globals, the transport with its
// address-checking dial step, the plain and the safe HTTP clients, and the address reported to
// the agent. StaticVarInit runs on the main thread before any worker thread exists; nothing here
// is ever destroyed.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error_value.h"
#include "http/transport.h"
#include "mig_worker/configure.h"
#include "mig_worker/flow_control.h"
#include "safehttp/safehttp.h"

namespace tarnwell::mig_worker {

// One slot per running task; capacity MaxConcurrency.
extern Chan<Empty>* MaxConcurrencyCh;
extern int64_t MultiMaxConcurrency;
extern int64_t MaxRetry;
extern int64_t BlockSize;
extern int64_t MultipartUploadThreshold;
// Every source and destination of the worker sends through this transport (HTTPClient and
// SafeHTTPClient share it), so each inherits its deadlines and its address check; the object
// storage clients have a twin of it (RukHTTPClient).
extern std::shared_ptr<http::Transport> DefaultTransport;
extern std::shared_ptr<http::Client> HTTPClient;
extern std::shared_ptr<safehttp::Client> SafeHTTPClient;
// What the object storage clients of the client cache send through: a transport of its own made
// from the same settings as DefaultTransport (deadlines, low-speed limit, keep-alive, pool sizes,
// and the checking dial step of IsCheckInternalIP with its whitelist and the object storage
// domain's exemption, as the getters' own check has them), without the safe client's wrapping,
// and no redirects followed. Null until StaticVarInit.
extern std::shared_ptr<http::Client> RukHTTPClient;
extern std::string ClientLocalIP;

void StaticVarInit();

// ---- Pieces of StaticVarInit, also used by tests ----

// What the worker's transport is made of, durations typed.
struct TransportSettings {
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds KeepAlive{0};
  std::chrono::nanoseconds IdleConnTimeout{0};
  std::chrono::nanoseconds TLSHandshakeTimeout{0};
  std::chrono::nanoseconds ResponseHeaderTimeout{0};
  std::chrono::nanoseconds LowSpeedTimeout{0};  // no byte moved for this long: the transfer fails
  bool InsecureSkipVerify = false;
  int MaxIdleConns = 0;
  int MaxIdleConnsPerHost = 0;
  bool IsCheckInternalIP = false;
  int GetValidAddrsMaxNum = 0;
  std::vector<std::string> InternalAccessWhites;
};
TransportSettings transportSettingsOf(const Configure& c);

// The transport with the checking dial step, and the safe client over it (prepared, so its check
// wraps the transport's dial step before the first request of either client). `lookup` resolves
// host names for the safe client's check (null: the system resolver).
std::shared_ptr<http::Transport> newWorkerTransport(const TransportSettings& s);
std::shared_ptr<safehttp::Client> newSafeClient(const std::shared_ptr<http::Transport>& t,
                                                const http::Client& plain,
                                                const TransportSettings& s,
                                                http::LookupHostFunc lookup = nullptr);
// The client of RukHTTPClient: newWorkerTransport(s), redirects handed back to the caller.
std::shared_ptr<http::Client> newRukHTTPClient(const TransportSettings& s);

// With IsCheckInternalIP on, whether a user-given endpoint or URL ("https://h:1/p", "h:1",
// "h") may be contacted: its host must be whitelisted or have only addresses that are not
// internal. Sources call it before they build a client for the endpoint; the dial step checks
// again, on the addresses it connects to. With the switch off (or before StaticVarInit) every
// endpoint passes.
Error CheckUserEndpoint(const std::string& endpoint);
Error checkUserEndpoint(const safehttp::Client& safe, const std::string& endpoint);

// The host of a user-given endpoint or URL ("https://u@h:1/p", "h:1", "[::1]:1", "h"): scheme,
// user part, port and path left out; empty when there is none.
std::string endpointHost(const std::string& endpoint);

// The first IPv4 address of an interface that is up and not loopback.
Result<std::string> ExternalIP();
// The four bytes of an interface address that is IPv4 (also IPv4-mapped IPv6) and not loopback.
std::optional<std::array<uint8_t, 4>> getIPFromAddr(const sockaddr* addr);

}  // namespace tarnwell::mig_worker
