/*
 * Checks small helpers against known answers: percent-encoding, HMAC-SHA256, MD5 and CRC-32
 * digests, ids, UTC time text and hex. The digest tests hand over a reader and a byte count, then
 * look at the value, the exact error text and, in one case, what is left unread. The file tests
 * share a fixture that leaves its file at offset 5, so a digest that moves the position is
 * noticed. HMACs and ids are also made by several threads at once, as both depend on state kept
 * per thread.
 */
#include "util/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "util/crc.h"

namespace tarnwell::util {
namespace {

// Letters, digits and - _ . ~ stay as they are, and encodeSlash decides about the slash alone. Any
// other byte becomes % and two upper-case hex digits. The work is done per byte, not per
// character, so ü with its two UTF-8 bytes gives %C3%BC.
TEST(UriEncode, Cases) {
  struct Case {
    // A std::string can hold a zero byte. The row that starts with one passes its length of 3,
    // since a plain literal would end at that zero and be empty.
    std::string in;
    bool encodeSlash;
    std::string want;
  } cases[] = {
      {"a b/c~d", false, "a%20b/c~d"},
      {"a b/c~d", true, "a%20b%2Fc~d"},
      {"\xC3\xBC", false, "%C3%BC"},  // ü
      {"AZaz09-_.~", true, "AZaz09-_.~"},
      {"+=&?%#:@!*'()", false, "%2B%3D%26%3F%25%23%3A%40%21%2A%27%28%29"},
      {std::string("\0\xff\x7f", 3), false, "%00%FF%7F"},
      {"", true, ""},
      {"//", false, "//"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UriEncode(c.in, c.encodeSlash), c.want) << c.in << " slash=" << c.encodeSlash;
  }
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 is a truncated MAC).
TEST(HmacSha256Hex, Rfc4231) {
  std::string key4;
  // Fills the key with the bytes 0x01 to 0x19, 25 in all.
  for (int i = 1; i <= 25; i++) key4.push_back(static_cast<char>(i));
  struct Case {
    // The 131-byte keys are longer than the 64-byte block of SHA-256, so HMAC has to hash them
    // down first; the shorter keys take the other path.
    std::string key, data, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.want) << c.data;

  // An empty key is a key, also when the view holds no pointer at all.
  const std::string emptyMac = "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad";
  EXPECT_EQ(HmacSha256Hex("", ""), emptyMac);
  // Other keys were used on this thread just before, so a null pointer mistaken for "no new key"
  // would give a different MAC here.
  EXPECT_EQ(HmacSha256Hex(std::string_view(), std::string_view()), emptyMac);
  EXPECT_EQ(HmacSha256Hex(std::string_view(), "abc"), HmacSha256Hex(std::string(), "abc"));
}

// Each thread keys a context of its own: threads signing at once with other keys agree with one
// thread signing alone.
TEST(HmacSha256Hex, ThreadsWithTheirOwnKeys) {
  // The expected values are made by one thread before the others start; from then on the vector is
  // only read and needs no lock.
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) want.push_back(HmacSha256Hex("key" + std::to_string(i), "text"));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 500; ++n) {
        // Moves on to another key each round: thread 3 starts with key3, then takes key4, and
        // after key7 comes key0. A key left over from the round before, or taken from another
        // thread, gives a wrong MAC.
        int k = (i + n) % 8;
        if (HmacSha256Hex("key" + std::to_string(k), "text") != want[k]) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A reader that fails after handing out some bytes.
class FailingReader : public io::Reader {
 public:
  explicit FailingReader(Error err) : err_(std::move(err)) {}
  // Hands out a single x on each of the first two calls and fails from the third on, so a digest
  // has already taken two bytes when the error arrives. A read of length 0 does not count as a
  // call.
  Result<size_t> Read(char* p, size_t n) override {
    if (n == 0) return {0, {}};
    p[0] = 'x';
    if (given_++ < 2) return {1, {}};
    return {0, err_};
  }

 private:
  Error err_;
  int given_ = 0;
};

using Digest = std::function<Result<std::string>(io::Reader&, int64_t)>;

TEST(ContentDigests, ValuesAndErrors) {
  struct Fn {
    const char* name;
    Digest fn;
    // MD5 is given as Base64 of its 16 raw bytes, CRC-32 as a decimal number: for abc that is
    // 891568578, or 0x352441C2.
    std::string empty, abc;
  } fns[] = {
      {"md5", CalculateContentMD5, "1B2M2Y8AsgTpgAmY7PhCfg==", "kAFQmDzST7DWlj99KOF/cg=="},
      {"crc32", CalculateContentCrc32, "0", "891568578"},
  };
  const Error cause = errors::New("disk on fire");
  for (const auto& f : fns) {
    SCOPED_TRACE(f.name);
    const std::string prefix = std::string("calculate content-") + f.name;

    io::BytesReader empty("");
    auto [v0, e0] = f.fn(empty, 0);
    EXPECT_FALSE(e0);
    EXPECT_EQ(v0, f.empty);

    // Exactly `size` bytes are taken; the rest stays in the reader.
    io::BytesReader abcdef("abcdef");
    auto [v1, e1] = f.fn(abcdef, 3);
    EXPECT_FALSE(e1);
    EXPECT_EQ(v1, f.abc);
    EXPECT_EQ(abcdef.Len(), 3);

    io::BytesReader shortReader("ab");
    // Only two of the three bytes exist. That is an error carrying the end-of-file text, and the
    // value stays empty instead of being the digest of "ab".
    auto [v2, e2] = f.fn(shortReader, 3);
    EXPECT_EQ(e2.Text(), prefix + " occurs error: " + io::EOF_.Text());
    EXPECT_EQ(v2, "");

    io::BytesReader some("abc");
    // With a negative size nothing is read; the 0 bytes taken then differ from -1, and that
    // comparison produces the error.
    auto [v3, e3] = f.fn(some, -1);
    EXPECT_EQ(e3.Text(), prefix + " writing size 0 != size -1");

    FailingReader failing(cause);
    auto [v4, e4] = f.fn(failing, 10);
    EXPECT_EQ(e4.Text(), prefix + " occurs error: disk on fire");
  }
  // Only the CRC-32 error keeps its cause recognisable ("%w"); the MD5 one prints it ("%v").
  FailingReader failing(cause), failing2(cause);
  // errors::Is looks for the cause itself, not its text, which both errors show. Each digest gets
  // its own reader, because a used one would fail without handing out any bytes.
  EXPECT_TRUE(errors::Is(CalculateContentCrc32(failing, 10).err, cause));
  EXPECT_FALSE(errors::Is(CalculateContentMD5(failing2, 10).err, cause));
  io::BytesReader shortReader("ab");
  EXPECT_TRUE(errors::Is(CalculateContentCrc32(shortReader, 3).err, io::EOF_));
}

class FileCrc : public ::testing::Test {
 protected:
  // Leaves the file open at offset 5, which is neither the start nor the end of any section read
  // below, so a position that was not put back shows up. A failed ASSERT in here keeps the test
  // body from running.
  void SetUp() override {
    char tmpl[] = "/tmp/util_file_crc_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    path_ = tmpl;
    // The - 1 leaves out the terminating zero, so the file holds exactly 20 bytes.
    ASSERT_EQ(write(fd, kData, sizeof(kData) - 1), static_cast<ssize_t>(sizeof(kData) - 1));
    close(fd);
    auto [f, err] = io::File::Open(path_);
    ASSERT_FALSE(err) << err.Text();
    file_ = f;
    ASSERT_FALSE(file_->Seek(5, io::SeekStart).err);
  }
  // Also runs after a failed test. Removing the name is fine while file_ is still open.
  void TearDown() override { unlink(path_.c_str()); }

  // Seeking by 0 moves nothing and returns the current offset. The error is dropped, so this is of
  // use only while the file is open.
  int64_t position() { return file_->Seek(0, io::SeekCurrent).value; }

  static constexpr char kData[] = "0123456789abcdefghij";
  std::string path_;
  std::shared_ptr<io::File> file_;
};

TEST_F(FileCrc, ChecksumsSectionAndKeepsPosition) {
  // Four bytes from offset 2 are "2345". Reading them ends at offset 6, so the position has to be
  // set back to 5.
  auto [v, err] = CalculateContentCrc32FromFile(*file_, 2, 4);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v, std::to_string(Crc32Checksum("2345")));
  EXPECT_EQ(position(), 5);

  auto [all, err2] = CalculateContentCrc32FromFile(*file_, 0, 20);
  ASSERT_FALSE(err2);
  EXPECT_EQ(all, std::to_string(Crc32Checksum(kData)));
  EXPECT_EQ(position(), 5);
}

TEST_F(FileCrc, FailuresKeepPosition) {
  // Past the end: the seek succeeds, the read ends at once.
  auto [v1, e1] = CalculateContentCrc32FromFile(*file_, 100, 4);
  EXPECT_EQ(e1.Text(), "calculate content-crc32 occurs error: " + io::EOF_.Text());
  EXPECT_EQ(position(), 5);

  // Running over the end.
  auto [v2, e2] = CalculateContentCrc32FromFile(*file_, 18, 4);
  // From offset 18 only two of the four bytes are left, so the read fails halfway; the position
  // has to be restored on this path too.
  EXPECT_TRUE(errors::Is(e2, io::EOF_));
  EXPECT_EQ(position(), 5);

  // A negative offset fails in the seek, which is passed on unchanged.
  auto [v3, e3] = CalculateContentCrc32FromFile(*file_, -1, 4);
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3.Text().find("calculate"), std::string::npos) << e3.Text();
  EXPECT_EQ(position(), 5);

