// Settings of the core's HTTP clients and the process-wide clients built from them: ClientConfig
// with its defaults and merge, the Dialer that gives every connection its read/write limits and
// hooks (timeoutConn), NewTransportCustom, and the shared, exclusive and adopted clients.
//
// Ownership: the shared client, the default client and the process-wide transport live until the
// process ends; exclusive clients belong to their callers. Thread-safety: every function may be
// called from any thread; the shared client is set up once (the first initialiser wins) and the
// process-wide references are read and replaced atomically.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "http/client.h"
#include "http/dial.h"

namespace tarnwell::http {

// Package defaults.
inline constexpr int defaultMaxIdleConnsPerHost = 500;
inline constexpr std::chrono::nanoseconds defaultResponseHeaderTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds defaultDialTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds defaultKeepAlive = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds defaultSmallInterval = std::chrono::seconds(600);
inline constexpr std::chrono::nanoseconds defaultLargeInterval = std::chrono::seconds(1200);
inline constexpr std::chrono::nanoseconds defaultTLSHandshakeTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds defaultIdleConnTimeout = std::chrono::seconds(90);
inline constexpr std::chrono::nanoseconds defaultHTTPClientTimeout = std::chrono::seconds(1200);

struct ClientConfig {
  bool RedirectDisabled = false;
  bool DisableKeepAlives = false;
  bool NoVerifySSL = false;  // honoured by NewTransportCustom only; never taken by Copy
  std::optional<std::chrono::nanoseconds> DialTimeout;
  std::optional<std::chrono::nanoseconds> KeepAlive;
  std::optional<std::chrono::nanoseconds> ReadTimeout;
  std::optional<std::chrono::nanoseconds> WriteTimeout;
  std::optional<std::chrono::nanoseconds> TLSHandshakeTimeout;
  std::optional<std::chrono::nanoseconds> IdleConnectionTimeout;
  std::optional<std::chrono::nanoseconds> ResponseHeaderTimeout;
  std::optional<std::chrono::nanoseconds> HTTPClientTimeout;
  // Run after every successful read / write of a connection's body bytes (see Dialer).
  std::vector<IoHook> PostRead;
  std::vector<IoHook> PostWrite;

  // Takes both keep-alive/redirect flags, every duration src has, and appends src's hooks;
  // nothing when src is null.
  void Copy(const ClientConfig* src);
};

// Flags false; dial 30 s, keep-alive 30 s, TLS 10 s, idle 90 s, headers 60 s, overall 1200 s.
ClientConfig DefaultClientConfig();

// A copy of DefaultClientConfig with each given configuration copied over it in order (null ones
// change nothing).
ClientConfig MergeWithDefaultConfig(std::initializer_list<const ClientConfig*> configs = {});

// Dials plain TCP and wraps each connection in a timeoutConn carrying this dialer's limits and
// hooks. Made by NewDialer (a dialer made otherwise works too: its connections keep a copy of
// it); the intervals may be shortened by tests.
class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  NetDialer dialer;  // connect time-out and keep-alive period
  std::optional<std::chrono::nanoseconds> ReadTimeout;
  std::optional<std::chrono::nanoseconds> WriteTimeout;
  std::vector<IoHook> postRead;
  std::vector<IoHook> postWrite;
  std::chrono::nanoseconds smallInterval = defaultSmallInterval;
  std::chrono::nanoseconds largeInterval = defaultLargeInterval;

  Result<std::shared_ptr<Conn>> DialContext(const Context& ctx, const std::string& network,
                                            const std::string& address);
  Result<std::shared_ptr<Conn>> Dial(const std::string& network, const std::string& address);
};

std::shared_ptr<Dialer> NewDialer(const ClientConfig& config);

// One connection with its deadline rules. libcurl owns the socket reads and writes, so the rules
// are enforced by the transfer engine from the transfer's progress: without readTimeout a single
// read may wait smallInterval (600 s); with it, a read must come within readTimeout of the last
// byte read (writes alike). The hooks of the dialer run on the body bytes moved.
class timeoutConn : public Conn {
 public:
  timeoutConn(std::shared_ptr<Conn> conn, std::chrono::nanoseconds smallInterval,
              std::chrono::nanoseconds largeInterval,
              std::optional<std::chrono::nanoseconds> readTimeout,
              std::optional<std::chrono::nanoseconds> writeTimeout,
              std::shared_ptr<const Dialer> dialer);

  int Fd() const override { return conn_->Fd(); }
  int Release() override { return conn_->Release(); }
  Error Close() override { return conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::optional<std::chrono::nanoseconds> ReadWaitLimit() const override;
  std::optional<std::chrono::nanoseconds> WriteWaitLimit() const override;
  void AfterRead(size_t n) override;
  void AfterWrite(size_t n) override;
  const std::shared_ptr<const Dialer>& dialer() const { return dialer_; }

 private:
  std::shared_ptr<Conn> conn_;
  std::chrono::nanoseconds smallInterval_;
  std::chrono::nanoseconds largeInterval_;
  std::optional<std::chrono::nanoseconds> readTimeout_;
  std::optional<std::chrono::nanoseconds> writeTimeout_;
  std::shared_ptr<const Dialer> dialer_;  // null for connections of the InitClient transport
};

// A transport dialling through NewDialer(config): 500 idle connections per host (none without
// keep-alives), the configuration's TLS, response-header and idle time-outs, no proxy, and
// certificates verified unless NoVerifySSL. Durations the configuration lacks count as none.
std::shared_ptr<Transport> NewTransportCustom(const ClientConfig& config);

// The shared client, once per process (together with InitClientWithTimeout, the first wins):
// no overall time-out, a transport with 500 idle connections per host, 60 s for the headers,
// connections without read/write time-outs or hooks. Only RedirectDisabled and
// DisableKeepAlives of config are used.
void InitClient(const ClientConfig& config);
// The shared client, once per process: merged config, NewTransportCustom, its overall time-out.
void InitClientWithTimeout(const ClientConfig& config);
// A new client of the caller's own on every call; its transport becomes the process-wide one.
std::shared_ptr<Client> InitExclusiveHTTPClient(const ClientConfig& config);
// Adopts the transport of a caller's client as the process-wide one when it is a Transport.
// A null client gives NilHTTPClient.
Error InitWithSpecifiedClient(const std::shared_ptr<Client>& client);

// "custom HTTP Client is nil"
extern const Error NilHTTPClient;

// The process-wide references (null until set).
std::shared_ptr<Client> SharedHTTPClient();
std::shared_ptr<Transport> ProcessTransport();
// The client used when no other is set up: NewTransportCustom(DefaultClientConfig()), 1200 s.
std::shared_ptr<Client> DefaultHTTPClient();

}  // namespace tarnwell::http
