#include "util/crc.h"

#include <isa-l/crc.h>
#include <isa-l/crc64.h>

#include <algorithm>
#include <array>

namespace tarnwell::util {

namespace {
// crc32_iscsi takes an int length; feed it in pieces well under 2 GiB.
constexpr size_t kIscsiChunk = size_t{1} << 30;
}  // namespace

// ISA-L's reflected CRC-64 and gzip CRC-32 invert on entry and exit themselves, so their
// init argument is already the chained value.
uint64_t Crc64Update(uint64_t crc, const void* data, size_t n) {
  return crc64_ecma_refl(crc, static_cast<const unsigned char*>(data), n);
}

uint32_t Crc32Update(uint32_t crc, const void* data, size_t n) {
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), n);
}

namespace {

// The reflected ECMA-182 polynomial.
constexpr uint64_t kCrc64Poly = 0xC96C5795D7870F42ULL;

// a times b modulo the polynomial, both in the reflected form the CRC register has (bit 63 is
// x^0): a carry-less multiplication, one shift-and-reduce step per bit of a up to its last one.
constexpr uint64_t multModP(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  for (uint64_t m = uint64_t{1} << 63; m != 0; m >>= 1) {
    if (a & m) {
      product ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    b = (b & 1) ? (b >> 1) ^ kCrc64Poly : b >> 1;
  }
  return product;
}

// zeroBytePowers[k] is x^(8 * 2^k) modulo the polynomial: shifting a register through 2^k zero
// bytes multiplies it by that. Made once, at compile time, for every bit a 64-bit length has.
constexpr std::array<uint64_t, 64> zeroBytePowers = [] {
  std::array<uint64_t, 64> powers{};
  powers[0] = uint64_t{1} << (63 - 8);  // x^8
  for (size_t k = 1; k < powers.size(); ++k) powers[k] = multModP(powers[k - 1], powers[k - 1]);
  return powers;
}();

}  // namespace

// The register after b's bytes is (register after a, shifted through len(b) zero bytes) XOR the
// CRC of b; the initial and final inversions cancel in the XOR. The shift is a multiplication by
// x^(8 * len(b)), one step per set bit of len(b) over the powers above. Being linear, it leaves 0
// at 0: the empty start (or any a whose CRC-64 is 0) combines into crcB as it is.
uint64_t Crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t lengthB) {
  if (crcA == 0) return crcB;
  for (size_t k = 0; lengthB != 0; ++k, lengthB >>= 1) {
    if (lengthB & 1) crcA = multModP(zeroBytePowers[k], crcA);
  }
  return crcA ^ crcB;
}

// crc32_iscsi is the raw register update: the all-ones start and final XOR are ours.
uint32_t Crc32cUpdate(uint32_t crc, const void* data, size_t n) {
  // ISA-L's signature is not const-correct; it only reads the buffer.
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  uint32_t reg = ~crc;
  while (n > 0) {
    size_t piece = std::min(n, kIscsiChunk);
    reg = crc32_iscsi(p, static_cast<int>(piece), reg);
    p += piece;
    n -= piece;
  }
  return ~reg;
}

}  // namespace tarnwell::util
