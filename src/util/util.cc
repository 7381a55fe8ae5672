#include "util/util.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "util/crc.h"
#include "util/md5.h"

namespace tarnwell::util {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Copies exactly `size` bytes of data into sink. A copy failure (io::EOF_ when the source ends
// early) is formatted with copyFormat; a count that differs from `size`, which only a negative
// size gives, with sizeFormat.
Error digestExactly(io::Writer& sink, io::Reader& data, int64_t size, std::string_view copyFormat,
                    std::string_view sizeFormat) {
  int64_t n = 0;
  if (size > 0) {
    auto [copied, err] = io::CopyN(sink, data, size);
    if (err) return errors::Errorf(copyFormat, err);
    n = copied;
  }
  if (n != size) return errors::Errorf(sizeFormat, n, size);
  return {};
}

}  // namespace

std::string UriEncode(std::string_view text, bool encodeSlash) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || (c == '/' && !encodeSlash)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0x0f]);
    }
  }
  return out;
}

namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// An HMAC context of one digest with its algorithm fetched once: the one-shot call fetches the
// MAC and the digest on every call, under the library's global locks, and every signed request
// makes several. Each thread keys a copy of its own; null when the default provider is missing.
EVP_MAC_CTX* newHmacProto(const char* digestName) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  std::string digest(digestName);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest.data(), 0),
                         OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;  // lives as long as the process; only ever copied
}

EVP_MAC_CTX* threadHmacSha256() {
  static EVP_MAC_CTX* const proto = newHmacProto("SHA256");
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> mine(proto ? EVP_MAC_CTX_dup(proto)
                                                                   : nullptr);
  return mine.get();
}

EVP_MAC_CTX* threadHmacSha1() {
  static EVP_MAC_CTX* const proto = newHmacProto("SHA1");
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> mine(proto ? EVP_MAC_CTX_dup(proto)
                                                                   : nullptr);
  return mine.get();
}

std::string hmacWith(EVP_MAC_CTX* ctx, std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // An empty view may carry a null pointer, which the MAC takes for "no key given" and refuses;
  // an empty key is a valid key.
  static constexpr char kNothing[1] = {};
  const char* k = key.empty() ? kNothing : key.data();
  const char* t = text.empty() ? kNothing : text.data();
  // Cannot fail with the default provider loaded; without it the empty text makes every
  // signature mismatch visibly rather than sign with garbage.
  if (ctx == nullptr ||
      EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(k), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(t), text.size()) != 1 ||
      EVP_MAC_final(ctx, mac, &len, sizeof(mac)) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string digestHex(const char* name, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static constexpr char kNothing[1] = {};
  if (EVP_Digest(data.empty() ? kNothing : data.data(), data.size(), md, &len,
                 EVP_get_digestbyname(name), nullptr) != 1) {
    return {};
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view text) {
  return hmacWith(threadHmacSha256(), key, text);
}

std::string HmacSha256Hex(std::string_view key, std::string_view text) {
  std::string mac = HmacSha256(key, text);
  return mac.empty() ? std::string() : HexEncode(mac);
}

std::string HmacSha1(std::string_view key, std::string_view text) {
  return hmacWith(threadHmacSha1(), key, text);
}

std::string Sha256Hex(std::string_view data) { return digestHex("SHA256", data); }
std::string Sha1Hex(std::string_view data) { return digestHex("SHA1", data); }

Result<std::string> CalculateContentMD5(io::Reader& data, int64_t size) {
  Md5 md5;
  if (Error err = digestExactly(md5, data, size, "calculate content-md5 occurs error: %v",
                                "calculate content-md5 writing size %d != size %d")) {
    return {{}, err};
  }
  return {md5.SumBase64(), {}};
}

Result<std::string> CalculateContentCrc32(io::Reader& data, int64_t size) {
  Crc32 crc;
  if (Error err = digestExactly(crc, data, size, "calculate content-crc32 occurs error: %w",
                                "calculate content-crc32 writing size %d != size %d")) {
    return {{}, err};
  }
  return {std::to_string(crc.Sum32()), {}};
}

Result<std::string> CalculateContentCrc32FromFile(io::ReadSeeker& file, int64_t offset,
                                                  int64_t size) {
  auto [saved, err] = file.Seek(0, io::SeekCurrent);
  if (err) return {{}, err};
  if (auto [pos, serr] = file.Seek(offset, io::SeekStart); serr) {
    (void)file.Seek(saved, io::SeekStart);  // the seek error is the one to report
    return {{}, serr};
  }
  auto result = CalculateContentCrc32(file, size);
  // The caller reads on from its own position: one that could not be restored is a failure.
  if (auto [pos, rerr] = file.Seek(saved, io::SeekStart); rerr && !result.err) return {{}, rerr};
  return result;
}

std::string NewUUID() {
  // Every request carries a new id, so the random bytes are drawn from the crypto source 32 ids
  // at a time: one RAND_bytes call has a fixed cost (its locks and generator checks) that was
  // about 3% of a small object's processor time when paid per id. Each byte is used once; the
  // program never forks, so no two processes share a buffer.
  struct Pool {
    unsigned char bytes[16 * 32];
    size_t used = sizeof(bytes);
  };
  thread_local Pool pool;
  if (pool.used == sizeof(pool.bytes)) {
    // The crypto random source can fail only while it is not yet seeded; it recovers.
    while (RAND_bytes(pool.bytes, sizeof(pool.bytes)) != 1) {
    }
    pool.used = 0;
  }
  unsigned char* b = pool.bytes + pool.used;
  pool.used += 16;
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexLower[b[i] >> 4]);
    out.push_back(kHexLower[b[i] & 0x0f]);
  }
  return out;
}

std::string NewRequestId() { return NewUUID(); }

int64_t NowUTCSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string FormatISO8601Date(int64_t timestamp_second) {
  // Plain 64-bit civil-calendar arithmetic (proleptic Gregorian), so that no timestamp, however
  // far out, overflows the narrower fields of the library's calendar types.
  int64_t days = timestamp_second / 86400;
  int64_t secs = timestamp_second % 86400;
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  const int64_t z = days + 719468;  // days since 0000-03-01
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}


std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kHexLower[c >> 4]);
    out.push_back(kHexLower[c & 0x0f]);
  }
  return out;
}

}  // namespace tarnwell::util