  // A closed file cannot even tell its position.
  ASSERT_FALSE(file_->Close());
  // Comes last, because position() needs an open file.
  EXPECT_TRUE(CalculateContentCrc32FromFile(*file_, 0, 4).err);
}

TEST_F(FileCrc, MissingFileCannotBeOpened) {
  const std::string missing = path_ + ".missing";
  auto [f, err] = io::File::Open(missing);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(missing), std::string::npos) << err.Text();
  std::string lower = err.Text();
  // Lowers the whole text first, since the system's message may start with a capital. The cast to
  // unsigned char is needed because tolower is undefined for most negative values.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(lower.find("no such file or directory"), std::string::npos) << err.Text();
}

TEST(NewUUID, ShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    // Both functions take turns filling the same set, 100 ids each, so an id given out by both
    // would be noticed too.
    const std::string id = i % 2 ? NewUUID() : NewRequestId();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); k++) {
      // The dashes split the 32 hex digits into groups of 8, 4, 4, 4 and 12, which makes 36
      // characters.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Position 14 holds the version, 4 for random ids. Position 19 starts with the variant bits
    // 10, which leaves only 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Ids are drawn from per-thread batches of random bytes: threads drawing at once, across several
// batches each, never hand out the same id.
TEST(NewUUID, UniqueAcrossThreadsAndBatches) {
  constexpr int kThreads = 8, kEach = 100;
  // One list per thread, all created beforehand, so the threads never append to the same vector.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; i++) ids[t].push_back(NewUUID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& v : ids) seen.insert(v.begin(), v.end());
  // The set drops repeats, so anything below 800 means that some id was given out twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(Time, FormatISO8601DateAndNow) {
  struct Case {
    // Whole seconds since 1970, negative before it. For -1 the day has to be rounded down:
    // dividing towards zero would give day 0 and the wrong date. The first and last rows by year
    // show that the year always has four digits.
    int64_t ts;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
  };
  for (const auto& c : cases) EXPECT_EQ(FormatISO8601Date(c.ts), c.want) << c.ts;

  // The clock is read on both sides of the call, because a test for equality would fail whenever
  // the second changes in between.
  const int64_t before = std::time(nullptr);
  const int64_t now = NowUTCSeconds();
  const int64_t after = std::time(nullptr);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(Encoding, Hex) {
  struct Case {
    // Each byte gives two lower-case digits, high half first, and zeros are kept: the bytes ff 00
    // 10 become ff0010. That row passes its length, since a zero byte would otherwise end the
    // text.
    std::string in, hex;
  } cases[] = {
      {"", ""},
      {"f", "66"},
      {"fo", "666f"},
      {"foo", "666f6f"},
      {std::string("\xff\x00\x10", 3), "ff0010"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(c.in), c.hex);
}

}  // namespace
}  // namespace tarnwell::util
