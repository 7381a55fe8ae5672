/*
 * Exercises request bodies from construction to the point where a request takes them over.
 * Factories turn bytes, strings, files or readers into a Body with a size, an optional MD5 and a
 * stream; the tests then read that stream and compare content, digests and sinks. Bodies from the
 * V2 factories carry a TeeReadNopCloser, which must be marked before it is read if it is to be
 * reset afterwards. Several cases share one reader or file between bodies, so the order of
 * creation and reading decides which bytes each body gets.
 */
#include "jex/body.h"

#include <gtest/gtest.h>

#include "jex/errors.h"
#include "jex/request.h"
#include "support/files.h"
#include "util/crc.h"
#include "util/md5.h"
#include "util/util.h"

namespace tarnwell::jex {
namespace {

// Uses a non-fatal check, so a failed read is reported and the caller's comparison still runs on
// whatever was read.
std::string ReadAllOf(io::Reader& r) {
  auto [s, err] = io::ReadAll(r);
  EXPECT_FALSE(err) << err.Text();
  return s;
}

std::string Md5Base64(std::string_view s) {
  auto r = io::BytesReader::View(s);
  return util::CalculateContentMD5(*r, static_cast<int64_t>(s.size())).value;
}

// A reader that cannot seek, over a text.
class PlainReader : public io::Reader {
 public:
  explicit PlainReader(std::string s) : r_(std::move(s)) {}
  Result<size_t> Read(char* p, size_t n) override { return r_.Read(p, n); }

