/*
 * Pins the rules by which errors, request bodies and HTTP replies are judged: what counts as a
 * missing object, which code a failed put reports, when a body has its announced length, whether a
 * reply holds the bytes asked for and the version looked up, and which texts are an MD5. Most
 * tests walk a table and name the failing row through a streamed message or SCOPED_TRACE. Error
 * texts are mostly compared whole, so rewording one breaks its row. The part buffer pool and
 * DefaultFlowControl are process-wide state; the one test that changes them puts the pointer back
 * and counts held buffers against a snapshot.
 */
#include "mig_worker/contracts.h"

#include <gtest/gtest.h>

#include "jex/body.h"
#include "mig_worker/flow_control.h"
#include "mig_worker/sources/source_version.h"

namespace tarnwell::mig_worker {
namespace {

TEST(WorkerContracts, AbsentObjectRecognisedThroughAnyWrappingNeverByText) {
  Error absent = objectNotExistError("dir/a.txt");
  EXPECT_EQ(absent.Text(), "object not exist: dir/a.txt");
  struct Case {
    const char* name;
    Error err;
    bool absent;
  };
  // The fourth and fifth rows carry exactly the text of `absent` and must still be false:
  // errors::New makes a fresh value, and %v copies only the text, so the original is not in either
  // chain. A search of the text would get both wrong.
  const Case cases[] = {
      {"as the destination gives it", absent, true},
      {"wrapped twice", errors::Errorf("verify: %w", errors::Errorf("get meta: %w", absent)), true},
      {"inside a destination error", NewDestinationError(DEST_PREPARE_ERROR, "RUK", absent), true},
      {"the same text, another value", errors::New("object not exist: dir/a.txt"), false},
      {"formatted without %w", errors::Errorf("%v", absent), false},
      {"no error", Error(), false},
  };
  for (const Case& tc : cases) EXPECT_EQ(IsObjectNotExist(tc.err), tc.absent) << tc.name;
}

TEST(WorkerContracts, PutObjectCodeFromTheFirstDestinationErrorElseTwo) {
  Error cause = errors::New("connection reset");
  Error dest = NewDestinationError(DEST_UPLOAD_PART_ERROR, "RUK", cause);
  EXPECT_EQ(dest.Text(), "[RUK] connection reset");
  // The destination error puts "[RUK] " before the text yet keeps its cause in the chain, so
  // callers can still test for the cause through it.
  EXPECT_TRUE(errors::Is(dest, cause));
  struct Case {
    const char* name;
    Error err;
    WorkerErrorCodeType code;
  };
  // The chain is searched from the outside in. The third row holds two destination errors, the
  // VORDA one around the RUK one, and the outer code must win. The last row has no destination
  // error at any depth, so the general put code stands in.
  const Case cases[] = {
      {"as returned", dest, DEST_UPLOAD_PART_ERROR},
      {"wrapped", errors::Errorf("attempt 2: %w", dest), DEST_UPLOAD_PART_ERROR},
      {"outer one wins",
       NewDestinationError(DEST_COMPLETE_UPLOAD_ERROR, "VORDA", errors::Errorf("%w", dest)),
       DEST_COMPLETE_UPLOAD_ERROR},
      {"any other error", errors::Errorf("put: %w", cause), RUK_PUT_OBJECT_ERROR},
  };
  for (const Case& tc : cases) EXPECT_EQ(putObjectErrorCode(tc.err), tc.code) << tc.name;
}

TEST(WorkerContracts, BodyIsExactlyTheAnnouncedLengthOrAnError) {
  struct Case {
    const char* data;
    int64_t want;
    bool ok;
  };
  // Zero is a valid length and gives an empty body. Seven bytes against six announced are an error
  // rather than a cut to six, and -1, a length nobody announced, is refused even though bytes are
  // there to read.
  const Case cases[] = {
      {"abcdef", 6, true},   {"", 0, true},      {"abcde", 6, false},
      {"abcdefg", 6, false}, {"abc", -1, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.data << "/" << tc.want);
    io::BytesReader r(tc.data);
    auto [body, err] = readBodyExactly(r, tc.want);
    if (!tc.ok) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(body.Size, tc.want);
    auto [all, rerr] = io::ReadAll(*body.Reader);
    EXPECT_FALSE(rerr);
    EXPECT_EQ(all, tc.data);
    EXPECT_FALSE(body.Reader->Close());
  }
}

// A part read once into a pooled buffer and sent from it: the request body holds the buffer's own
// bytes; the buffer goes back to the pool when the body lets go and serves the next part of that
// size, and the pool keeps no more than the memory quota's total.
TEST(WorkerContracts, PartBuffersAreReusedAndSentInPlaceWithinTheQuota) {
  // The first two limits are 2^40, far out of this test's reach. Only the third matters: 3 * 1000
  // bytes, room for three buffers of the part size used below.
  FlowControl quota(int64_t{1} << 40, int64_t{1} << 40, 3 * 1000);
  // The old pointer is saved when `restore` is built, before the assignment below. Declared after
  // `quota`, it is destroyed first, so the global never points at a dead local, also when a failed
  // ASSERT leaves the test early.
  struct Swap {
    FlowControl* saved = DefaultFlowControl;
    ~Swap() { DefaultFlowControl = saved; }
  } restore;
  DefaultFlowControl = &quota;
  const PartBufferPoolStats before = partBufferPoolStats();

  std::string part(1000, 'p');
  const char* first = nullptr;
  // Round 0 records the buffer's address; rounds 1 and 2 must get the same one. That works only if
  // both holders of the previous round, the body's reader and the request body, have let go by the
  // end of the round.
  for (int round = 0; round < 3; ++round) {
    io::BytesReader r(part);
    auto [body, err] = readBodyExactly(r, 1000);
    ASSERT_FALSE(err) << err.Text();
    // A plain pointer into what body.Reader owns: it must not be used once the reader is reset
    // below.
    auto* shared = dynamic_cast<jex::SharedBytesReader*>(body.Reader.get());
    ASSERT_NE(shared, nullptr);
    if (round == 0) first = shared->Rest().data();
    EXPECT_EQ(shared->Rest().data(), first) << "round " << round;  // the kept buffer again
    auto [req, berr] = jex::NewBodyFromSizedReader(*body.Reader, body.Size);
    ASSERT_FALSE(berr);
    // The first holder goes before the request is read, which shows that the request keeps the
    // buffer alive by itself. If it merely borrowed the reader, the ReadAll below would touch
    // freed memory.
    body.Reader.reset();
    auto* sent = dynamic_cast<jex::SharedBytesReader*>(req->Stream().get());
    ASSERT_NE(sent, nullptr);
    // The same address as at the read means that no copy was made on the way to the request.
    EXPECT_EQ(sent->Rest().data(), first);
    auto [all, rerr] = io::ReadAll(*req);
    EXPECT_EQ(all, part);
  }

  // Five parts held at once: the quota's total (3000 bytes) bounds what is kept afterwards.
  {
    std::vector<std::shared_ptr<PartBuffer>> held;
    // While all five are held none can be reused, so the count rises by 5 * 1000 = 5000 bytes.
    // That is past the 3000 of the quota: taking a buffer is not refused here, and the limit shows
    // only in what is kept.
    for (int i = 0; i < 5; ++i) held.push_back(takePartBuffer(1000));
    EXPECT_EQ(partBufferPoolStats().held - before.held, 5000);
  }
  // Taken after the block above has closed, when the five buffers have been given back.
  PartBufferPoolStats after = partBufferPoolStats();
  EXPECT_EQ(after.held, before.held);
  EXPECT_LE(after.held + after.kept, 3000);
  // Without this, a pool that keeps nothing at all would pass the bound above.
  EXPECT_GT(after.kept, 0);
}

// A peer that keeps sending: the read stops one byte past what was announced.
TEST(WorkerContracts, LongerBodyIsRefusedAfterOneExtraByte) {
  class Endless : public io::Reader {
   public:
    // Fills whatever is asked for and never ends, so `given` adds up how much the caller
    // requested.
    Result<size_t> Read(char* p, size_t n) override {
      std::fill(p, p + n, 'x');
      given += n;
      return {n, Error()};
    }
    size_t given = 0;
  } r;
  auto [body, err] = readBodyExactly(r, 1000);
  EXPECT_EQ(err.Text(), "the body holds more than the 1000 bytes announced");
  // 1000 announced bytes and one more: that extra byte is what tells a longer body from an exact
  // one, and nothing is read after it.
  EXPECT_EQ(r.given, 1001u);
}

TEST(WorkerContracts, ReplyIsTheBytesThatWereAskedFor) {
  const PartInfo whole{false, 0, 0, 10};
  // The range's last byte is included: 2 to 5 is 5 - 2 + 1 = 4 bytes.
  const PartInfo middle{true, 2, 5, 4};
  // The same ten bytes as `whole`, but asked for as a range. A 200 answers it only when the
  // object's size is shown to be 10, by Content-Length or by `known`; with neither, the reply is
  // refused, since the object might be longer than the part.
  const PartInfo all{true, 0, 9, 10};
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    PartInfo part;
    // The object's size as known before the reply, -1 when it is not. With -1 the total in
    // Content-Range has nothing to be compared with, so "bytes 2-5/99" passes, while "bytes
    // 2-5/11" fails against a known 10.
    int64_t known;
    const char* err;  // null: accepted; else the error's text
  };
  // A 206 must name the very range asked for, written plainly: "00-1", "2-05" and "+2-5" are
  // refused although their numbers are right. The total must reach past the last byte, so 2-5/5
  // fails because byte 5 needs at least 6 bytes, and a Content-Length, if present, must equal the
  // range's 4 bytes.
  const Case cases[] = {
      {"200 whole", 200, {{"Content-Length", "10"}}, whole, -1, nullptr},
      {"200 whole, no length announced", 200, {}, whole, -1, nullptr},
      {"200 whole with a wrong length", 200, {{"Content-Length", "11"}}, whole, -1,
       "read of the whole object: the reply announces 11 bytes, 10 expected"},
      {"200 whole with a length that is none", 200, {{"Content-Length", "1x"}}, whole, -1,
       "read of the whole object: Content-Length \"1x\" is no length"},
      {"206 to a whole read", 206, {{"Content-Range", "bytes 0-9/10"}}, whole, -1,
       "read of the whole object: status 206 Partial Content"},
      {"206 exact", 206, {{"Content-Range", "bytes 2-5/10"}, {"Content-Length", "4"}}, middle, 10,
       nullptr},
      {"206 exact, total unknown", 206, {{"Content-Range", "bytes 2-5/*"}}, middle, 10, nullptr},
      {"206 exact, size not known here", 206, {{"Content-Range", "bytes 2-5/99"}}, middle, -1,
       nullptr},
      {"206 with another range", 206, {{"Content-Range", "bytes 0-3/10"}}, middle, -1,
       "read of bytes 2-5: status 206 Partial Content, Content-Range \"bytes 0-3/10\""},
      {"206 without Content-Range", 206, {{"Content-Length", "4"}}, middle, -1,
       "read of bytes 2-5: status 206 Partial Content, no Content-Range"},
      {"206 whose total is not the object's size", 206, {{"Content-Range", "bytes 2-5/11"}}, middle,
       10, "read of bytes 2-5: Content-Range \"bytes 2-5/11\" gives the object 11 bytes, 10 known"},
      {"206 ending beyond its total", 206, {{"Content-Range", "bytes 2-5/5"}}, middle, -1,
       "read of bytes 2-5: Content-Range \"bytes 2-5/5\" ends beyond its object's size"},
      {"206 with a length other than the range", 206,
       {{"Content-Range", "bytes 2-5/10"}, {"Content-Length", "10"}}, middle, -1,
       "read of bytes 2-5: Content-Range \"bytes 2-5/10\", but Content-Length \"10\""},
      {"206 with a range of another form", 206, {{"Content-Range", "bytes=2-5/10"}}, middle, -1,
       "read of bytes 2-5: status 206 Partial Content, Content-Range \"bytes=2-5/10\""},
      {"206 with a range without total", 206, {{"Content-Range", "bytes 2-5"}}, middle, -1,
       "read of bytes 2-5: status 206 Partial Content, Content-Range \"bytes 2-5\""},
      {"206 whose first byte has a leading zero", 206, {{"Content-Range", "bytes 00-1/49999999"}},
       PartInfo{true, 0, 1, 2}, -1,
       "read of bytes 0-1: status 206 Partial Content, Content-Range \"bytes 00-1/49999999\""},
      {"206 whose last byte has a leading zero", 206, {{"Content-Range", "bytes 2-05/10"}}, middle,
       -1, "read of bytes 2-5: status 206 Partial Content, Content-Range \"bytes 2-05/10\""},
      {"206 whose total has a leading zero", 206, {{"Content-Range", "bytes 2-5/010"}}, middle, -1,
       "read of bytes 2-5: status 206 Partial Content, Content-Range \"bytes 2-5/010\""},
      {"206 of the first byte alone", 206, {{"Content-Range", "bytes 0-0/10"}},
       PartInfo{true, 0, 0, 1}, 10, nullptr},
      {"206 with a signed range", 206, {{"Content-Range", "bytes +2-5/10"}}, middle, -1,
       "read of bytes 2-5: status 206 Partial Content, Content-Range \"bytes +2-5/10\""},
      {"200 to a part that is not the whole object", 200, {{"Content-Length", "10"}}, middle, 10,
       "read of bytes 2-5: status 200 OK with the whole object of 10 bytes"},
      {"200 to a first part", 200, {{"Content-Length", "10"}}, PartInfo{true, 0, 3, 4}, -1,
       "read of bytes 0-3: status 200 OK with the whole object of 10 bytes"},
      {"200 to a part that is the whole object", 200, {{"Content-Length", "10"}}, all, -1,
       nullptr},
      {"200 to the whole object as a part, its size known", 200, {}, all, 10, nullptr},
      {"200 to a part, nothing tells the object's size", 200, {}, all, -1,
       "read of bytes 0-9: status 200 OK with the whole object, of no announced length"},
      {"416", 416, {{"Content-Range", "bytes */1"}}, middle, -1,
       "read of bytes 2-5: status 416 Requested Range Not Satisfiable, Content-Range \"bytes "
       "*/1\""},
      {"304 to a part", 304, {}, middle, -1,
       "read of bytes 2-5: status 304 Not Modified, no Content-Range"},
      {"304 to the whole object", 304, {}, whole, -1,
       "read of the whole object: status 304 Not Modified"},
      {"204 to the whole object", 204, {}, whole, -1,
       "read of the whole object: status 204 No Content"},
      {"204 to a part", 204, {}, middle, -1,
       "read of bytes 2-5: status 204 No Content, no Content-Range"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::Header h;
    for (const auto& [k, v] : tc.headers) h.Add(k, v);
    Error err = checkObjectReply(tc.status, h, tc.part, tc.known);
    if (!tc.err) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), tc.err);
    }
  }
}

