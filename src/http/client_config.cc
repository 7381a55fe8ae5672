// Client settings, the dialer with per-connection limits and hooks, and the process-wide clients.
#include "http/client_config.h"

#include <mutex>

#include "base/mutex.h"
#include "util/log/log.h"

namespace tarnwell::http {

namespace ulog = tarnwell::util::log;

// Turns ClientConfig settings into dialers, transports and clients, and keeps the process-wide
// client and transport. A configuration can be laid over the defaults; NewDialer then takes the
// connection limits and hooks from it, and the transport's dial function wraps connections in a
// timeoutConn that reports those limits. The two shared initialisers use one once-flag, so
// whichever completes first settles the shared client. The process transport is a separate
// reference, which exclusive and adopted clients can replace later; one mutex guards both.
const Error NilHTTPClient = errors::New("custom HTTP Client is nil");

// The two flags are overwritten even when src holds false, so a later configuration can switch off
// what an earlier one switched on. Hooks pile up instead: those already present run before the
// ones src adds.
void ClientConfig::Copy(const ClientConfig* src) {
  if (src == nullptr) return;
  RedirectDisabled = src->RedirectDisabled;
  DisableKeepAlives = src->DisableKeepAlives;
  // An unset duration leaves the target alone, but a duration set to zero counts as present.
  // Copying DialTimeout = 0 over the default 30 s therefore gives 0, which the dial code reads as
  // no time-out of its own.
  auto take = [](std::optional<std::chrono::nanoseconds>& dst,
                 const std::optional<std::chrono::nanoseconds>& s) {
    if (s) dst = s;
  };
  take(DialTimeout, src->DialTimeout);
  take(KeepAlive, src->KeepAlive);
  take(ReadTimeout, src->ReadTimeout);
  take(WriteTimeout, src->WriteTimeout);
  take(TLSHandshakeTimeout, src->TLSHandshakeTimeout);
  take(IdleConnectionTimeout, src->IdleConnectionTimeout);
  take(ResponseHeaderTimeout, src->ResponseHeaderTimeout);
  take(HTTPClientTimeout, src->HTTPClientTimeout);
  PostRead.insert(PostRead.end(), src->PostRead.begin(), src->PostRead.end());
  PostWrite.insert(PostWrite.end(), src->PostWrite.begin(), src->PostWrite.end());
}

// ReadTimeout and WriteTimeout stay unset on purpose of the type: timeoutConn then falls back to
// its small interval of 600 s.
ClientConfig DefaultClientConfig() {
  ClientConfig c;
  c.DialTimeout = defaultDialTimeout;
  c.KeepAlive = defaultKeepAlive;
  c.TLSHandshakeTimeout = defaultTLSHandshakeTimeout;
  c.IdleConnectionTimeout = defaultIdleConnTimeout;
  c.ResponseHeaderTimeout = defaultResponseHeaderTimeout;
  c.HTTPClientTimeout = defaultHTTPClientTimeout;
  return c;
}

ClientConfig MergeWithDefaultConfig(std::initializer_list<const ClientConfig*> configs) {
  ClientConfig merged = DefaultClientConfig();
  // Order matters: where two configurations set the same duration, the later one wins.
  for (const ClientConfig* c : configs) merged.Copy(c);
  return merged;
}

// ---------------------------------------------------------------------------------------------
// Dialer and timeoutConn.

std::shared_ptr<Dialer> NewDialer(const ClientConfig& config) {
  auto d = std::make_shared<Dialer>();
  // Unset becomes zero here, and zero differs in meaning between the two fields: no connect
  // time-out for Timeout, but a 15 s period for KeepAlive in NetDialer::DialContext. Switching
  // probes off takes a negative KeepAlive.
  d->dialer.Timeout = config.DialTimeout.value_or(std::chrono::nanoseconds(0));
  d->dialer.KeepAlive = config.KeepAlive.value_or(std::chrono::nanoseconds(0));
  // The read and write limits stay optional, since timeoutConn must tell an unset limit from a
  // zero one.
  d->ReadTimeout = config.ReadTimeout;
  d->WriteTimeout = config.WriteTimeout;
  d->postRead = config.PostRead;
  d->postWrite = config.PostWrite;
  return d;
}

Result<std::shared_ptr<Conn>> Dialer::DialContext(const Context& ctx, const std::string& network,
                                                  const std::string& address) {
  auto [conn, err] = dialer.DialContext(ctx, network, address);
  if (err) return {nullptr, err};
  // The connection keeps its dialer (for the hooks); one not owned by a shared_ptr is copied.
  std::shared_ptr<const Dialer> self = weak_from_this().lock();
  // The copy is a snapshot: changes made to the original dialer afterwards do not reach this
  // connection's hooks.
  if (!self) self = std::make_shared<Dialer>(*this);
  // The limits start with the connection: the deadlines of dial time are those of the limits.
  return {std::make_shared<timeoutConn>(conn, smallInterval, largeInterval, ReadTimeout,
                                        WriteTimeout, std::move(self)),
          Error()};
}

// The background context brings no cancellation, so the wait is bounded by the dialer's own
// time-out, if it has one.
Result<std::shared_ptr<Conn>> Dialer::Dial(const std::string& network, const std::string& address) {
  return DialContext(Context::Background(), network, address);
}

timeoutConn::timeoutConn(std::shared_ptr<Conn> conn, std::chrono::nanoseconds smallInterval,
                         std::chrono::nanoseconds largeInterval,
                         std::optional<std::chrono::nanoseconds> readTimeout,
                         std::optional<std::chrono::nanoseconds> writeTimeout,
                         std::shared_ptr<const Dialer> dialer)
    : conn_(std::move(conn)),
      smallInterval_(smallInterval),
      largeInterval_(largeInterval),
      readTimeout_(readTimeout),
      writeTimeout_(writeTimeout),
      dialer_(std::move(dialer)) {}

// Without its own time-out a read may wait smallInterval; with one, the deadline set after the
// previous read (readTimeout later) stays in force, which is a wait limit of readTimeout.
std::optional<std::chrono::nanoseconds> timeoutConn::ReadWaitLimit() const {
  return readTimeout_ ? *readTimeout_ : smallInterval_;
}

// Mirrors ReadWaitLimit. A value comes back in both cases, and a limit set to zero is returned as
// zero instead of being replaced by the interval.
std::optional<std::chrono::nanoseconds> timeoutConn::WriteWaitLimit() const {
  return writeTimeout_ ? *writeTimeout_ : smallInterval_;
}

// Hooks run in the order they were added and get an empty error. They belong to the dialer, so
// connections that share a dialer call the same hook objects.
void timeoutConn::AfterRead(size_t n) {
  if (!dialer_) return;
  for (const auto& hook : dialer_->postRead) hook(n, Error());
}

void timeoutConn::AfterWrite(size_t n) {
  if (!dialer_) return;
  for (const auto& hook : dialer_->postWrite) hook(n, Error());
}

// ---------------------------------------------------------------------------------------------
// Transports and the process-wide clients.

std::shared_ptr<Transport> NewTransportCustom(const ClientConfig& config) {
  auto t = std::make_shared<Transport>();
  std::shared_ptr<Dialer> dialer = NewDialer(config);
  // The lambda holds the dialer by shared_ptr, which keeps it alive as long as the dial function
  // and lets connections share it instead of copying it.
  t->SetDialContext(
      [dialer](const Context& ctx, const std::string& network, const std::string& address) {
        return dialer->DialContext(ctx, network, address);
      });
  t->MaxIdleConnsPerHost = defaultMaxIdleConnsPerHost;
  t->DisableKeepAlives = config.DisableKeepAlives;
  t->TLSHandshakeTimeout = config.TLSHandshakeTimeout.value_or(std::chrono::nanoseconds(0));
  t->ResponseHeaderTimeout = config.ResponseHeaderTimeout.value_or(std::chrono::nanoseconds(0));
  t->IdleConnTimeout = config.IdleConnectionTimeout.value_or(std::chrono::nanoseconds(0));
  t->MaxIdleConns = 0;
  // A configuration fresh from MergeWithDefaultConfig has this flag false, because Copy leaves it
  // out; it takes effect when the configuration given here has it set.
  t->InsecureSkipVerify = config.NoVerifySSL;
  return t;
}

namespace {

// The process-wide references, read and replaced as single values.
struct processState {
  Mutex mu;
  std::shared_ptr<Client> httpClient GUARDED_BY(mu);
  std::shared_ptr<Transport> transport GUARDED_BY(mu);
  // Needs no guard from mu, as call_once does its own synchronising. InitClient and
  // InitClientWithTimeout must both use this one flag for the first of them to win.
  std::once_flag customizeInit;
};

processState& state() {
  // Left undestroyed so that code still running during process exit can use the mutex and
  // references.
  static processState* s = new processState();  // lives as long as the process
  return *s;
}

// Replaces the transport alone. The shared client keeps its own, so ProcessTransport may
// afterwards differ from the one SharedHTTPClient uses.
void setTransport(std::shared_ptr<Transport> t) {
  MutexLock l(state().mu);
  state().transport = std::move(t);
}

void setShared(std::shared_ptr<Client> c, std::shared_ptr<Transport> t) {
  MutexLock l(state().mu);
  state().transport = std::move(t);
  state().httpClient = std::move(c);
}

// Makes Client::Do return the first redirect reply, body unread, instead of following it.
CheckRedirectFunc noRedirects() {
  return [](const HttpRequest&, const std::vector<std::shared_ptr<HttpRequest>>&) {
    return ErrUseLastResponse;
  };
}

}  // namespace

// The pointer is copied under the lock, so the caller's client stays alive whatever happens to the
// reference later. Before a shared initialiser has run the result is null.
std::shared_ptr<Client> SharedHTTPClient() {
  MutexLock l(state().mu);
  return state().httpClient;
}

std::shared_ptr<Transport> ProcessTransport() {
  MutexLock l(state().mu);
  return state().transport;
}

// Built on first use, with thread-safe static initialisation. It sets neither process-wide
// reference, so ProcessTransport can still be null after this call.
std::shared_ptr<Client> DefaultHTTPClient() {
  static std::shared_ptr<Client>* c = [] {
    auto client = std::make_shared<Client>();
    client->Transport = NewTransportCustom(DefaultClientConfig());
    client->Timeout = defaultHTTPClientTimeout;
    return new std::shared_ptr<Client>(client);  // lives as long as the process
  }();
  return *c;
}

// A later call, even with other settings, does nothing and reports nothing. Timeout is not set on
// the client, so it stays at 0 and Client::Do adds no deadline.
void InitClient(const ClientConfig& config) {
  std::call_once(state().customizeInit, [&] {
    auto client = std::make_shared<Client>();
    auto t = std::make_shared<Transport>();
    t->MaxIdleConnsPerHost = defaultMaxIdleConnsPerHost;
    t->DisableKeepAlives = config.DisableKeepAlives;
    t->ResponseHeaderTimeout = defaultResponseHeaderTimeout;
    NetDialer plain;
    plain.Timeout = defaultDialTimeout;
    // The dialer is captured by value because the dial function outlives this call.
    t->SetDialContext([plain](const Context& ctx, const std::string& network,
                              const std::string& address) -> Result<std::shared_ptr<Conn>> {
      auto [conn, err] = plain.DialContext(ctx, network, address);
      if (err) return {nullptr, err};
      // No read or write time-outs and no dialer: the intervals alone, and no hooks.
      return {std::make_shared<timeoutConn>(conn, defaultSmallInterval, defaultLargeInterval,
                                            std::nullopt, std::nullopt, nullptr),
              Error()};
    });
    client->Transport = t;
    if (config.RedirectDisabled) client->CheckRedirect = noRedirects();
    setShared(client, t);
  });
}

void InitClientWithTimeout(const ClientConfig& config) {
  std::call_once(state().customizeInit, [&] {
    ClientConfig merged = MergeWithDefaultConfig({&config});
    auto t = NewTransportCustom(merged);
    auto client = std::make_shared<Client>();
    client->Transport = t;
    client->Timeout = merged.HTTPClientTimeout.value_or(std::chrono::nanoseconds(0));
    if (merged.RedirectDisabled) client->CheckRedirect = noRedirects();
    setShared(client, t);
  });
}

// Does not touch the once-flag or the shared client. With repeated calls the last transport
// becomes the process-wide one, while earlier clients keep theirs through their own pointers.
std::shared_ptr<Client> InitExclusiveHTTPClient(const ClientConfig& config) {
  ClientConfig merged = MergeWithDefaultConfig({&config});
  auto t = NewTransportCustom(merged);
  setTransport(t);
  auto client = std::make_shared<Client>();
  client->Transport = t;
  client->Timeout = merged.HTTPClientTimeout.value_or(std::chrono::nanoseconds(0));
  if (merged.RedirectDisabled) client->CheckRedirect = noRedirects();
  return client;
}

// Success does not mean that something was adopted: a client with a null transport, or one of
// another RoundTripper type, also returns an empty error and leaves the process transport as it
// was. The shared client is not changed either.
Error InitWithSpecifiedClient(const std::shared_ptr<Client>& client) {
  if (!client) {
    ulog::Warnf("customized HTTP Client is nil");
    return NilHTTPClient;
  }
  if (!client->Transport) {
    ulog::Infof("transport is nil");
    return Error();
  }
  if (auto t = std::dynamic_pointer_cast<Transport>(client->Transport)) setTransport(t);
  return Error();
}

}  // namespace tarnwell::http
