#include "rpc/rpc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <random>
#include <string>

#include "base/errors.h"

namespace tarnwell::rpc {

const Error ErrShutdown = errors::New("connection is shut down");

std::string_view ProcessNonce() {
  // Never destroyed: threads may dial until the process ends.
  static const std::string* nonce = [] {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      // No entropy from OpenSSL: the system's random device still keeps other processes out.
      std::random_device rd;
      for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
    }
    auto* text = new std::string;
    char hex[3];
    for (unsigned char b : bytes) {
      std::snprintf(hex, sizeof hex, "%02x", b);
      text->append(hex);
    }
    return text;
  }();
  return *nonce;
}

bool TokenEqual(std::string_view a, std::string_view b) {
  // Digests first, so that neither the length nor the place of a difference shows in the time.
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1) {
    return false;
  }
  // Equal digests of different texts are out of reach; the texts are compared as well so the
  // answer does not rest on that.
  bool same_digest = la == lb && CRYPTO_memcmp(da, db, la) == 0;
  return same_digest && a == b;
}

}  // namespace tarnwell::rpc