// A reply is of the looked-up version unless a validator it carries says otherwise; what
// differs is named in the one text every source uses for a changed object.
TEST(WorkerContracts, RepliesOfAnotherVersionThanTheLookupsAreRefused) {
  const ObjectVersion v{"\"e1\"", "Mon, 02 Jan 2006 15:04:05 GMT", "", 10};
  // The parenthesis opened here is closed in each row's own text, after the validator that no
  // longer matches.
  const std::string changed =
      "get source object error: the source object changed after it was looked up (";
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* err;  // null: the same version; else the text after `changed`
  };
  // Tags and dates are compared as text. Only the W/ prefix is overlooked; a tag without its
  // quotes is another tag, and a date in another form is refused although it names the same
  // second. A validator that the reply lacks is not held against it.
  const Case cases[] = {
      {"the same validators",
       206,
       {{"ETag", "\"e1\""},
        {"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"},
        {"Content-Range", "bytes 0-3/10"}},
       nullptr},
      {"no validators at all", 206, {}, nullptr},
      {"the weak form of the same tag", 200, {{"ETag", "W/\"e1\""}}, nullptr},
      {"another etag",
       206,
       {{"ETag", "\"e2\""}, {"Content-Range", "bytes 0-3/10"}},
       "etag \"e1\" no longer matches): the read found etag \"e2\""},
      {"the etag's quotes dropped",
       200,
       {{"ETag", "e1"}},
       "etag \"e1\" no longer matches): the read found etag e1"},
      {"a later date",
       200,
       {{"Last-Modified", "Mon, 02 Jan 2006 15:04:06 GMT"}},
       "last-modified Mon, 02 Jan 2006 15:04:05 GMT no longer matches): the read found "
       "last-modified Mon, 02 Jan 2006 15:04:06 GMT"},
      {"a date in another form",
       200,
       {{"Last-Modified", "Monday, 02-Jan-06 15:04:05 GMT"}},
       "last-modified Mon, 02 Jan 2006 15:04:05 GMT no longer matches): the read found "
       "last-modified Monday, 02-Jan-06 15:04:05 GMT"},
      {"a range of a longer object",
       206,
       {{"Content-Range", "bytes 0-3/11"}},
       "length 10 no longer matches): the read found an object of 11 bytes"},
      {"a range of an object of unknown size", 206, {{"Content-Range", "bytes 0-3/*"}}, nullptr},
      {"a whole read of a shorter object",
       200,
       {{"Content-Length", "9"}},
       "length 10 no longer matches): the read found an object of 9 bytes"},
      {"a whole read sent in chunks",
       200,
       {{"Content-Length", "9"}, {"Transfer-Encoding", "chunked"}},
       nullptr},
      {"a length that is no number", 200, {{"Content-Length", "x"}}, nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::Header h;
    for (const auto& [k, val] : tc.headers) h.Add(k, val);
    // The object's size comes from the total of Content-Range on a 206 and from Content-Length on
    // a 200, so 0-3/11 and a length of 9 both contradict the 10 looked up. A total of "*", a
    // chunked transfer and a length that is no number say nothing about the size and pass;
    // checkObjectReply, by contrast, refuses such a length.
    Error err = checkReplyVersion(v, tc.status, h);
    if (!tc.err) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), changed + tc.err);
    }
  }
  // A lookup that saw no validators lets every reply pass.
  http::Header other;
  // Against `v` both headers would be refused, the tag as another one and the total as 99 bytes
  // instead of 10.
  other.Add("ETag", "\"zz\"");
  other.Add("Content-Range", "bytes 0-3/99");
  EXPECT_FALSE(checkReplyVersion({}, 206, other));
  // A refused condition names the validator it carried.
  EXPECT_EQ(conditionRefused(v, "412 Precondition Failed").Text(),
            changed + "etag \"e1\" no longer matches): 412 Precondition Failed");
  // With no ETag in the version the date is named instead. Where both are present, as in `v`, only
  // the ETag is.
  EXPECT_EQ(conditionRefused({"", "Mon, 02 Jan 2006 15:04:05 GMT", "", 10}, "412").Text(),
            changed + "last-modified Mon, 02 Jan 2006 15:04:05 GMT no longer matches): 412");
  // A strong tag needs its quotes and must not have the W/ prefix; each of the two refusals below
  // breaks one of these rules.
  EXPECT_TRUE(isStrongETag("\"a\""));
  EXPECT_FALSE(isStrongETag("W/\"a\""));
  EXPECT_FALSE(isStrongETag("a"));
}

