// The client's form uploads, presigned URLs, copies, fetches, selects, steered gets, preflight and
// appends against the object store emulator over loopback: what each variant builds and passes
// (buffers, sources, argument records, contexts, the running CRC-32C of an append), and what it
// refuses before sending. The requests themselves are covered by the request-function tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "base/strings.h"
#include "jex/errors.h"
#include "services/ruk/api/extras_fixture.h"
#include "services/ruk/client.h"
#include "support/files.h"
#include "util/crc.h"
#include "util/util.h"

namespace tarnwell::ruk {
namespace {

using emulators::Reply;
using Body = std::shared_ptr<jex::Body>;

// The body is closed before the error is checked, so a failed read does not leave it open. The
// failure is reported with EXPECT, which does not stop the test, and the text is returned either
// way.
std::string ReadAll(const std::shared_ptr<io::ReadCloser>& body) {
  auto [text, err] = io::ReadAll(*body);
  (void)body->Close();
  EXPECT_FALSE(err) << err.Text();
  return text;
}

// An option whose only effect is its error. The callers below expect its "bad option" at the end
// of a longer text, behind the prefixes the client puts in front of it.
api::Option Failing() {
  return [](api::OptionTable&) { return errors::New("bad option"); };
}

// Fills in just the query type, the expression and the expression type; every other field of the
// record keeps its default.
api::SelectObjectArgs CsvQuery(const std::string& expression) {
  api::SelectObjectArgs query;
  query.SelectType = "csv";
  api::SelectObjectRequest request;
  request.Expression = expression;
  request.ExpressionType = "sql";
  query.SelectRequest = request;
  return query;
}

// A stream that hands out a few bytes, then fails.
class FailingReader : public io::Reader {
 public:
  // The first call gives the one byte 'x' and every later call fails. A caller that gathers the
  // whole stream therefore already holds data when the error comes and has to drop it. The flag is
  // not reset, so one instance serves one test row.
  Result<size_t> Read(char* p, size_t n) override {
    if (done_) return {0, errors::New("disk went away")};
    done_ = true;
    p[0] = 'x';
    return {n > 0 ? 1u : 0u, {}};
  }

 private:
  bool done_ = false;
};

class ClientObjectOpsTest : public api::ExtrasTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because the client below is built from the endpoint
    // of its store.
    ExtrasTest::SetUp();
    client_ = NewRukClient("AK", "SK", store_.Endpoint());
  }

  // Goes through a configuration record, so that the retry policy can be replaced before the
  // client is built. A construction error is reported with EXPECT only, and the caller is handed
  // whatever came back.
  static std::shared_ptr<Client> NewRukClient(const std::string& ak, const std::string& sk,
                                              const std::string& endpoint) {
    auto config = NewRukClientConfig(ak, sk, endpoint);
    config.retryPolicy = std::make_shared<api::RukRetryPolicy>(3, 8, 1);
    auto [c, err] = NewClientWithConfig(config);
    EXPECT_FALSE(err) << err.Text();
    return c;
  }

  // Returns the full path for use in later calls. The call inside must stay qualified with
  // support::, since within this class the plain name finds this method again and it would call
  // itself without end.
  std::string WriteFile(const std::string& name, const std::string& data) {
    std::string path = dir_ / name;
    support::WriteFile(path, data);
    return path;
  }

  std::shared_ptr<Client> client_;
  support::TempDir dir_{"ruk_object_ops"};
};

