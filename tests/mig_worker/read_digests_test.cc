// The digests of the bytes an attempt reads (ReadDigests): the CRC-64 of ranges combined in
// offset order, the MD5 in offset order with parts that finish out of order, the order broken by
// a failed read or a wait that ran out and the MD5 completed by reading the missing ranges once
// more, a range read twice with other bytes refused, a stream that is not in memory, and the
// check of what a source declared against the digests.
#include "mig_worker/read_digests.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "mig_worker/scripted_kinds.h"
#include "util/crc.h"
#include "util/md5.h"

namespace tarnwell::mig_worker {
namespace {

using testing::Pattern;

std::string md5Of(std::string_view s) {
  util::Md5 m;
  (void)m.Write(s.data(), s.size());
  return m.SumBase64();
}

// A source over bytes in memory that counts its reads per first byte, fails the planned reads,
// runs a hook before a read, and serves its bytes in memory or as a plain stream.
class BytesSource : public DataSource {
 public:
  explicit BytesSource(std::string content) : content_(std::move(content)) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override {
    const int64_t start = part.IsMultipart ? part.RangeStart : 0;
    std::function<void()> hook;
    std::string content;
    {
      MutexLock lk(mu_);
      ++reads_[start];
      if (auto it = hooks_.find(start); it != hooks_.end()) {
        hook = std::move(it->second);
        hooks_.erase(it);
      }
      if (failures_[start] > 0) {
        --failures_[start];
        return {{}, errors::Errorf("planned failure at %d", start)};
      }
      content = content_;
    }
    if (hook) hook();
    std::string bytes =
        content.substr(static_cast<size_t>(start), static_cast<size_t>(part.ContentLength));
    if (streamed_) {
      const auto n = static_cast<int64_t>(bytes.size());
      return {{io::NopCloser(std::make_shared<io::BytesReader>(std::move(bytes))), n}, Error()};
    }
    io::BytesReader r(std::move(bytes));
    return readBodyExactly(r, part.ContentLength);
  }
  std::string getLastModified() override { return ""; }
  SourceMeta getMeta() override { return {}; }

  void Fail(int64_t start, int times) {
    MutexLock lk(mu_);
    failures_[start] = times;
  }
  void Before(int64_t start, std::function<void()> hook) {
    MutexLock lk(mu_);
    hooks_[start] = std::move(hook);
  }
  void Replace(std::string content) {
    MutexLock lk(mu_);
    content_ = std::move(content);
  }
  int Reads(int64_t start) {
    MutexLock lk(mu_);
    return reads_[start];
  }
  bool streamed_ = false;  // set before the reads

