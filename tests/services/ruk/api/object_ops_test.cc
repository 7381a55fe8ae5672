// Copy, append, fetch, select, the steered get and the preflight against the object store
// emulator over loopback: what reaches the wire, what the store did, and the refusals made before
// anything is sent.
#include "services/ruk/api/object_ops.h"

#include <functional>

#include "extras_fixture.h"
#include "jex/errors.h"
#include "services/ruk/api/post_object.h"
#include "util/crc.h"

namespace tarnwell::ruk::api {
namespace {

using emulators::Reply;

// Drains and closes the stream so a whole response body can be compared as one string. A read
// error is recorded as a non-fatal failure, and the text that came before it is still returned, so
// the caller's own comparison runs as well.
std::string ReadAll(const std::shared_ptr<io::ReadCloser>& body) {
  auto [text, err] = io::ReadAll(*body);
  (void)body->Close();
  EXPECT_FALSE(err) << err.Text();
  return text;
}

using ObjectOpsTest = ExtrasTest;

// A row with an error text must be refused on the client. A row without one must copy "source
// bytes" onto dst and show the listed headers in the last recorded request. The two kinds share
// one loop, and the error field decides which checks apply.
TEST_F(ObjectOpsTest, CopyArgumentsTable) {
  struct Case {
    const char* what;
    std::function<void(CopyObjectArgs&)> set;  // null: no arguments at all
    std::map<std::string, std::string> sent;   // "" must be absent
    std::string error;                         // refused before sending
  };
  // A null set makes the loop pass a null argument pointer, which is a different path from passing
  // a default CopyObjectArgs. The "version id" row shows the escaping: the question mark, the
  // equals sign and the space in "?versionId=v 1" arrive as %3F, %3D and %20, while the slashes of
  // the source path stay.
  const Case cases[] = {
      {"no arguments", nullptr, {{"x-jex-copy-source", "/bkt/src"}}, ""},
      {"version id",
       [](CopyObjectArgs& a) { a.SrcVersionId = "v 1"; },
       {{"x-jex-copy-source", "/bkt/src%3FversionId%3Dv%201"}},
       ""},
      {"unknown ACL and tagging directive are dropped",
       [](CopyObjectArgs& a) {
         // An ACL or tagging directive that is not recognised is left out without an error and the
         // copy goes ahead. A wrong metadata directive or storage class, further down the table,
         // refuses the call instead.
         a.CannedAcl = "authenticated-read";
         a.TaggingDirective = "move";
       },
       {{"x-jex-acl", ""}, {"x-jex-tagging-directive", ""}},
       ""},
      {"known ones are sent",
       [](CopyObjectArgs& a) {
         a.CannedAcl = "public-read";
         a.TaggingDirective = "replace";
         // The tag string is encoded again on its way into the header: the space in "x y" becomes
         // a plus sign, while the = and & that separate the pairs are kept.
         a.ObjectTagging = "a=1&b=x y";
       },
       {{"x-jex-acl", "public-read"},
        {"x-jex-tagging-directive", "replace"},
        {"x-jex-tagging", "a=1&b=x+y"}},
       ""},
      {"crc32c flag clear",
       [](CopyObjectArgs& a) { a.ContentCrc32c = "7"; },
       {{"x-jex-content-crc32c-flag", ""}, {"x-jex-content-crc32c", "7"}},
       ""},
      {"crc32c flag set",
       [](CopyObjectArgs& a) { a.ContentCrc32cFlag = true; },
       {{"x-jex-content-crc32c-flag", "true"}},
       ""},
      {"conditions and expiry",
       [](CopyObjectArgs& a) {
         a.IfNoneMatch = "\"nope\"";
         a.ObjectExpires = 7;
       },
       {{"x-jex-copy-source-if-none-match", "\"nope\""}, {"x-jex-object-expires", "7"}},
       ""},
      {"traffic limit at the low bound",
       [](CopyObjectArgs& a) { a.TrafficLimit = 819200; },
       {{"x-jex-traffic-limit", "819200"}},
       ""},
      {"traffic limit at the high bound",
       [](CopyObjectArgs& a) { a.TrafficLimit = 838860800; },
       {{"x-jex-traffic-limit", "838860800"}},
       ""},
      {"traffic limit below",
       [](CopyObjectArgs& a) { a.TrafficLimit = 819199; },
       {},
       "TrafficLimit must between 819200 ~ 838860800, current value:819199"},
      {"traffic limit above",
       [](CopyObjectArgs& a) { a.TrafficLimit = 838860801; },
       {},
       "TrafficLimit must between 819200 ~ 838860800, current value:838860801"},
      {"bad metadata directive",
       [](CopyObjectArgs& a) { a.MetadataDirective = "keep"; },
       {},
       "invalid metadata directive value: keep"},
      {"bad storage class",
       [](CopyObjectArgs& a) { a.StorageClass = "GLACIER"; },
       {},
       "invalid storage class value: GLACIER"},
  };
  ASSERT_TRUE(store_.Seed("bkt", "src", "source bytes", "text/plain"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CopyObjectArgs args;
    if (c.set) c.set(args);
    // Requests from earlier rows stay recorded, so a refusal is shown by an unchanged count and
    // not by a count of zero.
    size_t before = Sent();
    auto [result, err] =
        CopyObject(*cli_, "bkt", "dst", "/bkt/src", c.set ? &args : nullptr, nullptr);
    // A refused row must give the exact text, be a client error rather than a service error, and
    // leave the count as it was. The rest of the loop is then skipped, because it looks at a
    // result and a request that such a row does not have.
    if (!c.error.empty()) {
      EXPECT_EQ(err.Text(), c.error);
      EXPECT_TRUE(errors::As<jex::JexClientError>(err));
      EXPECT_EQ(Sent(), before);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    auto rec = Last();
    ExpectHeaders(rec, c.sent);
    EXPECT_EQ(*store_.Content("bkt", "dst"), "source bytes");
    // The result holds the bare hex digest, so it is compared with md5_hex and not with a quoted
    // entity tag.
    EXPECT_EQ(result->ETag, store_.Object("bkt", "dst")->md5_hex);
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test. The request id differs from call to call, which leaves its "emu-" prefix as the part
    // that can be checked.
    EXPECT_EQ(result->RequestId.rfind("emu-", 0), 0u) << result->RequestId;
  }
}

// Four copies name different destinations, so what one of them stores cannot make the checks of
// another pass.
TEST_F(ObjectOpsTest, CopyReplacesOrKeepsMetadataAndHonoursSourceConditions) {
  ASSERT_TRUE(store_.Seed("bkt", "dir/x", "abc", "text/plain"));
  CopyObjectArgs replace;
  replace.MetadataDirective = "replace";
  replace.ContentType = "application/json";
  // The metadata name goes in as "Team" and is found in the store as "team". The whole map is
  // compared, so an extra entry taken over from the source would fail the test too.
  replace.UserMeta = {{"Team", "tarn"}};
  auto [r1, e1] = CopyObject(*cli_, "bkt", "copy", "/bkt/dir/x", &replace, nullptr);
  ASSERT_FALSE(e1) << e1.Text();
  auto copied = store_.Object("bkt", "copy");
  EXPECT_EQ(copied->content_type, "application/json");
  EXPECT_EQ(copied->meta, (std::map<std::string, std::string>{{"team", "tarn"}}));

  // Without arguments no metadata directive is given, and the copy keeps the text/plain of its
  // source.
  auto [r2, e2] = CopyObject(*cli_, "bkt", "kept", "/bkt/dir/x", nullptr, nullptr);
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(store_.Object("bkt", "kept")->content_type, "text/plain");

  // The condition is tested against the source's entity tag. The seeded object has a different
  // one, so the service answers 412 and no object may appear under the destination key.
  CopyObjectArgs cond;
  cond.IfMatch = "\"not-the-etag\"";
  auto [r3, e3] = CopyObject(*cli_, "bkt", "never", "/bkt/dir/x", &cond, nullptr);
  auto se = errors::As<jex::JexServiceError>(e3);
  ASSERT_TRUE(se) << e3.Text();
  EXPECT_EQ(se->StatusCode, 412);
  EXPECT_FALSE(store_.Object("bkt", "never"));

  auto [r4, e4] = CopyObject(*cli_, "bkt", "x", "", nullptr, nullptr);
  EXPECT_EQ(e4.Text(), "copy source should not be null");
}

// A copy can fail after the service has begun a successful reply, so the status alone does not
// settle the outcome. CopyObject has to look into the body: a code found there becomes a service
// error with status 500, its fields are filled from the JSON, and no result is returned.
TEST_F(ObjectOpsTest, SuccessfulCopyReplyCarryingACodeIsAFailureOf500) {
  ASSERT_TRUE(store_.Seed("bkt", "src", "x"));
  // The two replies are queued for the destination path and used in order: the first call gets the
  // JSON with a code, the second gets an empty body.
  store_.Service().Script(
      "/bkt/dst",
      {Reply::Ok(R"({"code":"InternalError","message":"copy broke","requestId":"rq-1"})"),
       Reply::Ok("")});
  auto [r1, e1] = CopyObject(*cli_, "bkt", "dst", "/bkt/src", nullptr, nullptr);
  auto se = errors::As<jex::JexServiceError>(e1);
  ASSERT_TRUE(se) << e1.Text();
  EXPECT_EQ(se->StatusCode, 500);
  EXPECT_EQ(se->Code, "InternalError");
  EXPECT_EQ(se->Message, "copy broke");
  EXPECT_EQ(se->RequestId, "rq-1");
  EXPECT_FALSE(r1);

  // An empty body is neither a copy result nor an error document. The end of input met while
  // decoding it must remain recognisable to callers through errors::Is.
  auto [r2, e2] = CopyObject(*cli_, "bkt", "dst", "/bkt/src", nullptr, nullptr);
  EXPECT_TRUE(errors::Is(e2, io::EOF_)) << e2.Text();
}

// The first append creates a three-byte object and announces 3 as the next offset. The second
// starts there, adds four bytes and announces 7. The later calls break the rule that the offset
// must equal the current length, or meet an object that was not made by appending.
TEST_F(ObjectOpsTest, AppendsGrowTheObjectAtTheAnnouncedOffset) {
  auto [a1, e1] = AppendObject(*cli_, "bkt", "log", Text("abc"), nullptr, nullptr);
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_EQ(a1->NextAppendOffset, 3);
  EXPECT_EQ(Last().raw_query, "append");  // offset 0 is not sent

  AppendObjectArgs at3;
  at3.Offset = 3;
  at3.ContentCrc32cFlag = true;
  auto body = Text("defg");
  auto [a2, e2] = AppendObject(*cli_, "bkt", "log", body, &at3, nullptr);
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(a2->NextAppendOffset, 7);
  EXPECT_EQ(*store_.Content("bkt", "log"), "abcdefg");
  EXPECT_EQ(Last().Header("x-jex-content-crc32c-flag"), "true");
  // The two checksums cover different bytes. The CRC-32C is that of the appended part, "defg",
  // while the CRC-64 is that of the whole object so far, "abcdefg".
  EXPECT_EQ(a2->ContentCrc32c, std::to_string(util::Crc32cChecksum("defg")));
  EXPECT_EQ(a2->ContentCrc64ECMA, std::to_string(util::Crc64Checksum("abcdefg")));
  EXPECT_EQ(a2->ETag, store_.Object("bkt", "log")->md5_hex);
  EXPECT_FALSE(a2->ContentMD5.empty());

  // The object is seven bytes long by now, so offset 3, which was right for the previous call, is
  // refused.
  auto [a3, e3] = AppendObject(*cli_, "bkt", "log", Text("x"), &at3, nullptr);  // stale offset
  auto se = errors::As<jex::JexServiceError>(e3);
  ASSERT_TRUE(se) << e3.Text();
  EXPECT_EQ(se->Code, "PositionNotEqualToLength");

  // A seeded object is not appendable. Offset 0 does not match its length of 1 either, yet the
  // code that comes back is the one about the kind of object.
  ASSERT_TRUE(store_.Seed("bkt", "plain", "p"));
  auto [a4, e4] = AppendObject(*cli_, "bkt", "plain", Text("x"), nullptr, nullptr);
  se = errors::As<jex::JexServiceError>(e4);
  ASSERT_TRUE(se) << e4.Text();
  EXPECT_EQ(se->Code, "ObjectNotAppendable");

  // Without the service's next offset the result falls back to the bytes appended.
  store_.Service().Script("/bkt/other", {Reply::Ok()});
  auto [a5, e5] = AppendObject(*cli_, "bkt", "other", Text("12345"), nullptr, nullptr);
  ASSERT_FALSE(e5) << e5.Text();
  EXPECT_EQ(a5->NextAppendOffset, 5);
}

// Nothing here goes over the wire, not even to set up data, so the request count can be compared
// with zero after each row.
TEST_F(ObjectOpsTest, AppendRefusalsBeforeSending) {
  struct Case {
    const char* what;
    std::function<void(AppendObjectArgs&)> set;
    // A shared pointer lets the first row pass no body at all. The other rows carry a valid one,
    // so their refusal can come from the argument alone.
    std::shared_ptr<jex::Body> body;
    std::string error;
  };
  const Case cases[] = {
      {"no content", nullptr, nullptr, "AppendObject body should not be emtpy"},
      {"negative offset", [](AppendObjectArgs& a) { a.Offset = -1; }, Text("x"),
       "invalid append offset value: -1"},
      {"storage class", [](AppendObjectArgs& a) { a.StorageClass = "HOT"; }, Text("x"),
       "invalid storage class value: HOT"},
      {"traffic limit", [](AppendObjectArgs& a) { a.TrafficLimit = 838860801; }, Text("x"),
       "TrafficLimit must between 819200 ~ 838860800, current value:838860801"},
      {"metadata too large",
       [](AppendObjectArgs& a) {
         // The value alone takes 32768 bytes, which is 32 * 1024, and the name comes on top of it.
         a.UserMeta = {{"k", std::string(32768, 'v')}};
       },
       Text("x"), "MetadataTooLarge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppendObjectArgs args;
    if (c.set) c.set(args);
    auto [r, err] = AppendObject(*cli_, "bkt", "a", c.body, c.set ? &args : nullptr, nullptr);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(Sent(), 0u);
  }
}

// A line break inside a header value would end that header and start another one, so the first
// value would add an ACL to the request. Metadata of a copy, metadata of an append and the source
// of a fetch all end up in headers, and each must refuse the three values.
TEST_F(ObjectOpsTest, HeaderValuesWithLineBreaksOrNulAreNeverSent) {
  ASSERT_TRUE(store_.Seed("bkt", "src", "x"));
  // The length of 3 has to be given. Built from the literal alone, the string would stop at the
  // NUL and hold just "a", which is a valid value and would be sent.
  const std::string bad[] = {"a\r\nx-jex-acl: public-read", "a\nb", std::string("a\0b", 3)};
  for (const auto& v : bad) {
    CopyObjectArgs copy;
    copy.UserMeta = {{"note", v}};
    auto [c, ce] = CopyObject(*cli_, "bkt", "dst", "/bkt/src", &copy, nullptr);
    EXPECT_TRUE(ce);
    AppendObjectArgs append;
    append.UserMeta = {{"note", v}};
    auto [a, ae] = AppendObject(*cli_, "bkt", "app", Text("x"), &append, nullptr);
    EXPECT_TRUE(ae);
    // The source is sent as the value of x-jex-fetch-source, so a URL that starts out well formed
    // must still be refused for the characters at its end.
    auto [f, fe] = FetchObject(*cli_, "bkt", "f", "http://127.0.0.1/" + v, nullptr, nullptr);
    EXPECT_TRUE(fe);
  }
  // A single count at the end covers all nine calls, three operations for each of three values.
  EXPECT_EQ(Sent(), 0u);
  EXPECT_FALSE(store_.Object("bkt", "dst"));
}

// The emulator plays both sides: it serves the photo through a presigned URL and it carries out
// the fetch that reads from that URL.
TEST_F(ObjectOpsTest, FetchFromALoopbackPresignedUrl) {
  ASSERT_TRUE(store_.Seed("src-bkt", "photo.jpg", "jpeg bytes", "image/jpeg"));
  std::string url = GeneratePresignedUrlInternal(*cli_->Config, *cli_->Signer, "src-bkt",
                                                 "photo.jpg", 0, nullptr, "GET", nullptr, true);
  // An empty URL would count as an empty source and be refused before sending, so the rows below
  // would fail for a misleading reason.
  ASSERT_FALSE(url.empty());
  struct Case {
    const char* what;
    std::string source;
    std::function<void(FetchObjectArgs&)> set;
    std::string code;   // handed back in the result
    std::string error;  // refused before sending
  };
  const Case cases[] = {
      {"sync", url, [](FetchObjectArgs& a) { a.FetchMode = "sync"; }, "", ""},
      {"async with a callback", url,
       [](FetchObjectArgs& a) {
         a.FetchMode = "async";
         a.FetchCallBackAddress = "http://127.0.0.1:1/cb";
         a.StorageClass = "COLD";
       },
       "", ""},
      {"no arguments", url, nullptr, "", ""},
      {"the source fails", url + "x", nullptr, "FetchSourceFailed", ""},
      {"mode in capitals", url, [](FetchObjectArgs& a) { a.FetchMode = "SYNC"; }, "",
       "invalid fetch mode value: SYNC"},
      {"bad storage class", url, [](FetchObjectArgs& a) { a.StorageClass = "X"; }, "",
       "invalid storage class value: X"},
      {"empty source", "", nullptr, "", "invalid fetch source value: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one destination key. Without this removal a row could pass on the object an
    // earlier row had fetched, and the row with the failing source could not check that nothing
    // was stored.
    store_.Remove("bkt", "fetched");
    FetchObjectArgs args;
    if (c.set) c.set(args);
    size_t before = Sent();
    auto [r, err] =
        FetchObject(*cli_, "bkt", "fetched", c.source, c.set ? &args : nullptr, nullptr);
    if (!c.error.empty()) {
      ExpectRefused(err, c.error, before);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    // A source that cannot be read is not an error of the call. The request itself succeeds and
    // the result carries the code, so callers have to look at Code as well as at the error.
    EXPECT_EQ(r->Code, c.code);
    auto fetch = Last();  // the source read by the store is recorded before the fetch
    EXPECT_EQ(fetch.Header("x-jex-fetch-source"), c.source);
    EXPECT_EQ(fetch.Header("x-jex-fetch-mode"), c.set ? args.FetchMode : "");
    EXPECT_EQ(fetch.Header("x-jex-callback-address"), args.FetchCallBackAddress);
    if (!c.code.empty()) {
      EXPECT_FALSE(store_.Object("bkt", "fetched"));
      continue;
    }
    // The object is looked up straight after the call, for the async row too, so this relies on
    // the emulator having stored it by the time it answers.
    EXPECT_EQ(*store_.Content("bkt", "fetched"), "jpeg bytes");
    EXPECT_EQ(store_.Object("bkt", "fetched")->content_type, "image/jpeg");
    // Both sides are booleans: a job id must be present exactly when the mode is "async". For
    // "sync" and for no mode at all the right side is true, so the id must be empty.
    EXPECT_EQ(r->JobId.empty(), args.FetchMode != "async");
  }
}

TEST_F(ObjectOpsTest, SelectSendsItsQueryAndHandsBackTheStream) {
  ASSERT_TRUE(store_.Seed("bkt", "t.csv", "a,b\n1,2\n"));
  SelectObjectArgs args;
  args.SelectType = "csv";
  SelectObjectRequest q;
  q.Expression = "select * from ruk_object";
  q.ExpressionType = "sql";
  // The CSV options are an empty map and the JSON options are not set. The two must stay distinct
  // in the body, where they appear as {} and null.
  q.InputSerialization = SelectObjectInput{"NONE", std::map<std::string, std::string>{}, {}};
  q.RequestProgress = SelectObjectProgress{true};
  args.SelectRequest = q;
  // Comparing the whole text pins the order of the fields and the rule that parts which are not
  // set are written as null instead of being left out.
  EXPECT_EQ(SelectObjectBody(args),
            R"({"selectRequest":{"expression":"select * from ruk_object","expressionType":"sql",)"
            R"("inputSerialization":{"compressionType":"NONE","csv":{},"json":null},)"
            R"("outputSerialization":null,"requestProgress":{"enabled":true}}})");
  EXPECT_EQ(SelectObjectBody(SelectObjectArgs{}), R"({"selectRequest":null})");

  auto [r, err] = SelectObject(*cli_, "bkt", "t.csv", args, nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadAll(r->Body), "a,b\n1,2\n");
  EXPECT_EQ(Last().raw_query.find("select"), 0u) << Last().raw_query;

  // The file has two lines, "a,b" and "1,2", and the answer is 2, so the first line is counted as
  // data here.
  args.SelectRequest->Expression = "select count(*) from ruk_object";
  auto [c, cerr] = SelectObject(*cli_, "bkt", "t.csv", args, nullptr);
  ASSERT_FALSE(cerr) << cerr.Text();
  EXPECT_EQ(ReadAll(c->Body), "2\n");

  args.SelectType = "";  // still sent, with an empty value, and refused by the service
  auto [e, eerr] = SelectObject(*cli_, "bkt", "t.csv", args, nullptr);
  EXPECT_TRUE(errors::As<jex::JexServiceError>(eerr)) << eerr.Text();
  // The two searches together describe a key without a value: "type" is in the query, but no
  // equals sign follows it.
  EXPECT_NE(Last().raw_query.find("type"), std::string::npos);
  EXPECT_EQ(Last().raw_query.find("type="), std::string::npos);
}

// Rows set offsets, overrides or conditions, and the loop compares the Range header, the query and
// the body that comes back. The 200-byte object is large enough for the offsets 10, 19, 99 and 100
// to give different slices.
TEST_F(ObjectOpsTest, GetWithArgsTable) {
  std::string data(200, 'z');
  // The alphabet repeats along the object, so a slice that starts one byte off differs from the
  // expected one: offset 100 holds 'w', since 100 % 26 is 22, and offset 101 holds 'x'.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(store_.Seed("bkt", "obj", data));
  using Set = std::function<void(GetObjectArgs&)>;
  struct Case {
    const char* what;
    Set set;
    std::string range;               // the Range header sent
    std::vector<std::string> query;  // texts the query must hold
    std::string body;                // what comes back
    int status;                      // a refusal's status; 0 none
  };
  const Case cases[] = {
      {"one offset",
       [](GetObjectArgs& a) { a.Ranges = {100}; },
       "bytes=100-",
       {},
       data.substr(100),
       0},
      {"two offsets",
       [](GetObjectArgs& a) {
         a.Ranges = {0, 99};
       },
       "bytes=0-99",
       {},
       data.substr(0, 100),
       0},
      {"three offsets",
       [](GetObjectArgs& a) {
         // The first two offsets form an inclusive range and the third is ignored, so 10 and 19
         // give ten bytes.
         a.Ranges = {10, 19, 5};
       },
       "bytes=10-19",
       {},
       data.substr(10, 10),
       0},
      {"overrides",
       [](GetObjectArgs& a) {
         // A known name such as ContentType turns into its response key, and a name with the
         // lower-case x-jex- prefix passes as it is. The prefix is matched by case, so X-JEX-bar
         // is dropped, which the search for "bar" below confirms.
         a.Params = {{"ContentType", "text/plain"}, {"x-jex-foo", "1"}, {"X-JEX-bar", "2"}};
       },
       "",
       {"responseContentType=text%2Fplain", "x-jex-foo=1"},
       data,
       0},
      {"bad date is not sent",
       [](GetObjectArgs& a) { a.IfModifiedSince = "2024-05-01T00:00:00Z"; },
       "",
       {},
       data,
       0},
      {"if-match fails", [](GetObjectArgs& a) { a.IfMatch = "\"other\""; }, "", {}, "", 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GetObjectArgs args;
    c.set(args);
    auto [r, err] = GetObjectWithArgs(*cli_, "bkt", "obj", nullptr, &args);
    auto rec = Last();
    EXPECT_EQ(rec.Header("Range"), c.range);
    // This holds for the row with the ISO timestamp as well: it is not an HTTP date, so the header
    // is left out and the object comes back without a condition.
    EXPECT_EQ(rec.Header("If-Modified-Since"), "");
    for (const auto& q : c.query) {
      EXPECT_NE(rec.raw_query.find(q), std::string::npos) << rec.raw_query;
    }
    EXPECT_EQ(rec.raw_query.find("bar"), std::string::npos);
    if (c.status) {
      auto se = errors::As<jex::JexServiceError>(err);
      ASSERT_TRUE(se) << err.Text();
      EXPECT_EQ(se->StatusCode, c.status);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ReadAll(r->Body), c.body);
  }
  auto [none, nerr] = GetObjectWithArgs(*cli_, "bkt", "", nullptr, nullptr);
  EXPECT_EQ(nerr.Text(), "get object don't accept \"\" as a parameter");
}

TEST_F(ObjectOpsTest, PreflightAgainstTheBucketsRules) {
  extras_.SetCors("bkt", {.origins = {"https://app.example"},
                          .methods = {"GET", "PUT"},
                          .headers = {"x-a", "x-b"},
                          .expose = {"Etag", "x-jex-request-id"},
                          .max_age = 600,
                          .credentials = true});
  // The members are origin, method and header names, in that order, and this request asks for
  // nothing outside the rule set above.
  OptionsObjectArgs args{"https://app.example", "PUT", {"x-a", "x-b"}};
  auto [r, err] = OptionsObject(*cli_, "bkt", "k", args, nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Last().method, "OPTIONS");
  EXPECT_EQ(Last().Header("Access-Control-Request-Headers"), "x-a,x-b");
  EXPECT_TRUE(r->AllowCredentials);
  EXPECT_EQ(r->AllowOrigin, "https://app.example");
  // The answer lists both methods of the rule, not just the PUT that was asked about.
  EXPECT_EQ(r->AllowMethods, (std::vector<std::string>{"GET", "PUT"}));
  EXPECT_EQ(r->AllowHeaders, (std::vector<std::string>{"x-a", "x-b"}));
  EXPECT_EQ(r->ExposeHeaders, (std::vector<std::string>{"Etag", "x-jex-request-id"}));
  EXPECT_EQ(r->MaxAge, 600);

  // Without header names the request header is absent, and the result lists no allowed headers
  // even though the rule has two.
  auto [r2, e2] = OptionsObject(*cli_, "bkt", "k", {"https://app.example", "GET", {}}, nullptr);
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(Last().Header("Access-Control-Request-Headers"), "");
  EXPECT_TRUE(r2->AllowHeaders.empty());

  // The origin matches no rule of the bucket, so the preflight comes back as a service error and
  // not as a result with empty fields.
  auto [r3, e3] = OptionsObject(*cli_, "bkt", "k", {"https://evil.example", "GET", {}}, nullptr);
  auto se = errors::As<jex::JexServiceError>(e3);
  ASSERT_TRUE(se) << e3.Text();
  EXPECT_EQ(se->Code, "AccessForbidden");
}

}  // namespace
}  // namespace tarnwell::ruk::api
