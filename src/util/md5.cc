#include "util/md5.h"

#include <openssl/evp.h>

#include "base/base64.h"
#include "base/errors.h"
#include "util/util.h"

namespace tarnwell::util {

namespace {

// Fetched once and kept for the life of the process: an implicit fetch on every digest start
// costs more than hashing a small body.
const EVP_MD* md5Algorithm() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

}  // namespace

Md5::Md5() : ctx_(EVP_MD_CTX_new()) { Reset(); }

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

void Md5::Reset() {
  err_ = Error();
  if (ctx_ == nullptr || md5Algorithm() == nullptr ||
      EVP_DigestInit_ex2(ctx_, md5Algorithm(), nullptr) != 1) {
    err_ = errors::New("md5 digest is not available");
  }
}

Result<size_t> Md5::Write(const char* p, size_t n) {
  if (!err_ && n > 0 && EVP_DigestUpdate(ctx_, p, n) != 1) {
    err_ = errors::New("md5 digest update failed");
  }
  if (err_) return {0, err_};
  return {n, {}};
}

std::array<unsigned char, Md5::kSize> Md5::Sum() const {
  std::array<unsigned char, kSize> out{};
  if (err_) return out;
  // Finish a copy so the running digest can take more bytes.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned int len = 0;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1 ||
      EVP_DigestFinal_ex(copy, out.data(), &len) != 1 || len != kSize) {
    out.fill(0);
  }
  EVP_MD_CTX_free(copy);
  return out;
}

std::string Md5::SumBase64() const {
  auto sum = Sum();
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

std::string Md5::SumHex() const {
  auto sum = Sum();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

}  // namespace tarnwell::util
