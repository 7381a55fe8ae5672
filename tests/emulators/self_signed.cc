/*
 * Builds a P-256 key and a certificate signed with that same key, and writes both as PEM files.
 * Each constructor settles the directory and then calls Make, whose checked steps all have to
 * succeed before ok_ turns true. Only a directory created here is removed by the destructor.
 */
#include "emulators/self_signed.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tarnwell::emulators {

SelfSignedCert::SelfSignedCert() {
  char tmpl[] = "/tmp/tarnwell_tls_XXXXXX";
  // Leaves owned_ and ok_ false, so the destructor touches nothing.
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  owned_ = true;
  Make();
}

SelfSignedCert::SelfSignedCert(const std::string& dir) : dir_(dir) { Make(); }

void SelfSignedCert::Make() {
  key_ = dir_ + "/key.pem";
  cert_ = dir_ + "/cert.pem";
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (pkey == nullptr || x == nullptr) {
    EVP_PKEY_free(pkey);
    X509_free(x);
    return;
  }
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  bool good = X509_set_version(x, 2) == 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago, so a slightly slower clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  good = good && X509_set_pubkey(x, pkey) == 1;
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  good = good && X509_set_issuer_name(x, name) == 1;
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const char* const exts[][2] = {{"subjectAltName", "IP:127.0.0.1,IP:::1,DNS:localhost"},
                                 {"basicConstraints", "critical,CA:TRUE"}};
  for (const auto& ext : exts) {
    X509_EXTENSION* xe = X509V3_EXT_conf(nullptr, &ctx, ext[0], ext[1]);
    // X509_add_ext stores a copy, so xe is freed here either way.
    good = good && xe != nullptr && X509_add_ext(x, xe, -1) == 1;
    X509_EXTENSION_free(xe);
  }
  // Signing comes last because the signature covers every field set above.
  good = good && X509_sign(x, pkey, EVP_sha256()) > 0;
  if (good) {
    FILE* f = std::fopen(key_.c_str(), "w");
    good =
        f != nullptr && PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose stands first so the file is closed even after a failed write, and a failed flush
    // counts too.
    if (f != nullptr) good = std::fclose(f) == 0 && good;
  }
  if (good) {
    FILE* f = std::fopen(cert_.c_str(), "w");
    good = f != nullptr && PEM_write_X509(f, x) == 1;
    if (f != nullptr) good = std::fclose(f) == 0 && good;
  }
  X509_free(x);
  EVP_PKEY_free(pkey);
  ok_ = good;
}

SelfSignedCert::~SelfSignedCert() {
  if (!owned_) return;
  std::remove(key_.c_str());
  std::remove(cert_.c_str());
  // rmdir removes only an empty directory, hence the files go first.
  rmdir(dir_.c_str());
}

}  // namespace tarnwell::emulators
