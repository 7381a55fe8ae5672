#include "base/io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>

#include "base/errors.h"

namespace tarnwell::io {
namespace {

// Hands out at most `chunk` bytes per Read, to exercise short reads.
class Trickle : public Reader {
 public:
  Trickle(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(char* p, size_t n) override {
    if (pos_ >= data_.size()) return {0, EOF_};
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, p);
    pos_ += k;
    return {k, {}};
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Gives all of its data together with a failure, as a network stream may on its last read.
class FailsWithLastBytes : public Reader {
 public:
  explicit FailsWithLastBytes(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* p, size_t n) override {
    if (data_.empty()) return {0, reset_};
    size_t k = std::min(n, data_.size());
    std::copy_n(data_.data(), k, p);
    data_.erase(0, k);
    return {k, reset_};
  }
  const Error reset_ = errors::New("connection reset");

 private:
  std::string data_;
};

TEST(Io, AFullReadOrCopyIsSuccessWhateverCameWithTheLastBytes) {
  FailsWithLastBytes r("abcd");
  char buf[4];
  auto [n, err] = ReadFull(r, buf, 4);
  EXPECT_EQ(n, 4u);
  EXPECT_FALSE(err) << err.Text();
  // Short of the count, the failure is what the caller sees.
  FailsWithLastBytes r2("ab");
  auto [n2, err2] = ReadFull(r2, buf, 4);
  EXPECT_EQ(n2, 2u);
  EXPECT_EQ(err2, r2.reset_);

  FailsWithLastBytes r3("abcd");
  Buffer out;
  auto [c, cerr] = CopyN(out, r3, 4);
  EXPECT_EQ(c, 4);
  EXPECT_FALSE(cerr) << cerr.Text();
  EXPECT_EQ(out.String(), "abcd");
  FailsWithLastBytes r4("abcd");
  auto [c2, cerr2] = CopyN(out, r4, 10);
  EXPECT_EQ(c2, 4);
  EXPECT_EQ(cerr2, r4.reset_);
  EXPECT_EQ(CopyN(out, r4, 0).err, Error());
}

TEST(Io, ReadFullAndReadAll) {
  Trickle t("abcdefgh", 3);
  char buf[5];
  auto [n, err] = ReadFull(t, buf, 5);
  EXPECT_EQ(n, 5u);
  EXPECT_FALSE(err);
  auto [n2, err2] = ReadFull(t, buf, 5);
  EXPECT_EQ(n2, 3u);
  EXPECT_EQ(err2, ErrUnexpectedEOF);
  auto [n3, err3] = ReadFull(t, buf, 5);
  EXPECT_EQ(n3, 0u);
  EXPECT_EQ(err3, EOF_);

  Trickle all(std::string(100000, 'x'), 777);
  auto [s, e] = ReadAll(all);
  EXPECT_FALSE(e);
  EXPECT_EQ(s.size(), 100000u);
}

// Hands out bytes forever, counting them.
class Endless : public Reader {
 public:
  Result<size_t> Read(char* p, size_t n) override {
    std::fill_n(p, n, 'e');
    given += n;
    return {n, {}};
  }
  size_t given = 0;
};

TEST(Io, ReadAllLimit) {
  struct Case {
    size_t size;
    int64_t limit;
    size_t chunk;
    const char* err;  // null: the whole stream
  };
  const Case cases[] = {
      {0, 0, 1, nullptr},
      {1, 0, 1, "body larger than 0 bytes"},
      {100000, 100000, 777, nullptr},
      {100001, 100000, 777, "body larger than 100000 bytes"},
      {100001, 100000, 1 << 20, "body larger than 100000 bytes"},
      {(1 << 20) + 1, 1 << 20, 1 << 20, "body larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Trickle t(std::string(c.size, 'x'), c.chunk);
    auto [s, err] = ReadAllLimit(t, c.limit, "body");
    if (c.err) {
      EXPECT_EQ(err.Text(), c.err);
      ASSERT_TRUE(errors::As<TooLargeError>(err));
      EXPECT_EQ(errors::As<TooLargeError>(err)->Limit, c.limit);
      EXPECT_TRUE(s.empty());
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(s.size(), c.size);
    }
  }
  // A stream that never ends is read no further than one byte past the limit.
  Endless e;
  auto [none, eerr] = ReadAllLimit(e, 1 << 20);
  EXPECT_EQ(eerr.Text(), "larger than 1048576 bytes");
  EXPECT_EQ(e.given, (size_t{1} << 20) + 1);
  // Other failures come back as they are, and the last bytes with EOF_ are the stream's end.
  BytesReader exact("abc");
  EXPECT_EQ(ReadAllLimit(exact, 3).value, "abc");
  auto fail = errors::New("reset");
  struct Failing : Reader {
    Error err;
    Result<size_t> Read(char*, size_t) override { return {0, err}; }
  } failing;
  failing.err = fail;
  EXPECT_EQ(ReadAllLimit(failing, 10).err, fail);
}

TEST(Io, TeeLimitMultiWriterCopy) {
  auto src = std::make_shared<BytesReader>("hello world");
  auto seen = std::make_shared<Buffer>();
  auto limited = LimitReader(TeeReader(src, seen), 5);
  auto a = std::make_shared<Buffer>();
  auto b = std::make_shared<Buffer>();
  auto mw = MultiWriter({a, b});
  auto [n, err] = Copy(*mw, *limited);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(a->String(), "hello");
  EXPECT_EQ(b->String(), "hello");
  EXPECT_EQ(seen->String(), "hello");

  auto [n2, err2] = CopyN(*a, *src, 100);
  EXPECT_EQ(n2, 6);
  EXPECT_EQ(err2, EOF_);
}

TEST(Io, FileAndSections) {
  auto dir = std::filesystem::temp_directory_path() / ("io_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f").string();
  {
    auto [f, err] = File::Create(path);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(WriteString(*f, "0123456789").err);
    EXPECT_FALSE(f->Close());
    EXPECT_EQ(f->Close(), ErrClosed);
  }
  auto [f, err] = File::Open(path);
  ASSERT_FALSE(err);
  EXPECT_EQ(f->Size().value, 10);
  SectionReader sec(f, 3, 4);
  auto [s, e] = ReadAll(sec);
  EXPECT_FALSE(e);
  EXPECT_EQ(s, "3456");
  EXPECT_EQ(sec.Seek(-1, SeekEnd).value, 3);
  char c[4];
  auto [k, ke] = sec.ReadAt(c, 4, 2);
  EXPECT_EQ(k, 2u);
  EXPECT_EQ(ke, EOF_);
  // A section past the end of the file ends early with EOF.
  SectionReader beyond(f, 8, 10);
  auto [s2, e2] = ReadAll(beyond);
  EXPECT_EQ(s2, "89");
  // "To the end, whatever its size": a length that would overflow the offset.
  SectionReader rest(f, 6, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ReadAll(rest).value, "6789");
  EXPECT_EQ(rest.Size(), std::numeric_limits<int64_t>::max() - 6);

  auto [missing, merr] = File::Open((dir / "nope").string());
  EXPECT_TRUE(IsNotExist(merr));
  EXPECT_EQ(merr.Text(), "open " + (dir / "nope").string() + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(Io, BytesReaderSeekAndReadAt) {
  BytesReader r("abcdef");
  char buf[3];
  EXPECT_EQ(r.Read(buf, 3).value, 3u);
  EXPECT_EQ(r.Len(), 3);
  EXPECT_EQ(r.Seek(0, SeekStart).value, 0);
  EXPECT_TRUE(r.Seek(-1, SeekStart).err);
  auto [n, err] = r.ReadAt(buf, 3, 4);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(err, EOF_);

  // A copy reads its own bytes after the original is gone (its memory reused by another).
  auto first = std::make_unique<BytesReader>("abc");
  ASSERT_EQ(first->Read(buf, 1).value, 1u);
  BytesReader copy = *first;
  std::vector<BytesReader> moved;
  moved.push_back(BytesReader("xyz"));
  first.reset();
  auto reuse = std::make_unique<BytesReader>("!!!");
  EXPECT_EQ(ReadAll(copy).value, "bc");
  EXPECT_EQ(ReadAll(moved[0]).value, "xyz");
}

}  // namespace
}  // namespace tarnwell::io
