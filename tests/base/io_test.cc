#include "base/io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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
}

}  // namespace
}  // namespace tarnwell::io