TEST(WorkerContracts, Md5TextsInTheirFormsAndTheirBase64) {
  // MD5 of "0123456789".
  const std::string b64 = "eB5eJF1ptWaXm4bijSPyxw==";
  struct Case {
    const char* text;
    const char* base64;  // "" when the text is no MD5
  };
  // Hex in either case and Base64, each with or without quotes, lead to the same Base64 text. The
  // length alone does not decide: 32 letters Z are as long as a hex digest but are not hex digits,
  // and as Base64 they decode to 32 * 3 / 4 = 24 bytes, not the 16 of an MD5.
  const Case cases[] = {
      {"7860586a3f412c769402cf935b2ca94d", "eB5eJF1ptWaXm4bijSPyxw=="},
      {"781E5E245D69B566979B86E28D23F2C7", "eB5eJF1ptWaXm4bijSPyxw=="},
      {"\"7860586a3f412c769402cf935b2ca94d\"", "eB5eJF1ptWaXm4bijSPyxw=="},
      {"eB5eJF1ptWaXm4bijSPyxw==", "eB5eJF1ptWaXm4bijSPyxw=="},
      {"\"eB5eJF1ptWaXm4bijSPyxw==\"", "eB5eJF1ptWaXm4bijSPyxw=="},
      {"\"7860586a3f412c769402cf935b2ca94d-3\"", ""},  // an ETag of a multipart upload
      {"781e5e245d69b566979b86e28d23f2c", ""},           // 31 digits
      {"781e5e245d69b566979b86e28d23f2cg", ""},
      {"eB5eJF1ptWaXm4bijSPyxw", ""},                      // Base64 without its padding
      {"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", ""},            // Base64 of 24 bytes
      {"\"\"", ""},
      {"", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(md5Base64(tc.text), tc.base64);
    auto [v, err] = EtagToBase64MD5(tc.text);
    EXPECT_EQ(v, tc.base64);
    // Both functions return an empty text for what is no MD5, but only EtagToBase64MD5 adds an
    // error; it must be set in exactly those rows.
    EXPECT_EQ(!err, *tc.base64 != '\0');
  }
  EXPECT_EQ(EtagToBase64MD5("ab-3").err.Text(),
            "\"ab-3\" is no MD5 (32 hexadecimal digits or Base64 of 16 bytes)");
  // Two recognised digests are compared by value, so quoted hex equals its Base64 and upper case
  // equals lower case.
  EXPECT_TRUE(sameMD5("\"7860586a3f412c769402cf935b2ca94d\"", b64));
  EXPECT_TRUE(sameMD5("781E5E245D69B566979B86E28D23F2C7", "7860586a3f412c769402cf935b2ca94d"));
  EXPECT_FALSE(sameMD5("900150983cd24fb0d6963f7d28e17f72", b64));
  EXPECT_TRUE(sameMD5("opaque", "opaque"));  // other forms compare as text
  // Quotes are dropped only around a recognised MD5; in opaque text they count as characters.
  EXPECT_FALSE(sameMD5("\"opaque\"", "opaque"));
  // Two missing digests are not a match, although their texts are equal; otherwise a comparison
  // with nothing on either side would pass as a check.
  EXPECT_FALSE(sameMD5("", ""));
}

}  // namespace
}  // namespace tarnwell::mig_worker