// Each row either stores an object or is refused, and the error text decides which: an empty one
// means that the post must succeed. The rows that succeed differ only in where the content comes
// from, so they share one set of checks.
TEST_F(ClientObjectOpsTest, FormUploadsGatherTheContentThenPostIt) {
  const std::string content = "posted through a form";
  const std::string file = WriteFile("form.txt", content);
  // The table opens this path once more to obtain the expected text. The row thus compares with
  // the error that File::Open itself gives, not with a wording fixed here.
  const std::string missing = dir_.path() + "/no-such-file";
  const api::PostObjectArgs args{std::chrono::seconds(60), 0, 1024};
  // Reading uses up both of these readers, so each may serve only one row of the table. A second
  // row on the same stream would find it already at its end.
  io::BytesReader stream(content);
  FailingReader broken;
  using Call = std::function<Result<std::shared_ptr<api::PostObjectResult>>(
      Client&, const std::string& key, const Client::Options&)>;
  struct Case {
    const char* what;
    Call call;
    Client::Options options;
    std::string error;  // refused before sending
  };
  const Case cases[] = {
      {"bytes",
       [&](Client& c, auto& k, auto& o) {
         return c.PostObjectFromBytes("bkt", k, content, &args, o);
       },
       {},
       ""},
      {"string",
       [&](Client& c, auto& k, auto& o) {
         return c.PostObjectFromString("bkt", k, content, &args, o);
       },
       {},
       ""},
      {"file",
       [&](Client& c, auto& k, auto& o) { return c.PostObjectFromFile("bkt", k, file, &args, o); },
       {},
       ""},
      {"stream",
       [&](Client& c, auto& k, auto& o) {
         return c.PostObjectFromStream("bkt", k, stream, &args, o);
       },
       {},
       ""},
      {"the per-call options fail",
       [&](Client& c, auto& k, auto& o) {
         return c.PostObjectFromBytes("bkt", k, content, &args, o);
       },
       {Failing()},
       "Handle ruk client options failed: RukContext Options: bad option"},
      {"a file that cannot be opened",
       [&](Client& c, auto& k, auto& o) {
         return c.PostObjectFromFile("bkt", k, missing, &args, o);
       },
       {},
       io::File::Open(missing).err.Text()},
      {"a stream that fails",
       [&](Client& c, auto& k, auto& o) {
         return c.PostObjectFromStream("bkt", k, broken, &args, o);
       },
       {},
       "disk went away"},
      {"no arguments record",
       [&](Client& c, auto& k, auto& o) {
         return c.PostObjectFromString("bkt", k, content, nullptr, o);
       },
       {},
       "post object argument is nil."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row gets a key of its own, "form/0" for the first, so what an earlier row stored
    // cannot satisfy the checks of a later one.
    const std::string key = "form/" + std::to_string(n++);
    // Has to be taken before the call: ExpectRefused receives it as the number of requests that
    // had been sent up to then.
    size_t before = Sent();
    auto [r, err] = c.call(*client_, key, c.options);
    if (!c.error.empty()) {
      ExpectRefused(err, c.error, before);
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Last().method, "POST");
    // The request path names only the bucket. The key is not in it, so the content check that
    // follows is what shows that the key arrived as well.
    EXPECT_EQ(Last().raw_path, "/bkt");
    EXPECT_EQ(*store_.Content("bkt", key), content);
    EXPECT_EQ(r->ETag, store_.Object("bkt", key)->md5_hex);
  }
}

TEST_F(ClientObjectOpsTest, PresignedUrlsSignedWithTheClientsCurrentCredentials) {
  // One signing moment for every URL below, so equal arguments give equal URLs.
  auto remote = NewRukClient("AK", "SK", "r1.tarnwellcloud.com:8080");
  for (const auto& c : {client_, remote}) {
    c->GetJexClientConfig()->SignOption->Timestamp = util::NowUTCSeconds();
  }
  const std::string basic = remote->BasicGeneratePresignedUrl("bkt", "dir/k", 0);
  EXPECT_EQ(basic, remote->GeneratePresignedUrl("bkt", "dir/k", 0, "GET"));
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; any other result, npos included, differs from 0.
  EXPECT_EQ(basic.rfind("http://bkt.r1.tarnwellcloud.com:8080/dir/k?", 0), 0u) << basic;
  // The third argument was 0, but the URL carries 1800 between two escaped slashes: zero selects a
  // default and is not signed as it stands.
  EXPECT_NE(basic.find("%2F1800%2F"), std::string::npos) << basic;
  const std::string path = remote->GeneratePresignedUrlPathStyle("bkt", "dir/k", 0, "GET");
  EXPECT_EQ(path.rfind("http://r1.tarnwellcloud.com:8080/bkt/dir/k?", 0), 0u) << path;
  // The signing time is fixed and all other arguments are equal, so a difference can come only
  // from the method, which is part of what is signed.
  EXPECT_NE(remote->GeneratePresignedUrl("bkt", "dir/k", 0, "PUT"), basic);
  std::string withHeader = remote->GeneratePresignedUrl(
      "bkt", "dir/k", 60, "PUT", {{"x-jex-acl", "private"}}, {{"uploads", ""}});
  // The parameter has an empty value, so only its name is looked for. The ampersand in front shows
  // that it was added behind another parameter.
  EXPECT_NE(withHeader.find("&uploads"), std::string::npos) << withHeader;
  EXPECT_NE(withHeader.find("x-jex-acl"), std::string::npos) << withHeader;
  // A refusal has no error to go with it here: the result is an empty string, and a caller has to
  // test for that before using the URL.
  EXPECT_EQ(remote->BasicGeneratePresignedUrl("b", "k", 0), "");  // bucket name too short

  // The store fetches the client's URL, so it verifies the query authorization itself.
  ASSERT_TRUE(store_.Seed("bkt", "shared", "shared bytes"));
  std::string url = client_->BasicGeneratePresignedUrl("bkt", "shared", 0);
  auto [f, ferr] = client_->BasicFetchObject("bkt", "fetched", url);
  ASSERT_FALSE(ferr) << ferr.Text();
  // The result carries a code of its own besides err, so both have to be empty before the fetch
  // counts as done.
  EXPECT_EQ(f->Code, "");
  EXPECT_EQ(*store_.Content("bkt", "fetched"), "shared bytes");

  // Credentials swapped after construction sign the next URL, with their token in it.
  extras_.AddCredential("STS", "SSK", "tok-1");
  client_->SetCredentials(
      std::make_shared<auth::JexCredentials>(auth::JexCredentials{"STS", "SSK", "tok-1"}));
  std::string sts = client_->BasicGeneratePresignedUrl("bkt", "shared", 0);
  EXPECT_NE(sts.find("authorization=jex-auth-v1%2FSTS%2F"), std::string::npos) << sts;
  EXPECT_NE(sts.find("x-jex-security-token=tok-1"), std::string::npos) << sts;
  // The first fetch left the same bytes under this key. Without the removal the last check would
  // pass even if the second fetch stored nothing.
  store_.Remove("bkt", "fetched");
  auto [g, gerr] = client_->BasicFetchObject("bkt", "fetched", sts);
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(g->Code, "");
  EXPECT_EQ(*store_.Content("bkt", "fetched"), "shared bytes");
}

// Each row makes one call and lists the headers which that call must put on the wire. All rows
// read the same source object, so the stored content is the same for copies and fetches, and only
// the headers tell the variants apart.
TEST_F(ClientObjectOpsTest, CopyAndFetchVariantsPassTheirSourceAndArguments) {
  ASSERT_TRUE(store_.Seed("src", "dir/x", "source bytes", "text/plain"));
  // Signed once and shared by all the fetch rows. The source header is compared with this exact
  // string, so the client has to pass the URL on unchanged.
  std::string url = client_->BasicGeneratePresignedUrl("src", "dir/x", 0);
  const tarnwell::Context bg = tarnwell::Context::Background();
  using Call = std::function<Error(Client&, const std::string& key)>;
  struct Case {
    const char* what;
    Call call;
    std::map<std::string, std::string> sent;  // "" must be absent
  };
  api::CopyObjectArgs replace;
  replace.MetadataDirective = "replace";
  replace.UserMeta = {{"note", "copied"}};
  api::FetchObjectArgs sync;
  sync.FetchMode = "sync";
  const Case cases[] = {
      {"CopyObject with arguments",
       [&](Client& c, auto& k) { return c.CopyObject("bkt", k, "src", "dir/x", &replace).err; },
       {{"x-jex-copy-source", "/src/dir/x"},
        {"x-jex-metadata-directive", "replace"},
        {"x-jex-meta-note", "copied"}}},
      {"CopyObjectWithContext",
       [&](Client& c, auto& k) {
         return c.CopyObjectWithContext(bg, "bkt", k, "src", "dir/x", &replace).err;
       },
       {{"x-jex-copy-source", "/src/dir/x"}, {"x-jex-meta-note", "copied"}}},
      {"BasicCopyObject",
       [&](Client& c, auto& k) { return c.BasicCopyObject("bkt", k, "src", "dir/x").err; },
       {{"x-jex-copy-source", "/src/dir/x"}, {"x-jex-metadata-directive", ""}}},
      {"FetchObject",
       [&](Client& c, auto& k) { return c.FetchObject("bkt", k, url, &sync).err; },
       {{"x-jex-fetch-source", url}, {"x-jex-fetch-mode", "sync"}}},
      {"FetchObjectWithContext",
       [&](Client& c, auto& k) { return c.FetchObjectWithContext(bg, "bkt", k, url, &sync).err; },
       {{"x-jex-fetch-source", url}, {"x-jex-fetch-mode", "sync"}}},
      {"BasicFetchObject",
       [&](Client& c, auto& k) { return c.BasicFetchObject("bkt", k, url).err; },
       {{"x-jex-fetch-source", url}, {"x-jex-fetch-mode", ""}}},
      {"SimpleFetchObject: mode and storage class only",
       [&](Client& c, auto& k) { return c.SimpleFetchObject("bkt", k, url, "async", "COLD").err; },
       {{"x-jex-fetch-mode", "async"}, {"x-jex-storage-class", "COLD"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = "to/" + std::to_string(n++);
    Error err = c.call(*client_, key);
    ASSERT_FALSE(err) << err.Text();
    // Looks at the latest recorded request, so it has to come before any further call to the
    // store.
    ExpectHeaders(Last(), c.sent);
    // There is no wait before this check, not even for the row that asks for "async": the emulator
    // must have stored the object by the time the call returns.
    EXPECT_EQ(*store_.Content("bkt", key), "source bytes");
  }
  // Depends on the order of the table: "to/0" is the key of the first row, which must remain one
  // that copies with the replacing metadata.
  EXPECT_EQ(store_.Object("bkt", "to/0")->meta.at("note"), "copied");
}

TEST_F(ClientObjectOpsTest, SteeredGetSelectAndPreflight) {
  ASSERT_TRUE(store_.Seed("bkt", "t.csv", "a,b\n1,2\n"));
  api::GetObjectArgs range;
  // Both ends are included. In "a,b\n1,2\n" positions 2, 3 and 4 hold 'b', the line feed and '1',
  // which is the text expected below.
  range.Ranges = {2, 4};
  auto [got, gerr] =
      client_->GetObjectWithArgs(tarnwell::Context::Background(), "bkt", "t.csv", &range);
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(ReadAll(got->Body), "b\n1");
  size_t before = Sent();
  auto [none, nerr] = client_->GetObjectWithArgs(tarnwell::Context::Background(), "bkt", "t.csv",
                                                 &range, {Failing()});
  ExpectRefused(nerr, "Handle ruk client options failed: RukContext Options: bad option", before);
  EXPECT_FALSE(none);

  // The object has two lines, and the answer is 2: with this request the line "a,b" is counted as
  // a row and not taken for a header.
  const api::SelectObjectArgs query = CsvQuery("select count(*) from ruk_object");
  auto [s1, e1] = client_->SelectObject("bkt", "t.csv", query);
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_EQ(ReadAll(s1->Body), "2\n");
  auto [s2, e2] =
      client_->SelectObjectWithContext(tarnwell::Context::Background(), "bkt", "t.csv", query);
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(ReadAll(s2->Body), "2\n");

  emulators::ObjectExtras::CorsRule rule;
  rule.origins = {"*"};
  rule.methods = {"GET"};
  rule.max_age = 60;
  // The rule has to be in place before the preflight is sent. The 60 read back from the answer is
  // its max_age, which shows that this rule was the one applied.
  extras_.SetCors("bkt", rule);
  auto [p, perr] = client_->OptionsObject("bkt", "t.csv", {"https://app.example", "GET", {}});
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(Last().method, "OPTIONS");
  EXPECT_EQ(p->MaxAge, 60);
}

TEST_F(ClientObjectOpsTest, ContextFormsRunUnderTheCallersContext) {
  ASSERT_TRUE(store_.Seed("bkt", "k", "abc"));
  auto [cancelled, cancel] = tarnwell::WithCancel(tarnwell::Context::Background());
  // Cancelled before the first call, so every call below starts with a context that is already
  // finished and no timing is involved.
  cancel();
  const api::SelectObjectArgs query = CsvQuery("select * from ruk_object");
  const std::function<Error(Client&)> calls[] = {
      [&](Client& c) {
        return c.CopyObjectWithContext(cancelled, "bkt", "c", "bkt", "k", nullptr).err;
      },
      [&](Client& c) { return c.GetObjectWithArgs(cancelled, "bkt", "k", nullptr).err; },
      [&](Client& c) { return c.SelectObjectWithContext(cancelled, "bkt", "k", query).err; },
      [&](Client& c) {
        return c.FetchObjectWithContext(cancelled, "bkt", "f", "http://127.0.0.1:1/x", nullptr).err;
      },
      [&](Client& c) {
        return c.AppendObjectWithContext(cancelled, "bkt", "a", Text("x"), nullptr).err;
      },
  };
  size_t before = Sent();
  for (const auto& call : calls) {
    Error err = call(*client_);
    // Is looks through wrapping, so the calls may add text of their own around the cancellation,
    // but must keep it findable.
    EXPECT_TRUE(errors::Is(err, tarnwell::context::Canceled)) << err.Text();
  }
  // One count covers all five calls: the context is checked before the first send, not only while
  // waiting for an answer.
  EXPECT_EQ(Sent(), before);
  EXPECT_FALSE(store_.Object("bkt", "c"));
  EXPECT_FALSE(store_.Object("bkt", "a"));
}

TEST_F(ClientObjectOpsTest, AppendsCarryTheirRunningCrc32c) {
  api::AppendObjectArgs args;
  args.ContentCrc32cFlag = true;
  struct Step {
    const char* what;
    std::string chunk;
    // A function and not a ready body, so that each body, and the file behind the last one, is
    // made only when its step runs.
    std::function<Body(std::string)> make;
    bool failOnce;  // the first attempt is answered 500, the retry stores
  };
  const Step steps[] = {
      {"a plain body", "abc", [](std::string s) { return Text(std::move(s)); }, false},
      {"a rewindable body", "defg",
       [](std::string s) { return jex::NewBodyFromStringV2(std::move(s), false).value; }, false},
      {"a body sent twice", std::string(70000, 'r'),
       [](std::string s) { return Text(std::move(s)); }, true},
      {"a file body", "xyz",
       [this](std::string s) { return jex::NewBodyFromFile(WriteFile("chunk", s)).value; }, false},
  };
  // What the object should hold so far. Its length is also the next offset: the steps start at 0,
  // 3, 7 and 70007 and leave 70010 bytes.
  std::string whole;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    Body body = s.make(s.chunk);
    ASSERT_TRUE(body);
    auto mine = std::make_shared<io::Buffer>();
    // Set before the append, so that the client finds a writer already in place and the last check
    // of the loop can tell what became of it.
    body->SetWriter(mine);
    // Only one reply is scripted, so the retry goes past it to the emulator's ordinary handling.
    // That makes two requests for this step and one for the others.
    if (s.failOnce) store_.Service().Script("/bkt/log", {Reply::Error(500, "InternalError")});
    args.Offset = static_cast<int64_t>(whole.size());
    size_t before = Sent();
    auto [r, err] = client_->AppendObject("bkt", "log", body, &args);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Sent() - before, s.failOnce ? 2u : 1u);
    whole += s.chunk;
    EXPECT_EQ(r->NextAppendOffset, static_cast<int64_t>(whole.size()));
    // Covers this chunk alone, not the object as a whole. For the step that is sent twice it also
    // shows that the sum starts again with the retry; otherwise the 70000 bytes would be counted
    // in twice.
    EXPECT_EQ(body->Crc32(), util::Crc32cChecksum(s.chunk));
    // The service gives its checksum as decimal text, so the number is converted before the two
    // are compared.
    EXPECT_EQ(r->ContentCrc32c, std::to_string(body->Crc32()));
    EXPECT_EQ(mine->Len(), 0u);  // the caller's writer was replaced
  }
  EXPECT_EQ(*store_.Content("bkt", "log"), whole);

  // Without the flag the body keeps the caller's writer, and the service sends no CRC-32C.
  args.ContentCrc32cFlag = false;
  args.Offset = static_cast<int64_t>(whole.size());
  Body body = Text("tail");
  auto mine = std::make_shared<io::Buffer>();
  body->SetWriter(mine);
  auto [r, err] = client_->AppendObject("bkt", "log", body, &args);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(mine->String(), "tail");
  EXPECT_EQ(r->ContentCrc32c, "");

  size_t before = Sent();
  auto [none, nerr] = client_->AppendObject("bkt", "log", nullptr, &args);
  ExpectRefused(nerr, "AppendObject body should not be emtpy", before);
}

TEST_F(ClientObjectOpsTest, SimpleAppendsSendOnlyTheirOffset) {
  const std::string file = WriteFile("part", "from a file");
  using Call = std::function<Result<std::shared_ptr<api::AppendObjectResult>>(Client&, int64_t)>;
  struct Case {
    const char* what;
    // Must repeat the literal that the row's call sends, because the loop works out offsets and
    // the final content from this field alone.
    std::string chunk;
    Call call;
  };
  const Case cases[] = {
      {
          "SimpleAppendObject",
          "body ",
          [&](Client& c, int64_t at) {
            return c.SimpleAppendObject("bkt", "s", Text("body "), at);
          },
      },
      {
          "SimpleAppendObjectFromString",
          "text ",
          [&](Client& c, int64_t at) {
            return c.SimpleAppendObjectFromString("bkt", "s", "text ", at);
          },
      },
      {
          "SimpleAppendObjectFromFile",
          "from a file",
          [&](Client& c, int64_t at) { return c.SimpleAppendObjectFromFile("bkt", "s", file, at); },
      },
  };
  std::string whole;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The length before this chunk is added, so the three calls are made at offsets 0, 5 and 10.
    auto [r, err] = c.call(*client_, static_cast<int64_t>(whole.size()));
    ASSERT_FALSE(err) << err.Text();
    whole += c.chunk;
    auto rec = Last();
    // The chunk has been added by now, so the lengths are equal for the first row only, and there
    // the query leaves the offset out. The second row gives 10 - 5, hence "append&offset=5", and
    // the third 21 - 11, hence "append&offset=10".
    EXPECT_EQ(rec.raw_query,
              whole.size() == c.chunk.size()
                  ? "append"
                  : "append&offset=" + std::to_string(whole.size() - c.chunk.size()));
    EXPECT_FALSE(rec.Header("Content-Md5").empty());  // the constructors' MD5
    EXPECT_EQ(rec.Header("x-jex-content-crc32c-flag"), "");
    EXPECT_EQ(r->NextAppendOffset, static_cast<int64_t>(whole.size()));
  }
  EXPECT_EQ(*store_.Content("bkt", "s"), whole);

  const std::string missing = dir_.path() + "/missing";
  size_t before = Sent();
  auto [none, nerr] = client_->SimpleAppendObjectFromFile("bkt", "s", missing, 0);
  ExpectRefused(nerr, io::File::Open(missing).err.Text(), before);
  // Uses the same count as the refusal above. Neither call may send anything, so the number must
  // still be unchanged after both.
  auto [neg, negErr] = client_->SimpleAppendObjectFromString("bkt", "s", "x", -1);
  ExpectRefused(negErr, "invalid append offset value: -1", before);
}

}  // namespace
}  // namespace tarnwell::ruk
