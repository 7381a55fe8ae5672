// The safe HTTP client: an HTTP client whose transport checks, each time it opens a connection,
// where the connection goes. Mode 0 refuses internal addresses unless the host is whitelisted,
// mode 1 reaches whitelisted hosts only, mode 2 checks nothing, any other mode refuses all. The
// check dials exactly the addresses it approved (nothing is resolved twice), applies to every
// redirect hop (each hop opens its connection through it) and, through a proxy, to the target too.
//
// Set-up (fields, SetWhitelist) happens on one thread before the client is shared; after that
// Do/Get/Post/PostForm may run on any number of threads, and Prepare builds the inner client
// exactly once even when the first requests arrive together.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "http/client.h"
#include "http/dial.h"

namespace tarnwell::safehttp {

// What the client sends through: the platform's client satisfies it.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual Result<std::shared_ptr<http::HttpResponse>> Do(
      const std::shared_ptr<http::HttpRequest>& request) = 0;
  virtual Result<std::shared_ptr<http::HttpResponse>> Get(const std::string& url) = 0;
  virtual Result<std::shared_ptr<http::HttpResponse>> Post(const std::string& url,
                                                           const std::string& contentType,
                                                           std::shared_ptr<io::Reader> body) = 0;
  virtual Result<std::shared_ptr<http::HttpResponse>> PostForm(
      const std::string& url, const std::multimap<std::string, std::string>& form) = 0;
};

// Modes.
inline constexpr int ModeCheck = 0;
inline constexpr int ModeWhitelist = 1;
inline constexpr int ModeOpen = 2;

class Client {
 public:
  Client();

  std::shared_ptr<http::Transport> Transport;  // null: Prepare makes a default one
  http::CheckRedirectFunc CheckRedirect;       // null: the platform's default
  std::shared_ptr<http::CookieJar> Jar;
  std::chrono::nanoseconds Timeout{0};  // 0: none
  int Mode = ModeCheck;
  // Host-name resolution of the check; null: the system resolver (netLookupHostFunc).
  http::LookupHostFunc LookupHost;

  // Adds entries: without "*" to the exact list; with "*" to the wildcard list unless the
  // pattern is over-broad (all of "*" and ".", optionally before one of our own domains), in
  // which case it is dropped without notice.
  void SetWhitelist(const std::vector<std::string>& hosts);
  template <class... S>
  void SetWhitelist(const S&... hosts) {
    SetWhitelist(std::vector<std::string>{std::string(hosts)...});
  }
  // Exact entries, then wildcard entries.
  std::vector<std::string> GetWhitelist() const;

  // Builds the inner client once; later calls return at once.
  void Prepare();
  Result<std::shared_ptr<http::HttpResponse>> Do(const std::shared_ptr<http::HttpRequest>& req);
  Result<std::shared_ptr<http::HttpResponse>> Get(const std::string& url);
  Result<std::shared_ptr<http::HttpResponse>> Post(const std::string& url,
                                                   const std::string& contentType,
                                                   std::shared_ptr<io::Reader> body);
  Result<std::shared_ptr<http::HttpResponse>> PostForm(
      const std::string& url, const std::multimap<std::string, std::string>& form);

  // The decisions of the check (with the current Mode and LookupHost), for tests and diagnostics.
  bool isInWhitelist(const std::string& host) const;
  bool isValidHost(const std::string& host) const;
  Result<std::vector<std::string>> getValidAddrs(const Context& ctx,
                                                 const std::string& address) const;

  // The whitelists and the settings the check runs with; shared with the transport's dial
  // function, which may outlive this client.
  struct checkState;

 private:
  std::shared_ptr<HTTPClient> httpClient_;
  std::shared_ptr<checkState> state_;
  std::once_flag prepareOnce_;
  std::atomic<bool> prepared_{false};
};

// A safe client (mode 0, empty whitelist) over a platform client's settings; null for null.
// A client whose transport is not an http::Transport gives a client with a transport of its own.
std::shared_ptr<Client> FromHTTPClient(const std::shared_ptr<http::Client>& client);

// True when pattern matches all of text; "*" matches any run of bytes (none included), every
// other byte itself, case-sensitive.
bool MatchStringWithWildcard(const std::string& text, const std::string& pattern);

// Whether an IP literal is internal; "%v is not a valid IP address" when it is no IP literal.
Result<bool> isPrivateIP(const std::string& text);

// The rule that drops over-broad wildcard entries.
bool whitelistFilter(const std::string& entry);

// The host-name resolution of the check when a client names none: the system resolver's list of
// addresses for a name. Fixed at program start.
extern const http::LookupHostFunc netLookupHostFunc;

// The platform dialer of the check: 30 s connect time-out, 30 s keep-alive, dual stack.
Result<std::shared_ptr<http::Conn>> defaultDialContextFunc(const Context& ctx,
                                                           const std::string& network,
                                                           const std::string& address);

}  // namespace tarnwell::safehttp
