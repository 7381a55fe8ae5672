// The two download sources against a plain HTTP origin on loopback: the HTTP source (through the
// worker's safe client) and the VORDA source (its User-Agent on every hop, through the worker's
// transport). What their constructors take from the headers, which statuses are the object,
// ranged reads answered 206, 200 or with another range, chunked and over-long replies, redirects
// to a second origin, a stalled origin ended by the low-speed limit, the address check, and that
// no text shows a link's query.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <iterator>
#include <limits>
#include <mutex>

#include "emulators/origin_emulator.h"
#include "http/client.h"
#include "mig_worker/access_capture.h"
#include "mig_worker/configure.h"
#include "mig_worker/destinations/fs_destination.h"
#include "mig_worker/sources/http_source.h"
#include "mig_worker/sources/vorda_source.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"
#include "support/files.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {
namespace {

using emulators::OriginEmulator;
using emulators::OriginFile;
using emulators::Reply;

// Byte i is 'a' + (i * 7 + i / 13) % 26, so 0 gives 'a', 1 gives 'h' and 13 gives (91 + 1) % 26 =
// 14, 'o'. Without the i / 13 term the text would repeat every 26 bytes; with it the period is
// 169, so a range or chunk put at a wrong offset shows up in a comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// A file with a strong ETag: its ranges are read with a GET each.
OriginFile tagged(std::string body) {
  OriginFile f(std::move(body));
  f.headers = {{"ETag", "\"v1\""}};
  return f;
}

// Folds a result into one string so that a single EXPECT_EQ covers both outcomes: the body's
// bytes, or "error: " followed by the error's text. The error is looked at first, as a failed
// result has no Reader to rely on.
std::string textOf(const Result<StreamBody>& r) {
  if (r.err) return "error: " + r.err.Text();
  return io::ReadAll(*r.value.Reader).value;
}

// The worker's transport and clients as StaticVarInit builds them, with a low-speed limit of one
// second; put back afterwards.
class LinkKinds : public ::testing::Test {
 protected:
  // The globals and Cfg are saved before anything is changed, since useTransport overwrites the
  // three shared clients and TearDown puts back what was saved here.
  void SetUp() override {
    saved_ = {DefaultTransport, HTTPClient, SafeHTTPClient};
    savedCfg_ = Cfg;
    // The origins listen on loopback, which the address check refuses; the test of that check
    // turns it on for itself.
    Cfg.Worker.IsCheckInternalIP = false;
    useTransport(false, {});
    ASSERT_TRUE(origin_.Start());
    ASSERT_TRUE(second_.Start());
  }
  // Undoes SetUp in full, so that later tests in the same binary find the clients and the
  // configuration they started with. A test that changes other globals has to restore those
  // itself.
  void TearDown() override {
    origin_.Stop();
    second_.Stop();
    // The indexes follow the order in which SetUp fills the tuple: transport, plain client, safe
    // client.
    DefaultTransport = std::get<0>(saved_);
    HTTPClient = std::get<1>(saved_);
    SafeHTTPClient = std::get<2>(saved_);
    Cfg = savedCfg_;
  }
  // Replaces all three globals together, because they are linked: the plain client sends through
  // the new transport, and the safe client is made from both. Call it before building the source
  // that is to use the settings.
  void useTransport(bool check, std::vector<std::string> whites) {
    TransportSettings s;
    s.ConnectTimeout = std::chrono::seconds(5);
    // Short enough for the stalled-origin test to end soon, while replies from loopback normally
    // arrive well within it.
    s.LowSpeedTimeout = std::chrono::seconds(1);
    s.IsCheckInternalIP = check;
    s.InternalAccessWhites = std::move(whites);
    DefaultTransport = newWorkerTransport(s);
    HTTPClient = std::make_shared<http::Client>();
    HTTPClient->Transport = DefaultTransport;
    // Has to come last: it dereferences HTTPClient, which must already be the new one with its
    // Transport set.
    SafeHTTPClient = newSafeClient(DefaultTransport, *HTTPClient, s);
  }
  // The size stands for the length found when the object was listed; 0 leaves it for the
  // constructor to fill in. The fixed object name is what the HTTP source's 404 text shows.
  common::TaskInfo task(int32_t srcType, const std::string& url, int64_t size = 0) {
    common::TaskInfo t;
    t.SrcType = srcType;
    t.SrcObjectURL = url;
    t.SrcObjectName = "movie.bin";
    t.ObjectSize = size;
    return t;
  }
  // 9 picks the HTTP source and any other value the VORDA one; the tests pass 9 and 12. The task
  // goes by reference because a constructor may write the size and digest it learns into it.
  SourceBuild build(common::TaskInfo& t) {
    return t.SrcType == 9 ? NewHTTPDataSource(t, 5) : NewVORDADataSource(t, 5);
  }

