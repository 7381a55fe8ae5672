// Address checks that keep a worker away from internal networks before it contacts a user-given
// endpoint: CheckInternalIP, SSRFCheck, GetValidFetchAddrs and CheckIsIP. Which addresses count
// as internal is decided by the one classifier in util/ip_classify.h (shared with the safe HTTP
// client). Host names are resolved through one replaceable Resolver, so tests inject answers.
// The checks return errors and never log. All functions are thread-safe; SetResolver and
// SetObjectStorageDomain are set-up calls, made before the checks run on other threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "util/ip_classify.h"

namespace tarnwell::utils {

// Resolves a host name to its addresses, in the resolver's order.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::vector<util::IPAddress>> LookupHost(const std::string& host) = 0;
};

// The system resolver (getaddrinfo), the default.
Resolver& SystemResolver();

// Replaces the resolver of every check; nullptr restores the system resolver. The resolver must
// outlive its use.
void SetResolver(Resolver* resolver);

// Resolves through the current resolver; an IP literal is its own single address and never
// reaches the resolver.
Result<std::vector<util::IPAddress>> LookupHost(const std::string& host);

// Hosts in this domain (the object storage service's own) pass SSRFCheck and GetValidFetchAddrs
// unchecked. Matching is on whole labels ("x.d" and "d" are in "d", "evild" is not). Empty (the
// default) exempts nothing.
void SetObjectStorageDomain(std::string domain);
std::string ObjectStorageDomain();

// Whether an IP literal is an internal address. A host name is not internal by itself.
bool CheckInternalIP(std::string_view address);

// Whether a fetch source (a URL, or host[:port][/path] without a scheme) may be contacted: no
// error when it may.
Error SSRFCheck(std::string_view source);

// The addresses of host ("host" or "host:port", IPv6 literals in brackets) that are not internal,
// at most max of them, each with the port attached ("1.2.3.4:443", "[2001:db8::1]:443").
Result<std::vector<std::string>> GetValidFetchAddrs(std::string_view host, int max);

// Whether an endpoint, with or without "http://" / "https://" and a port, is an IP literal
// (IPv6 bracketed or not).
bool CheckIsIP(std::string_view endpoint);

}  // namespace tarnwell::utils
