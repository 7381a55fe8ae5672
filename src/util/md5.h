// A running MD5 digest (OpenSSL EVP) that sits in a byte stream as an io::Writer sink, for
// bodies whose "Content-Md5" is computed while they stream. One digest belongs to one stream:
// not for concurrent use. Sum() may be taken at any point and leaves the digest running.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "util/hash.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tarnwell::util {

class Md5 final : public virtual io::Writer, public Resetter {
 public:
  static constexpr size_t kSize = 16;

  Md5();
  ~Md5() override;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  // Fails only when the platform's crypto library cannot digest (no MD5 provider loaded).
  Result<size_t> Write(const char* p, size_t n) override;
  void Reset() override;

  // The digest of everything written so far (all zero if the digest failed; Write said so).
  std::array<unsigned char, kSize> Sum() const;
  // Sum() in standard Base64, padded: the form of "Content-Md5".
  std::string SumBase64() const;
  // Sum() as 32 lower-case hexadecimal digits.
  std::string SumHex() const;

 private:
  EVP_MD_CTX* ctx_;
  Error err_;  // set once a digest step failed; every later Write reports it
};

}  // namespace tarnwell::util
