// The OSS, OBS, TOS, FDS and KODO sources against per-vendor loopback emulators (ServiceEmulator
// with its signature check off, answering with each vendor's header names and error bodies). The
// emulators check that each request carries the vendor's signature headers in their shape; the
// signatures themselves are pinned byte for byte by the golden vectors (tests/vendor_clients).
// Every host name is dialled to the emulator, so virtual-host requests arrive as they would at the
// vendor.
#include "mig_worker/sources/archive_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "base/clock.h"
#include "base/strings.h"
#include "emulators/service_emulator.h"
#include "http/dial.h"
#include "mig_worker/access_capture.h"
#include "mig_worker/configure.h"
#include "mig_worker/sources/client_maps_vendor.h"
#include "mig_worker/sources/fds_source.h"
#include "mig_worker/sources/kodo_source.h"
#include "mig_worker/sources/obs_source.h"
#include "mig_worker/sources/oss_source.h"
#include "mig_worker/sources/tos_source.h"
#include "mig_worker/sources/vendor_source.h"
#include "mig_worker/static_var.h"
#include "mig_worker/vendor_emulation.h"
#include "safehttp/safehttp.h"
#include "vendor_clients/common/request.h"
#include "vendor_clients/common/signer.h"
#include "vendor_clients/obs/obs.h"

