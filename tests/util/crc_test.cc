#include "util/crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>

#include "util/md5.h"

namespace tarnwell::util {
namespace {

// Bit-at-a-time reflected CRCs: slow, obviously right, independent of the library under test.
uint64_t bitwiseCrc64(std::string_view s) {
  uint64_t crc = ~uint64_t{0};
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xC96C5795D7870F42ULL & (0 - (crc & 1)));
  }
  return ~crc;
}

uint32_t bitwiseCrc32c(std::string_view s) {
  uint32_t crc = ~uint32_t{0};
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0x82F63B78U & (0 - (crc & 1)));
  }
  return ~crc;
}

std::string randomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Crc, CheckValues) {
  EXPECT_EQ(Crc64Checksum("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc32cChecksum("123456789"), 0xE3069283U);
  EXPECT_EQ(Crc32Checksum("123456789"), 0xCBF43926U);
  EXPECT_EQ(Crc64Checksum(""), 0U);
  EXPECT_EQ(Crc32cChecksum(""), 0U);
  EXPECT_EQ(Crc32Checksum(""), 0U);
}

// Long inputs take the library's folding paths; split points at odd offsets cross its block
// boundaries. Every chained split must equal the one-shot value and an independent reference.
TEST(Crc, ChainedOverSplitInputMatchesReference) {
  const std::string data = randomBytes(100003);
  const uint64_t want64 = bitwiseCrc64(data);
  const uint32_t want32c = bitwiseCrc32c(data);
  const uint32_t want32 = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  EXPECT_EQ(Crc64Checksum(data), want64);
  EXPECT_EQ(Crc32cChecksum(data), want32c);
  EXPECT_EQ(Crc32Checksum(data), want32);

  for (size_t split : {size_t{1}, size_t{7}, size_t{63}, size_t{4096}, size_t{65537}}) {
    SCOPED_TRACE(split);
    Crc64 c64;
    Crc32c c32c;
    Crc32 c32;
    for (size_t off = 0; off < data.size(); off += split) {
      std::string_view piece = std::string_view(data).substr(off, split);
      for (io::Writer* w : {static_cast<io::Writer*>(&c64), static_cast<io::Writer*>(&c32c),
                            static_cast<io::Writer*>(&c32)}) {
        auto [n, err] = w->Write(piece.data(), piece.size());
        ASSERT_FALSE(err);
        ASSERT_EQ(n, piece.size());
      }
    }
    EXPECT_EQ(c64.Sum64(), want64);
    EXPECT_EQ(c32c.Sum32(), want32c);
    EXPECT_EQ(c32.Sum32(), want32);
  }
}

// The combined digest of two pieces is the digest of their concatenation, for empty pieces,
// single bytes, odd lengths and lengths with many bits set (each bit of the length is one
// squaring step of the zero-byte operator).
TEST(Crc, Crc64CombineEqualsTheDigestOfTheConcatenation) {
  const std::string data = randomBytes(300007);
  const std::string_view all(data);
  const size_t splits[][2] = {{0, 0},      {0, 1},      {1, 0},      {1, 1},          {5, 4},
                              {0, 300007}, {300007, 0}, {17, 65535}, {131071, 99999}, {3, 300004}};
  for (const auto& [a, b] : splits) {
    SCOPED_TRACE(std::to_string(a) + " + " + std::to_string(b));
    const std::string_view x = all.substr(0, a), y = all.substr(a, b);
    EXPECT_EQ(Crc64Combine(Crc64Checksum(x), Crc64Checksum(y), y.size()),
              bitwiseCrc64(all.substr(0, a + b)));
  }
  // Three pieces in offset order, as the parts of an object are combined.
  uint64_t crc = 0;
  for (size_t off = 0; off < data.size(); off += 102400) {
    std::string_view piece = all.substr(off, 102400);
    crc = Crc64Combine(crc, Crc64Checksum(piece), piece.size());
  }
  EXPECT_EQ(crc, Crc64Checksum(data));
  // Pieces combined in another order give another digest.
  EXPECT_NE(Crc64Combine(Crc64Checksum(all.substr(10, 10)), Crc64Checksum(all.substr(0, 10)), 10),
            Crc64Checksum(all.substr(0, 20)));
}

// The shift through n zero bytes as a 64x64 matrix over GF(2), squared up per bit of n: an
// independent way to the same result, slow but plain.
uint64_t matrixZeroShift(uint64_t crc, uint64_t n) {
  using M = std::array<uint64_t, 64>;
  auto times = [](const M& m, uint64_t v) {
    uint64_t out = 0;
    for (size_t i = 0; v != 0; ++i, v >>= 1) {
      if (v & 1) out ^= m[i];
    }
    return out;
  };
  auto squared = [&](const M& m) {
    M out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = times(m, m[i]);
    return out;
  };
  M op{};  // one zero bit
  op[0] = 0xC96C5795D7870F42ULL;
  for (size_t i = 1; i < op.size(); ++i) op[i] = uint64_t{1} << (i - 1);
  op = squared(squared(squared(op)));  // one zero byte
  for (; n != 0; n >>= 1) {
    if (n & 1) crc = times(op, crc);
    if (n > 1) op = squared(op);
  }
  return crc;
}

// Lengths far beyond what a test can hold: a || n zero bytes. The CRC-64 of the zeros is taken by
// the library over a zero buffer for 5 GiB + 3 (an object larger than 4 GiB with an odd tail);
// for the rest the matrix shift above stands in for the bytes. Combining with the empty start,
// whatever the length, is the identity.
TEST(Crc, Crc64CombineOverLongZeroRuns) {
  const std::string head = randomBytes(1000);
  const uint64_t a = Crc64Checksum(head);

  const uint64_t fiveGiB = (uint64_t{5} << 30) + 3;
  const std::string zeros(size_t{16} << 20, '\0');
  uint64_t zerosCrc = 0, withHead = a;
  for (uint64_t left = fiveGiB; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    zerosCrc = Crc64Update(zerosCrc, zeros.data(), n);
    withHead = Crc64Update(withHead, zeros.data(), n);
    left -= n;
  }
  EXPECT_EQ(Crc64Combine(a, zerosCrc, fiveGiB), withHead);
  EXPECT_EQ(Crc64Combine(0, zerosCrc, fiveGiB), zerosCrc);

  // The CRC of n zero bytes alone is the all-ones start shifted through them, inverted; the
  // digest of a || zeros is a's shifted, XOR the zeros' own.
  const uint64_t lengths[] = {1,
                              2,
                              7,
                              255,
                              4096,
                              (uint64_t{4} << 20) + 1,
                              uint64_t{1} << 32,
                              fiveGiB,
                              (uint64_t{1} << 40) - 1,
                              0x8000000000000001ULL,
                              ~uint64_t{0}};
  for (uint64_t n : lengths) {
    SCOPED_TRACE(n);
    const uint64_t z = ~matrixZeroShift(~uint64_t{0}, n);
    if (n == fiveGiB) {
      EXPECT_EQ(z, zerosCrc);
    }
    EXPECT_EQ(Crc64Combine(a, z, n), matrixZeroShift(a, n) ^ z);
    EXPECT_EQ(Crc64Combine(0, z, n), z);
  }
}

TEST(Crc, HashersContinueResetAndAreRecognisable) {
  // Continuing from the value of "1234" gives the digest of the whole text.
  Crc64 tail(Crc64Checksum("1234"));
  tail.Update("56789", 5);
  EXPECT_EQ(tail.Sum64(), 0x995DC9BBDF1939FAULL);
  tail.Reset();
  EXPECT_EQ(tail.Sum64(), 0U);
  tail.Update("123456789", 9);
  EXPECT_EQ(tail.Sum64(), 0x995DC9BBDF1939FAULL);

  Crc32c c(Crc32cChecksum("12345"));
  c.Update("6789", 4);
  EXPECT_EQ(c.Sum32(), 0xE3069283U);

  // A body finds a running 32-bit checksum or a resettable sink behind a plain writer.
  std::shared_ptr<io::Writer> w32c = std::make_shared<Crc32c>();
  std::shared_ptr<io::Writer> w64 = std::make_shared<Crc64>();
  std::shared_ptr<io::Writer> wmd5 = std::make_shared<Md5>();
  EXPECT_NE(dynamic_cast<Hash32*>(w32c.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Hash32*>(w64.get()), nullptr);
  EXPECT_NE(dynamic_cast<Hash64*>(w64.get()), nullptr);
  EXPECT_NE(dynamic_cast<Resetter*>(wmd5.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Resetter*>(io::Discard().get()), nullptr);
}

TEST(Md5, StreamsAndSumsMidway) {
  Md5 md5;
  EXPECT_EQ(md5.SumBase64(), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(md5.SumHex(), "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_FALSE(md5.Write("a", 1).err);
  EXPECT_EQ(md5.SumHex(), "0cc175b9c0f1b6a831c399e269772661");  // "a"; the digest keeps running
  ASSERT_FALSE(md5.Write("bc", 2).err);
  EXPECT_EQ(md5.SumHex(), "900150983cd24fb0d6963f7d28e17f72");  // "abc"
  EXPECT_EQ(md5.SumBase64(), "kAFQmDzST7DWlj99KOF/cg==");
  md5.Reset();
  EXPECT_EQ(md5.SumBase64(), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

}  // namespace
}  // namespace tarnwell::util
