// The forms of every source kind's URLs and headers through the masks: what stays readable, and
// that no secret ("TOKEN" in every row, a password or a secret parameter's value) survives
// MaskUrl, CutQuery or the two one after the other.
#include "http/secrets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarnwell::http {
namespace {

struct UrlRow {
  const char* what;
  std::string url, masked, cut;
};

const UrlRow kUrlRows[] = {
    // WebHDFS: a Kerberos principal's "@" in the query is no user part; the "?" and the
    // operation stay, the delegation token goes.
    {"webhdfs principal",
     "http://nn:9870/webhdfs/v1/p?op=OPEN&user.name=hdfs@EXAMPLE.COM&delegation=TOKEN",
     "http://nn:9870/webhdfs/v1/p?op=OPEN&user.name=hdfs@EXAMPLE.COM&delegation=***",
     "http://nn:9870/webhdfs/v1/p"},
    {"webhdfs endpoint", "http://nn:9870/webhdfs/v1?user.name=hdfs@EXAMPLE.COM&delegation=TOKEN",
     "http://nn:9870/webhdfs/v1?user.name=hdfs@EXAMPLE.COM&delegation=***",
     "http://nn:9870/webhdfs/v1"},
    {"webhdfs service principal last",
     "https://nn.example.com:9871/webhdfs/v1/d/f?op=GETFILESTATUS&delegation=TOKEN"
     "&user.name=hdfs/nn.example.com@EXAMPLE.COM",
     "https://nn.example.com:9871/webhdfs/v1/d/f?op=GETFILESTATUS&delegation=***"
     "&user.name=hdfs/nn.example.com@EXAMPLE.COM",
     "https://nn.example.com:9871/webhdfs/v1/d/f"},
    {"webhdfs without a scheme", "nn:9870/webhdfs/v1?user.name=hdfs@EXAMPLE.COM&delegation=TOKEN",
     "nn:9870/webhdfs/v1?user.name=hdfs@EXAMPLE.COM&delegation=***", "nn:9870/webhdfs/v1"},
    {"webhdfs ipv6",
     "http://[fd00::5]:9870/webhdfs/v1/p?user.name=hdfs@EXAMPLE.COM&delegation=TOKEN",
     "http://[fd00::5]:9870/webhdfs/v1/p?user.name=hdfs@EXAMPLE.COM&delegation=***",
     "http://[fd00::5]:9870/webhdfs/v1/p"},
    {"webhdfs data node redirect",
     "http://dn1:9864/webhdfs/v1/p?op=OPEN&user.name=hdfs@EXAMPLE.COM&namenoderpcaddress=nn:8020"
     "&delegation=TOKEN&offset=0",
     "http://dn1:9864/webhdfs/v1/p?op=OPEN&user.name=hdfs@EXAMPLE.COM&namenoderpcaddress=nn:8020"
     "&delegation=***&offset=0",
     "http://dn1:9864/webhdfs/v1/p"},
    {"webhdfs \";\" separators",
     "http://nn:9870/webhdfs/v1/p?user.name=a@B.COM;delegation=TOKEN;op=OPEN",
     "http://nn:9870/webhdfs/v1/p?user.name=a@B.COM;delegation=***;op=OPEN",
     "http://nn:9870/webhdfs/v1/p"},
    // HTTP links: a credential parameter after an e-mail address.
    {"http link", "https://cdn.example.com:8443/f.bin?owner=ops@example.com&auth_key=TOKEN",
     "https://cdn.example.com:8443/f.bin?owner=ops@example.com&auth_key=***",
     "https://cdn.example.com:8443/f.bin"},
    // Presigned links of each vendor, "@" in their keys.
    {"s3 v4",
     "https://b.s3.example.com:443/u@example.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256"
     "&X-Amz-Credential=AK%2F20240501%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20240501T000000Z"
     "&X-Amz-Expires=60&X-Amz-SignedHeaders=host&X-Amz-Signature=TOKEN",
     "https://b.s3.example.com:443/u@example.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256"
     "&X-Amz-Credential=***&X-Amz-Date=20240501T000000Z&X-Amz-Expires=60"
     "&X-Amz-SignedHeaders=host&X-Amz-Signature=***",
     "https://b.s3.example.com:443/u@example.com/k"},
    {"s3 v2", "http://s3.example.com:80/b/a@b?AWSAccessKeyId=AK&Expires=1&Signature=TOKEN",
     "http://s3.example.com:80/b/a@b?AWSAccessKeyId=***&Expires=1&Signature=***",
     "http://s3.example.com:80/b/a@b"},
    {"cos",
     "https://b-1250000000.cos.ap-x.example.com/k@1?q-sign-algorithm=sha1&q-ak=AK"
     "&q-sign-time=1;2&q-key-time=1;2&q-header-list=host&q-url-param-list=&q-signature=TOKEN",
     "https://b-1250000000.cos.ap-x.example.com/k@1?q-sign-algorithm=sha1&q-ak=***"
     "&q-sign-time=1;2&q-key-time=***;2&q-header-list=host&q-url-param-list=&q-signature=***",
     "https://b-1250000000.cos.ap-x.example.com/k@1"},
    {"ks3", "http://ks3.example.com:8080/b/k@v?KSSAccessKeyId=AK&Expires=1&Signature=TOKEN",
     "http://ks3.example.com:8080/b/k@v?KSSAccessKeyId=***&Expires=1&Signature=***",
     "http://ks3.example.com:8080/b/k@v"},
    {"obs",
     "https://b.obs.example.com:443/"
     "k?AccessKeyId=AK&Expires=1&Signature=TOKEN&x-obs-security-token=TOKEN",
     "https://b.obs.example.com:443/"
     "k?AccessKeyId=***&Expires=1&Signature=***&x-obs-security-token=***",
     "https://b.obs.example.com:443/k"},
    {"oss v1",
     "https://b.oss.example.com/k?OSSAccessKeyId=AK&Expires=1&Signature=TOKEN&security-token=TOKEN",
     "https://b.oss.example.com/k?OSSAccessKeyId=***&Expires=1&Signature=***&security-token=***",
     "https://b.oss.example.com/k"},
    {"oss v4",
     "https://b.oss.example.com:443/a@b?x-oss-signature-version=OSS4-HMAC-SHA256"
     "&x-oss-credential=AK%2F20240501%2Fcn%2Foss%2Faliyun_v4_request&x-oss-date=20240501T000000Z"
     "&x-oss-expires=60&x-oss-signature=TOKEN",
     "https://b.oss.example.com:443/a@b?x-oss-signature-version=***&x-oss-credential=***"
     "&x-oss-date=20240501T000000Z&x-oss-expires=60&x-oss-signature=***",
     "https://b.oss.example.com:443/a@b"},
    {"tos",
     "https://b.tos.example.com/k?X-Tos-Algorithm=TOS4-HMAC-SHA256&X-Tos-Credential=AK"
     "&X-Tos-Security-Token=TOKEN&X-Tos-Signature=TOKEN",
     "https://b.tos.example.com/k?X-Tos-Algorithm=TOS4-HMAC-SHA256&X-Tos-Credential=***"
     "&X-Tos-Security-Token=***&X-Tos-Signature=***",
     "https://b.tos.example.com/k"},
    {"fds", "http://fds.example.com:8080/b/k@x?GalaxyAccessKeyId=AK&Expires=1&Signature=TOKEN",
     "http://fds.example.com:8080/b/k@x?GalaxyAccessKeyId=***&Expires=1&Signature=***",
     "http://fds.example.com:8080/b/k@x"},
    {"kodo", "http://dl.example.com:8080/k@v?e=1700000000&token=AK:TOKEN",
     "http://dl.example.com:8080/k@v?e=1700000000&token=***", "http://dl.example.com:8080/k@v"},
    {"sas", "https://a.blob.example.com/c/k?sv=2020&se=2024&sp=r&sig=TOKEN",
     "https://a.blob.example.com/c/k?sv=2020&se=2024&sp=r&sig=***",
     "https://a.blob.example.com/c/k"},
    {"vorda", "http://v:8080/vorda/1.0/file/metas?appid=a@b&paths=%5B%22x%22%5D&spacetoken=TOKEN",
     "http://v:8080/vorda/1.0/file/metas?appid=a@b&paths=%5B%22x%22%5D&spacetoken=***",
     "http://v:8080/vorda/1.0/file/metas"},
    // Users and passwords: in proxies and endpoints, raw or escaped, IPv6 hosts with ports.
    {"proxy", "http://user:TOKEN@proxy:3128", "http://user:***@proxy:3128",
     "http://user:***@proxy:3128"},
    {"proxy raw \"#\"", "http://user:p#TOKEN@proxy:3128", "http://user:***@proxy:3128",
     "http://user:***@proxy:3128"},
    {"proxy raw \"?\"", "http://u:pa?TOKEN@host/", "http://u:***@host", "http://u:***@host"},
    {"proxy raw \"/\" and \"@\"", "socks5://user:TOKEN/x?y@z@[::1]:1080",
     "socks5://user:***@[::1]:1080", "socks5://user:***@[::1]:1080"},
    {"proxy without a scheme", "user:TOKEN#x@proxy:8080", "user:***@proxy:8080",
     "user:***@proxy:8080"},
    // A raw password holding an "@" and then a delimiter: read on to the last "@".
    {"proxy raw \"@\" then \"/\"", "http://user:p@TOKEN/word@proxy:3128",
     "http://user:***@proxy:3128", "http://user:***@proxy:3128"},
    {"proxy raw \"@\" then \"?\"", "http://user:p@TOKEN?word@proxy:3128/x?a=1",
     "http://user:***@proxy:3128", "http://user:***@proxy:3128"},
    {"proxy raw \"@\" then \"#\"", "user:p@TOKEN#word@proxy:8080", "user:***@proxy:8080",
     "user:***@proxy:8080"},
    {"raw password, \"@\" in the query", "http://u:p@TOKEN/x?mail=a@b&sig=TOKEN", "http://u:***",
     "http://u:***"},
    // Behind a password and a host of no port an "@" of the query or the fragment may end the
    // password or stand in the query: nothing after the ":" is shown, neither side of it.
    {"password, \"@\" in the fragment", "https://u:TOKEN@h/p#x@TOKEN", "https://u:***",
     "https://u:***"},
    {"password, \"@\" in a fragment's value", "https://u:TOKEN@h#a=@TOKEN", "https://u:***",
     "https://u:***"},
    {"password, \"@\" in the fragment after a query", "https://u:TOKEN@h/p?q=1#x@TOKEN",
     "https://u:***", "https://u:***"},
    {"password, fragment at the host", "http://u:TOKEN@h#@TOKEN", "http://u:***", "http://u:***"},
    {"password, \"@\" in the query", "https://u:TOKEN@h/p?next=a@TOKEN", "https://u:***",
     "https://u:***"},
    {"password, \"@\" in the query, IPv6 after it", "https://u:TOKEN@h?a=b@[::1]", "https://u:***",
     "https://u:***"},
    // Only a "/" crossed: what follows the "@" is a path in either reading.
    {"password, \"@\" in the path", "https://u:TOKEN@TOKEN/p@h/k?token=TOKEN",
     "https://u:***@h/k?token=***", "https://u:***@h/k"},
    {"escaped password", "http://u:TOKEN%40x%2F@h:1/p@q?a=b@c", "http://u:***@h:1/p@q?a=b@c",
     "http://u:***@h:1/p@q"},
    {"ipv6 user", "http://u:TOKEN@[::1]:8080/p?x=1", "http://u:***@[::1]:8080/p?x=1",
     "http://u:***@[::1]:8080/p"},
    {"ipv6 zone", "http://[fe80::1%25eth0]:8080/p@q?sign=TOKEN",
     "http://[fe80::1%25eth0]:8080/p@q?sign=***", "http://[fe80::1%25eth0]:8080/p@q"},
    {"user without password", "http://hdfs@nn:9870/p?delegation=TOKEN",
     "http://hdfs@nn:9870/p?delegation=***", "http://hdfs@nn:9870/p"},
    // "@" in keys and queries never makes a user part.
    {"@ in key and query", "http://h:80/b/u@example.com/f?a=b@c&token=TOKEN",
     "http://h:80/b/u@example.com/f?a=b@c&token=***", "http://h:80/b/u@example.com/f"},
    {"@ in fragment", "http://h:8080/p?a=1#x@y:TOKEN", "http://h:8080/p?a=1#***",
     "http://h:8080/p"},
    // A port followed at once by a query or fragment with an "@" may be a password's head.
    {"port or password", "http://u:12?TOKEN@host/", "http://u:***?***", "http://u:***"},
    {"port or password, fragment", "http://u:12#TOKEN@host/", "http://u:***#***", "http://u:***"},
    {"no path", "http://host:8080?mail=ops@example.com&token=TOKEN", "http://host:***?***",
     "http://host:***"},
    // A port that is no port read on to an "@" whose host is no host: masked after the ":".
    {"bad port, \"@\" in the query", "http://host:abc/p?user.name=a@b&delegation=TOKEN",
     "http://host:***", "http://host:***"},
    {"bad port, \"@\" in the fragment", "http://h:8x/?q=1#f@b&sig=TOKEN", "http://h:***",
     "http://h:***"},
    {"bad port, \"@\" in the query, then \"/\"", "host:abc/p?u=a@b/c&token=TOKEN", "host:***@b",
     "host:***@b"},
    // Texts that are no URL stay as they are.
    {"object store path", "ruk:/ipb/ips.txt", "ruk:/ipb/ips.txt", "ruk:/ipb/ips.txt"},
    {"no scheme, only a path", "/b/a@b:c/d?token=TOKEN", "/b/a@b:c/d?token=***", "/b/a@b:c/d"},
};

TEST(SecretsTable, EverySourceKindsUrlsThroughMaskUrlAndCutQuery) {
  for (const auto& row : kUrlRows) {
    SCOPED_TRACE(row.what);
    const std::string masked = MaskUrl(row.url);
    const std::string cut = CutQuery(row.url);
    EXPECT_EQ(masked, row.masked) << row.url;
    EXPECT_EQ(cut, row.cut) << row.url;
    // A text masked once is masked again as it is (error texts mask what they were given).
    EXPECT_EQ(MaskUrl(masked), masked) << row.url;
    EXPECT_EQ(CutQuery(masked), cut) << row.url;
    for (const std::string& out : {masked, cut}) {
      EXPECT_EQ(out.find("TOKEN"), std::string::npos) << row.url << " -> " << out;
    }
  }
}

// The raw password of a proxy setting, whole: no part of it in any text form.
TEST(SecretsTable, ARawPasswordWithAnAtAndASlashShowsNothing) {
  const std::string url = "http://user:p@ss/word@proxy:3128";
  for (const std::string& out : {MaskUrl(url), CutQuery(url)}) {
    EXPECT_EQ(out, "http://user:***@proxy:3128");
    for (const char* part : {"p@", "ss", "word"}) EXPECT_EQ(out.find(part), std::string::npos);
  }
  EXPECT_EQ(MaskHeaderValue("Location", url), "http://user:***@proxy:3128");
}

TEST(SecretsTable, TheUserPartIsReadFromTheAuthorityAlone) {
  struct Row {
    std::string url;
    std::string user;  // "" for none
  };
  const Row rows[] = {
      {"http://nn:9870/webhdfs/v1?user.name=hdfs@EXAMPLE.COM&delegation=T", ""},
      {"http://h/p:x@y", ""},
      {"http://h#a:b@c", ""},
      {"http://u:p@h/x@y", "u:p"},
      {"http://u:p@q@h:1/", "u:p@q"},
      {"http://user:pa#ss@proxy:3128", "user:pa#ss"},
      {"http://user@[::1]:80/a@b", "user"},
      {"user:pw@proxy:8080", "user:pw"},
      {"1a://u:p@h", "1a://u:p"},  // no scheme: read as an authority from the start
  };
  for (const auto& row : rows) {
    auto up = FindUserPart(row.url);
    std::string got = up ? row.url.substr(up->begin, up->at - up->begin) : "";
    EXPECT_EQ(got, row.user) << row.url;
  }
}

// Authorization values in every form the signers make: the scheme and key id stay, no byte of
// the signature does.
TEST(SecretsTable, AuthorizationValuesShowNoSignature) {
  struct Row {
    std::string value, want;
  };
  const Row rows[] = {
      {"KSS AK:base64/with/slash+es=", "KSS AK:***"},
      {"OBS ak:c2lnbmF0/dXJl", "OBS ak:***"},
      {"Galaxy-V2 ak:c2ln/bmF0dXJl=", "Galaxy-V2 ak:***"},
      {"QBox ak:c2ln_bmF0-dXJl=", "QBox ak:***"},
      {"AWS AK:sig/x==", "AWS AK:***"},
      {"AWS4-HMAC-SHA256 Credential=AK/20240501/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-date, Signature=0123abcd",
       "AWS4-HMAC-SHA256 Credential=AK/20240501/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-date, Signature=***"},
      {"TOS4-HMAC-SHA256 Credential=AK/20240501/cn/tos/request, SignedHeaders=host, "
       "Signature=0123abcd",
       "TOS4-HMAC-SHA256 Credential=AK/20240501/cn/tos/request, SignedHeaders=host, "
       "Signature=***"},
      {"OSS4-HMAC-SHA256 Credential=AK/20240501/cn/oss/aliyun_v4_request,Signature=0123abcd",
       "OSS4-HMAC-SHA256 Credential=AK/20240501/cn/oss/aliyun_v4_request,Signature=***"},
      {"AWS4-HMAC-SHA256 Credential=AK/s, Token=t/u, Signature",
       "AWS4-HMAC-SHA256 Credential=AK/s, Token=***,***"},
      {"jex-auth-v1/AK/20240501T000000Z/1800/host;x-jex-date/0123abcd",
       "jex-auth-v1/AK/20240501T000000Z/1800/host;x-jex-date/"},
      {"q-sign-algorithm=sha1&q-ak=AK&q-sign-time=1;2&q-key-time=1;2&q-header-list=host"
       "&q-url-param-list=&q-signature=0123abcd",
       "***"},
      {"Basic dXNlcjphL2I/Y0Bk", "Basic ***"},
      {"Bearer eyJhbGciOi.J9/x_y", "Bearer ***"},
      {"Digest username=\"u\", response=\"0123abcd\"", "Digest ***"},
      {"sig/with/slashes", "***"},
      {"", "***"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(MaskHeaderValue("Authorization", row.value), row.want) << row.value;
    EXPECT_EQ(MaskHeaderValue("authorization", row.value), row.want) << row.value;
  }
  // Our presigned links carry the value as a parameter, its "/" escaped.
  EXPECT_EQ(MaskQuery("authorization=jex-auth-v1%2FAK%2F1%2F0123abcd&a=1"),
            "authorization=jex-auth-v1/AK/1/&a=1");
  EXPECT_EQ(MaskQuery("authorization=KSS%20AK%3Asig%2Fx"), "authorization=***");
  // A raw blank is no part of an encoded value: no first word is taken for a scheme.
  EXPECT_EQ(MaskQuery("authorization=SIG x&a=1"), "authorization=***&a=1");
  EXPECT_EQ(MaskQuery("authorization=jex-auth-v1%2FAK%2F1%2FSIG x"),
            "authorization=jex-auth-v1/AK/1/");
  EXPECT_EQ(MaskUrl("http://h/p?authorization=SIG x"), "http://h/p?authorization=***");

  // Other headers of the rows: secret ones whole, links as MaskUrl masks them.
  EXPECT_EQ(MaskHeaderValue("X-Amz-Security-Token", "TOKEN"), "***");
  EXPECT_EQ(MaskHeaderValue("Proxy-Authorization", "Basic TOKEN"), "***");
  EXPECT_EQ(MaskHeaderValue("Location", kUrlRows[0].url), kUrlRows[0].masked);
  EXPECT_EQ(MaskHeaderValue("Location", "http://u:12?TOKEN@h"), "http://u:***?***");
}

// Deterministic pseudo-random URLs whose delimiters fall anywhere: the secret marker, as a
// password or as a secret parameter's value, never survives MaskUrl or CutQuery.
TEST(SecretsTable, NoMarkerSurvivesWhereverTheDelimitersFall) {
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&](uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  // A user name holds no raw "/", "?" or "#" (nothing could tell where it ends).
  auto noiseOf = [&](std::string_view alphabet, size_t max) {
    std::string s;
    for (size_t n = next(max + 1); n > 0; --n) s += alphabet[next(alphabet.size())];
    return s;
  };
  auto noise = [&](size_t max) { return noiseOf("@:?#/&;=ab1.%", max); };
  const char* hosts[] = {"h",          "nn:9870",          "[::1]:8080", "[fe80::1%25eth0]",
                         "10.0.0.1:1", "proxy.example.com"};
  const char* schemes[] = {"http://", "https://", "socks5://", ""};
  const char* params[] = {
      "delegation", "X-Amz-Signature",      "Signature",  "sign",    "q-signature",
      "token",      "x-oss-security-token", "spacetoken", "auth_key"};
  const std::string marker = "MaRkEr";
  for (int i = 0; i < 20000; ++i) {
    std::string url = schemes[next(4)];
    const bool password = next(2) == 0;
    if (password) {
      // A password a port cannot be read for: it begins with the marker, then anything.
      url += "u" + noiseOf("@:&;=ab1.%", 2) + ":" + marker + noise(6) + "@";
    } else if (next(3) == 0) {
      url += "u" + (next(2) ? ":p" : std::string()) + "@";
    }
    url += hosts[next(6)];
    if (!password) {
      url += "/" + noise(8) + "?" + noise(8);
      url += std::string(next(2) ? "&" : ";") + params[next(9)] + "=" + marker + noise(6);
      url += (next(2) ? "&" : ";") + noise(8);
    } else {
      url += "/" + noise(8) + (next(2) ? "?" + noise(8) : "");
    }
    const std::string masked = MaskUrl(url);
    const std::string cut = CutQuery(url);
    ASSERT_EQ(masked.find(marker), std::string::npos) << url << " -> " << masked;
    ASSERT_EQ(cut.find(marker), std::string::npos) << url << " -> " << cut;
    ASSERT_EQ(CutQuery(masked).find(marker), std::string::npos) << url;
  }
}

}  // namespace
}  // namespace tarnwell::http
