// Certificate verification over a real TLS server on loopback, with a key and self-signed
// certificate made for the test.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/io.h"
#include "http/client_config.h"
#include "http/transport.h"

namespace tarnwell::http {
namespace {

// Writes a fresh key and a certificate for 127.0.0.1 into two files of a temporary directory.
struct SelfSigned {
  std::string dir, key, cert;
  SelfSigned() {
    char tmpl[] = "/tmp/http_tls_XXXXXX";
    dir = mkdtemp(tmpl);
    key = dir + "/key.pem";
    cert = dir + "/cert.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (const char* ext : {"subjectAltName=IP:127.0.0.1", "basicConstraints=critical,CA:TRUE"}) {
      std::string e(ext);
      auto eq = e.find('=');
      X509_EXTENSION* xe =
          X509V3_EXT_conf(nullptr, &ctx, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str());
      X509_add_ext(x, xe, -1);
      X509_EXTENSION_free(xe);
    }
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~SelfSigned() {
    std::remove(key.c_str());
    std::remove(cert.c_str());
    rmdir(dir.c_str());
  }
};

TEST(Tls, VerificationOnOffAndTrustedCa) {
  SelfSigned pki;
  httplib::SSLServer srv(pki.cert.c_str(), pki.key.c_str());
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  // Short server-side waits, so that stopping the server does not wait for idle connections.
  srv.set_read_timeout(0, 200000);
  srv.set_keep_alive_timeout(0);
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

  auto fetch = [&](std::shared_ptr<Transport> t) -> Result<std::string> {
    Client c;
    c.Transport = std::move(t);
    auto [resp, err] = c.Get(url);
    if (err) return {"", err};
    auto r = io::ReadAll(*resp->Body);
    (void)resp->Body->Close();
    return r;
  };
  auto verified = fetch(NewTransportCustom(MergeWithDefaultConfig()));
  ASSERT_TRUE(verified.err);
  EXPECT_EQ(KindOf(verified.err), ErrorKind::kTLS) << verified.err.Text();

  ClientConfig insecure = MergeWithDefaultConfig();
  insecure.NoVerifySSL = true;
  auto unverified = fetch(NewTransportCustom(insecure));
  EXPECT_FALSE(unverified.err) << unverified.err.Text();
  EXPECT_EQ(unverified.value, "secure");

  auto trusted = std::make_shared<Transport>();
  trusted->CAFile = pki.cert;
  auto ok = fetch(trusted);
  EXPECT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.value, "secure");

  srv.stop();
  th.join();
}

}  // namespace
}  // namespace tarnwell::http
