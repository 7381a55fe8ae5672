#include "util/crc.h"

#include <isa-l/crc.h>
#include <isa-l/crc64.h>

#include <algorithm>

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
