// The one classifier of internal network addresses, shared by every check that keeps the agent
// and worker away from internal networks (the safe HTTP client's dial check and the endpoint
// checks of package utils), so that all of them refuse the same addresses. It works on parsed
// addresses, never on text prefixes, and looks through IPv4 addresses embedded in IPv6 forms.
// Also the host-in-domain rule that whitelists and own-domain exemptions share.
// Everything here is a pure function of its arguments and safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::util {

// A parsed IPv4 or IPv6 address. For IPv4 only the first four bytes are used.
struct IPAddress {
  bool is_v4 = false;
  std::array<uint8_t, 16> bytes{};

  // The canonical text (dotted quad, or the compressed IPv6 form).
  std::string String() const;
  bool operator==(const IPAddress&) const = default;
};

// Parses an IPv4 dotted quad (four decimal parts, no leading zeros) or an IPv6 literal; an IPv6
// zone ("fe80::1%eth0") is accepted and ignored. Square brackets are not accepted here: callers
// that read host texts strip them first. Anything else gives nullopt.
std::optional<IPAddress> ParseIPLiteral(std::string_view text);

// What kind of address it is, after looking through an embedded IPv4 address.
enum class AddressKind {
  kPublic,       // globally routable (documentation ranges included: they reach nothing)
  kPrivate,      // 10/8, 172.16/12, 192.168/16, fc00::/7, fec0::/10
  kShared,       // 100.64/10, carrier-grade NAT
  kLoopback,     // 127/8, ::1
  kLinkLocal,    // 169.254/16, fe80::/10
  kUnspecified,  // 0/8, ::
  kMulticast,    // 224/4, ff00::/8
  kBroadcast,    // 255.255.255.255
  kReserved,     // 192.0.0/24, 198.18/15, 240/4, 100::/64, the rest of ::/8
};

// The IPv4 address carried inside an IPv6 address: IPv4-mapped (::ffff:0:0/96), IPv4-translated
// (::ffff:0:0:0/96), NAT64 (64:ff9b::/96), 6to4 (2002::/16) and Teredo clients (2001::/32).
// nullopt for an IPv4 address or an IPv6 address that carries none.
std::optional<IPAddress> EmbeddedIPv4(const IPAddress& addr);

AddressKind ClassifyAddress(const IPAddress& addr);

// True for every kind except kPublic.
bool IsInternalAddress(const IPAddress& addr);

// True when the text is an IP literal (as ParseIPLiteral reads it) of an internal address; a text
// that is not an IP literal (a host name) is not internal by itself.
bool IsInternalIPLiteral(std::string_view text);

// True when the host is the domain itself or a name under it ("a.example.com" and
// "example.com" are in "example.com"; "evilexample.com" is not). Case-insensitive; one trailing
// dot on either side and a leading dot on the domain are ignored; an empty domain matches nothing.
bool HostInDomain(std::string_view host, std::string_view domain);

}  // namespace tarnwell::util