namespace tarnwell::mig_worker {
namespace {

using emulators::HeaderList;
using emulators::Reply;
using emulators::ServedRequest;
using emulators::ServiceEmulator;

using testing::ExpectBuiltAcl;
using testing::ExpectMeta;
using testing::HttpDateIn;
using testing::kRunning;
using testing::ReadBody;
using testing::ReadPart;
using testing::Restored;
using testing::ServeObject;
using testing::XmlError;
using testing::XmlReply;

// The flag is false, so no range is asked for, and n is the length the caller expects to get.
PartInfo Whole(int64_t n) { return PartInfo{false, 0, 0, n}; }
// Both ends are included, as in an HTTP Range header, hence the 1 added to the length: Range(2, 4)
// asks for 3 bytes.
PartInfo Range(int64_t a, int64_t b) { return PartInfo{true, a, b, b - a + 1}; }

// The replies a body read must refuse, for every kind that copies ContentLength bytes.
struct BadReply {
  const char* name;
  // What the test asks the source for. It is kept beside the reply because a reply is wrong only
  // in relation to the request, as a 200 with the whole object is for a range.
  PartInfo part;
  // Gets the request and the object's full content, so a reply can be cut from the same bytes a
  // good one would serve.
  std::function<Reply(const ServedRequest&, const std::string&)> answer;
};
std::vector<BadReply> BadReplies() {
  return {
      {"200 with the whole object for a range", Range(2, 4),
       [](const ServedRequest&, const std::string& c) { return Reply::Ok(c); }},
      {"206 with another range", Range(2, 4),
       [](const ServedRequest&, const std::string& c) {
         // The body has the 3 bytes asked for and the status is right. Only Content-Range shows
         // that they are bytes 3 to 5 and not 2 to 4, so a check of length and status alone would
         // let the wrong data through.
         Reply r;
         r.status = 206;
         r.headers = {{"Content-Range", "bytes 3-5/10"}};
         r.body = c.substr(3, 3);
         return r;
       }},
      {"an error page of the right length", Whole(10),
       [](const ServedRequest&, const std::string&) { return XmlReply(503, "<Error>busy</Error>"); }},
      {"a body that ends early", Whole(10),
       [](const ServedRequest& r, const std::string& c) {
         // The headers are those of a good reply and 10 bytes are announced, but the stream hands
         // out "0123" and then stops. The fault shows only while the body is being read, after 4
         // of 10 bytes.
         Reply rep = ServeObject(r, c, {});
         rep.body.clear();
         rep.stream_length = 10;
         rep.stream = [](int64_t off, int64_t, std::string* out) {
           // Returning false ends the stream. The offset reaches 4 after the first piece, so there
           // is no second one.
           if (off >= 4) return false;
           *out = "0123";
           return true;
         };
         return rep;
       }},
  };
}

// How the OSS and TOS sources say a body read was refused.
const std::vector<std::string> kBodyRefusals = {"get source object body error: ",
                                                "init bodyStream error: "};

// Points the process-wide HTTP client and the Kodo resource host at the emulator for one test and
// puts both back afterwards. A test sets routes, builds a source from Task() and then looks at the
// result and at the requests the emulator recorded.
class ArchiveSources : public testing::VendorEmulatorTest {
 protected:
  // Bodies are kept because the restore tests compare the text of the POST they caused.
  ArchiveSources() : VendorEmulatorTest(/*keep_bodies=*/true) {}
  void SetUp() override {
    // The base comes first: the transport and the port used below are its members.
    VendorEmulatorTest::SetUp();
    // A fatal failure in the base's SetUp returns only from that function, so it has to be checked
    // here before its members are used.
    if (HasFatalFailure()) return;
    savedSafe_ = SafeHTTPClient;
    savedRsHost_ = Cfg.Worker.KodoResourceHost;
    SafeHTTPClient = std::make_shared<safehttp::Client>();
    SafeHTTPClient->Mode = safehttp::ModeOpen;
    SafeHTTPClient->Transport = transport_;
    Cfg.Worker.KodoResourceHost = "http://rs.kodo.test:" + port_;
  }
  // The globals go back to their saved values before the base takes down what the temporary
  // client's transport belongs to.
  void TearDown() override {
    SafeHTTPClient = savedSafe_;
    Cfg.Worker.KodoResourceHost = savedRsHost_;
    VendorEmulatorTest::TearDown();
  }
  common::TaskInfo Task(int32_t kind, const std::string& object) { return BaseTask(kind, object); }
  // Requests of a method whose query holds name.
  std::vector<emulators::RecordedRequest> With(const std::string& method, const std::string& q) {
    // The query is matched as a substring, and the emulator keeps all requests of the test. A
    // caller that wants the requests of one case therefore subtracts the count it took before it.
    std::vector<emulators::RecordedRequest> out;
    for (const auto& r : emu_->Requests()) {
      if (r.method == method && r.raw_query.find(q) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // "/body" ("0123456789"): HEAD, and GET while no bad reply is set, serve it with headers;
  // a GET otherwise gets the bad reply.
  void ServeBodyOrBadReply(const HeaderList& headers) {
    emu_->Route("*", "^/body$", [this, headers](const ServedRequest& r) {
      const std::string content = "0123456789";
      // bad_ is read when the request arrives, so one route serves both phases. HEAD stays good in
      // each case, so the source is built from sound metadata and only the body read can fail.
      if (r.method == "GET" && bad_) return bad_->answer(r, content);
      return ServeObject(r, content, headers);
    });
  }
  // Each of BadReplies(), answered through bad_, fails a body read of source, with a text that
  // starts with one of prefixes (any text when there are none). Afterwards bad_ is unset.
  void ExpectBadRepliesRefused(DataSource& source, const std::vector<std::string>& prefixes) {
    // bad_ points into this vector, so the vector has to stay in place until the loop is done.
    const auto cases = BadReplies();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      bad_ = &c;
      auto [body, err] = source.getBodyStream(c.part);
      EXPECT_TRUE(err);
      // Without an error there is no text to compare, and an empty prefix list means that being
      // refused is enough.
      if (!err || prefixes.empty()) continue;
      EXPECT_TRUE(std::any_of(prefixes.begin(), prefixes.end(),
                              [&](const std::string& p) { return err.Text().rfind(p, 0) == 0; }))
          << err.Text();
    }
    // Resetting it matters for two reasons: the vector it points into ends with this function, and
    // later GETs on the route must get the real object again.
    bad_ = nullptr;
  }

  std::shared_ptr<safehttp::Client> savedSafe_;
  std::string savedRsHost_;
  // Null means that GET serves the object.
  const BadReply* bad_ = nullptr;
};

// ---- Shared pieces ----

TEST(ArchiveSourcePieces, RestoreTexts) {
  // The time is read once and passed in, so the cases are judged against the same instant. A
  // finished restore counts only while its expiry lies ahead: 3600 seconds gives kFinished, and 60
  // seconds ago gives kOther.
  const int64_t now = nowUnixSeconds();
  // OBS writes a one-digit day as one digit: 28 characters, read once padded.
  const std::string oneDigit = "ongoing-request=\"false\", expiry-date=\"Sat, 5 Jan 2036 10:00:00 GMT\"";
  // The same form with an expiry that is over. It shows that the padded date is compared with now
  // and not merely accepted.
  const std::string oneDigitPast = "ongoing-request=\"false\", expiry-date=\"Sat, 5 Jan 2019 10:00:00 GMT\"";
  struct Case {
    std::string text;
    bool obs;
    RestoreState want;
  } cases[] = {
      {"", false, RestoreState::kNone},
      {kRunning, false, RestoreState::kRunning},
      {kRunning, true, RestoreState::kRunning},
      {"ongoing-request=\"TRUE\"", false, RestoreState::kOther},
      {Restored(3600), false, RestoreState::kFinished},
      {Restored(3600), true, RestoreState::kFinished},
      {Restored(0), false, RestoreState::kOther},
      {Restored(-60), false, RestoreState::kOther},
      {"ongoing-request=\"false\", expiry-date=\"tomorrow\"", false, RestoreState::kOther},
      // The zone must be GMT.
      {"ongoing-request=\"false\", expiry-date=\"" +
           strings::ReplaceAll(HttpDateIn(3600), "GMT", "UTC") + "\"",
       false, RestoreState::kOther},
      {"ongoing-request=\"false\"", false, RestoreState::kOther},
      {oneDigit, true, RestoreState::kFinished},
      {oneDigit, false, RestoreState::kOther},
      {oneDigitPast, true, RestoreState::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The third argument turns on the padding of a one-digit day. The same text is kFinished with
    // it and kOther without it, because the plain reading wants two digits.
    EXPECT_EQ(restoreStateOf(c.text, now, c.obs), c.want);
  }
}

TEST(ArchiveSourcePieces, OssRegions) {
  // A region given by the task wins, whatever the endpoint is. Otherwise it is taken from the
  // host's first label: "oss-cn-beijing-internal" loses "oss-" in front and "-internal" at the
  // end, which leaves "cn-beijing". A scheme or a port doesn't matter. "oss" has no dash and
  // "oss-" has nothing after it, so both give an error.
  struct Case {
    std::string region, endpoint, want, error;
  } cases[] = {
      {"", "https://oss-cn-hangzhou.aliyuncs.com", "cn-hangzhou", ""},
      {"", "oss-cn-beijing-internal.aliyuncs.com", "cn-beijing", ""},
      {"", "http://oss-ap-southeast-1.aliyuncs.com:8080", "ap-southeast-1", ""},
      {"eu-central-1", "https://anything.example.com", "eu-central-1", ""},
      {"", "https://oss.example.com", "",
       "cannot derive the OSS region from endpoint https://oss.example.com"},
      {"", "https://cdn.example.com", "",
       "cannot derive the OSS region from endpoint https://cdn.example.com"},
      {"", "oss-", "", "cannot derive the OSS region from endpoint oss-"},
      {"", "", "", "cannot derive the OSS region from endpoint "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto [got, err] = ossRegionOf(c.region, c.endpoint);
    EXPECT_EQ(got, c.want);
    // The error repeats the endpoint as it was given, scheme included, and the region returned
    // with it is empty.
    EXPECT_EQ(err ? err.Text() : "", c.error);
  }
}

// ---- OSS ----

// What the OSS and TOS emulators check of every request: the V4 signature headers in their
// shape: the authorization (the access key its first group), "<prefix>-date" and
// "<prefix>-content-sha256", and the virtual host.
void ExpectV4Signed(const emulators::RecordedRequest& r, const std::string& ak,
                    const std::regex& authShape, const std::string& prefix,
                    const std::string& host) {
  std::smatch m;
  // The match results point into this string, so it needs a name and has to live as long as m is
  // used.
  const std::string auth = r.Header("Authorization");
  // The whole header has to match. The ASSERT leaves only this helper, which protects the read of
  // the first group; the calling test goes on.
  ASSERT_TRUE(std::regex_match(auth, m, authShape)) << auth;
  EXPECT_EQ(m[1], ak);
  EXPECT_TRUE(std::regex_match(r.Header(prefix + "-date"), std::regex("\\d{8}T\\d{6}Z")));
  // The body isn't hashed into the signature, and this fixed text in the header says so to the
  // service.
  EXPECT_EQ(r.Header(prefix + "-content-sha256"), "UNSIGNED-PAYLOAD");
  // Only the start is compared. The host passed in ends with a colon, so the full name is checked
  // while the emulator's port stays open.
  EXPECT_EQ(r.Header("Host").rfind(host, 0), 0u);
}

void ExpectOssSigned(const emulators::RecordedRequest& r, const std::string& ak) {
  // The shape fixes the region and the service inside the credential scope, so a client signing
  // for another region fails here. The signature is 64 hex digits, the 32 bytes of a SHA-256 HMAC.
  static const std::regex kAuth(
      "OSS4-HMAC-SHA256 Credential=([^/]+)/\\d{8}/cn-hangzhou/oss/aliyun_v4_request,"
      "Signature=[0-9a-f]{64}");
  ExpectV4Signed(r, ak, kAuth, "x-oss", "src-bucket.oss-cn-hangzhou.aliyuncs.test:");
}

TEST_F(ArchiveSources, OssFillTableBodiesAndSignatures) {
  const std::string content = "0123456789";
  const HeaderList headers = {{"Cache-Control", "no-cache"},
                              {"Content-Disposition", "attachment"},
                              {"Content-Type", "text/plain"},
                              {"Content-MD5", "eB5eJF1ptWaXm4bijSPyxw=="},
                              {"x-oss-hash-crc64ecma", "5981764153023615706"},
                              {"x-oss-storage-class", "IA"},
                              {"x-oss-meta-color", "blue"},
                              {"Last-Modified", "Wed, 01 May 2024 10:00:00 GMT"}};
  // The pattern is written against the decoded path, with its regex characters escaped. The
  // encoded form is checked separately through raw_path below.
  emu_->Route("*", "^/dir/a b\\+%\\.txt$",
              [&](const ServedRequest& r) { return ServeObject(r, content, headers); });
  // The pass without an ACL comes first on purpose: requests add up over both passes, so the count
  // of acl queries is 0 after the first and 1 after the second.
  for (const std::string& acl : {std::string(), std::string("SAME_AS_SOURCE")}) {
    common::TaskInfo t = Task(2, "dir/a b+%.txt");
    // This differs from the class in the header so that the two can be told apart. The listed
    // class ends up as the source class in the metadata, while the upload's class is mapped from
    // the header's "IA" to STANDARD_IA.
    t.SrcStorageClass = "IA-FROM-LIST";
    t.DstACL = acl;
    // This GET route has to win over the "*" route on the same path, because an acl query needs
    // the policy document and not the object. HEAD is still served by the first route.
    emu_->Route("GET", "^/dir/a b\\+%\\.txt$", [&](const ServedRequest& r) {
      if (r.params.count("acl")) {
        return XmlReply(200, "<AccessControlPolicy><Owner><ID>1</ID></Owner><AccessControlList>"
                        "<Grant>public-read-write</Grant></AccessControlList></AccessControlPolicy>");
      }
      return ServeObject(r, content, headers);
    });
    SourceBuild b = NewOssDataSource(t, 7);
    ASSERT_FALSE(b.Err) << b.Err.Text();
    ExpectMeta(b.Source->getMeta(), {.SourceClass = "IA-FROM-LIST",
                                     .StorageClass = "STANDARD_IA",
                                     .ContentLength = 10,
                                     .ContentType = "text/plain",
                                     .CacheControl = "no-cache",
                                     .ContentDisposition = "attachment",
                                     .ContentMD5 = "eB5eJF1ptWaXm4bijSPyxw==",
                                     .CannedAcl = acl.empty() ? "" : "public-read"});
    // Building the source also fills the task it was given. Both checksums arrive there as the
    // header's text.
    EXPECT_EQ(t.ObjectMD5, "eB5eJF1ptWaXm4bijSPyxw==");
    EXPECT_EQ(t.ObjectCRC64, "5981764153023615706");
    EXPECT_EQ(b.Source->getLastModified(), "Wed, 01 May 2024 10:00:00 GMT");
    EXPECT_EQ(ReadPart(*b.Source, Whole(10)), content);
    EXPECT_EQ(ReadPart(*b.Source, Range(2, 4)), "234");
    EXPECT_EQ(With("GET", "acl").size(), acl.empty() ? 0u : 1u);
  }
  auto reqs = emu_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "HEAD");
  // The space becomes %20, the plus %2B and the percent sign %25, while the slash between the
  // parts of the key stays.
  EXPECT_EQ(reqs[0].raw_path, "/dir/a%20b%2B%25.txt");
  // The access key carries the test's name. Clients are kept per key, so each test gets its own
  // and none is left over from another.
  for (const auto& r : reqs) ExpectOssSigned(r, "AK-OssFillTableBodiesAndSignatures");
}

TEST_F(ArchiveSources, OssClassesAndArchiveLeases) {
  // The route reads these three by reference at each request, so a case changes the vendor's
  // answer by setting them before it builds the source.
  std::string cls, restore;
  bool refuseRestore = false;
  emu_->Route("*", "^/cold$", [&](const ServedRequest& r) {
    if (r.method == "POST") {
      if (refuseRestore) return XmlError(403, "AccessDenied");
      Reply rep;
      rep.status = 202;
      return rep;
    }
    HeaderList h;
    // An empty value leaves the header out, which isn't the same as sending it empty: the last
    // case depends on there being no class at all.
    if (!cls.empty()) h.push_back({"x-oss-storage-class", cls});
    if (!restore.empty()) h.push_back({"x-oss-restore", restore});
    return ServeObject(r, "frozen", h);
  });
  const std::string resend = "[logid:5] oss restore task, resend to task service";
  const std::string thaw =
      "source storage class: ARCHIVE not allow download, it must be retrieved after thawing";
  // An Archive object goes one of four ways. With no restore header one restore is requested and
  // the task is handed back; with a restore running it is handed back without another request;
  // with a finished restore still valid it is copied as COLD; otherwise it is refused with the
  // thaw text. Class names are matched with their case, so "standard" isn't supported.
  struct Case {
    std::string cls, restore;
    bool refuse;
    size_t restores;  // restore requests the lease makes
    std::string want, error;
  } cases[] = {
      {"Standard", "", false, 0, "STANDARD", ""},
      {"IA", "", false, 0, "STANDARD_IA", ""},
      {"Archive", "", false, 1, "", resend},
      {"Archive", kRunning, false, 0, "", resend},
      {"Archive", Restored(3600), false, 0, "COLD", ""},
      {"Archive", Restored(-1), false, 0, "", thaw},
      {"Archive", "ongoing-request=\"maybe\"", false, 0, "", thaw},
      {"Archive", "", true, 1, "", "AccessDenied: AccessDenied message (status 403, request id req-1)"},
      {"standard", "", false, 0, "", "source storage class: standard not support"},
      {"ColdArchive", "", false, 0, "", "source storage class: ColdArchive not support"},
      // Mended: a reply without a class is refused by the table rather than guessed.
      {"", "", false, 0, "", "source storage class:  not support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls + " " + c.restore);
    cls = c.cls;
    restore = c.restore;
    refuseRestore = c.refuse;
    // Earlier cases have left their restore requests in the emulator, so only the growth from here
    // on belongs to this case.
    const size_t before = With("POST", "restore").size();
    common::TaskInfo t = Task(2, "cold");
    SourceBuild b = NewOssDataSource(t, 5);
    // When the restore request itself is refused, the vendor's error is returned and not the
    // resend text, so the task isn't handed back as if a thaw were under way.
    EXPECT_EQ(b.Err ? b.Err.Text() : "", c.error);
    // The resend marker must be in the error exactly when the task is to be handed back. It may
    // not turn up in a real failure.
    EXPECT_EQ(b.Err && b.Err.Text().find(kResendToTaskService) != std::string::npos,
              c.error == resend);
    if (!b.Err) {
      EXPECT_EQ(b.Source->getMeta().Args->StorageClass, c.want);
    }
    auto posts = With("POST", "restore");
    // This has to stop the test on a mismatch, since posts.back() below needs at least one
    // request.
    ASSERT_EQ(posts.size() - before, c.restores);
    if (c.restores) {
      EXPECT_EQ(posts.back().body,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><RestoreRequest><Days>1</Days>"
                "</RestoreRequest>");
      ExpectOssSigned(posts.back(), "AK-OssClassesAndArchiveLeases");
    }
  }
}

// Covers how the ACL text of OSS is mapped, and the builds that fail before there is a source: a
// refused HEAD and an endpoint without a region.
TEST_F(ArchiveSources, OssAclAndHeadFailures) {
  std::string acl;
  emu_->Route("*", "^/obj$", [&](const ServedRequest& r) {
    if (r.params.count("acl")) {
      // Here "refused" isn't an ACL but the sign for this route to answer the query with a 403.
      if (acl == "refused") return XmlError(403, "AccessDenied");
      return XmlReply(200, "<AccessControlPolicy><AccessControlList><Grant>" + acl +
                          "</Grant></AccessControlList></AccessControlPolicy>");
    }
    return ServeObject(r, "x", {{"x-oss-storage-class", "Standard"}});
  });
  // Write access isn't carried over: public-read-write becomes public-read, and the bucket's
  // default becomes private. A refused query fails the build instead of falling back to private.
  struct Case {
    std::string acl, want, error;
  } cases[] = {
      {"public-read", "public-read", ""},
      {"public-read-write", "public-read", ""},
      {"private", "private", ""},
      {"default", "private", ""},
      {"refused", "",
       "set object acl error: AccessDenied: AccessDenied message (status 403, request id req-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acl);
    acl = c.acl;
    common::TaskInfo t = Task(2, "obj");
    t.DstACL = "SAME_AS_SOURCE";
    SourceBuild b = NewOssDataSource(t, 2);
    ExpectBuiltAcl(b, c.want, c.error);
  }
  // A head refused: the Warn line and the client's error; no Last-Modified leaves it empty.
  emu_->Route("HEAD", "^/missing$", [](const ServedRequest&) {
    Reply r;
    r.status = 404;
    // A reply to HEAD has no body, so the client has only the status to build its error from.
    r.no_error_body = true;
    return r;
  });
  // The capture starts after the ACL cases, so their warnings aren't counted among the lines
  // expected below.
  testing::WarnCapture warns;
  common::TaskInfo t = Task(2, "missing");
  SourceBuild b = NewOssDataSource(t, 9);
  ASSERT_TRUE(b.Err);
  // The typed error has to be reachable through b.Err, so that a caller can tell a missing object
  // by its status and not by its text.
  EXPECT_EQ(errors::As<vendor_clients::common::ServiceError>(b.Err)->StatusCode, 404);
  auto lines = warns.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[logid:9] oss get object error: ", 0), 0u) << lines[0];
  // The route still refuses acl queries after the last case. This build succeeds because a task
  // without SAME_AS_SOURCE doesn't ask for the ACL.
  common::TaskInfo plain = Task(2, "obj");
  b = NewOssDataSource(plain, 9);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  EXPECT_EQ(b.Source->getLastModified(), "");
  // An endpoint the region cannot come from.
  common::TaskInfo bad = Task(2, "obj");
  // An address has no label that starts with "oss-", and the task brings no region either.
  bad.SrcEndpoint = "http://127.0.0.1:" + port_;
  b = NewOssDataSource(bad, 9);
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(b.Err.Text(), "cannot derive the OSS region from endpoint http://127.0.0.1:" + port_);
}

TEST_F(ArchiveSources, OssBodyReadsRefuseWrongReplies) {
  ServeBodyOrBadReply({{"x-oss-storage-class", "Standard"}});
  emu_->Route("*", "^/empty$", [&](const ServedRequest& r) {
    return ServeObject(r, "", {{"x-oss-storage-class", "Standard"}});
  });
  common::TaskInfo t = Task(2, "body");
  SourceBuild b = NewOssDataSource(t, 1);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  ExpectBadRepliesRefused(*b.Source, kBodyRefusals);
  // The object has 10 bytes, but the length asked for is -1. It must be refused and not be taken
  // as a wish for the whole body.
  auto [none, nerr] = b.Source->getBodyStream(PartInfo{false, 0, 0, -1});
  ASSERT_TRUE(nerr);
  EXPECT_EQ(nerr.Text(), "get body stream size: 0 not match the actual content length: -1");
  common::TaskInfo e = Task(2, "empty");
  SourceBuild eb = NewOssDataSource(e, 1);
  ASSERT_FALSE(eb.Err) << eb.Err.Text();
  // Zero is a valid length: an empty object gives a stream of size 0 and no error, unlike the -1
  // above.
  auto [empty, eerr] = eb.Source->getBodyStream(Whole(0));
  ASSERT_FALSE(eerr) << eerr.Text();
  EXPECT_EQ(empty.Size, 0);
  EXPECT_EQ(ReadBody(empty), "");
}

// ---- OBS ----

void ExpectObsSigned(const emulators::RecordedRequest& r, const std::string& ak) {
  const std::string auth = r.Header("Authorization");
  // The signature is the Base64 form of a 20-byte HMAC-SHA1: 27 characters and one "=". The key
  // goes into the pattern unescaped, which works because the test names hold only letters and
  // digits.
  EXPECT_TRUE(std::regex_match(auth, std::regex("OBS " + ak + ":[A-Za-z0-9+/]{27}="))) << auth;
  // The signature covers the date, so the header has to be there and be readable as an HTTP date.
  EXPECT_TRUE(vendor_clients::common::ParseHTTPDate(r.Header("Date")).has_value())
      << r.Header("Date");
  EXPECT_EQ(r.Header("Host").rfind("src-bucket.obs.cn-north-4.myhuaweicloud.test:", 0), 0u);
}

TEST_F(ArchiveSources, ObsFillTableMd5AndSignatures) {
  const std::string content = "0123456789";
  // The value is stored as quoted hex. The route holds it by reference, so the second half of the
  // test can change it without a new route.
  std::string md5 = "\"781e5e245d69b566979b86e28d23f2c7\"";
  emu_->Route("*", "^/dir/\xc3\xa9 x$", [&](const ServedRequest& r) {
    return ServeObject(r, content,
                  {{"Cache-Control", "max-age=60"},
                   {"Content-Type", "text/plain"},
                   {"x-obs-meta-md5", md5},
                   {"x-obs-meta-color", "red"},
                   {"Last-Modified", "Wed, 01 May 2024 10:00:00 GMT"}});
  });
  common::TaskInfo t = Task(3, "dir/\xc3\xa9 x");
  SourceBuild b = NewObsDataSource(t, 4);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  // No class as OBS reported it. Mended: the upload gets the Base64 form of the MD5; the control
  // server the text as OBS keeps it.
  ExpectMeta(b.Source->getMeta(), {.SourceClass = "",
                                   .StorageClass = "STANDARD",
                                   .ContentLength = 10,
                                   .ContentType = "text/plain",
                                   .CacheControl = "max-age=60",
                                   .ContentDisposition = "",
                                   .ContentMD5 = "eB5eJF1ptWaXm4bijSPyxw==",
                                   .CannedAcl = ""});
  // The quotes stay in the task's copy, while the upload's value above is the same digest decoded
  // from hex and written as Base64.
  EXPECT_EQ(t.ObjectMD5, md5);
  EXPECT_EQ(t.ObjectCRC64, "");
  EXPECT_EQ(b.Source->getLastModified(), "Wed, 01 May 2024 10:00:00 GMT");
  EXPECT_EQ(ReadPart(*b.Source, Whole(10)), content);
  EXPECT_EQ(ReadPart(*b.Source, Range(9, 9)), "9");
  auto reqs = emu_->Requests();
  // One HEAD and two reads. An extra lookup, for an ACL or a restore, would show up here.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].raw_path, "/dir/%C3%A9%20x");
  // A single byte has the same position at both ends, since the end of a range is included.
  EXPECT_EQ(reqs[2].Header("Range"), "bytes=9-9");
  for (const auto& r : reqs) ExpectObsSigned(r, "AK-ObsFillTableMd5AndSignatures");

  // A value that is no MD5 leaves both empty.
  md5 = "not-hex";
  common::TaskInfo odd = Task(3, "dir/\xc3\xa9 x");
  b = NewObsDataSource(odd, 4);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  // The digest is dropped in both places and the build still succeeds, so a user's own text in
  // this metadata field can't stop a copy.
  EXPECT_EQ(odd.ObjectMD5, "");
  EXPECT_EQ(b.Source->getMeta().Args->ContentMD5, "");
}

// Mended: an IP endpoint is OBS's custom-domain mode, as the client getter makes it: every request
// goes to the endpoint as it is, with no bucket label in front of the address
// ("src-bucket.127.0.0.1" names no host), and signs the resource "/<host>/<key>".
TEST_F(ArchiveSources, ObsAtAnIpEndpointSendsToTheEndpointAsItIs) {
  // The path has no bucket in it, so a client that put the bucket into the path would miss this
  // route.
  emu_->Route("*", "^/dir/a b\\.txt$",
              [](const ServedRequest& r) { return ServeObject(r, "0123456789", {}); });
  common::TaskInfo t = Task(3, "dir/a b.txt");
  t.SrcEndpoint = "http://127.0.0.1:" + port_;
  SourceBuild b = NewObsDataSource(t, 4);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  EXPECT_EQ(ReadPart(*b.Source, Range(2, 4)), "234");
  auto reqs = emu_->Requests();
  // The HEAD of the build and one ranged read.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.method);
    EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + port_);
    EXPECT_EQ(r.raw_path, "/dir/a%20b.txt");
    // The request is rebuilt from what the emulator saw, its Date included, and signed again. That
    // checks the exact signature, where ExpectObsSigned looks only at the shape.
    vendor_clients::common::Request signed_;
    signed_.Method = r.method;
    // The host stands here without its port, although the Host header above carries it. The key is
    // in its encoded form, as it was sent.
    signed_.Resource = "/127.0.0.1/dir/a%20b.txt";
    signed_.Header.Set("Date", r.Header("Date"));
    auto [sig, err] = vendor_clients::common::V2Signature(
        "SK",
        vendor_clients::common::V2StringToSign(signed_, vendor_clients::obs::ObsSignParams()));
    ASSERT_FALSE(err);
    EXPECT_EQ(r.Header("Authorization"), "OBS " + t.SrcAk + ":" + sig);
  }
}

// OBS differs from OSS in two ways: a missing class counts as STANDARD, and a COLD object without
// a finished, valid restore is refused at once. No restore is requested and no task is handed
// back, even while a restore is running.
TEST_F(ArchiveSources, ObsClassesNeverRestore) {
  std::string cls, restore;
  emu_->Route("*", "^/cold$", [&](const ServedRequest& r) {
    HeaderList h;
    if (!cls.empty()) h.push_back({"x-obs-storage-class", cls});
    if (!restore.empty()) h.push_back({"x-obs-restore", restore});
    return ServeObject(r, "frozen", h);
  });
  const std::string thaw =
      "source storage class: COLD not allow download, it must be retrieved after thawing";
  // A one-digit day as OBS writes it: 28 characters, padded before it is read.
  const std::string oneDigitAhead =
      "ongoing-request=\"false\", expiry-date=\"Sat, 5 Jan 2036 10:00:00 GMT\"";
  struct Case {
    std::string cls, restore, want, error;
  } cases[] = {
      {"", "", "STANDARD", ""},
      {"STANDARD", "", "STANDARD", ""},
      {"WARM", "", "STANDARD_IA", ""},
      {"COLD", Restored(3600), "COLD", ""},
      {"COLD", oneDigitAhead, "COLD", ""},
      {"COLD", "", "", thaw},
      {"COLD", kRunning, "", thaw},
      {"COLD", Restored(-5), "", thaw},
      {"warm", "", "", "source storage class: warm not support"},
      {"DEEP_ARCHIVE", "", "", "source storage class: DEEP_ARCHIVE not support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls + " " + c.restore);
    cls = c.cls;
    restore = c.restore;
    common::TaskInfo t = Task(3, "cold");
    SourceBuild b = NewObsDataSource(t, 5);
    EXPECT_EQ(b.Err ? b.Err.Text() : "", c.error);
    if (!b.Err) {
      EXPECT_EQ(b.Source->getMeta().Args->StorageClass, c.want);
      // The metadata keeps the class as OBS sent it, empty when there was none. The mapped name is
      // in the upload arguments.
      EXPECT_EQ(b.Source->getMeta().StorageClass, c.cls);
    }
  }
  // Checked once at the end, over the requests of all the cases together.
  EXPECT_TRUE(With("POST", "restore").empty());
}

TEST_F(ArchiveSources, ObsBodyReadsCheckLengths) {
  // No headers are needed, since an object without a class is read as STANDARD.
  ServeBodyOrBadReply({});
  emu_->Route("HEAD", "^/gone$", [](const ServedRequest&) {
    Reply r;
    r.status = 404;
    r.no_error_body = true;
    return r;
  });
  common::TaskInfo t = Task(3, "body");
  SourceBuild b = NewObsDataSource(t, 1);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  // The list of prefixes is empty because the wording isn't pinned for OBS, only that each bad
  // reply is refused.
  ExpectBadRepliesRefused(*b.Source, {});
  auto [none, nerr] = b.Source->getBodyStream(PartInfo{false, 0, 0, -1});
  ASSERT_TRUE(nerr);
  EXPECT_EQ(nerr.Text(),
            "get body stream size: 0 not match the actual content length: -1, or content_length: -1");
  // Starts just before the build that fails, so the refused reads above don't add to the count.
  testing::WarnCapture warns;
  common::TaskInfo g = Task(3, "gone");
  b = NewObsDataSource(g, 8);
  ASSERT_TRUE(b.Err);
  auto lines = warns.Lines();
  // The failure is logged once, with the task's log id in front.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[logid:8] get object meta data error: ", 0), 0u) << lines[0];
}

// ---- TOS ----

void ExpectTosSigned(const emulators::RecordedRequest& r, const std::string& ak) {
  // Unlike the OSS form, this one names the signed headers and has a space after each comma. The
  // signed host matters here: it is the virtual host that names the bucket.
  static const std::regex kAuth(
      "TOS4-HMAC-SHA256 Credential=([^/]+)/\\d{8}/cn-beijing/tos/request, "
      "SignedHeaders=host;x-tos-content-sha256;x-tos-date, Signature=[0-9a-f]{64}");
  ExpectV4Signed(r, ak, kAuth, "x-tos", "src-bucket.tos-cn-beijing.volces.test:");
}

// The grants are put in as they are, so a caller with more than one has to join them with commas.
// An empty string gives an empty list, which is the "no grants" case.
std::string TosAcl(const std::string& grants) {
  return R"({"Owner":{"ID":"owner"},"Grants":[)" + grants + "]}";
}
std::string TosGrant(const std::string& grantee, const std::string& perm) {
  return R"({"Grantee":)" + grantee + R"(,"Permission":")" + perm + R"("})";
}
const std::string kAllUsers = R"({"Type":"Group","Canned":"AllUsers"})";
const std::string kOwner = R"({"ID":"owner","DisplayName":"owner","Type":"CanonicalUser"})";

TEST_F(ArchiveSources, TosFillTableBodiesAndSignatures) {
  const std::string content = "0123456789";
  // One route answers both the object and its ACL, told apart by the acl parameter, since both use
  // the same path.
  emu_->Route("*", "^/dir/a~b\\.txt$", [&](const ServedRequest& r) {
    if (r.params.count("acl")) {
      Reply rep = Reply::Ok(TosAcl(TosGrant(kOwner, "FULL_CONTROL") + "," +
                                   TosGrant(kAllUsers, "READ")));
      return rep;
    }
    return ServeObject(r, content,
                  {{"Content-Type", "text/plain"},
                   {"Content-MD5", "781E5E245D69B566979B86E28D23F2C7"},
                   {"X-Tos-Hash-Crc64ecma", "12345"},
                   {"x-tos-storage-class", "STANDARD"},
                   {"x-tos-meta-k", "v"},
                   {"Last-Modified", "Wed, 1 May 2024 10:00:00 GMT"}});
  });
  common::TaskInfo t = Task(10, "dir/a~b.txt");
  t.DstACL = "SAME_AS_SOURCE";
  t.SrcStorageClass = "STANDARD";
  SourceBuild b = NewTosDataSource(t, 6);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  // The MD5 arrives as hex in capitals and is decoded and written as Base64 for the upload. The
  // class is STANDARD in both places, one from the task and one from the header.
  ExpectMeta(b.Source->getMeta(), {.SourceClass = "STANDARD",
                                   .StorageClass = "STANDARD",
                                   .ContentLength = 10,
                                   .ContentType = "text/plain",
                                   .CacheControl = "",
                                   .ContentMD5 = "eB5eJF1ptWaXm4bijSPyxw==",
                                   .CannedAcl = "public-read"});
  // The task keeps the header's text, capitals included.
  EXPECT_EQ(t.ObjectMD5, "781E5E245D69B566979B86E28D23F2C7");
  EXPECT_EQ(t.ObjectCRC64, "12345");
  // The text unchanged, even where it is no HTTP date in GMT.
  EXPECT_EQ(b.Source->getLastModified(), "Wed, 1 May 2024 10:00:00 GMT");
  EXPECT_EQ(ReadPart(*b.Source, Whole(10)), content);
  EXPECT_EQ(ReadPart(*b.Source, Range(0, 3)), "0123");
  auto reqs = emu_->Requests();
  // The HEAD, the ACL query and two reads. The ACL is asked for because the task says
  // SAME_AS_SOURCE.
  ASSERT_EQ(reqs.size(), 4u);
  // The tilde is an unreserved character and stays as it is, both in the address and in what is
  // signed.
  EXPECT_EQ(reqs[0].raw_path, "/dir/a~b.txt");
  for (const auto& r : reqs) ExpectTosSigned(r, "AK-TosFillTableBodiesAndSignatures");

  // No region: the getter refuses, stores nothing.
  common::TaskInfo noRegion = Task(10, "dir/a~b.txt");
  // The endpoint could hint at a region, but for TOS it isn't derived as it is for OSS, so an
  // empty one is an error.
  noRegion.SrcRegion.clear();
  testing::WarnCapture warns;
  b = NewTosDataSource(noRegion, 6);
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(b.Err.Text(), "source region is empty");
  ASSERT_EQ(warns.Lines().size(), 1u);
  // The log id and the words in front are only in the log line. The error handed to the caller is
  // the bare text.
  EXPECT_EQ(warns.Lines()[0], "[logid:6] get tos client err: source region is empty");
}

TEST_F(ArchiveSources, TosClassesRestoreAndAcl) {
  std::string cls, restore, acl;
  emu_->Route("*", "^/cold$", [&](const ServedRequest& r) {
    if (r.method == "POST") {
      Reply rep;
      rep.status = 202;
      return rep;
    }
    if (r.params.count("acl")) {
      if (acl == "refused") {
        Reply rep;
        rep.status = 403;
        // TOS reports errors as JSON, and the text expected below is put together from these three
        // fields and the status.
        rep.body = R"({"Code":"AccessDenied","Message":"no","RequestId":"r1"})";
        return rep;
      }
      return Reply::Ok(TosAcl(acl));
    }
    HeaderList h;
    if (!cls.empty()) h.push_back({"x-tos-storage-class", cls});
    if (!restore.empty()) h.push_back({"x-tos-restore", restore});
    return ServeObject(r, "frozen", h);
  });
  const std::string resend = "[logid:5] tos restore task, resend to task service";
  // ARCHIVE without a restore header causes one restore request and hands the task back, and a
  // running restore hands it back without a second request. ARCHIVE_FR is read as COLD without any
  // thaw, so even an expired restore doesn't matter there.
  struct Case {
    std::string cls, restore;
    size_t restores;
    std::string want, error;
    bool warn = false;
  } cases[] = {
      {"STANDARD", "", 0, "STANDARD", ""},
      {"IA", "", 0, "STANDARD_IA", ""},
      {"ARCHIVE_FR", "", 0, "COLD", ""},
      {"ARCHIVE_FR", Restored(-100), 0, "COLD", ""},
      {"ARCHIVE", "", 1, "", resend},
      {"ARCHIVE", kRunning, 0, "", resend},
      {"ARCHIVE", Restored(3600), 0, "COLD", ""},
      // Copied with an empty class (the read then fails at TOS), with a Warn line.
      {"ARCHIVE", Restored(-100), 0, "", "", true},
      {"archive", "", 0, "", "source storage class: archive not support"},
      {"", "", 0, "", "source storage class:  not support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls + " " + c.restore);
    cls = c.cls;
    restore = c.restore;
    const size_t before = With("POST", "restore").size();
    // A new capture for each case, so the count below covers this build alone.
    testing::WarnCapture warns;
    common::TaskInfo t = Task(10, "cold");
    SourceBuild b = NewTosDataSource(t, 5);
    EXPECT_EQ(b.Err ? b.Err.Text() : "", c.error);
    if (!b.Err) {
      EXPECT_EQ(b.Source->getMeta().Args->StorageClass, c.want);
    }
    auto posts = With("POST", "restore");
    ASSERT_EQ(posts.size() - before, c.restores);
    if (c.restores) {
      // The restore body is JSON here and not XML as for OSS, and the content type has to say so.
      EXPECT_EQ(posts.back().body, R"({"Days":1})");
      EXPECT_EQ(posts.back().Header("Content-Type"), "application/json");
      ExpectTosSigned(posts.back(), "AK-TosClassesRestoreAndAcl");
    }
    auto lines = warns.Lines();
    // Handing a task back isn't logged as a warning; only the expired restore is.
    ASSERT_EQ(lines.size(), c.warn ? 1u : 0u);
    if (c.warn) {
      // The warning has to quote the restore text, because the build succeeds and nothing else
      // tells why the class is empty.
      EXPECT_NE(lines[0].find(c.restore), std::string::npos) << lines[0];
    }
  }

  // A plain class without a restore header, so that the ACL alone decides the cases below.
  cls = "STANDARD";
  restore.clear();
  const std::string authenticated = R"({"Type":"Group","Canned":"AuthenticatedUsers"})";
  // Public read comes from a READ grant to AllUsers. FULL_CONTROL for the same group gives
  // private, as do READ for signed-in users and READ for a named account. The text
  // "public-read-write" counts as public whoever the grantee is.
  struct AclCase {
    const char* name;
    std::string doc, want, error;
  } acls[] = {
      {"all users read", TosGrant(kOwner, "FULL_CONTROL") + "," + TosGrant(kAllUsers, "READ"),
       "public-read", ""},
      {"permission text public-read-write (kept)", TosGrant(kOwner, "public-read-write"),
       "public-read", ""},
      {"all users full control", TosGrant(kAllUsers, "FULL_CONTROL"), "private", ""},
      {"authenticated users read", TosGrant(authenticated, "READ"), "private", ""},
      {"named account read", TosGrant(kOwner, "READ"), "private", ""},
      {"no grants", "", "private", ""},
      {"refused", "refused", "", "set object acl err: AccessDenied: no (status 403, request id r1)"},
  };
  for (const auto& c : acls) {
    SCOPED_TRACE(c.name);
    acl = c.doc;
    common::TaskInfo t = Task(10, "cold");
    t.DstACL = "SAME_AS_SOURCE";
    SourceBuild b = NewTosDataSource(t, 5);
    ExpectBuiltAcl(b, c.want, c.error);
  }
}

TEST_F(ArchiveSources, TosBodyReadsRefuseWrongReplies) {
  ServeBodyOrBadReply({{"x-tos-storage-class", "STANDARD"}});
  common::TaskInfo t = Task(10, "body");
  SourceBuild b = NewTosDataSource(t, 1);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  // The same prefixes hold as for OSS: one for a reply refused at once, one for a body that fails
  // when its stream is set up.
  ExpectBadRepliesRefused(*b.Source, kBodyRefusals);
}

// ---- FDS ----

TEST_F(ArchiveSources, FdsEntriesAlwaysStandardAndBodies) {
  const std::string content = "0123456789";
  std::string cls = "ARCHIVE";
  // FDS is addressed with the bucket in the path, so ServeBodyOrBadReply, which is bound to
  // "/body", doesn't fit and this route looks at bad_ itself.
  emu_->Route("*", "^/src-bucket/dir/a b\\.txt$", [&](const ServedRequest& r) {
    if (r.method == "GET" && bad_) return bad_->answer(r, content);
    return ServeObject(r, content,
                  {{"content-type", "text/plain"},
                   {"cache-control", "no-store"},
                   {"content-md5", "781e5e245d69b566979b86e28d23f2c7"},
                   {"x-xiaomi-storage-class", cls},
                   {"last-modified", "2024-05-01 10:00:00"}});
  });
  for (const std::string c : {"ARCHIVE", "STANDARD", "whatever"}) {
    // The reported class changes with each pass, but the expectation doesn't: FDS sources are
    // taken as STANDARD, and even a name that isn't known causes no error.
    cls = c;
    common::TaskInfo t = Task(5, "dir/a b.txt");
    SourceBuild b = NewFdsDataSource(t, 3);
    ASSERT_FALSE(b.Err) << b.Err.Text();
    ExpectMeta(b.Source->getMeta(), {.SourceClass = "STANDARD",
                                     .StorageClass = "STANDARD",
                                     .ContentLength = 10,
                                     .ContentType = "text/plain",
                                     .CacheControl = "no-store",
                                     .ContentDisposition = "",
                                     .ContentMD5 = "eB5eJF1ptWaXm4bijSPyxw==",
                                     .CannedAcl = ""});
    // The hex text stays in the task, and only the upload's copy above is turned into Base64.
    EXPECT_EQ(t.ObjectMD5, "781e5e245d69b566979b86e28d23f2c7");
    // Unchanged: under KEEP_NEWER the road refuses it (code 9) as no HTTP date.
    EXPECT_EQ(b.Source->getLastModified(), "2024-05-01 10:00:00");
  }
  common::TaskInfo t = Task(5, "dir/a b.txt");
  SourceBuild b = NewFdsDataSource(t, 3);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  // The range runs to the last byte of the 10: positions 5 to 9 give "56789".
  EXPECT_EQ(ReadPart(*b.Source, Range(5, 9)), "56789");
  ExpectBadRepliesRefused(*b.Source, {"get source object error: ", "init bodyStream error: "});
  auto reqs = emu_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "HEAD");
  // The bucket is the first part of the path and the host checked below is the bare endpoint,
  // unlike the virtual hosts of OSS, OBS and TOS.
  EXPECT_EQ(reqs[0].raw_path, "/src-bucket/dir/a%20b.txt");
  for (const auto& r : reqs) {
    const std::string auth = r.Header("Authorization");
    EXPECT_TRUE(std::regex_match(
        auth, std::regex("Galaxy-V2 AK-FdsEntriesAlwaysStandardAndBodies:[A-Za-z0-9+/]{27}=")))
        << auth;
    EXPECT_TRUE(vendor_clients::common::ParseHTTPDate(r.Header("Date")).has_value());
    EXPECT_EQ(r.Header("Host").rfind("cnbj1-fds.api.xiaomi.test:", 0), 0u);
  }

  // No length to read.
  emu_->Route("HEAD", "^/src-bucket/chunked$", [](const ServedRequest&) {
    Reply r;
    // A chunked reply has no Content-Length, so the size of the object isn't known. The build has
    // to fail here, because later reads are checked against that size.
    r.chunked = true;
    r.stream = [](int64_t, int64_t, std::string*) { return true; };
    return r;
  });
  testing::WarnCapture warns;
  common::TaskInfo c = Task(5, "chunked");
  b = NewFdsDataSource(c, 3);
  ASSERT_TRUE(b.Err);
  ASSERT_EQ(warns.Lines().size(), 1u);
  EXPECT_EQ(warns.Lines()[0].rfind("[logid:3] parse Content-Length error: ", 0), 0u)
      << warns.Lines()[0];
}

// ---- KODO ----

// The Kodo emulator: the download domain serves the object to a signed address ("e" and "token"
// in their shape, the token naming the task's key), 401 once the deadline has passed; the
// resource host answers stat with a management token in its shape.
class KodoEmulation {
 public:
  // Both routes keep a pointer to this object, so it has to live as long as the emulator gets
  // requests. In the tests it is a local that outlasts the sources' calls.
  KodoEmulation(ServiceEmulator& emu, const std::string& ak, std::string content)
      : content_(std::move(content)) {
    emu.Route("GET", "^/stat/.*$", [this, ak](const ServedRequest& r) {
      const std::string auth = r.Header("Authorization");
      // A management token is the access key and 27 URL-safe Base64 characters with one "=", again
      // the length of a 20-byte HMAC-SHA1. The alphabet has "-" and "_" in place of "+" and "/".
      if (!std::regex_match(auth, std::regex("QBox " + ak + ":[A-Za-z0-9_-]{27}="))) {
        Reply rep;
        rep.status = 401;
        rep.body = R"({"error":"bad token"})";
        return rep;
      }
      // The lock covers the settings and the list of deadlines, which are used by the handlers and
      // by the test.
      std::lock_guard lk(mu_);
      if (statStatus != 200) {
        Reply rep;
        rep.status = statStatus;
        rep.body = R"({"error":"no such file or directory"})";
        return rep;
      }
      return Reply::Ok(R"({"fsize":)" + std::to_string(content_.size()) +
                       R"(,"hash":"h","mimeType":"text/plain","type":)" + std::to_string(type) +
                       "}");
    });
    // The lookahead keeps stat calls off this route, so the deadlines hold download requests only.
    emu.Route("GET", "^/(?!stat/).*$", [this, ak](const ServedRequest& r) {
      // The deadline and the token have to be the last two parameters, but others may stand before
      // them, as they do when the domain has a query of its own.
      static const std::regex kSigned("(?:^|&)e=(\\d+)&token=([^:&]+):[A-Za-z0-9_-]{27}=$");
      std::smatch m;
      std::lock_guard lk(mu_);
      // An entry is made before the token is checked. A request with a bad address therefore stays
      // in the list as 0 and still counts.
      deadlines.push_back(0);
      if (!std::regex_search(r.raw_query, m, kSigned) || m[2] != ak) {
        Reply rep;
        rep.status = 401;
        rep.body = R"({"error":"bad token"})";
        return rep;
      }
      deadlines.back() = std::stoll(m[1]);
      // The probe is known only by its range, so a read of just the first byte would get this
      // answer too. It comes before the expiry check, so a set probe status wins.
      if (probeStatus && r.Header("Range") == "bytes=0-0") {
        Reply rep;
        rep.status = probeStatus;
        rep.body = R"({"error":"probe"})";
        return rep;
      }
      if (expired) {
        Reply rep;
        rep.status = 401;
        rep.body = R"({"error":"token out of date"})";
        return rep;
      }
      // Comes after the token and expiry checks, so a bad reply is served only for an address that
      // was in order.
      if (bad) return bad->answer(r, content_);
      return ServeObject(r, content_, headers);
    });
  }

  std::mutex mu_;
  const std::string content_;
  int type = 0;
  int statStatus = 200;
  int probeStatus = 0;  // answered to the probe instead of the byte
  bool expired = false;
  const BadReply* bad = nullptr;
  HeaderList headers = {{"Content-Md5", "781e5e245d69b566979b86e28d23f2c7"},
                        {"X-Qn-Meta-Color", "green"},
                        {"Last-Modified", "Wed, 01 May 2024 10:00:00 GMT"}};
  // One entry for each download request, in the order of arrival, with the probe first.
  std::vector<int64_t> deadlines;
};

// Building a Kodo source takes two requests: a one-byte GET on the download domain for the headers
// and a stat call on the resource host for the type. The tests after this one vary each of the
// two.
TEST_F(ArchiveSources, KodoProbeStatTypesAndBodies) {
  KodoEmulation kodo(*emu_, "AK-KodoProbeStatTypesAndBodies", "0123456789");
  struct Case {
    int type;
    std::string want, error;
  } cases[] = {
      {0, "STANDARD", ""},
      {1, "STANDARD_IA", ""},
      // No thaw check: a read Kodo refuses fails the copy.
      {2, "COLD", ""},
      {3, "ARCHIVE", ""},
      {4, "", "source storage class: 4 not support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    kodo.type = c.type;
    common::TaskInfo t = Task(4, "dir/a b.txt");
    SourceBuild b = NewKodoDataSource(t, 2);
    EXPECT_EQ(b.Err ? b.Err.Text() : "", c.error);
    if (b.Err) continue;
    // The source class is the type number as text. The content type stays empty because the
    // download reply has none; the "text/plain" from the stat call isn't used. The length is 10,
    // the object's size, although the probe reads only one byte.
    ExpectMeta(b.Source->getMeta(), {.SourceClass = std::to_string(c.type),
                                     .StorageClass = c.want,
                                     .ContentLength = 10,
                                     .ContentType = "",
                                     .ContentMD5 = "eB5eJF1ptWaXm4bijSPyxw=="});
    EXPECT_EQ(t.ObjectMD5, "781e5e245d69b566979b86e28d23f2c7");
    EXPECT_EQ(b.Source->getLastModified(), "Wed, 01 May 2024 10:00:00 GMT");
  }
  kodo.type = 0;
  common::TaskInfo t = Task(4, "dir/a b.txt");
  SourceBuild b = NewKodoDataSource(t, 2);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  EXPECT_EQ(ReadPart(*b.Source, Whole(10)), "0123456789");
  EXPECT_EQ(ReadPart(*b.Source, Range(3, 5)), "345");
  auto gets = emu_->Requests();
  // The cases above have left requests behind, so the last four are picked from the end: probe,
  // stat, whole read and ranged read.
  ASSERT_GE(gets.size(), 4u);
  const auto& probe = gets[gets.size() - 4];
  EXPECT_EQ(probe.raw_path, "/dir/a%20b.txt");
  EXPECT_EQ(probe.Header("Range"), "bytes=0-0");
  EXPECT_EQ(gets[gets.size() - 3].raw_path.rfind("/stat/", 0), 0u);
  // A read of the whole object has no Range header, which also keeps it apart from the probe.
  EXPECT_EQ(gets[gets.size() - 2].Header("Range"), "");
  EXPECT_EQ(gets[gets.size() - 1].Header("Range"), "bytes=3-5");

  // No Content-Md5, no Last-Modified: both left empty.
  kodo.headers.clear();
  common::TaskInfo bare = Task(4, "dir/a b.txt");
  b = NewKodoDataSource(bare, 2);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  // Neither header is required: the build succeeds without them, and the stat call's "hash"
  // doesn't stand in for the MD5.
  EXPECT_EQ(bare.ObjectMD5, "");
  EXPECT_EQ(b.Source->getMeta().Args->ContentMD5, "");
  EXPECT_EQ(b.Source->getLastModified(), "");

  // The resource host is a setting of the deployment with no built-in value.
  Cfg.Worker.KodoResourceHost.clear();
  // TearDown puts the cleared setting back, so nothing has to be undone here.
  common::TaskInfo unset = Task(4, "dir/a b.txt");
  b = NewKodoDataSource(unset, 2);
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(b.Err.Text(), "agent.conf Worker.KodoResourceHost is not set");
}

TEST_F(ArchiveSources, KodoProbeStatuses) {
  KodoEmulation kodo(*emu_, "AK-KodoProbeStatuses", "0123456789");
  // A 404 or 403 to the probe ends the build with a text of its own, though the stat call would
  // have succeeded. With 416 or 500 the stat call decides: 200 lets the build succeed, and 612
  // makes its error the result.
  struct Case {
    int probe, stat;
    std::string error, warn;
  } cases[] = {
      {404, 200, "source object: k not exits", "[logid:3] source object: k not exits"},
      {403, 200, "head source object: k ret code: 403 Forbidden",
       "[logid:3] head source object: k ret code: 403 Forbidden"},
      // Any other status goes on to the stat call, whose answer decides.
      {416, 200, "", ""},
      {500, 200, "", ""},
      {500, 612, "kodo stat: status 612, error \"no such file or directory\", reqid ",
       "[logid:3] kodo get file info error: kodo stat: status 612"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe);
    kodo.probeStatus = c.probe;
    kodo.statStatus = c.stat;
    testing::WarnCapture warns;
    common::TaskInfo t = Task(4, "k");
    SourceBuild b = NewKodoDataSource(t, 3);
    EXPECT_EQ(b.Err ? b.Err.Text() : "", c.error);
    auto lines = warns.Lines();
    // An empty warn text means that no line is expected, so a probe status that is passed over
    // must not be logged as a warning either.
    ASSERT_EQ(lines.size(), c.warn.empty() ? 0u : 1u);
    if (!c.warn.empty()) {
      EXPECT_EQ(lines[0].rfind(c.warn, 0), 0u) << lines[0];
    }
  }
}

TEST_F(ArchiveSources, KodoFreshAddressesAndRefusedReads) {
  KodoEmulation kodo(*emu_, "AK-KodoFreshAddressesAndRefusedReads", "0123456789");
  // The clock starts at the real time and then moves only by Advance, so the deadlines below can
  // be compared exactly.
  FakeClock clock(std::chrono::system_clock::now());
  common::TaskInfo t = Task(4, "k");
  // The slashes must be cut before the key is added. Otherwise the path would be "///k" and not
  // the "/k" checked below.
  t.SrcEndpoint += "//";  // trailing slashes of the domain
  SourceBuild b = NewKodoDataSourceAt(t, 1, clock);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  // Deadlines are in whole seconds, so the start is cut down to seconds in the same way.
  const int64_t start =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  auto [one, e1] = b.Source->getBodyStream(Whole(10));
  ASSERT_FALSE(e1) << e1.Text();
  clock.Advance(std::chrono::seconds(1));
  auto [two, e2] = b.Source->getBodyStream(Range(0, 4));
  ASSERT_FALSE(e2) << e2.Text();
  (void)one.Reader->Close();
  (void)two.Reader->Close();
  {
    std::lock_guard lk(kodo.mu_);
    // Each read signs an address of its own, valid for 1800 seconds from that moment. The probe
    // and the first read share start + 1800; after one second the next read gets start + 1801. An
    // address kept from the build would show the same deadline three times.
    ASSERT_EQ(kodo.deadlines.size(), 3u);  // the probe and two reads
    EXPECT_EQ(kodo.deadlines[0], start + 1800);
    EXPECT_EQ(kodo.deadlines[1], start + 1800);
    EXPECT_EQ(kodo.deadlines[2], start + 1801);
  }
  for (const auto& r : emu_->Requests()) {
    // Stat calls go to the resource host under their own path and are left out here.
    if (r.raw_path.rfind("/stat/", 0) != 0) {
      EXPECT_EQ(r.raw_path, "/k");
    }
  }

  // An expired address is refused by Kodo: the read fails, and no text carries the token.
  kodo.expired = true;
  auto [gone, gerr] = b.Source->getBodyStream(Whole(10));
  ASSERT_TRUE(gerr);
  // The text is only the status. The address would carry the token, which must not reach a log or
  // the caller.
  EXPECT_EQ(gerr.Text(), "unexpected status 401");
  kodo.expired = false;
  const auto cases = BadReplies();
  // The bad replies go through kodo.bad, since this route belongs to the emulation and doesn't
  // look at the fixture's bad_. The pointer is cleared after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kodo.bad = &c;
    auto [body, err] = b.Source->getBodyStream(c.part);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().find("token"), std::string::npos) << err.Text();
  }
  kodo.bad = nullptr;
  // A connection cut before the answer: the transport's text names the address without its query.
  emu_->Route("GET", "^/cut$", [](const ServedRequest&) { return Reply::CutBeforeResponse(); });
  emu_->Route("GET", "^/stat/.*$", [](const ServedRequest&) {
    return Reply::Ok(R"({"fsize":3,"type":0})");
  });
  common::TaskInfo cut = Task(4, "cut");
  b = NewKodoDataSourceAt(cut, 1, clock);
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(b.Err.Text().find("token"), std::string::npos) << b.Err.Text();
  // The closing quote right after "/cut" proves that the query, and with it the token, was dropped
  // from the address.
  EXPECT_NE(b.Err.Text().find("\"http://dl.kodo.test:" + port_ + "/cut\""), std::string::npos)
      << b.Err.Text();
}

// Mended: "$" stays in the download address as the vendor's SDK keeps it; the token is computed
// over the address text, so an escaped "$" names another address than the one Kodo checks.
TEST_F(ArchiveSources, KodoKeepsTheDollarSignOfAKey) {
  KodoEmulation kodo(*emu_, "AK-KodoKeepsTheDollarSignOfAKey", "abc");
  common::TaskInfo t = Task(4, "a$b");
  SourceBuild b = NewKodoDataSource(t, 1);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  EXPECT_EQ(ReadPart(*b.Source, Whole(3)), "abc");
  auto reqs = emu_->Requests();
  ASSERT_EQ(reqs.size(), 3u);  // the probe, the stat, the read
  EXPECT_EQ(reqs[0].raw_path, "/a$b");
  // The probe and the read build their addresses separately, so both are checked.
  EXPECT_EQ(reqs[2].raw_path, "/a$b");
}

TEST_F(ArchiveSources, KodoDomainWithAQuery) {
  KodoEmulation kodo(*emu_, "AK-KodoDomainWithAQuery", "abc");
  common::TaskInfo t = Task(4, "k");
  // The domain ends in a query, so the key is added to the text after it: "/?v=1" and "/k" give
  // the path "/" and the query "v=1/k". Since a "?" is already there, the deadline follows with
  // "&" and not with a second "?".
  t.SrcEndpoint = "http://dl.kodo.test:" + port_ + "/?v=1";
  SourceBuild b = NewKodoDataSource(t, 1);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  auto reqs = emu_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].raw_path, "/");
  EXPECT_EQ(reqs[0].raw_query.rfind("v=1/k&e=", 0), 0u) << reqs[0].raw_query;
}

// ---- Getters ----

TEST_F(ArchiveSources, GettersKeepOnePerKeyAndCheckEveryCall) {
  const std::string oss = "http://oss-cn-hangzhou.example.test:9", obs = "http://obs.example.test:9";
  const std::string tos = "http://tos.example.test:9", fds = "http://fds.example.test:9";
  const std::string dl = "http://dl.example.test:9", rs = "http://rs.example.test:9";
  // One client per key; a field of the key gives another.
  EXPECT_EQ(getOssBucket("gk", "s", "cn-hangzhou", oss, "b").value,
            getOssBucket("gk", "s", "cn-hangzhou", oss, "b").value);
  // The bucket is part of the OSS key, as the region is for TOS and the secret for KODO below.
  // Leaving one out would hand a task the client of another bucket, region or account.
  EXPECT_NE(getOssBucket("gk", "s", "cn-hangzhou", oss, "b").value,
            getOssBucket("gk", "s", "cn-hangzhou", oss, "b2").value);
  EXPECT_EQ(getObsClient("gk", "s", obs).value, getObsClient("gk", "s", obs).value);
  EXPECT_EQ(getTosClient("gk", "s", "cn-beijing", tos).value,
            getTosClient("gk", "s", "cn-beijing", tos).value);
  EXPECT_NE(getTosClient("gk", "s", "cn-beijing", tos).value,
            getTosClient("gk", "s", "cn-shanghai", tos).value);
  EXPECT_EQ(getFdsClient("gk", "s", fds).value, getFdsClient("gk", "s", fds).value);
  EXPECT_EQ(getKodoClient("gk", "s", dl, rs).value, getKodoClient("gk", "s", dl, rs).value);
  EXPECT_NE(getKodoClient("gk", "s", dl, rs).value, getKodoClient("gk", "s2", dl, rs).value);
  // A kind never finds another's client under the same fields.
  EXPECT_NE(static_cast<const void*>(getObsClient("gk", "s", fds).value.get()),
            static_cast<const void*>(getFdsClient("gk", "s", fds).value.get()));

  // The endpoint check runs on every call, a kept client notwithstanding; for KODO on both the
  // download domain and the resource host.
  auto internal = [](const std::string& ep) { return ep.substr(0, ep.find("//") + 2) + "10.0.0.1:9"; };
  (void)getKodoClient("gk", "s", internal(dl), rs);  // kept before the check is on
  // Takes the place of the fixture's client, which is in open mode and would not fit a test of the
  // endpoint check.
  auto safe = std::make_shared<safehttp::Client>();
  SafeHTTPClient = safe;
  Cfg.Worker.IsCheckInternalIP = true;
  // All six calls are made before the loop body runs. The fifth uses the same fields as the client
  // kept above, so it would succeed if a kept client were returned before the check. The last one
  // has a good domain and an internal resource host, which shows that the second address is
  // checked as well.
  for (auto err : {getOssBucket("gk", "s", "cn-hangzhou", internal(oss), "b").err,
                   getObsClient("gk", "s", internal(obs)).err,
                   getTosClient("gk", "s", "cn-beijing", internal(tos)).err,
                   getFdsClient("gk", "s", internal(fds)).err,
                   getKodoClient("gk", "s", internal(dl), rs).err,
                   getKodoClient("gk", "s", dl, internal(rs)).err}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("check src endpoint: ", 0), 0u) << err.Text();
  }
  // The fixture's TearDown restores only the resource host in Cfg, so this setting is put back
  // here.
  Cfg.Worker.IsCheckInternalIP = false;
}

}  // namespace
}  // namespace tarnwell::mig_worker