 private:
  Mutex mu_;
  std::string content_ GUARDED_BY(mu_);
  std::map<int64_t, int> reads_ GUARDED_BY(mu_);
  std::map<int64_t, int> failures_ GUARDED_BY(mu_);
  std::map<int64_t, std::function<void()>> hooks_ GUARDED_BY(mu_);
};

PartInfo partAt(int64_t start, int64_t length) { return {true, start, start + length - 1, length}; }

// Reads the part through rd as a destination does: the whole stream, then the close.
Error readPart(ReadDigests& rd, const PartInfo& part) {
  auto [body, err] = rd.getBodyStream(part);
  if (err) return err;
  auto [all, rerr] = io::ReadAll(*body.Reader);
  (void)body.Reader->Close();
  if (rerr) return rerr;
  if (static_cast<int64_t>(all.size()) != part.ContentLength) return errors::New("short");
  return {};
}

constexpr int64_t kPart = 1000;

TEST(ReadDigests, PartsFinishingOutOfOrderGiveTheDigestsInOffsetOrderFromOneReadEach) {
  const std::string content = Pattern(3 * kPart - 17, 3);
  BytesSource src(content);
  ReadDigests rd(src, static_cast<int64_t>(content.size()), true, 1);
  // The first part's bytes come only once the two after it have theirs and wait for their turn.
  bool waited = false;
  src.Before(0, [&] { waited = rd.WaitForWaiters(2, std::chrono::seconds(30)); });
  std::vector<std::thread> parts;
  std::vector<Error> errs(3);
  for (int k = 2; k >= 0; --k) {
    const int64_t start = k * kPart;
    const int64_t length = std::min<int64_t>(kPart, static_cast<int64_t>(content.size()) - start);
    parts.emplace_back([&, k, start, length] { errs[k] = readPart(rd, partAt(start, length)); });
  }
  for (auto& t : parts) t.join();
  for (const Error& e : errs) EXPECT_FALSE(e) << e.Text();
  EXPECT_TRUE(waited);
  ReadDigests::Finished f = rd.Finish();
  ASSERT_FALSE(f.Err) << f.Err.Text();
  EXPECT_EQ(f.Digests.CRC64, util::Crc64Checksum(content));
  EXPECT_EQ(f.Digests.MD5, md5Of(content));
  EXPECT_FALSE(rd.ReadAgain());
  for (int64_t start : {0, 1000, 2000}) EXPECT_EQ(src.Reads(start), 1) << start;
}

// When the order breaks, Finish reads again only the ranges from the first one missing from the
// MD5; the CRC-64 comes from the first reads in every case.
TEST(ReadDigests, ABrokenOrderIsMendedByReadingTheMissingRangesOnceMore) {
  const std::string content = Pattern(4 * kPart, 4);
  const auto size = static_cast<int64_t>(content.size());
  struct Case {
    const char* name;
    bool streamed;
    std::chrono::nanoseconds wait;
    std::function<void(BytesSource&, ReadDigests&)> reads;
    std::map<int64_t, int> want;  // reads per first byte, Finish's included
  } cases[] = {
      {"the second part fails and comes again in a later round",
       false,
       std::chrono::minutes(2),
       [](BytesSource& s, ReadDigests& rd) {
         s.Fail(kPart, 1);
         EXPECT_FALSE(readPart(rd, partAt(0, kPart)));
         EXPECT_TRUE(readPart(rd, partAt(kPart, kPart)));
         EXPECT_FALSE(readPart(rd, partAt(2 * kPart, kPart)));  // does not wait: the order broke
         EXPECT_FALSE(readPart(rd, partAt(3 * kPart, kPart)));
         EXPECT_FALSE(readPart(rd, partAt(kPart, kPart)));  // the retry round
       },
       {{0, 1}, {kPart, 3}, {2 * kPart, 2}, {3 * kPart, 2}}},
      {"a wait that runs out (the part before is read later on the same thread)",
       false,
       std::chrono::milliseconds(1),
       [](BytesSource&, ReadDigests& rd) {
         EXPECT_FALSE(readPart(rd, partAt(0, kPart)));
         EXPECT_FALSE(readPart(rd, partAt(2 * kPart, kPart)));
         EXPECT_FALSE(readPart(rd, partAt(kPart, kPart)));
         EXPECT_FALSE(readPart(rd, partAt(3 * kPart, kPart)));
       },
       {{0, 1}, {kPart, 2}, {2 * kPart, 2}, {3 * kPart, 2}}},
      {"a stream not in memory is digested as it is read, its MD5 afterwards",
       true,
       std::chrono::minutes(2),
       [](BytesSource&, ReadDigests& rd) {
         for (int64_t k = 0; k < 4; ++k) EXPECT_FALSE(readPart(rd, partAt(k * kPart, kPart)));
       },
       {{0, 2}, {kPart, 2}, {2 * kPart, 2}, {3 * kPart, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesSource src(content);
    src.streamed_ = c.streamed;
    ReadDigests rd(src, size, true, 1, c.wait);
    c.reads(src, rd);
    ReadDigests::Finished f = rd.Finish();
    ASSERT_FALSE(f.Err) << f.Err.Text();
    EXPECT_EQ(f.Digests.CRC64, util::Crc64Checksum(content));
    EXPECT_EQ(f.Digests.MD5, md5Of(content));
    EXPECT_TRUE(rd.ReadAgain());
    for (const auto& [start, n] : c.want) EXPECT_EQ(src.Reads(start), n) << start;
  }
  // Without the MD5 nothing is read again, whatever the order.
  BytesSource src(content);
  ReadDigests rd(src, size, false, 1);
  for (int64_t k : {3, 1, 0, 2}) EXPECT_FALSE(readPart(rd, partAt(k * kPart, kPart)));
  ReadDigests::Finished f = rd.Finish();
  ASSERT_FALSE(f.Err) << f.Err.Text();
  EXPECT_EQ(f.Digests.CRC64, util::Crc64Checksum(content));
  EXPECT_TRUE(f.Digests.MD5.empty());
  for (int64_t k = 0; k < 4; ++k) EXPECT_EQ(src.Reads(k * kPart), 1);
}

// A retried range whose bytes differ from its first read: the read is refused, the attempt's
// digests are refused, and so is an MD5 re-read that finds other bytes.
TEST(ReadDigests, ARangeReadAgainWithOtherBytesIsRefused) {
  const std::string before = Pattern(2 * kPart, 5), after = Pattern(2 * kPart, 6);
  {
    BytesSource src(before);
    ReadDigests rd(src, 2 * kPart, false, 1);
    EXPECT_FALSE(readPart(rd, partAt(0, kPart)));
    EXPECT_FALSE(readPart(rd, partAt(kPart, kPart)));
    src.Replace(after);
    Error again = readPart(rd, partAt(kPart, kPart));
    ASSERT_TRUE(again);
    EXPECT_NE(again.Text().find("the source's bytes are not one version: bytes 1000-1999 read "
                                "again with crc64 "),
              std::string::npos)
        << again.Text();
    EXPECT_EQ(rd.Inconsistency().Text(), again.Text());
    ReadDigests::Finished f = rd.Finish();
    EXPECT_EQ(f.Code, codeCRC64Mismatch);
    EXPECT_EQ(f.Err.Text(), again.Text());
    // The same bytes again are no conflict.
    BytesSource same(before);
    ReadDigests ok(same, 2 * kPart, false, 1);
    EXPECT_FALSE(readPart(ok, partAt(0, kPart)));
    EXPECT_FALSE(readPart(ok, partAt(0, kPart)));
    EXPECT_FALSE(ok.Inconsistency());
  }
  {
    // The part after the cursor is read again for the MD5 after the object changed.
    BytesSource src(before);
    src.Fail(0, 1);
    ReadDigests rd(src, 2 * kPart, true, 1);
    EXPECT_TRUE(readPart(rd, partAt(0, kPart)));
    EXPECT_FALSE(readPart(rd, partAt(kPart, kPart)));
    EXPECT_FALSE(readPart(rd, partAt(0, kPart)));
    src.Replace(after);
    ReadDigests::Finished f = rd.Finish();
    EXPECT_EQ(f.Code, codeCRC64Mismatch);
    EXPECT_NE(f.Err.Text().find("read again for their md5 with crc64"), std::string::npos)
        << f.Err.Text();
  }
  {
    // Reads that leave a hole cannot give the object's CRC-64.
    BytesSource src(before);
    ReadDigests rd(src, 2 * kPart, false, 1);
    EXPECT_FALSE(readPart(rd, partAt(kPart, kPart)));
    ReadDigests::Finished f = rd.Finish();
    EXPECT_EQ(f.Code, codeCRC64Mismatch);
    EXPECT_EQ(f.Err.Text(),
              "the reads do not make up the object: bytes 1000-1999 read, byte 0 next");
  }
}

TEST(ReadDigests, AnEmptyObjectHasTheDigestsOfNothing) {
  for (bool read : {true, false}) {  // a whole-object read of 0 bytes, or none at all
    BytesSource src("");
    ReadDigests rd(src, 0, true, 1);
    if (read) {
      EXPECT_FALSE(readPart(rd, PartInfo{false, 0, 0, 0}));
    }
    ReadDigests::Finished f = rd.Finish();
    ASSERT_FALSE(f.Err) << f.Err.Text();
    EXPECT_EQ(f.Digests.CRC64, 0u);
    EXPECT_EQ(f.Digests.MD5, "1B2M2Y8AsgTpgAmY7PhCfg==");
  }
}

TEST(ReadDigests, WhatTheSourceDeclaredIsHeldAgainstTheBytesRead) {
  const std::string content = "0123456789";
  const ReadDigests::Sums sums{util::Crc64Checksum(content), md5Of(content)};
  const std::string crc = std::to_string(sums.CRC64);
  const std::string hex = "781e5e245d69b566979b86e28d23f2c7";
  struct Case {
    const char* name;
    std::string crc64, listCrc64, md5, listMd5;
    bool md5Computed;
    WorkerErrorCodeType code;
    std::string text;
  } cases[] = {
      {"nothing declared", "", "", "", "", true, RUK_OK, ""},
      {"all declared and right", crc, crc, "\"" + hex + "\"", hex, true, RUK_OK, ""},
      {"a declared crc64 that differs", "42", "", "", "", false, codeCRC64Mismatch,
       "validate crc64-ecma failed, source declared crc64: 42, crc64 of the bytes read: " + crc},
      {"a list's crc64 that differs", crc, "42", "", "", false, codeCRC64Mismatch,
       "validate crc64-ecma failed, source declared crc64: 42, crc64 of the bytes read: " + crc},
      {"a declared md5 that differs", "", "", "kAFQmDzST7DWlj99KOF/cg==", "", true, codeMD5Mismatch,
       "validate md5 failed, source declared md5: kAFQmDzST7DWlj99KOF/cg==, md5 of the bytes "
       "read: " +
           sums.MD5},
      {"an md5 not computed is not compared", "", "", "kAFQmDzST7DWlj99KOF/cg==", "", false, RUK_OK,
       ""},
      {"a multipart ETag declares no md5", "", "", "\"" + hex + "-3\"", "abc-2", true, RUK_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::TaskInfo t;
    t.ObjectCRC64 = c.crc64;
    t.ListObjectCRC64 = c.listCrc64;
    t.ObjectMD5 = c.md5;
    t.ListObjectMD5 = c.listMd5;
    ReadDigests::Sums s = sums;
    if (!c.md5Computed) s.MD5.clear();
    DeclaredCheck d = checkDeclaredDigests(t, s);
    EXPECT_EQ(d.Code, c.code);
    EXPECT_EQ(d.Err ? d.Err.Text() : "", c.text);
  }
}

// The bytes are digested once: a range in memory is handed on with the CRC-64 the read digests
// took of it, for the destination's check of what it sends; a stream not in memory, whose bytes
// pass later, carries none.
TEST(ReadDigests, ARangeInMemoryIsHandedOnWithItsCrc64) {
  const std::string content = Pattern(2 * kPart, 9);
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    BytesSource src(content);
    src.streamed_ = streamed;
    ReadDigests rd(src, static_cast<int64_t>(content.size()), false, 1);
    for (int64_t start : {int64_t{0}, kPart}) {
      auto [body, err] = rd.getBodyStream(partAt(start, kPart));
      ASSERT_FALSE(err) << err.Text();
      if (streamed) {
        EXPECT_FALSE(body.CRC64);
      } else {
        ASSERT_TRUE(body.CRC64);
        EXPECT_EQ(*body.CRC64, util::Crc64Checksum(std::string_view(content).substr(
                                   static_cast<size_t>(start), static_cast<size_t>(kPart))));
      }
      (void)io::ReadAll(*body.Reader);
      (void)body.Reader->Close();
    }
    ReadDigests::Finished f = rd.Finish();
    ASSERT_FALSE(f.Err) << f.Err.Text();
    EXPECT_EQ(f.Digests.CRC64, util::Crc64Checksum(content));
  }
}

}  // namespace
}  // namespace tarnwell::mig_worker