 private:
  // Kept as a member, not a base class, so code that probes for seeking finds only io::Reader.
  io::BytesReader r_;
};

// Claims half of what it is offered and fails, so a test can tell the writer's count from the
// reader's: 7 bytes offered give 3.
class FailingWriter : public io::Writer {
 public:
  Result<size_t> Write(const char*, size_t n) override { return {n / 2, errors::New("sink full")}; }
};

TEST(JexBody, ConstructorsFamily) {
  const std::string content = "hello, body";
  support::TempDir dir("jex_body");
  const std::string file = dir / "body";
  ASSERT_TRUE(support::WriteFile(file, content));
  // Here md5 says whether a digest is expected, and rewindable whether the stream must be a
  // TeeReadNopCloser.
  struct Case {
    const char* name;
    std::function<BodyResult()> make;
    bool md5;
    bool rewindable;
  } cases[] = {
      {"bytes", [&] { return NewBodyFromBytes(content); }, true, false},
      {"bytesV2 md5", [&] { return NewBodyFromBytesV2(content, true); }, true, true},
      {"bytesV2", [&] { return NewBodyFromBytesV2(content, false); }, false, true},
      {"string", [&] { return NewBodyFromString(content); }, true, false},
      {"stringV2", [&] { return NewBodyFromStringV2(content, false); }, false, true},
      {"file", [&] { return NewBodyFromFile(file); }, true, false},
      {"fileV2", [&] { return NewBodyFromFileV2(file, true); }, true, true},
      {"sized",
       [&] {
         // This reader dies when the lambda returns, before the body is read, so the body must not
         // depend on it. A size of -1 takes all that is left.
         io::BytesReader r(content);
         return NewBodyFromSizedReader(r, -1);
       },
       true, false},
      {"sizedV2",
       [&] {
         io::BytesReader r(content);
         return NewBodyFromSizedReaderV2(r, static_cast<int64_t>(content.size()), false);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [body, err] = c.make();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(body->Size(), static_cast<int64_t>(content.size()));
    EXPECT_EQ(body->ContentMD5(), c.md5 ? Md5Base64(content) : "");
    EXPECT_EQ(std::dynamic_pointer_cast<TeeReadNopCloser>(body->Stream()) != nullptr, c.rewindable);
    EXPECT_EQ(ReadAllOf(*body), content);  // the MD5 pass left files at their start
  }
}

TEST(JexBody, FileBodiesCloseOrKeepTheirFile) {
  support::TempDir dir("jex_body");
  const std::string file = dir / "body";
  ASSERT_TRUE(support::WriteFile(file, "0123456789"));
  auto [plain, err] = NewBodyFromFile(file);
  ASSERT_FALSE(err);
  (void)plain->Close();
  char c;
  EXPECT_TRUE(plain->Read(&c, 1).err);  // the file itself was closed

  auto [v2, err2] = NewBodyFromFileV2(file, false);
  ASSERT_FALSE(err2);
  auto tee = std::dynamic_pointer_cast<TeeReadNopCloser>(v2->Stream());
  // Marks offset 0 before the read below; Reset after Close can succeed only if there is a mark
  // and the file is still open.
  tee->Mark();
  EXPECT_EQ(ReadAllOf(*v2), "0123456789");
  (void)v2->Close();  // leaves the file open so the stream can still be rewound
  ASSERT_FALSE(tee->Reset());
  EXPECT_EQ(ReadAllOf(*tee), "0123456789");

  EXPECT_TRUE(NewBodyFromFile("/nonexistent/x").err);
  EXPECT_TRUE(NewBodyFromFileV2("/nonexistent/x", true).err);
}

TEST(JexBody, SectionFileReadsByPositionAndMovesFileOnlyForMd5) {
  support::TempDir dir("jex_body");
  const std::string file = dir / "body";
  ASSERT_TRUE(support::WriteFile(file, "abcdefghij"));
  auto [f, err] = io::File::Open(file);
  ASSERT_FALSE(err);
  (void)f->Seek(7, io::SeekStart);
  // Offset 2 and size 5 select bytes 2 to 6, "cdefg", although the file itself stands at 7.
  auto [b, berr] = NewBodyFromSectionFileV2(f, 2, 5, false);
  ASSERT_FALSE(berr);
  EXPECT_EQ(ReadAllOf(*b), "cdefg");
  EXPECT_EQ(f->Seek(0, io::SeekCurrent).value, 7);  // never moved without the MD5 pass

  auto [m, merr] = NewBodyFromSectionFileV2(f, 2, 5, true);
  ASSERT_FALSE(merr);
  EXPECT_EQ(m->ContentMD5(), Md5Base64("cdefg"));
  EXPECT_EQ(f->Seek(0, io::SeekCurrent).value, 0);  // set back to the start, not where it was
  auto tee = std::dynamic_pointer_cast<TeeReadNopCloser>(m->Stream());
  tee->Mark();
  EXPECT_EQ(tee->MarkOffset(), 0);  // positions count from the section's start
  EXPECT_EQ(ReadAllOf(*m), "cdefg");

  // A size that would run past the largest offset ends the section there instead of wrapping.
  auto [big, bigerr] = NewBodyFromSectionFileV2(f, 3, INT64_MAX, false);
  ASSERT_FALSE(bigerr);
  // Ten bytes less the offset of 3 leave seven to read.
  EXPECT_EQ(ReadAllOf(*big), "defghij");
}

// Bytes that already lie in memory go into the body in place: the same bytes, digested, the rest
// left to the reader, the owner kept alive by the body, and the body rewinds for a retry; a size
// beyond them fails as a short read does.
TEST(JexBody, SharedBytesGoIntoTheBodyWithoutACopy) {
  auto owner = std::make_shared<std::string>("0123456789abcdefghij");
  std::weak_ptr<std::string> watch = owner;
  const char* at = owner->data();
  auto r = std::make_shared<SharedBytesReader>(owner, *owner);
  // From here the string lives only through the reader and what is built from it; the weak pointer
  // watches that without extending its life.
  owner.reset();
  auto [plain, err] = NewBodyFromSizedReader(*r, 10);
  ASSERT_FALSE(err);
  // Both bodies draw on the same reader, so order matters: the first took bytes 0 to 9, and -1 now
  // takes the remaining ten.
  auto [rewindable, err2] = NewBodyFromSizedReaderV2(*r, -1, true);
  ASSERT_FALSE(err2);
  EXPECT_EQ(r->Rest().size(), 0u);
  // With the reader gone too, only the two bodies can keep the string alive.
  r.reset();
  EXPECT_FALSE(watch.expired());

  EXPECT_EQ(plain->ContentMD5(), Md5Base64("0123456789"));
  auto* inPlace = dynamic_cast<SharedBytesReader*>(plain->Stream().get());
  ASSERT_NE(inPlace, nullptr);
  // An equal address proves that nothing was copied. It has to be compared before the body is
  // read, because Rest() covers only unread bytes.
  EXPECT_EQ(inPlace->Rest().data(), at);
  EXPECT_EQ(ReadAllOf(*plain), "0123456789");

  EXPECT_EQ(rewindable->Size(), 10);
  EXPECT_EQ(rewindable->ContentMD5(), Md5Base64("abcdefghij"));
  auto tee = std::dynamic_pointer_cast<TeeReadNopCloser>(rewindable->Stream());
  ASSERT_NE(tee, nullptr);
  ASSERT_TRUE(tee->IsSeekable());
  tee->Mark();
  EXPECT_EQ(ReadAllOf(*tee), "abcdefghij");
  ASSERT_FALSE(tee->Reset());
  EXPECT_EQ(ReadAllOf(*tee), "abcdefghij");

  // The tee handle shares ownership of the stream, so it must go as well before the string can
  // expire. The raw inPlace pointer must not be used after this.
  plain.reset();
  rewindable.reset();
  tee.reset();
  EXPECT_TRUE(watch.expired());

  // Four bytes cannot fill a size of 10: the factory returns EOF and a null body, not a shorter
  // one.
  auto small = std::make_shared<std::string>("abcd");
  SharedBytesReader shortOne(small, *small);
  auto [none, serr] = NewBodyFromSizedReader(shortOne, 10);
  EXPECT_TRUE(errors::Is(serr, io::EOF_));
  EXPECT_EQ(none, nullptr);
}

TEST(JexBody, SizedReaderTakesExactlyWhatItIsTold) {
  {
    io::BytesReader r("abcd");
    auto [b, err] = NewBodyFromSizedReader(r, 10);
    EXPECT_TRUE(errors::Is(err, io::EOF_));
    EXPECT_EQ(b, nullptr);
  }
  {
    io::BytesReader r("0123456789abcdefghij");
    auto [b, err] = NewBodyFromSizedReader(r, 10);
    ASSERT_FALSE(err);
    EXPECT_EQ(b->Size(), 10);
    EXPECT_EQ(ReadAllOf(*b), "0123456789");
    EXPECT_EQ(r.Len(), 10);  // the rest stays in the reader
  }
  {
    // This reader offers nothing but Read, so the size of 20 can be learned only by reading to the
    // end.
    PlainReader r("0123456789abcdefghij");
    auto [b, err] = NewBodyFromSizedReaderV2(r, -1, true);
    ASSERT_FALSE(err);
    EXPECT_EQ(b->Size(), 20);
    EXPECT_EQ(b->ContentMD5(), Md5Base64("0123456789abcdefghij"));
  }
  {
    io::BytesReader r("");
    // Asking for zero bytes of an empty reader succeeds; it is not taken for a short read.
    auto [b, err] = NewBodyFromSizedReader(r, 0);
    ASSERT_FALSE(err);
    EXPECT_EQ(b->Size(), 0);
  }
}

TEST(JexBody, ReadCopiesToWriterAndReportsWriterFailure) {
  auto [b, err] = NewBodyFromString("payload");
  ASSERT_FALSE(err);
  auto crc = std::make_shared<util::Crc32>();
  b->SetWriter(crc);
  EXPECT_EQ(ReadAllOf(*b), "payload");
  EXPECT_EQ(b->Crc32(), util::Crc32Checksum("payload"));

  auto [b2, err2] = NewBodyFromString("payload");
  b2->SetWriter(std::make_shared<FailingWriter>());
  char buf[16];
  auto [n, rerr] = b2->Read(buf, sizeof(buf));
  EXPECT_EQ(rerr.Text(), "sink full");
  EXPECT_EQ(n, 3u);  // the writer's count
  // The failing writer keeps no checksum, and the body then reports 0.
  EXPECT_EQ(b2->Crc32(), 0u);
}

TEST(TeeReadNopCloser, MarkResetRules) {
  auto plain = NewTeeReadNopCloser(std::make_shared<PlainReader>("abc"));
  EXPECT_FALSE(plain->IsSeekable());
  EXPECT_EQ(plain->Reset().Text(), "Mark/Reset not support");
  // Without seeking, Seek answers position 0 and no error, so a caller has to ask IsSeekable() to
  // know whether it moved.
  auto [pos, serr] = plain->Seek(5, io::SeekStart);
  EXPECT_EQ(pos, 0);
  EXPECT_FALSE(serr);

  auto md5 = std::make_shared<util::Md5>();
  auto crc = std::make_shared<util::Crc32>();
  auto tee = NewTeeReadNopCloser(std::make_shared<io::BytesReader>("0123456789"), {md5});
  tee->AddWriter(crc);
  EXPECT_EQ(tee->Reset().Text(), "Mark is not called yet");
  char two[2];
  (void)tee->Read(two, 2);
  // Two bytes are already consumed, so the mark lies at 2 and Reset returns there, not to the
  // start.
  tee->Mark();
  EXPECT_EQ(tee->MarkOffset(), 2);
  EXPECT_EQ(ReadAllOf(*tee), "23456789");
  ASSERT_FALSE(tee->Reset());
  EXPECT_EQ(ReadAllOf(*tee), "23456789");
  // Resettable sinks hold one pass only (the first two bytes went before the reset).
  EXPECT_EQ(md5->SumBase64(), Md5Base64("23456789"));
  EXPECT_EQ(crc->Sum32(), util::Crc32Checksum("23456789"));
  EXPECT_FALSE(tee->Close());
}

TEST(TeeReadNopCloser, FirstFailingSinkEndsTheRead) {
  auto after = std::make_shared<util::Crc32>();
  // Sinks are served in list order, with the failing one first. It accepts 3 of the 6 bytes, and
  // that count becomes the result of the read.
  auto tee = NewTeeReadNopCloser(std::make_shared<io::BytesReader>("abcdef"),
                                 {std::make_shared<FailingWriter>(), after});
  char buf[8];
  auto [n, err] = tee->Read(buf, sizeof(buf));
  EXPECT_EQ(err.Text(), "sink full");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(after->Sum32(), 0u);  // later sinks got nothing
}

TEST(JexRequest, SetBodyChoosesStreamAndHeaders) {
  auto [v1, e1] = NewBodyFromString("12345");
  JexRequest r1;
  r1.SetBody(v1);
  EXPECT_EQ(r1.Body(), v1);  // the Body itself, so its writer sees the bytes
  EXPECT_EQ(r1.Length(), 5);
  EXPECT_EQ(r1.Header("Content-Length"), "5");
  EXPECT_EQ(r1.Header("Content-Md5"), Md5Base64("12345"));

  auto [v2, e2] = NewBodyFromStringV2("12345", false);
  JexRequest r2;
  r2.SetBody(v2);
  EXPECT_EQ(r2.Body(), v2->Stream());  // the TeeReadNopCloser, so it can be marked and rewound
  EXPECT_EQ(r2.Header("Content-Md5"), "");

  auto [empty, e3] = NewBodyFromString("");
  JexRequest r3;
  r3.SetBody(empty);
  EXPECT_EQ(r3.Length(), 0);
  // Counting the key tells a header that was never set from one set to an empty value.
  EXPECT_EQ(r3.Headers().count("Content-Length"), 0u);
}

TEST(JexRequest, BuildKeepsCallerIdAndTextHidesToken) {
  JexRequest r;
  r.SetRequestId("mine");
  r.BuildHttpRequest();
  EXPECT_EQ(r.Header("x-jex-request-id"), "mine");

  JexRequest fresh;
  fresh.BuildHttpRequest();
  // With no id from the caller, BuildHttpRequest makes one and puts the same value in the header.
  EXPECT_EQ(fresh.RequestId().size(), 36u);
  EXPECT_EQ(fresh.Header("x-jex-request-id"), fresh.RequestId());

  fresh.SetMethod("GET");
  fresh.SetEndpoint("127.0.0.1:9");
  fresh.SetHeader("x-jex-security-token", "SECRET-TOKEN");
  fresh.SetHeader("Authorization", "jex-auth-v1/ak/2024-05-01T08:00:00Z/1800/host/SIGNATURE");
  std::string text = fresh.String();
  // Searching backwards from position 0 can match only there, which makes this a prefix test.
  EXPECT_EQ(text.rfind("requestId=" + fresh.RequestId() + "\n", 0), 0u);
  EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos);
  EXPECT_EQ(text.find("SIGNATURE"), std::string::npos);  // nor the signature
  // Only the part after the last slash is withheld; the rest of the authorization value stays
  // readable for diagnosis.
  EXPECT_NE(text.find("jex-auth-v1/ak/2024-05-01T08:00:00Z/1800/host/"), std::string::npos);

  fresh.SetClientError(NewJexClientError("bad key"));
  // Once a client error is set, the text shrinks to the id and that error, without method or
  // headers.
  EXPECT_EQ(fresh.String(), "requestId=" + fresh.RequestId() + ", client error: bad key");
}

}  // namespace
}  // namespace tarnwell::jex
