// The worker's safe HTTP client for one test, built as StaticVarInit builds it (the address check
// on or off, a whitelist), and the one it replaced put back afterwards.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/client.h"
#include "mig_worker/static_var.h"

namespace tarnwell::mig_worker::testing {

class SafeClientScope {
 public:
  explicit SafeClientScope(bool check, std::vector<std::string> whites = {})
      : saved_(SafeHTTPClient) {
    TransportSettings s;
    s.ConnectTimeout = std::chrono::seconds(5);
    s.ResponseHeaderTimeout = std::chrono::seconds(10);
    s.LowSpeedTimeout = std::chrono::seconds(10);
    s.MaxIdleConns = 10;
    s.MaxIdleConnsPerHost = 2;
    s.IsCheckInternalIP = check;
    s.GetValidAddrsMaxNum = 4;
    s.InternalAccessWhites = std::move(whites);
    transport_ = newWorkerTransport(s);
    plain_.Transport = transport_;
    SafeHTTPClient = newSafeClient(transport_, plain_, s);
  }
  ~SafeClientScope() { SafeHTTPClient = saved_; }
  SafeClientScope(const SafeClientScope&) = delete;
  SafeClientScope& operator=(const SafeClientScope&) = delete;

 private:
  std::shared_ptr<safehttp::Client> saved_;
  std::shared_ptr<http::Transport> transport_;
  http::Client plain_;
};

}  // namespace tarnwell::mig_worker::testing
