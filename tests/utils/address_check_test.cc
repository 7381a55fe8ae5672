#include "utils/address_check.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

namespace tarnwell::utils {
namespace {

// Answers from a table; a host it does not know fails, so nothing is ever looked up for real.
class TableResolver : public Resolver {
 public:
  void Set(const std::string& host, std::vector<std::string> addrs) { table_[host] = addrs; }
  void Fail(const std::string& host) { fail_.insert(host); }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> l(mu_);
    return asked_;
  }

  Result<std::vector<util::IPAddress>> LookupHost(const std::string& host) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      asked_.push_back(host);
    }
    if (fail_.count(host)) return {{}, errors::Errorf("lookup %s: no such host", host)};
    auto it = table_.find(host);
    if (it == table_.end()) return {{}, errors::Errorf("unexpected look-up of %s", host)};
    std::vector<util::IPAddress> out;
    for (const auto& s : it->second) out.push_back(*util::ParseIPLiteral(s));
    return {out, {}};
  }

 private:
  std::map<std::string, std::vector<std::string>> table_;
  std::set<std::string> fail_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

class AddressCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetResolver(&resolver_);
    SetObjectStorageDomain("ruk.example.com");
    resolver_.Set("public.example", {"93.184.216.34"});
    resolver_.Set("host.example", {"93.184.216.35"});
    resolver_.Set("httpbin.example", {"93.184.216.36"});
    resolver_.Set("metadata.example", {"169.254.169.254"});
    resolver_.Set("mixed.example", {"8.8.8.8", "10.1.1.1"});
    resolver_.Set("mapped.example", {"::ffff:127.0.0.1"});
    resolver_.Set("loop2.example", {"127.0.0.2"});
    resolver_.Set("evilruk.example.com", {"10.0.0.9"});
    resolver_.Set("bucket.ruk.example.com", {"10.0.0.9"});
    resolver_.Set("dual.example", {"10.0.0.5", "2001:db8::1"});
    resolver_.Set("private.example", {"10.0.0.5"});
    resolver_.Set("many.example", {"10.0.0.5", "1.1.1.1", "1.0.0.1", "2606:4700::1111"});
    resolver_.Set("empty.example", {});
    resolver_.Fail("nxdomain.example");
  }
  void TearDown() override {
    SetResolver(nullptr);
    SetObjectStorageDomain("");
  }
  TableResolver resolver_;
};

