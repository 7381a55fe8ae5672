/*
 * Wraps the platform's HTTP client so that connections go only to hosts the chosen mode allows.
 * The request methods call Prepare, which on first use puts a checking dial function and a
 * proxy-target check on the transport. Both work on a checkState holding the whitelist, the mode
 * and the lookup function; it is shared, so the transport's callbacks do not depend on the Client
 * staying alive. A dial resolves the name unless the host passes by itself, and hands only
 * permitted addresses to the inner dial. The settings must be in place before the first request;
 * the whitelist can still grow later.
 */
#include "safehttp/safehttp.h"

#include "base/mutex.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "util/ip_classify.h"

namespace tarnwell::safehttp {
namespace {

// Our own second-level domains: a pattern for all of their hosts is too broad to whitelist.
constexpr std::string_view kOwnDomains[] = {"tarnwell.com", "tarnwell-inc.com"};

// The platform's client behind the HTTPClient interface.
class platformClient : public HTTPClient {
 public:
  // Forwards only: the checks sit in the transport of the client passed in, so none is made in
  // these methods.
  explicit platformClient(http::Client c) : c_(std::move(c)) {}
  Result<std::shared_ptr<http::HttpResponse>> Do(
      const std::shared_ptr<http::HttpRequest>& request) override {
    return c_.Do(request);
  }
  Result<std::shared_ptr<http::HttpResponse>> Get(const std::string& url) override {
    return c_.Get(url);
  }
  Result<std::shared_ptr<http::HttpResponse>> Post(const std::string& url,
                                                   const std::string& contentType,
                                                   std::shared_ptr<io::Reader> body) override {
    return c_.Post(url, contentType, std::move(body));
  }
  Result<std::shared_ptr<http::HttpResponse>> PostForm(
      const std::string& url, const std::multimap<std::string, std::string>& form) override {
    return c_.PostForm(url, form);
  }

