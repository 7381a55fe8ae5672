/*
 * Checks, table by table, how text becomes an IP address, what kind that address is, and whether a
 * host name lies in a domain. Each literal of the classification table goes through
 * ParseIPLiteral, and the parsed address is handed on to ClassifyAddress and IsInternalAddress.
 * IsInternalIPLiteral takes the text itself and has to agree with that longer path. The domain
 * test works on names alone and shares nothing with the other two.
 */
#include "util/ip_classify.h"

#include <gtest/gtest.h>

namespace tarnwell::util {
namespace {

TEST(IPClassifyTest, ParseIPLiteral) {
  struct Case {
    const char* text;
    bool ok;
    bool v4;
    // The text String() gives back: lower case, with the zero run shortened and a zone left out,
    // so fe80::1%eth0 becomes fe80::1.
    const char* canonical;
  };
  const Case cases[] = {
      {"1.2.3.4", true, true, "1.2.3.4"},
      {"255.255.255.255", true, true, "255.255.255.255"},
      {"::1", true, false, "::1"},
      {"2001:DB8:0:0::1", true, false, "2001:db8::1"},
      {"::ffff:127.0.0.1", true, false, "::ffff:127.0.0.1"},
      {"fe80::1%eth0", true, false, "fe80::1"},
      // Forms that inet_aton would read as some other address are not literals.
      {"0x7f.1", false, false, ""},
      {"017.0.0.1", false, false, ""},
      {"2130706433", false, false, ""},
      {"127.1", false, false, ""},
      {"1.2.3.4 ", false, false, ""},
      {"[::1]", false, false, ""},
      {"fe80::1%", false, false, ""},
      {"localhost", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    auto a = ParseIPLiteral(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    // A refused row has no address to look at, and reading through an empty optional is undefined.
    if (!a) continue;
    EXPECT_EQ(a->is_v4, c.v4) << c.text;
    EXPECT_EQ(a->String(), c.canonical) << c.text;
  }
}

TEST(IPClassifyTest, Classification) {
  struct Case {
    const char* text;
    AddressKind kind;
  };
  // Embedded IPv4 addresses are read from different places. After 2002 come the four bytes
  // themselves: 7f00:1 is 127.0.0.1. The 2001:0 form keeps the client inverted in the last 32
  // bits: 80ff:fffe with all bits flipped is 7f00:0001, again 127.0.0.1.
  const Case cases[] = {
      // Private and shared IPv4 ranges with their edges.
      {"10.1.2.3", AddressKind::kPrivate},
      {"172.16.0.1", AddressKind::kPrivate},
      {"172.31.255.255", AddressKind::kPrivate},
      {"172.15.255.255", AddressKind::kPublic},
      {"172.32.0.1", AddressKind::kPublic},
      {"192.168.0.1", AddressKind::kPrivate},
      {"100.64.0.1", AddressKind::kShared},
      {"100.127.255.255", AddressKind::kShared},
      {"100.128.0.1", AddressKind::kPublic},
      {"100.63.255.255", AddressKind::kPublic},
      // Loopback, this-network, link-local, special, multicast, reserved.
      {"127.0.0.1", AddressKind::kLoopback},
      {"127.0.0.2", AddressKind::kLoopback},
      {"127.255.255.254", AddressKind::kLoopback},
      {"0.0.0.0", AddressKind::kUnspecified},
      {"0.1.2.3", AddressKind::kUnspecified},
      {"169.254.169.254", AddressKind::kLinkLocal},
      {"192.0.0.8", AddressKind::kReserved},
      {"198.18.0.1", AddressKind::kReserved},
      {"224.0.0.1", AddressKind::kMulticast},
      {"239.255.255.255", AddressKind::kMulticast},
      {"240.0.0.1", AddressKind::kReserved},
      {"255.255.255.255", AddressKind::kBroadcast},
      {"8.8.8.8", AddressKind::kPublic},
      {"192.0.2.1", AddressKind::kPublic},
      // IPv6.
      {"::", AddressKind::kUnspecified},
      {"::1", AddressKind::kLoopback},
      {"fc00::1", AddressKind::kPrivate},
      {"fdff:ffff::1", AddressKind::kPrivate},
      {"fe80::1", AddressKind::kLinkLocal},
      {"febf::1", AddressKind::kLinkLocal},
      {"fec0::1", AddressKind::kPrivate},
      {"ff02::1", AddressKind::kMulticast},
      {"100::1", AddressKind::kReserved},
      {"::2", AddressKind::kReserved},
      {"::127.0.0.1", AddressKind::kReserved},
      {"2001:db8::1", AddressKind::kPublic},
      {"2606:4700::1111", AddressKind::kPublic},
      // IPv4 inside IPv6 takes the kind of the IPv4 address.
      {"::ffff:127.0.0.1", AddressKind::kLoopback},
      {"::ffff:10.0.0.1", AddressKind::kPrivate},
      {"::ffff:169.254.169.254", AddressKind::kLinkLocal},
      {"::ffff:8.8.8.8", AddressKind::kPublic},
      {"::ffff:0:192.168.1.1", AddressKind::kPrivate},
      {"64:ff9b::10.0.0.1", AddressKind::kPrivate},
      {"64:ff9b::8.8.8.8", AddressKind::kPublic},
      {"64:ff9b:1::1", AddressKind::kReserved},
      {"2002:7f00:1::", AddressKind::kLoopback},
      {"2002:a9fe:a9fe::1", AddressKind::kLinkLocal},
      {"2002:808:808::1", AddressKind::kPublic},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", AddressKind::kLoopback},  // client 127.0.0.1
  };
  for (const auto& c : cases) {
    auto a = ParseIPLiteral(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(ClassifyAddress(*a), c.kind) << c.text;
    // Internal means any kind but kPublic, so reserved, multicast and broadcast addresses count as
    // internal too.
    EXPECT_EQ(IsInternalAddress(*a), c.kind != AddressKind::kPublic) << c.text;
    EXPECT_EQ(IsInternalIPLiteral(c.text), c.kind != AddressKind::kPublic) << c.text;
  }
  // Names are not resolved: text that is no IP literal gives false, even if it starts like a
  // private address. False therefore does not mean that the host is public.
  EXPECT_FALSE(IsInternalIPLiteral("localhost"));
  EXPECT_FALSE(IsInternalIPLiteral("10.0.0.1.example.com"));
}

// A host is in a domain if it equals it or ends with it right after a dot, ignoring case. The dot
// matters: evilexample.com also ends with example.com but is another name. A trailing dot on the
// host or a leading one on the domain changes nothing, and an empty domain holds no host.
TEST(IPClassifyTest, HostInDomain) {
  struct Case {
    const char* host;
    const char* domain;
    bool in;
  };
  const Case cases[] = {
      {"ruk.example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},
      {"example.com", "example.com", true},
      {"EXAMPLE.com", "example.COM", true},
      {"a.example.com.", "example.com", true},
      {"a.example.com", ".example.com", true},
      {"evilexample.com", "example.com", false},
      {"example.com.evil.net", "example.com", false},
      {"xample.com", "example.com", false},
      {".example.com", "example.com", true},
      {"anything", "", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostInDomain(c.host, c.domain), c.in) << c.host << " in " << c.domain;
  }
}

}  // namespace
}  // namespace tarnwell::util