TEST_F(AddressCheckTest, CheckInternalIP) {
  struct Case {
    const char* addr;
    bool internal;
  };
  const Case cases[] = {
      {"10.1.2.3", true},
      {"172.31.0.1", true},
      {"192.168.0.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"127.0.0.1", true},
      {"172.32.0.1", false},
      {"100.128.0.1", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"localhost", false},
      {"", false},
      // Beyond the named ranges: the rest of loopback, link-local, IPv6 and embedded IPv4.
      {"127.0.0.2", true},
      {"169.254.1.1", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"::", true},
      {"fd00::1", true},
      {"fe80::1", true},
      {"224.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"64:ff9b::a00:1", true},
      {"2002:c0a8:101::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckInternalIP(c.addr), c.internal) << c.addr;
}

TEST_F(AddressCheckTest, SSRFCheck) {
  struct Case {
    const char* source;
    const char* error;  // "" when the source passes
  };
  const Case cases[] = {
      {"host.example:8080/path", ""},
      {"httpbin.example:80", ""},
      {"http://public.example/a?b=c", ""},
      {"HTTPS://public.example:443/", ""},
      {"http://93.184.216.34/x", ""},
      {"http://[2001:db8::1]:8080/", ""},
      {"https://10.0.0.1:443/x", "host: 10.0.0.1 has an internal address: 10.0.0.1"},
      {"http://mixed.example/", "host: mixed.example has an internal address: 10.1.1.1"},
      {"http://metadata.example/latest",
       "host: metadata.example has an internal ip addrress: 169.254.169.254 in the resolution"},
      {"169.254.169.254/latest/meta-data",
       "host: 169.254.169.254 has an internal ip addrress: 169.254.169.254 in the resolution"},
      {"http://loop2.example/",
       "host: loop2.example has an internal ip addrress: 127.0.0.2 in the resolution"},
      {"http://mapped.example/",
       "host: mapped.example has an internal ip addrress: ::ffff:127.0.0.1 in the resolution"},
      {"http://[::1]:80/", "host: ::1 has an internal ip addrress: ::1 in the resolution"},
      {"http://[fe80::1%25eth0]/",
       "host: fe80::1 has an internal ip addrress: fe80::1 in the resolution"},
      // curl reads numeric shorthand as the address it dials.
      {"http://0x7f.1/", "host: 127.0.0.1 has an internal address: 127.0.0.1"},
      // Own domain on a label boundary only.
      {"https://bucket.ruk.example.com/obj", ""},
      {"https://evilruk.example.com/obj",
       "host: evilruk.example.com has an internal address: 10.0.0.9"},
      {"http://nxdomain.example/", "lookup nxdomain.example: no such host"},
  };
  for (const auto& c : cases) {
    Error err = SSRFCheck(c.source);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.source;
  }
  // Literals and own-domain hosts are never handed to the resolver; hosts lose their port.
  for (const auto& h : resolver_.Asked()) {
    EXPECT_EQ(util::ParseIPLiteral(h), std::nullopt) << h;
    EXPECT_NE(h, "bucket.ruk.example.com");
    EXPECT_EQ(h.find(':'), std::string::npos) << h;
  }
}

TEST_F(AddressCheckTest, SSRFCheckRefusesUnparsable) {
  for (const char* src : {"http://host.example:99999/", "http://a b/", "http://host.example:x/"}) {
    Error err = SSRFCheck(src);
    ASSERT_TRUE(err) << src;
    EXPECT_NE(err.Text().find("parse url failed"), std::string::npos) << src << ": " << err.Text();
  }
}

TEST_F(AddressCheckTest, GetValidFetchAddrs) {
  struct Case {
    const char* host;
    int max;
    std::vector<std::string> want;
    const char* error;
  };
  const Case cases[] = {
      {"dual.example:443", 2, {"[2001:db8::1]:443"}, ""},
      {"private.example:443", 2, {}, "no valid addrs"},
      {"empty.example:443", 2, {}, "get empty addrs"},
      {"many.example:80", 2, {"1.1.1.1:80", "1.0.0.1:80"}, ""},
      {"many.example", 5, {"1.1.1.1", "1.0.0.1", "2606:4700::1111"}, ""},
      {"93.184.216.34:8080", 1, {"93.184.216.34:8080"}, ""},
      {"[2001:db8::1]:443", 1, {"[2001:db8::1]:443"}, ""},
      {"[2001:db8::1]", 1, {"2001:db8::1"}, ""},
      {"2001:db8::1", 1, {"2001:db8::1"}, ""},
      {"[::1]:443", 1, {}, "no valid addrs"},
      {"bucket.ruk.example.com:443", 3, {"bucket.ruk.example.com:443"}, ""},
      {"evilruk.example.com:443", 3, {}, "no valid addrs"},
      {"nxdomain.example:80", 1, {}, "lookup nxdomain.example: no such host"},
      {"many.example:80", 0, {}, "invalid max addrs num: 0"},
  };
  for (const auto& c : cases) {
    auto [addrs, err] = GetValidFetchAddrs(c.host, c.max);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.host;
    EXPECT_EQ(addrs, c.want) << c.host;
  }
}

TEST(CheckIsIPTest, Endpoints) {
  struct Case {
    const char* endpoint;
    bool ip;
  };
  const Case cases[] = {
      {"http://1.2.3.4", true},
      {"http://1.2.3.4:80", true},
      {"1.2.3.4", true},
      {"https://ruk.example.com:443", false},
      {"http://https://1.2.3.4", true},
      {"ruk.example.com", false},
      {"[2001:db8::1]:443", true},
      {"https://[2001:db8::1]", true},
      {"2001:db8::1", true},
      {"http://::1", true},
      {"[1.2.3.4]:80", false},
      {"[2001:db8::1", false},
      {"1.2.3.4.5", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckIsIP(c.endpoint), c.ip) << c.endpoint;
}

}  // namespace
}  // namespace tarnwell::utils