 private:
  http::Client c_;
};

std::string listText(const std::vector<std::string>& list) {
  // Two entries "a" and "b" give "[a b]", and an empty list gives "[]".
  return "[" + strings::Join(list, " ") + "]";
}

// A pattern whose literal part is an address prefix ("10.1.*") stands for addresses only: a host
// name that merely starts the same way is no IP address of that range.
bool isAddressPattern(const std::string& pattern) {
  // Stays false for a bare "*", which has no literal part and so is not taken for an address
  // pattern.
  bool any = false;
  for (char c : pattern) {
    if (c == '*') continue;
    if (!((c >= '0' && c <= '9') || c == '.' || c == ':')) return false;
    any = true;
  }
  return any;
}

}  // namespace

// True means the entry is too broad and must be refused. "*.tarnwell.com" loses the own domain and
// leaves "*.", which names no host, so it is refused; "api*.tarnwell.com" leaves "api*." and is
// kept.
bool whitelistFilter(const std::string& entry) {
  std::string_view rest(entry);
  for (std::string_view d : kOwnDomains) {
    // The strict size test keeps the bare domain whole, so rest is never emptied here and the
    // check below concerns only an empty entry.
    if (rest.size() > d.size() && rest.ends_with(d)) {
      rest.remove_suffix(d.size());
      break;
    }
  }
  if (rest.empty()) return false;
  return rest.find_first_not_of("*.") == std::string_view::npos;
}

bool MatchStringWithWildcard(const std::string& text, const std::string& pattern) {
  // Iterative glob with one backtrack point: linear in practice, no recursion.
  size_t t = 0, p = 0, star = std::string::npos, mark = 0;
  // On a mismatch the last star takes one more character and matching resumes after it. With
  // "a.b.com" and "*.com", the first '.' matches but 'b' is not 'c', so the star grows to "a.b"
  // and the rest matches. Earlier stars need no retry, because a later star can absorb whatever
  // they would have.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A host name gives an error, not false, so validHost can tell "not an address" from "not an
// internal address".
Result<bool> isPrivateIP(const std::string& text) {
  auto ip = util::ParseIPLiteral(text);
  if (!ip) return {false, errors::Errorf("%v is not a valid IP address", text)};
  return {util::IsInternalAddress(*ip), Error()};
}

const http::LookupHostFunc netLookupHostFunc = http::LookupHost;

Result<std::shared_ptr<http::Conn>> defaultDialContextFunc(const Context& ctx,
                                                           const std::string& network,
                                                           const std::string& address) {
  http::NetDialer d;
  d.Timeout = std::chrono::seconds(30);
  d.KeepAlive = std::chrono::seconds(30);
  d.DualStack = true;
  return d.DialContext(ctx, network, address);
}

struct Client::checkState {
  Mutex mu;  // SetWhitelist is a set-up step, but a late one must not race a dial
  // Entries without a star are found by hash; the patterns are kept apart because each has to be
  // tried in turn.
  std::unordered_set<std::string> whitelist GUARDED_BY(mu);
  std::unordered_set<std::string> whitelistWithWildcard GUARDED_BY(mu);
  int mode = ModeCheck;                                   // fixed by Prepare
  http::LookupHostFunc lookup;                            // fixed by Prepare

  bool inWhitelist(const std::string& host) {
    MutexLock l(mu);
    if (whitelist.count(host)) return true;
    for (const auto& pattern : whitelistWithWildcard) {
      if (!MatchStringWithWildcard(host, pattern)) continue;
      // A leading "*" glued to a name ("*example.com") matches that name and its sub-domains,
      // never a name that merely ends the same way ("evilexample.com").
      if (pattern.size() > 1 && pattern[0] == '*' && pattern[1] != '.' && pattern[1] != '*') {
        std::string tail = pattern.substr(1);
        if (tail.find('*') == std::string::npos && host != tail &&
            !strings::HasSuffix(host, "." + tail)) {
          // Gives up this pattern only; another one may still admit the host.
          continue;
        }
      }
      if (isAddressPattern(pattern) && !util::ParseIPLiteral(host)) continue;
      return true;
    }
    return false;
  }

  // The mode is a parameter because Client asks with its own Mode field, while dials use the value
  // Prepare stored.
  bool validHost(int m, const std::string& host) {
    switch (m) {
      case ModeCheck: {
        if (inWhitelist(host)) return true;
        // A name that is not whitelisted comes out false, as isPrivateIP fails on it; validAddrs
        // then resolves it and asks again for each address.
        auto [internal, err] = isPrivateIP(host);
        return !err && !internal;
      }
      case ModeWhitelist:
        return inWhitelist(host);
      case ModeOpen:
        return true;
      default:
        // An unknown mode admits nothing.
        return false;
    }
  }

  Result<std::vector<std::string>> resolve(const http::LookupHostFunc& l, const Context& ctx,
                                           const std::string& host) {
    return l ? l(ctx, host) : netLookupHostFunc(ctx, host);
  }

  Result<std::vector<std::string>> validAddrs(int m, const http::LookupHostFunc& l,
                                              const Context& ctx, const std::string& address) {
    std::string host = address, port;
    if (auto [hp, err] = http::SplitHostPort(address); !err) {
      host = hp.first;
      port = hp.second;
    }
    // A host that passes by itself, such as a whitelisted name, keeps its address text unchanged
    // and needs no lookup; dial recognises approval by name from that.
    if (validHost(m, host)) return {{address}, Error()};
    auto [addrs, err] = resolve(l, ctx, host);
    if (err) return {{}, err};
    std::vector<std::string> out;
    for (const auto& a : addrs) {
      // Each address takes the same test as the host, so under ModeCheck a whitelisted "10.1.*"
      // admits a name resolving into that range. Of one public and one unlisted internal address,
      // only the public one is kept.
      if (!validHost(m, a)) continue;
      out.push_back(port.empty() ? a : http::JoinHostPort(a, port));
    }
    // The list may be empty without an error; dial and checkProxyTarget turn that into a failed
    // connect.
    return {out, Error()};
  }

  // The checking dial function over the inner one.
  Result<std::shared_ptr<http::Conn>> dial(const http::DialFunc& inner, const Context& ctx,
                                           const std::string& network, const std::string& address) {
    auto [addrs, err] = validAddrs(mode, lookup, ctx, address);
    if (err) {
      http::ErrorKind kind = http::KindOf(err);
      // Only an unclassified lookup error is reported as a connect error; a more specific kind is
      // passed on.
      if (kind == http::ErrorKind::kOther) kind = http::ErrorKind::kConnect;
      return {nullptr, http::NewTransportError(
                           kind, strfmt::Sprintf("connect to %s failed: %v", address, err), err)};
    }
    std::string host = address;
    if (auto [hp, serr] = http::SplitHostPort(address); !serr) host = hp.first;
    // True when the name itself was approved, so its addresses were not checked one by one and the
    // peer test below has nothing to compare with. An address literal does not count as a name and
    // is still tested.
    bool by_name = addrs.size() == 1 && addrs[0] == address && !util::ParseIPLiteral(host);
    for (const auto& a : addrs) {
      // Dials the address that was checked, not the name, since a second lookup could answer
      // differently. A failure moves on to the next address in lookup order.
      auto [conn, derr] = inner(ctx, network, a);
      if (derr || !conn) continue;
      // At connect time: the peer must be one that was approved, whatever the inner dial did.
      if (!by_name && mode != ModeOpen && !conn->RemoteAddr().empty()) {
        auto [peer, perr] = http::SplitHostPort(conn->RemoteAddr());
        if (!perr && !validHost(mode, peer.first)) {
          (void)conn->Close();
          continue;
        }
      }
      return {conn, Error()};
    }
    // Also reached when no address was permitted; the message then says "via []".
    return {nullptr, http::NewTransportError(
                         http::ErrorKind::kConnect,
                         strfmt::Sprintf("connect to %s via %s failed", address, listText(addrs)))};
  }

  // Through a proxy the target is resolved and reached by the proxy, so no address can be
  // pinned: a target name passes only when every address it has passes.
  Error checkProxyTarget(const Context& ctx, const std::string& address) {
    // Returns before any lookup, so in this mode a name that only the proxy can resolve is not
    // refused here.
    if (mode == ModeOpen) return Error();
    std::string host = address;
    if (auto [hp, err] = http::SplitHostPort(address); !err) host = hp.first;
    auto [valid, err] = validAddrs(mode, lookup, ctx, address);
    if (err) {
      return http::NewTransportError(http::ErrorKind::kConnect,
                                     strfmt::Sprintf("connect to %s failed: %v", address, err),
                                     err);
    }
    // A host approved by itself needs no look at its addresses. For the others, a name with three
    // addresses of which two pass gives 2 against 3, and the list is emptied so that the target is
    // refused. A failed lookup refuses it too.
    if (!validHost(mode, host)) {
      auto [all, lerr] = resolve(lookup, ctx, host);
      if (lerr || valid.size() != all.size()) valid.clear();
    }
    if (valid.empty()) {
      return http::NewTransportError(
          http::ErrorKind::kConnect,
          strfmt::Sprintf("connect to %s via %s failed", address, listText(valid)));
    }
    return Error();
  }
};

Client::Client() : state_(std::make_shared<checkState>()) {}

// Adds to the entries of earlier calls and removes none. A pattern that whitelistFilter finds too
// broad is dropped without an error, so GetWhitelist is the way to see what was taken.
void Client::SetWhitelist(const std::vector<std::string>& hosts) {
  MutexLock l(state_->mu);
  for (const auto& h : hosts) {
    if (h.find('*') == std::string::npos) {
      state_->whitelist.insert(h);
    } else if (!whitelistFilter(h)) {
      state_->whitelistWithWildcard.insert(h);
    }
  }
}

std::vector<std::string> Client::GetWhitelist() const {
  MutexLock l(state_->mu);
  // Exact entries come before patterns, but within each group the order is that of an unordered
  // set and not the order of adding.
  std::vector<std::string> out(state_->whitelist.begin(), state_->whitelist.end());
  out.insert(out.end(), state_->whitelistWithWildcard.begin(), state_->whitelistWithWildcard.end());
  return out;
}

bool Client::isInWhitelist(const std::string& host) const { return state_->inWhitelist(host); }

// Reads the Mode field directly, so it works before Prepare; after that a changed Mode alters this
// answer but not what dials do.
bool Client::isValidHost(const std::string& host) const { return state_->validHost(Mode, host); }

Result<std::vector<std::string>> Client::getValidAddrs(const Context& ctx,
                                                       const std::string& address) const {
  return state_->validAddrs(Mode, LookupHost, ctx, address);
}

void Client::Prepare() {
  // The acquire pairs with the release store at the end of the set-up, so a thread that sees true
  // also sees the finished httpClient_. Threads arriving earlier wait in call_once.
  if (prepared_.load(std::memory_order_acquire)) return;
  std::call_once(prepareOnce_, [this] {
    // A transport supplied by the caller is changed in place, not copied, so other holders of the
    // same object get the checks as well. The defaults below apply only when none was given.
    std::shared_ptr<http::Transport> t = Transport;
    if (!t) {
      t = std::make_shared<http::Transport>();
      t->Proxy = http::ProxyFromEnvironment;
      t->MaxIdleConns = 100;
      t->IdleConnTimeout = std::chrono::seconds(90);
      t->TLSHandshakeTimeout = std::chrono::seconds(10);
      t->ExpectContinueTimeout = std::chrono::seconds(1);
      t->ForceAttemptHTTP2 = true;
    }
    // Must be read before SetDialContext replaces it, because the checking function wraps this
    // one. A dial function set by the caller is therefore kept and receives only approved
    // addresses.
    http::DialFunc inner = t->DialContext();
    if (!inner) inner = defaultDialContextFunc;
    // Fixes both for the dials; later changes to Mode or LookupHost no longer reach them.
    state_->mode = Mode;
    state_->lookup = LookupHost;
    // The callbacks capture this pointer and not the Client, since the transport may outlive it.
    std::shared_ptr<checkState> st = state_;
    t->SetDialContext(
        [st, inner](const Context& ctx, const std::string& network, const std::string& address) {
          return st->dial(inner, ctx, network, address);
        });
    // A check already on the transport runs first and its refusal stands; this one can only narrow
    // what is allowed.
    auto previous = t->ProxyTargetCheck();
    t->SetProxyTargetCheck([st, previous](const Context& ctx, const std::string& address) {
      if (previous) {
        if (Error e = previous(ctx, address)) return e;
      }
      return st->checkProxyTarget(ctx, address);
    });
    http::Client inner_client;
    inner_client.Transport = t;
    inner_client.CheckRedirect = CheckRedirect;
    inner_client.Jar = Jar;
    inner_client.Timeout = Timeout;
    httpClient_ = std::make_shared<platformClient>(std::move(inner_client));
    prepared_.store(true, std::memory_order_release);
  });
}

Result<std::shared_ptr<http::HttpResponse>> Client::Do(
    const std::shared_ptr<http::HttpRequest>& req) {
  // Needed at the start of each request method, since Prepare is what sets httpClient_.
  Prepare();
  return httpClient_->Do(req);
}

Result<std::shared_ptr<http::HttpResponse>> Client::Get(const std::string& url) {
  Prepare();
  return httpClient_->Get(url);
}

Result<std::shared_ptr<http::HttpResponse>> Client::Post(const std::string& url,
                                                         const std::string& contentType,
                                                         std::shared_ptr<io::Reader> body) {
  Prepare();
  return httpClient_->Post(url, contentType, std::move(body));
}

Result<std::shared_ptr<http::HttpResponse>> Client::PostForm(
    const std::string& url, const std::multimap<std::string, std::string>& form) {
  Prepare();
  return httpClient_->PostForm(url, form);
}

std::shared_ptr<Client> FromHTTPClient(const std::shared_ptr<http::Client>& client) {
  if (!client) return nullptr;
  auto c = std::make_shared<Client>();
  // The cast gives null when the client has no transport or one of another type, and Prepare then
  // builds the default one. Otherwise the transport is shared with the given client and changed by
  // Prepare.
  c->Transport = std::dynamic_pointer_cast<http::Transport>(client->Transport);
  c->CheckRedirect = client->CheckRedirect;
  c->Jar = client->Jar;
  c->Timeout = client->Timeout;
  c->Mode = ModeCheck;
  return c;
}

}  // namespace tarnwell::safehttp
