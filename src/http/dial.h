// Connections and dialling: the record of one dialled connection with its limits and hooks, the
// dial and resolver function types, the system resolver and the plain TCP dialer. Dialling may
// run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace tarnwell::http {

// A hook run after bytes moved: the count and the error of the move (none on success).
using IoHook = std::function<void(size_t n, const Error& err)>;

// One dialled TCP connection. Once handed to a transport its descriptor belongs to the transfer
// engine; the Conn stays as the record of the connection's limits and hooks.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual int Fd() const = 0;
  // Gives up the descriptor: the Conn no longer closes it.
  virtual int Release() = 0;
  virtual Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The longest a single read / write may wait for its bytes; nullopt: no limit.
  virtual std::optional<std::chrono::nanoseconds> ReadWaitLimit() const { return std::nullopt; }
  virtual std::optional<std::chrono::nanoseconds> WriteWaitLimit() const { return std::nullopt; }
  // Run after n bytes were read / written on the connection.
  virtual void AfterRead(size_t n) { (void)n; }
  virtual void AfterWrite(size_t n) { (void)n; }
};

// A plain connection over a connected socket descriptor (takes ownership).
std::shared_ptr<Conn> NewNetConn(int fd);

// Dials "host:port" (network "tcp", "tcp4" or "tcp6"); the context bounds the whole dial.
using DialFunc = std::function<Result<std::shared_ptr<Conn>>(
    const Context& ctx, const std::string& network, const std::string& address)>;

// The system resolver's list of addresses for a host name (an IP literal gives itself).
using LookupHostFunc =
    std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host)>;
Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host);

// The plain TCP dialer: resolves, then tries the addresses in order (IPv4 and IPv6 when
// DualStack) within Timeout, and turns TCP keep-alive on with the given period.
struct NetDialer {
  std::chrono::nanoseconds Timeout{0};    // 0: no limit but the context's
  std::chrono::nanoseconds KeepAlive{0};  // 0: 15 s; below 0: keep-alive off
  bool DualStack = true;
  LookupHostFunc Resolver;  // null: LookupHost

  Result<std::shared_ptr<Conn>> DialContext(const Context& ctx, const std::string& network,
                                            const std::string& address) const;
};

}  // namespace tarnwell::http
