#include "rpc/rpc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/errors.h"

namespace tarnwell::rpc {

const Error ErrShutdown = errors::New("connection is shut down");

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
