// The project's checksums, all on ISA-L's carry-less-multiply folding code (no byte tables):
//   CRC-64/XZ  ECMA-182 polynomial reflected (0xC96C5795D7870F42), initial value and final XOR all
//              ones; check value 0x995DC9BBDF1939FA for "123456789". Upload checks of the object store.
//   CRC-32C    Castagnoli, reflected, all-ones initial value and final XOR; check value 0xE3069283.
//   CRC-32     IEEE 802.3 as zlib, gzip and PNG compute it; check value 0xCBF43926.
// The *Update functions chain: pass the value of the bytes before (0 for none) and get the value of
// everything so far, so Update(Update(0, a), b) == Update(0, a + b). The hashers are io::Writer
// sinks for streams; a hasher belongs to one stream and is not for concurrent use. The free
// functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/hash.h"

namespace tarnwell::util {

uint64_t Crc64Update(uint64_t crc, const void* data, size_t n);
uint32_t Crc32cUpdate(uint32_t crc, const void* data, size_t n);
uint32_t Crc32Update(uint32_t crc, const void* data, size_t n);

// The CRC-64 of a + b from the CRC-64 of a, the CRC-64 of b and the length of b, without the
// bytes: so ranges digested apart (parts read by different threads) give the whole object's
// digest in offset order. Crc64Combine(x, Crc64Checksum(""), 0) == x.
uint64_t Crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t lengthB);

inline uint64_t Crc64Checksum(std::string_view data) {
  return Crc64Update(0, data.data(), data.size());
}
inline uint32_t Crc32cChecksum(std::string_view data) {
  return Crc32cUpdate(0, data.data(), data.size());
}
inline uint32_t Crc32Checksum(std::string_view data) {
  return Crc32Update(0, data.data(), data.size());
}

// A running CRC-64; construct with an earlier value to continue that digest.
class Crc64 final : public Hash64 {
 public:
  explicit Crc64(uint64_t crc = 0) : crc_(crc) {}

  // Never fails; every byte is taken.
  Result<size_t> Write(const char* p, size_t n) override {
    Update(p, n);
    return {n, {}};
  }
  void Update(const void* p, size_t n) { crc_ = Crc64Update(crc_, p, n); }
  uint64_t Sum64() const override { return crc_; }
  void Reset() override { crc_ = 0; }

 private:
  uint64_t crc_;
};

// A running 32-bit CRC over the chained function F; see the aliases below.
template <uint32_t (*F)(uint32_t, const void*, size_t)>
class BasicCrc32 final : public Hash32 {
 public:
  explicit BasicCrc32(uint32_t crc = 0) : crc_(crc) {}

  Result<size_t> Write(const char* p, size_t n) override {
    Update(p, n);
    return {n, {}};
  }
  void Update(const void* p, size_t n) { crc_ = F(crc_, p, n); }
  uint32_t Sum32() const override { return crc_; }
  void Reset() override { crc_ = 0; }

 private:
  uint32_t crc_;
};

using Crc32c = BasicCrc32<&Crc32cUpdate>;
using Crc32 = BasicCrc32<&Crc32Update>;

}  // namespace tarnwell::util
