/*
 * Sorts IPv4 and IPv6 addresses into kinds by their byte ranges and tells whether a host name lies
 * within a domain. Text is first turned into network-order bytes; the classifier then looks for an
 * IPv4 address inside an IPv6 one and, if it finds one, judges by that alone. The range tests run
 * in order and the first match wins, so their order matters.
 */
#include "util/ip_classify.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/strings.h"

namespace tarnwell::util {

namespace {

// The other twelve bytes stay zero, so the defaulted operator== can compare IPv4 addresses
// correctly.
IPAddress v4FromBytes(const uint8_t* b) {
  IPAddress a;
  a.is_v4 = true;
  std::memcpy(a.bytes.data(), b, 4);
  return a;
}

bool allZero(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

AddressKind classifyV4(const uint8_t* b) {
  const uint8_t a0 = b[0], a1 = b[1], a2 = b[2];
  if (a0 == 0) return AddressKind::kUnspecified;
  if (a0 == 10) return AddressKind::kPrivate;
  if (a0 == 100 && a1 >= 64 && a1 <= 127) return AddressKind::kShared;
  if (a0 == 127) return AddressKind::kLoopback;
  if (a0 == 169 && a1 == 254) return AddressKind::kLinkLocal;
  if (a0 == 172 && a1 >= 16 && a1 <= 31) return AddressKind::kPrivate;
  if (a0 == 192 && a1 == 0 && a2 == 0) return AddressKind::kReserved;
  if (a0 == 192 && a1 == 168) return AddressKind::kPrivate;
  if (a0 == 198 && (a1 == 18 || a1 == 19)) return AddressKind::kReserved;
  if (a0 >= 224 && a0 <= 239) return AddressKind::kMulticast;
  // Must come before the test for 240 and above, which would call this address reserved.
  if (a0 == 255 && a1 == 255 && a2 == 255 && b[3] == 255) return AddressKind::kBroadcast;
  if (a0 >= 240) return AddressKind::kReserved;
  return AddressKind::kPublic;
}

}  // namespace

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(is_v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

std::optional<IPAddress> ParseIPLiteral(std::string_view text) {
  if (text.empty() || text.size() >= 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise; the copy can also
  // be cut at the zone.
  std::string s(text);
  IPAddress a;
  if (s.find(':') == std::string::npos) {
    // inet_pton's AF_INET form is the strict dotted quad: no octal, hex, short forms or zeros
    // in front, which inet_aton would accept and resolve differently from a reader's eye.
    uint8_t b[4];
    if (inet_pton(AF_INET, s.c_str(), b) != 1) return std::nullopt;
    return v4FromBytes(b);
  }
  if (size_t pct = s.find('%'); pct != std::string::npos) {
    if (pct + 1 == s.size()) return std::nullopt;
    s.resize(pct);
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.is_v4 = false;
  return a;
}

std::optional<IPAddress> EmbeddedIPv4(const IPAddress& addr) {
  if (addr.is_v4) return std::nullopt;
  const uint8_t* b = addr.bytes.data();
  // ::ffff:a.b.c.d (mapped) and ::ffff:0:a.b.c.d (translated).
  if (allZero(b, 10) && b[10] == 0xff && b[11] == 0xff) return v4FromBytes(b + 12);
  if (allZero(b, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) {
    return v4FromBytes(b + 12);
  }
  // 64:ff9b::a.b.c.d, the well-known NAT64 prefix.
  static constexpr uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kNat64, 12) == 0) return v4FromBytes(b + 12);
  // 2002:aabb:ccdd::/48, 6to4.
  if (b[0] == 0x20 && b[1] == 0x02) return v4FromBytes(b + 2);
  // 2001:0::/32, Teredo: the client's address is stored inverted in the last four bytes.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
    // Bytes f5 ff ff fe invert to 0a 00 00 01, which is 10.0.0.1.
    uint8_t c[4] = {static_cast<uint8_t>(~b[12]), static_cast<uint8_t>(~b[13]),
                    static_cast<uint8_t>(~b[14]), static_cast<uint8_t>(~b[15])};
    return v4FromBytes(c);
  }
  return std::nullopt;
}

AddressKind ClassifyAddress(const IPAddress& addr) {
  const uint8_t* b = addr.bytes.data();
  if (addr.is_v4) return classifyV4(b);
  if (auto v4 = EmbeddedIPv4(addr)) return classifyV4(v4->bytes.data());
  if (allZero(b, 16)) return AddressKind::kUnspecified;
  if (allZero(b, 15) && b[15] == 1) return AddressKind::kLoopback;
  // The rest of ::/8 (IPv4-compatible ::a.b.c.d, 64:ff9b:1::/48 among it) is reserved and never
  // legitimately dialled.
  if (b[0] == 0) return AddressKind::kReserved;
  if (b[0] == 0x01 && allZero(b + 1, 7)) return AddressKind::kReserved;       // 100::/64, discard
  if ((b[0] & 0xfe) == 0xfc) return AddressKind::kPrivate;                    // fc00::/7
  // Only the top two bits of the second byte count, so this covers fe80 to febf and the next test
  // fec0 to feff.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressKind::kLinkLocal;  // fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return AddressKind::kPrivate;    // fec0::/10
  if (b[0] == 0xff) return AddressKind::kMulticast;
  return AddressKind::kPublic;
}

bool IsInternalAddress(const IPAddress& addr) {
  return ClassifyAddress(addr) != AddressKind::kPublic;
}

bool IsInternalIPLiteral(std::string_view text) {
  auto a = ParseIPLiteral(text);
  return a && IsInternalAddress(*a);
}

bool HostInDomain(std::string_view host, std::string_view domain) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (domain.empty() || host.empty()) return false;
  if (host.size() == domain.size()) return strings::EqualFold(host, domain);
  if (host.size() < domain.size() + 1) return false;
  // For a.example.com in example.com the tail starts at index 2 and the dot must stand at index 1.
  // The length test above keeps that index from wrapping below zero.
  std::string_view tail = host.substr(host.size() - domain.size());
  return host[host.size() - domain.size() - 1] == '.' && strings::EqualFold(tail, domain);
}

}  // namespace tarnwell::util
