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

// A linear map on 64-bit vectors over GF(2): row i is the image of bit i.
using Gf2Matrix = std::array<uint64_t, 64>;

uint64_t times(const Gf2Matrix& m, uint64_t v) {
  uint64_t out = 0;
  for (int i = 0; v != 0; ++i, v >>= 1) {
    if (v & 1) out ^= m[static_cast<size_t>(i)];
  }
  return out;
}

Gf2Matrix squared(const Gf2Matrix& m) {
  Gf2Matrix out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = times(m, m[i]);
  return out;
}

}  // namespace

// The register after b's bytes is (register after a, shifted through len(b) zero bytes) XOR the
// CRC of b; the initial and final inversions cancel in the XOR. Shifting through zero bytes is a
// linear map: the one-zero-bit operator is squared up to one byte and then to every power of two
// of bytes that len(b) holds, so the cost grows with log(len(b)), not with len(b).
uint64_t Crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t lengthB) {
  if (lengthB == 0) return crcA;
  Gf2Matrix op{};  // one zero bit
  op[0] = kCrc64Poly;
  for (size_t i = 1; i < op.size(); ++i) op[i] = uint64_t{1} << (i - 1);
  op = squared(squared(squared(op)));  // one zero byte
  for (uint64_t n = lengthB; n != 0; n >>= 1) {
    if (n & 1) crcA = times(op, crcA);
    if (n > 1) op = squared(op);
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