  // Holds shared pointers, so the earlier transport and clients stay alive while the test's own
  // are installed.
  std::tuple<std::shared_ptr<http::Transport>, std::shared_ptr<http::Client>,
             std::shared_ptr<safehttp::Client>>
      saved_;
  Configure savedCfg_;
  OriginEmulator origin_;
  // The target of redirects, a server with its own request log, so hops can be counted apart from
  // the first requests.
  OriginEmulator second_;
};

TEST_F(LinkKinds, HTTPConstructorTakesTheHeaders) {
  OriginFile f;
  f.body = "0123456789";
  f.content_type = "video/mp4";
  f.headers = {{"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"},
               {"Content-Disposition", "attachment; filename=\"m.bin\""},
               {"content-md5", "781e5e245d69b566979b86e28d23f2c7"}};  // hex, as some origins send
  origin_.Put("/m/movie.bin", f);
  common::TaskInfo t = task(9, origin_.Url("/m/movie.bin?sig=abc"));
  SourceBuild b = NewHTTPDataSource(t, 5);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  SourceMeta meta = b.Source->getMeta();
  EXPECT_EQ(meta.StorageClass, "unknown");
  // Compares pointers: both calls hand out the same argument object, so a change made through one
  // is seen through the other.
  EXPECT_EQ(meta.Args, b.Source->getMeta().Args);
  EXPECT_EQ(meta.Args->ContentLength, 10);
  EXPECT_EQ(meta.Args->ContentType, "video/mp4");
  EXPECT_EQ(meta.Args->ContentDisposition, "attachment; filename=\"m.bin\"");
  // The 32 hex digits are turned into 16 bytes and those into 24 Base64 characters; the first
  // three bytes, 78 1e 5e, become "eB5e". Encoding the hex text itself would give a different,
  // longer value.
  EXPECT_EQ(meta.Args->ContentMD5, "eB5eJF1ptWaXm4bijSPyxw==");  // sent as Content-MD5: Base64
  EXPECT_TRUE(meta.Args->StorageClass.empty());
  // The task was made with size 0, so this 10 was written by the constructor from the reply.
  EXPECT_EQ(t.ObjectSize, 10);
  EXPECT_EQ(t.ObjectMD5, "781e5e245d69b566979b86e28d23f2c7");  // as the origin sent it
  EXPECT_EQ(b.Source->getLastModified(), "Mon, 02 Jan 2006 15:04:05 GMT");
  // One plain GET without a Range supplies everything checked above; there is no separate HEAD.
  auto reqs = origin_.Service().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_TRUE(reqs[0].Header("Range").empty());

  // Without Content-Md5 and Last-Modified both stay empty.
  origin_.Put("/plain", OriginFile{"abc"});
  common::TaskInfo p = task(9, origin_.Url("/plain"));
  SourceBuild pb = NewHTTPDataSource(p, 5);
  ASSERT_FALSE(pb.Err);
  EXPECT_TRUE(p.ObjectMD5.empty());
  EXPECT_TRUE(pb.Source->getMeta().Args->ContentMD5.empty());
  EXPECT_TRUE(pb.Source->getLastModified().empty());
}

// Runs each status through both constructors and checks the whole error text. The HTTP source
// reports by status alone, while the VORDA source adds the reply's body to its text for 403, 404
// and 503.
TEST_F(LinkKinds, ConstructorStatuses) {
  origin_.Put("/f", OriginFile{"0123456789"});
  // The Part accepts every status below 400; only a 200 is the object here (a 204 or 304 would
  // be copied as an empty object, an unfollowed 3xx as its page).
  struct Case {
    int status;
    std::string http, vorda;
  } cases[] = {
      {404, "source object: movie.bin not exits",
       "source object access failed, status: 404 Not Found, Not Found"},
      {403, "http request error, status code: 403",
       "source object access failed, status: 403 Forbidden, error_code=2 error_msg=denied"},
      {503, "resource server error, status code: 503",
       "source object access failed, status: 503 Service Unavailable, busy;  try 'later'"},
      {204, "unexpected status 204", "unexpected status 204"},
      {304, "unexpected status 304", "unexpected status 304"},
      {300, "unexpected status 300", "unexpected status 300"},
  };
  for (const auto& c : cases) {
    for (int32_t kind : {9, 12}) {
      SCOPED_TRACE(std::to_string(c.status) + (kind == 9 ? " http" : " vorda"));
      Reply r;
      r.status = c.status;
      r.content_type = "text/plain";
      // The JSON body makes the VORDA source print its code and message fields; the 503 body below
      // is not JSON and so takes the one-line form.
      if (c.status == 403) r.body = R"({"error_code": 2, "error_msg": "denied"})";
      if (c.status == 503) r.body = "busy,\r\ntry \"later\"\n";
      if (c.status == 404) r.body = "Not Found";
      r.no_error_body = r.body.empty();
      // A scripted reply is used up by one request and stands in for the file at that path, so the
      // script is set anew for each build.
      origin_.Service().Script("/f", {r});
      common::TaskInfo t = task(kind, origin_.Url("/f"), 10);
      SourceBuild b = build(t);
      ASSERT_TRUE(b.Err);
      EXPECT_EQ(b.Err.Text(), kind == 9 ? c.http : c.vorda);
      // On failure the build carries no source, so a caller must look at Err before using Source.
      EXPECT_EQ(b.Source, nullptr);
    }
  }
  origin_.Service().ClearScripts();
  // An error page longer than 1024 bytes: only its first 1024 bytes are read and shown.
  Reply big;
  big.status = 500;
  big.content_type = "text/plain";
  big.body = std::string(3000, 'e');
  origin_.Service().Script("/f", {big});
  // Kind 12 is used because the HTTP source's text for an error status holds no body, and the cut
  // would not show there.
  common::TaskInfo t = task(12, origin_.Url("/f"), 10);
  EXPECT_EQ(build(t).Err.Text(),
            "source object access failed, status: 500 Internal Server Error, " +
                std::string(1024, 'e'));
}

TEST_F(LinkKinds, VORDAConstructorLengthAndDigest) {
  OriginFile f;
  f.body = "0123456789";
  // Already Base64, and expected in the task unchanged, unlike the hex digest in the HTTP test.
  f.headers = {{"Content-Md5", "eB5eJF1ptWaXm4bijSPyxw=="},
               {"Last-Modified", "Tue, 03 Jan 2006 15:04:05 GMT"}};
  origin_.Put("/v", f);
  common::TaskInfo t = task(12, origin_.Url("/v?sign=s&expires=1"), 10);
  SourceBuild b = NewVORDADataSource(t, 5);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  EXPECT_EQ(b.Source->getMeta().Args->ContentLength, 10);
  EXPECT_EQ(b.Source->getMeta().StorageClass, "unknown");
  EXPECT_EQ(t.ObjectMD5, "eB5eJF1ptWaXm4bijSPyxw==");
  EXPECT_EQ(t.ObjectSize, 10);  // not written: the road compares it with ContentLength
  EXPECT_EQ(b.Source->getLastModified(), "Tue, 03 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(origin_.Service().Requests()[0].Header("User-Agent"), "JEX_TARNWELL");
  // Without Content-Length (chunked) the length is 0.
  f.chunked = true;
  // Put again because the origin was given the earlier state of f; the changed flag takes effect
  // with this call.
  origin_.Put("/v", f);
  common::TaskInfo c = task(12, origin_.Url("/v"), 10);
  SourceBuild cb = NewVORDADataSource(c, 5);
  ASSERT_FALSE(cb.Err);
  // The HTTP source reports -1 for the same kind of reply, so code that handles both must not take
  // one value for "length unknown".
  EXPECT_EQ(cb.Source->getMeta().Args->ContentLength, 0);

  struct Len {
    std::string header;
    int64_t length;
  } lengths[] = {{"", 0},
                 {"12", 12},
                 {"abc", 0},
                 {"12 ", 0},
                 {"99999999999999999999", std::numeric_limits<int64_t>::max()},
                 {"9223372036854775807", std::numeric_limits<int64_t>::max()}};
  // Text that is not wholly a number counts as 0, even with one trailing space. A number too large
  // for int64 is held at the maximum: 99999999999999999999 gives 9223372036854775807, the same as
  // that value itself.
  for (const auto& l : lengths) EXPECT_EQ(vordaContentLength(l.header), l.length) << l.header;
}

// A JSON object with a numeric error_code, an error_msg or both is printed as two fields, with 0
// or an empty text for a missing one, and key case ignored. Other bodies are trimmed and
// flattened: CR and LF become a space each, a comma a semicolon, a double quote a single one. So
// "one\r\nline," turns into "one  line;" with two spaces.
TEST(VORDAFormatErrorBody, JsonOrOneLine) {
  struct Case {
    std::string body, line;
  } cases[] = {
      {R"({"error_code": 2, "error_msg": "denied"})", "error_code=2 error_msg=denied"},
      {R"({"error_msg": "gone"})", "error_code=0 error_msg=gone"},
      {R"({"Error_Code": 31, "other": [1]})", "error_code=31 error_msg="},
      {R"({"error_code": "2"})", "{'error_code': '2'}"},  // not the platform's form
      {"line one\r\nline, \"two\"\n", "line one  line; 'two'"},
      {"  padded \n", "padded"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatErrorBody(c.body), c.line) << c.body;
}

// Builds the source while the origin is healthy, then swaps the file behind it, so that each fault
// meets a source that already holds the length and headers of its lookup.
TEST_F(LinkKinds, RangedAndWholeReads) {
  const std::string body = Pattern(1000);
  origin_.Put("/o", tagged(body));
  for (int32_t kind : {9, 12}) {
    SCOPED_TRACE(kind);
    common::TaskInfo t = task(kind, origin_.Url("/o"), 1000);
    SourceBuild b = build(t);
    ASSERT_FALSE(b.Err) << b.Err.Text();
    DataSource& src = *b.Source;
    EXPECT_EQ(textOf(src.getBodyStream({false, 0, 0, 1000})), body);
    // Both ends of the range are inclusive: 199 - 100 + 1 = 100 bytes. A whole read, as above,
    // passes false with zeros for the range and gives the length alone.
    EXPECT_EQ(textOf(src.getBodyStream({true, 100, 199, 100})), body.substr(100, 100));

    struct Fault {
      const char* what;
      OriginFile file;
      PartInfo part;
      std::string err;  // empty: the bytes of the part
    };
    // Starts from the good file every time, so a case differs from it just by what its lambda
    // sets.
    auto file = [&](auto change) {
      OriginFile f = tagged(body);
      change(f);
      return f;
    };
    // A 200 in reply to a range is accepted when the part spans the object, as 0-999 of 1000 does,
    // and refused for 0-99, whose bytes would otherwise be taken from a longer body. A 206 must
    // name the range asked for: shifted by 10, it says 10-109 and is refused. Extra bytes are
    // caught by the announced length, or by counting the body when it is chunked.
    Fault faults[] = {
        {"range ignored", file([](OriginFile& f) { f.ignore_range = true; }), {true, 0, 99, 100},
         "read of bytes 0-99: status 200 OK with the whole object of 1000 bytes"},
        {"range ignored, part is the whole", file([](OriginFile& f) { f.ignore_range = true; }),
         {true, 0, 999, 1000}, ""},
        {"another range", file([](OriginFile& f) { f.shift_range = 10; }), {true, 0, 99, 100},
         "read of bytes 0-99: status 206 Partial Content, Content-Range \"bytes 10-109/1000\""},
        {"chunked range", file([](OriginFile& f) { f.chunked = true; }), {true, 500, 599, 100},
         ""},
        {"chunked and longer", file([](OriginFile& f) {
           f.chunked = true;
           f.extra_bytes = 5;
         }),
         {true, 0, 99, 100}, "init bodyStream error: the body holds more than the 100 bytes announced"},
        // A whole object longer than the lookup's is another version of it.
        {"longer than looked up", file([](OriginFile& f) { f.extra_bytes = 5; }), {false, 0, 0, 1000},
         "get source object error: the source object changed after it was looked up (length 1000 "
         "no longer matches): the read found an object of 1005 bytes"},
        {"range longer than asked", file([](OriginFile& f) { f.extra_bytes = 5; }), {true, 0, 99, 100},
         "read of bytes 0-99: Content-Range \"bytes 0-99/1000\", but Content-Length \"105\""},
    };
    for (auto& f : faults) {
      SCOPED_TRACE(f.what);
      origin_.Put("/o", f.file);
      // For the chunked case this is body.substr(500, 100), so the content is checked as well as
      // the absence of an error.
      std::string want = f.err.empty()
                             ? (f.part.IsMultipart ? body.substr(f.part.RangeStart, f.part.ContentLength)
                                                   : body)
                             : "error: " + f.err;
      EXPECT_EQ(textOf(src.getBodyStream(f.part)), want);
    }
    // The last case left a file with five extra bytes in place.
    origin_.Put("/o", tagged(body));

    // Error statuses of a body read.
    Reply busy;
    busy.status = 503;
    busy.content_type = "text/plain";
    busy.body = "try later";
    origin_.Service().Script("/o", {busy});
    // For a body read the VORDA text has "body: " before the reply's own words, which its
    // constructor's text does not.
    EXPECT_EQ(textOf(src.getBodyStream({true, 0, 9, 10})),
              kind == 9 ? "error: resource server error, status code: 503"
                        : "error: source object access failed, status: 503 Service Unavailable, "
                          "body: try later");
    Reply empty;
    empty.status = 204;
    empty.no_error_body = true;
    origin_.Service().Script("/o", {empty});
    EXPECT_EQ(textOf(src.getBodyStream({false, 0, 0, 1000})), "error: unexpected status 204");
    origin_.Service().ClearScripts();
    // With the scripts cleared and the file gone, the origin answers 404 by itself.
    origin_.Remove("/o");
    EXPECT_EQ(textOf(src.getBodyStream({false, 0, 0, 1000})),
              kind == 9 ? "error: source object: movie.bin not exits"
                        : "error: source object access failed, status: 404 Not Found, body: Not "
                          "Found");
    // The second kind starts its turn with a lookup of this path, which would fail if the file
    // stayed removed.
    origin_.Put("/o", tagged(body));
  }
}

TEST_F(LinkKinds, AnOriginWithoutLengthGivesMinusOneAndNoReadIsSent) {
  OriginFile f{"0123456789"};
  f.chunked = true;
  origin_.Put("/c", f);
  common::TaskInfo t = task(9, origin_.Url("/c"), 10);
  SourceBuild b = NewHTTPDataSource(t, 5);
  ASSERT_FALSE(b.Err);
  // Overwrites the listed 10: the reply's own length replaces the task's size even when it is
  // unknown.
  EXPECT_EQ(t.ObjectSize, -1);
  EXPECT_EQ(b.Source->getMeta().Args->ContentLength, -1);
  const size_t sent = origin_.Service().RequestCount();
  auto r = b.Source->getBodyStream({false, 0, 0, -1});
  EXPECT_TRUE(r.err);
  // The count is unchanged, so the read was refused before a request went out, not after a failed
  // reply.
  EXPECT_EQ(origin_.Service().RequestCount(), sent);
}

TEST_F(LinkKinds, RedirectsToASecondOriginCarryTheUserAgentOnEveryHop) {
  second_.Put("/real", tagged("0123456789"));
  Reply moved;
  moved.status = 302;
  moved.content_type = "text/plain";
  moved.no_error_body = true;
  moved.headers = {{"Location", second_.Url("/real?token=hop")}};
  for (int32_t kind : {9, 12}) {
    SCOPED_TRACE(kind);
    // Clears both logs so that the counts of two below hold for each kind by itself.
    origin_.Service().ClearRequests();
    second_.Service().ClearRequests();
    // One redirect for the constructor's request and one for the read. The read starts again from
    // the original link instead of keeping the address found at lookup.
    origin_.Service().Script("/link", {moved, moved});
    common::TaskInfo t = task(kind, origin_.Url("/link"), 10);
    SourceBuild b = build(t);
    ASSERT_FALSE(b.Err) << b.Err.Text();
    EXPECT_EQ(textOf(b.Source->getBodyStream({true, 2, 4, 3})), "234");
    auto first = origin_.Service().Requests();
    auto hops = second_.Service().Requests();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(hops.size(), 2u);
    // Index 1 is the read, after the constructor's request at 0. The Range has to survive the
    // redirect, or the second origin would send the whole object.
    EXPECT_EQ(hops[1].Header("Range"), "bytes=2-4");
    if (kind == 12) {
      for (const auto& r : first) EXPECT_EQ(r.Header("User-Agent"), "JEX_TARNWELL");
      for (const auto& r : hops) EXPECT_EQ(r.Header("User-Agent"), "JEX_TARNWELL");
    }
  }
}

TEST_F(LinkKinds, AStalledOriginFailsThePartByTheLowSpeedLimit) {
  OriginFile f{Pattern(100000)};
  f.stall_after = 1000;
  for (int32_t kind : {9, 12}) {
    SCOPED_TRACE(kind);
    // The constructor sees a file that does not stall, so the failure below belongs to the body
    // read; the stalling file replaces it after the build.
    origin_.Put("/slow", OriginFile{Pattern(100000)});
    common::TaskInfo t = task(kind, origin_.Url("/slow"), 100000);
    SourceBuild b = build(t);
    ASSERT_FALSE(b.Err) << b.Err.Text();
    origin_.Put("/slow", f);
    const auto start = std::chrono::steady_clock::now();
    auto r = b.Source->getBodyStream({false, 0, 0, 100000});
    // The error comes from getBodyStream itself, not from a later Read: the source takes in body
    // bytes before it hands out a stream.
    EXPECT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find("init bodyStream error"), std::string::npos) << r.err.Text();
    // Ended by the one-second limit, not by the origin (which would hold it for a minute).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
  // Lets go of replies the origin still holds before TearDown stops it.
  origin_.ReleaseStalls();
}

TEST_F(LinkKinds, TheAddressCheckRefusesLoopbackUnlessWhitelisted) {
  origin_.Put("/f", OriginFile{"0123456789"});
  // The setting exists in two places, the configuration and the transport's settings, and both are
  // turned on here. TearDown restores both.
  Cfg.Worker.IsCheckInternalIP = true;
  useTransport(true, {});
  for (int32_t kind : {9, 12}) {
    common::TaskInfo t = task(kind, origin_.Url("/f?sig=k"), 10);
    SourceBuild b = build(t);
    ASSERT_TRUE(b.Err) << kind;
    EXPECT_EQ(b.Err.Text().find("sig=k"), std::string::npos) << b.Err.Text();
  }
  // No request reached the origin, so the refusal falls before anything is sent.
  EXPECT_EQ(origin_.Service().RequestCount(), 0u);
  // The check stays on; the builds below pass because the origin's address is in the list.
  useTransport(true, {"127.0.0.1"});
  for (int32_t kind : {9, 12}) {
    common::TaskInfo t = task(kind, origin_.Url("/f"), 10);
    EXPECT_FALSE(build(t).Err) << kind;
  }
}

TEST_F(LinkKinds, NoTextShowsTheLinksQuery) {
  // Set up before the first build and at the finest level, so that detailed lines are searched for
  // the query too.
  testing::LogCapture capture(worker_log::Logger, worker_log::filterlog::FINEST);
  origin_.Put("/f", OriginFile{"0123456789"});
  // A port where nothing listens, and a redirect to it.
  OriginEmulator closed;
  ASSERT_TRUE(closed.Start());
  // The address is taken while the emulator runs, as its port is known then; stopping it leaves a
  // port that refuses connections.
  const std::string dead = closed.Url("/gone?Signature=SECRET2&x=1");
  closed.Stop();
  Reply moved;
  moved.status = 302;
  moved.no_error_body = true;
  moved.headers = {{"Location", dead}};
  std::vector<std::string> texts;
  for (int32_t kind : {9, 12}) {
    common::TaskInfo t = task(kind, dead, 10);
    texts.push_back(build(t).Err.Text());
    // Used up by the next build, so the one after it gets the real file and succeeds; the script
    // is set once more for the body read.
    origin_.Service().Script("/f", {moved});
    common::TaskInfo r = task(kind, origin_.Url("/f?token=SECRET1"), 10);
    texts.push_back(build(r).Err.Text());
    common::TaskInfo ok = task(kind, origin_.Url("/f?token=SECRET1"), 10);
    SourceBuild b = build(ok);
    ASSERT_FALSE(b.Err);
    origin_.Service().Script("/f", {moved});
    texts.push_back(b.Source->getBodyStream({false, 0, 0, 10}).err.Text());
  }
  for (const auto& text : texts) {
    // Also proves that each of the six steps failed, three for each kind; a success would leave an
    // empty text and make the search below meaningless.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  // The address without its query must still be there, so leaving the link out altogether would
  // not pass.
  EXPECT_NE(texts[0].find(closed.Url("/gone")), std::string::npos) << texts[0];
  std::string log;
  for (const auto& line : capture.Lines()) log += line + "\n";
  EXPECT_NE(log.find("object url is " + origin_.Url("/f")), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

// The VORDA source through the road into files: a link copied (in chunks), and a link whose
// reply announces no length, which the road ends with code 13 against the listed size.
TEST_F(LinkKinds, VORDALinksThroughTheRoadIntoFiles) {
  support::TempDir tmp("link_kinds");
  const std::string& dir = tmp.path();
  // These four are plain globals that TearDown does not know of, so the test puts them back
  // itself; the Cfg field changed below is covered by the fixture.
  const auto saved = std::make_tuple(MultipartUploadThreshold, BlockSize, MultiMaxConcurrency,
                                     MaxRetry);
  Cfg.Worker.MemUsedThreshHold = 0;
  // 1000 bytes are above this threshold, so the copy goes in chunks.
  MultipartUploadThreshold = 100;
  BlockSize = 128;
  MultiMaxConcurrency = 3;
  MaxRetry = 1;
  // Registering returns the constructor that was there before, kept to be registered again after
  // the runs.
  auto prevSrc = RegisterDataSource(common::SourceKind::kVORDA, NewVORDADataSource);
  auto prevDst =
      RegisterDataDestination(common::DestinationKind::kFileSystem, NewFSDataDestination);
  const std::string body = Pattern(1000);
  OriginFile dated(body);
  dated.headers = {{"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"}};  // a file's one validator
  origin_.Put("/dl/a.bin", dated);
  OriginFile noLength(body);
  noLength.chunked = true;
  origin_.Put("/dl/chunked.bin", noLength);
  // Takes one link the whole way: fills in the task, builds it from the registered constructors
  // and runs it. A failed build comes back as a result with its own code, so the checks below can
  // treat both endings alike.
  auto road = [&](const std::string& path, const std::string& name) {
    common::TaskInfo t = task(12, origin_.Url(path + "?sign=S&time=1"), 1000);
    t.DstType = 1;
    t.TaskID = name;
    t.SrcObjectName = name;
    t.DstPrefix = dir;
    (void)completeTaskInfo(t);
    NewTaskResult built = NewTask(t, 2);
    if (built.err) return TaskResult{INIT_TASK_INSTANCE_ERROR, built.err};
    return built.task->Run(VerifyTiming{1, std::chrono::nanoseconds(0)});
  };
  TaskResult ok = road("/dl/a.bin", "a.bin");
  TaskResult changed = road("/dl/chunked.bin", "chunked.bin");
  // Restored before the checks. An ASSERT placed between the changes and this point would return
  // early and leave the test's values to later tests.
  RegisterDataSource(common::SourceKind::kVORDA, prevSrc);
  RegisterDataDestination(common::DestinationKind::kFileSystem, prevDst);
  std::tie(MultipartUploadThreshold, BlockSize, MultiMaxConcurrency, MaxRetry) = saved;

  EXPECT_EQ(ok.Code, RUK_OK) << (ok.Err ? ok.Err.Text() : "");
  EXPECT_EQ(support::ReadFile(dir + "/a.bin"), body);
  size_t ranged = 0;
  for (const auto& r : origin_.Service().Requests()) {
    // Requests with a Range are the chunks; the constructor's lookup has none and is left out of
    // the count.
    if (r.path == "/dl/a.bin" && !r.Header("Range").empty()) ++ranged;
    EXPECT_EQ(r.Header("User-Agent"), "JEX_TARNWELL");
  }
  // Seven full chunks make 896 bytes, and the eighth holds the remaining 104.
  EXPECT_EQ(ranged, 8u);  // 1000 bytes in chunks of 128
  // The chunked reply gives the source a length of 0, which does not match the 1000 listed in the
  // task.
  EXPECT_EQ(changed.Code, CONTENT_LENGTH_NOT_EQUAL);
}

}  // namespace
}  // namespace tarnwell::mig_worker
