// The COS, KS3 and S3 sources against the scripted vendor emulator (ServiceEmulator with its
// signature check off and XML bodies), for what moto cannot show: COS headers (class, restore,
// CRC-64, user metadata, a head reply without Content-Length), a restore still kRunning, a 200
// answered to a ranged read, the KS3 ACL request as it goes on the wire and its error document,
// the S3 body attempts (a reset connection, a refusal, a stalled reply under the deadline), the
// class tables, the retry rule and the getters. Every host name is dialled to the emulator, so
// virtual-host requests ("bucket.host") arrive as they would at the vendor.
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <regex>

#include "emulators/service_emulator.h"
#include "http/dial.h"
#include "http/round_trip.h"
#include "mig_worker/access_capture.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/configure.h"
#include "mig_worker/sources/client_maps_vendor.h"
#include "mig_worker/sources/cos_source.h"
#include "mig_worker/sources/ks3_source.h"
#include "mig_worker/sources/s3_source.h"
#include "mig_worker/sources/vendor_source.h"
#include "mig_worker/static_var.h"
#include "mig_worker/vendor_emulation.h"
#include "vendor_clients/common/signer.h"

namespace tarnwell::mig_worker {
namespace {

using emulators::HeaderList;
using emulators::Reply;
using emulators::ServedRequest;
using emulators::ServiceEmulator;
using testing::WarnCapture;

using testing::ExpectBuiltAcl;
using testing::ExpectMeta;
using testing::kRunning;
using testing::ReadPart;
using testing::Restored;
using testing::ServeObject;
using testing::XmlError;
using testing::XmlReply;

// Puts grants verbatim between the list tags, so the caller supplies whole Grant elements; several
// are simply joined, and an empty string gives a valid policy with an empty list. The owner's ID
// is the fixed text "owner", which lets a test grant the owner something through
// UserGrant("owner", ...).
std::string AclDoc(const std::string& grants) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AccessControlPolicy><Owner><ID>owner</ID>"
         "<DisplayName>owner</DisplayName></Owner><AccessControlList>" +
         grants + "</AccessControlList></AccessControlPolicy>";
}
// A group grantee is named by its URI alone and carries neither an ID nor a DisplayName element. A
// rule that looks only for a missing ID would therefore see any group, AuthenticatedUsers
// included, as an anonymous reader. Neither argument is escaped for XML.
std::string GroupGrant(const std::string& uri, const std::string& perm) {
  return "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:type=\"Group\"><URI>" +
         uri + "</URI></Grantee><Permission>" + perm + "</Permission></Grant>";
}
// Names one account, with id serving as both ID and DisplayName, so neither is empty and no rule
// can take the grantee for an anonymous one.
std::string UserGrant(const std::string& id, const std::string& perm) {
  return "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:type=\"CanonicalUser\"><ID>" +
         id + "</ID><DisplayName>" + id + "</DisplayName></Grantee><Permission>" + perm +
         "</Permission></Grant>";
}

// Adds to the shared fixture a known deadline for body reads and tasks with a region filled in for
// every kind. The deadline is a worker global, so it is saved before a test and put back after it.
class VendorSources : public testing::VendorEmulatorTest {
 protected:
  void SetUp() override {
    VendorEmulatorTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so the failure has
    // to be asked for here before going on without a running emulator.
    if (HasFatalFailure()) return;
    savedTimeout_ = Cfg.HTTP.GetBodyStreamTimeout;
    // Long enough not to disturb ordinary reads. S3BodyDeadlineOfItsOwn sets its own values, 1 and
    // then 0, and relies on TearDown to undo them, which runs even when an ASSERT leaves the test
    // body early.
    Cfg.HTTP.GetBodyStreamTimeout = 30;
  }
  void TearDown() override {
    Cfg.HTTP.GetBodyStreamTimeout = savedTimeout_;
    VendorEmulatorTest::TearDown();
  }
  // The kinds used in these tests are 1 for COS, 6 for S3 and 7 for KS3. BaseTask leaves the
  // region empty for COS and KS3; one region is set here for all. The access key is "AK-" and the
  // running test's name, which the signature checks below count on.
  common::TaskInfo Task(int32_t kind, const std::string& object) {
    common::TaskInfo t = BaseTask(kind, object);
    t.SrcRegion = "us-east-1";
    return t;
  }
  int64_t savedTimeout_ = 0;
};

// ---- Tables ----

TEST(VendorSourceTables, StorageClasses) {
  const int64_t now = nowUnixSeconds();
  // live expires a minute ahead, gone in the current second. The cases expect gone to be refused,
  // so a copy whose expiry equals now already counts as expired.
  const std::string live = Restored(60), gone = Restored(0);
  // want is the class for the destination and error the exact text, empty on success. Archive
  // classes move one step: COS ARCHIVE becomes COLD and DEEP_ARCHIVE becomes ARCHIVE, both only
  // with a live restored copy. An unlisted class is refused by COS and KS3 but taken as STANDARD
  // by S3. An empty class is STANDARD for COS and S3 and an error for KS3, whose text then has two
  // spaces where the class would stand.
  struct Case {
    char kind;  // 'c' COS, 'k' KS3, 's' S3
    std::string cls, restore, want, error;
  } cases[] = {
      {'c', "", "", "STANDARD", ""},
      {'c', "MAZ_STANDARD", "", "STANDARD", ""},
      {'c', "MAZ_STANDARD_IA", "", "STANDARD_IA", ""},
      {'c', "ARCHIVE", live, "COLD", ""},
      {'c', "DEEP_ARCHIVE", live, "ARCHIVE", ""},
      {'c', "ARCHIVE", gone, "",
       "source storage class: ARCHIVE not allow download, it must be retrieved after thawing"},
      {'c', "ARCHIVE", kRunning, "",
       "source storage class: ARCHIVE not allow download, it must be retrieved after thawing"},
      {'c', "INTELLIGENT_TIERING", "", "", "source storage class: INTELLIGENT_TIERING not support"},
      {'k', "STANDARD", "", "STANDARD", ""},
      {'k', "STANDARD_IA", "", "STANDARD_IA", ""},
      {'k', "ARCHIVE", live, "COLD", ""},
      {'k', "ARCHIVE", "", "",
       "source storage class: ARCHIVE not allow download, it must be retrieved after thawing"},
      {'k', "", "", "", "source storage class:  not support"},
      {'k', "COLD", "", "", "source storage class: COLD not support"},
      {'s', "GLACIER", live, "COLD", ""},
      {'s', "DEEP_ARCHIVE", live, "ARCHIVE", ""},
      {'s', "GLACIER", kRunning, "",
       "source storage class: GLACIER not allow download, it must be retrieved after thawing"},
      {'s', "STANDARD_IA", "", "STANDARD_IA", ""},
      {'s', "ONEZONE_IA", "", "STANDARD_IA", ""},
      {'s', "", "", "STANDARD", ""},
      {'s', "REDUCED_REDUNDANCY", "", "STANDARD", ""},
      {'s', "INTELLIGENT_TIERING", "", "STANDARD", ""},
      {'s', "SOMETHING_NEW", "", "STANDARD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.kind) + " " + c.cls + " " + c.restore);
    auto [got, err] = c.kind == 'c'   ? cosSourceStorageClass(c.cls, c.restore, now)
                      : c.kind == 'k' ? ks3SourceStorageClass(c.cls, c.restore, now)
                                      : s3SourceStorageClass(c.cls, c.restore, now);
    // Checked on failures too: a refused class has to come back as an empty string beside the
    // error, not as a half-made mapping.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(err ? err.Text() : "", c.error);
  }
}

// The rows cover three ways of deciding: no error at all, a deadline or cancellation found bare,
// wrapped by %w or as a transport error kind, and plain text naming a broken connection.
// "Connection Reset By Peer" and "i/o Timeout" are in mixed case so that the text match must
// ignore case. The last two rows are answers that a second attempt would not change, so they must
// not be retried.
TEST(VendorSourceTables, RetryableBodyErrors) {
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {Error(), false},
      {context::DeadlineExceeded, true},
      {errors::Errorf("init bodyStream error: %w", context::DeadlineExceeded), true},
      {errors::Errorf("get source object error: %w", context::Canceled), true},
      {http::NewTransportError(http::ErrorKind::kDeadline, "operation timed out"), true},
      {errors::New("read: Connection Reset By Peer"), true},
      {errors::New("http2: server sent GOAWAY"), true},
      {errors::New("unexpected EOF"), true},
      {errors::New("write: broken pipe"), true},
      {errors::New("use of closed network connection"), true},
      {errors::New("i/o Timeout"), true},
      {errors::New("AccessDenied: Access Denied (status 403)"), false},
      {errors::New(
           "get body stream size: 1 not match the actual content length: 2, or content_length: 2"),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRetryableS3BodyStreamError(c.err), c.want) << (c.err ? c.err.Text() : "none");
  }
}

// One parsed policy goes through two rules: publicReadOfGrants, for COS and KS3, and
// s3CannedAclOf, for S3. They part on the COS group URI and on the anonymous grantee, which only
// the first takes as public. Both want exactly READ, so FULL_CONTROL to all users stays private,
// and both look past the first grant, as the row with the owner in front shows.
TEST(VendorSourceTables, AclGrantRules) {
  using vendor_clients::common::ParseAccessControlPolicy;
  const std::string cosAll = "http://cam.qcloud.com/groups/global/AllUsers";
  const std::string s3All = "http://acs.amazonaws.com/groups/global/AllUsers";
  const std::string s3Auth = "http://acs.amazonaws.com/groups/global/AuthenticatedUsers";
  const std::string anonymous =
      "<Grant><Grantee><ID></ID><DisplayName></DisplayName></Grantee><Permission>READ</"
      "Permission></Grant>";
  struct Case {
    const char* name;
    std::string grants, cosKs3, s3;
  } cases[] = {
      {"all users read", GroupGrant(cosAll, "READ"), "public-read", "private"},
      {"S3 all users read", GroupGrant(s3All, "READ"), "public-read", "public-read"},
      // Mended: the Part counted this grant (no ID, no name), which would publish a private object.
      {"authenticated users read", GroupGrant(s3Auth, "READ"), "private", "private"},
      {"all users full control", GroupGrant(s3All, "FULL_CONTROL"), "private", "private"},
      {"named account read", UserGrant("100001", "READ"), "private", "private"},
      {"anonymous grantee read (the Part's rule kept)", anonymous, "public-read", "private"},
      {"owner, then all users", UserGrant("owner", "FULL_CONTROL") + GroupGrant(s3All, "READ"),
       "public-read", "public-read"},
      {"no grants", "", "private", "private"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, err] = ParseAccessControlPolicy(AclDoc(c.grants));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(publicReadOfGrants(p), c.cosKs3);
    EXPECT_EQ(s3CannedAclOf(p), c.s3);
  }
}

// ---- COS ----

TEST_F(VendorSources, CosFillTableWriteBackAndRequests) {
  const HeaderList headers = {{"Cache-Control", "no-cache"},
                              {"Content-Disposition", "attachment"},
                              {"Content-Type", "text/plain"},
                              {"x-cos-hash-crc64ecma", "1234567890123"},
                              {"X-Cos-Storage-Class", "MAZ_STANDARD_IA"},
                              {"X-Cos-Meta-Color", "blue"},
                              {"Last-Modified", "Wed, 01 May 2024 10:00:00 GMT"}};
  // The pattern is matched against the path with its space decoded, while the check on raw_path
  // below sees the escaped form. There is no bucket in the path because a COS endpoint is already
  // the bucket's own address.
  emu_->Route("*", "^/dir/a b\\.txt$",
              [&](const ServedRequest& r) { return ServeObject(r, "0123456789", headers); });
  // The object has 10 bytes. A listed size of 1 is replaced by the real length, so 1 becomes 10,
  // while 0 and 7 stay as listed. The length in the metadata is 10 in each round, whatever the
  // task says.
  struct Case {
    int64_t listSize, want;
  } sizes[] = {{1, 10}, {0, 0}, {7, 7}};
  for (const auto& c : sizes) {
    // A fresh task for each round, since the build writes the size and the CRC-64 back into the
    // task it is given and a reused one would carry the previous round's values.
    common::TaskInfo t = Task(1, "dir/a b.txt");
    t.ObjectSize = c.listSize;
    // A marker text, looked for further down in the header values of every request the emulator
    // recorded.
    t.SrcStsToken = "STS-TOKEN-NOT-SENT";
    SourceBuild b = NewCosDataSource(t, 3);
    ASSERT_FALSE(b.Err) << b.Err.Text();
    EXPECT_EQ(t.ObjectSize, c.want) << "list size " << c.listSize;
    EXPECT_EQ(t.ObjectCRC64, "1234567890123");
    EXPECT_EQ(t.ObjectMD5, "");
    auto meta = b.Source->getMeta();
    ExpectMeta(meta, {.StorageClass = "STANDARD_IA",
                      .ContentLength = 10,
                      .ContentType = "text/plain",
                      .CacheControl = "no-cache",
                      .ContentDisposition = "attachment",
                      .ContentCrc64ECMA = "1234567890123"});
    // The reply does carry X-Cos-Meta-Color, so an empty map shows that user metadata is left
    // behind rather than that there was none.
    EXPECT_TRUE(meta.Args->UserMeta.empty());
    EXPECT_EQ(b.Source->getLastModified(), "Wed, 01 May 2024 10:00:00 GMT");
  }
  // The requests went to the bucket's own address, signed with the COS scheme.
  auto reqs = emu_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].raw_path, "/dir/a%20b.txt");
  // rfind with position 0 returns 0 only when the text starts with the prefix, so this is a
  // starts-with check; the same form is used for log lines and error texts throughout. The rest of
  // the header varies with the time of signing and is not compared.
  EXPECT_EQ(reqs[0].Header("Authorization").rfind("q-sign-algorithm=sha1&q-ak=AK-", 0), 0u);
  // The ampersands on both sides pin the whole value: host is the only header in the signed list,
  // and a longer list would not match.
  EXPECT_NE(reqs[0].Header("Authorization").find("&q-header-list=host&"), std::string::npos);
  // Static keys only: the task's session token goes nowhere.
  for (const auto& r : reqs) {
    for (const auto& [name, value] : r.headers) {
      EXPECT_EQ(value.find("STS-TOKEN"), std::string::npos) << name;
    }
  }

  // An archived object with a valid restored copy; a deep archive one; one not restored.
  struct ClassCase {
    std::string cls, restore, want, error;
  } classes[] = {
      {"ARCHIVE", Restored(3600), "COLD", ""},
      {"DEEP_ARCHIVE", Restored(3600), "ARCHIVE", ""},
      {"ARCHIVE", "", "",
       "source storage class: ARCHIVE not allow download, it must be retrieved after thawing"},
  };
  for (const auto& c : classes) {
    // Each round registers the same path again, and the expectations hold only if the newest route
    // answers. The case is captured by value because the route stays registered after the round is
    // over.
    emu_->Route("*", "^/cold$", [c](const ServedRequest& r) {
      HeaderList h = {{"X-Cos-Storage-Class", c.cls}};
      // An object that was never restored has no restore header at all, which is not the same
      // input as an empty one, so the header is left out.
      if (!c.restore.empty()) h.push_back({"X-Cos-Restore", c.restore});
      return ServeObject(r, "frozen", h);
    });
    common::TaskInfo t = Task(1, "cold");
    SourceBuild b = NewCosDataSource(t, 3);
    EXPECT_EQ(b.Err ? b.Err.Text() : "", c.error);
    if (!b.Err) {
      EXPECT_EQ(b.Source->getMeta().Args->StorageClass, c.want);
    }
  }
}

TEST_F(VendorSources, CosHeadWithoutContentLengthFails) {
  emu_->Route("HEAD", "^/chunked$", [](const ServedRequest&) {
    Reply r;
    // A chunked reply with no stream_length set goes out without a Content-Length, which is the
    // state under test. The stream callback writes nothing.
    r.chunked = true;
    r.stream = [](int64_t, int64_t, std::string*) { return true; };
    return r;
  });
  common::TaskInfo t = Task(1, "chunked");
  WarnCapture warns;
  SourceBuild b = NewCosDataSource(t, 4);
  ASSERT_TRUE(b.Err);
  auto lines = warns.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The two spaces after the colon surround the missing header value, which is empty. What follows
  // "error: " is the parser's own wording and is left open.
  EXPECT_EQ(lines[0].rfind("[logid:4] parse Content-Length:  error: ", 0), 0u) << lines[0];
  // The head request's own failure.
  common::TaskInfo missing = Task(1, "missing");
  // A reply to HEAD has no error document to take a code from, so the status 404 is all the source
  // can report, and it must still be reachable through the error chain.
  emu_->Route("HEAD", "^/missing$", [](const ServedRequest&) {
    Reply r;
    r.status = 404;
    r.no_error_body = true;
    return r;
  });
  b = NewCosDataSource(missing, 4);
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(errors::As<vendor_clients::common::ServiceError>(b.Err)->StatusCode, 404);
}

TEST_F(VendorSources, CosAclStep) {
  const std::string all = "http://cam.qcloud.com/groups/global/AllUsers";
  const std::string authenticated = "http://cam.qcloud.com/groups/global/AuthenticatedUsers";
  std::string acl;
  // The object and its ACL share one path and differ only in the "acl" query parameter. acl is
  // captured by reference and set before each build, so one route serves all rows; the word
  // "refused" is no document but a switch to the 403 reply.
  emu_->Route("*", "^/obj$", [&](const ServedRequest& r) {
    if (r.params.count("acl")) {
      if (acl == "refused") return XmlError(403, "AccessDenied");
      return XmlReply(200, acl);
    }
    return ServeObject(r, "x", {});
  });
  // In the row "ACL not kept" the served document is public, yet the expected canned ACL is empty:
  // the grants count only when the task asks for SAME_AS_SOURCE. A refused ACL request fails the
  // whole build instead of falling back to private.
  struct Case {
    const char* name;
    std::string dstAcl, doc, want, error;
  } cases[] = {
      {"all users read", "SAME_AS_SOURCE", AclDoc(GroupGrant(all, "READ")), "public-read", ""},
      {"named account read", "SAME_AS_SOURCE", AclDoc(UserGrant("100001", "READ")), "private", ""},
      // Mended (the Part counted it): a READ to every signed-in account is not public.
      {"authenticated users read", "SAME_AS_SOURCE", AclDoc(GroupGrant(authenticated, "READ")),
       "private", ""},
      {"ACL not kept", "", AclDoc(GroupGrant(all, "READ")), "", ""},
      {"refused", "SAME_AS_SOURCE", "refused", "",
       "set object acl error: AccessDenied: AccessDenied message (status 403, request id req-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    acl = c.doc;
    common::TaskInfo t = Task(1, "obj");
    t.DstACL = c.dstAcl;
    SourceBuild b = NewCosDataSource(t, 2);
    ExpectBuiltAcl(b, c.want, c.error);
  }
}

TEST_F(VendorSources, BodyReadsCheckTheReplyAgainstThePart) {
  const std::string content = "0123456789";
  bool wholeForRange = false, shortBody = false;
  emu_->Route("*", "^/body$", [&](const ServedRequest& r) {
    if (r.method == "GET" && wholeForRange) return Reply::Ok(content);
    if (r.method == "GET" && shortBody) {
      Reply rep = ServeObject(r, content, {});
      // Only the bytes are cut; the 206 status and Content-Range stay as asked. For the range 0-5
      // the reply says "bytes 0-5/10" but brings 3 bytes instead of 6, so the mismatch shows in
      // the length alone.
      rep.body = rep.body.substr(0, 3);
      rep.stream_length = static_cast<int64_t>(rep.body.size());
      return rep;
    }
    return ServeObject(r, content,
                       {{"X-Cos-Storage-Class", "STANDARD"}, {"x-kss-storage-class", "STANDARD"}});
  });
  emu_->Route("*", "^/src-bucket/body$",
              [&](const ServedRequest& r) { return ServeObject(r, content, {}); });
  for (int32_t kind : {1, 7, 6}) {
    SCOPED_TRACE(kind);
    common::TaskInfo t = Task(kind, "body");
    // The KS3 build takes the class from the task and refuses an empty one, so without this the
    // KS3 round would fail before any read.
    t.SrcStorageClass = "STANDARD";
    SourceBuild b = kind == 1   ? NewCosDataSource(t, 1)
                    : kind == 7 ? NewKs3DataSource(t, 1)
                                : NewS3DataSource(t, 1);
    ASSERT_FALSE(b.Err) << b.Err.Text();
    DataSource& src = *b.Source;
    wholeForRange = shortBody = false;
    EXPECT_EQ(ReadPart(src, {false, 0, 0, 10}), content);
    // The part's fields are whether it is a range, the first byte, the last byte inclusive, and
    // the length. Bytes 3 to 6 are 6 - 3 + 1 = 4 bytes, "3456". In the whole-object form above the
    // two offsets are 0 and only the length, 10, matters.
    EXPECT_EQ(ReadPart(src, {true, 3, 6, 4}), "3456");
    // Mended: a 200 with the whole object is not the range 3-6, even though the Part compared
    // only lengths; a 200 is the part only when the part is the whole object.
    wholeForRange = true;
    {
      auto [body, err] = src.getBodyStream({true, 3, 6, 4});
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text().rfind("get source object error: read of bytes 3-6: status 200", 0), 0u)
          << err.Text();
    }
    // Still answered with 200 and the whole object, but here the range 0-9 covers all 10 bytes, so
    // the reply is exactly the part and has to be accepted.
    EXPECT_EQ(ReadPart(src, {true, 0, 9, 10}), content);
    wholeForRange = false;
    shortBody = true;
    {
      auto [body, err] = src.getBodyStream({true, 0, 5, 6});
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text().rfind("get source object error: ", 0), 0u) << err.Text();
    }
    shortBody = false;
    {
      // The range starts at 20 in an object of 10 bytes, so the emulator answers 416, and the code
      // from its error document must appear right after the prefix.
      auto [body, err] = src.getBodyStream({true, 20, 29, 10});
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text().rfind("get source object error: InvalidRange", 0), 0u) << err.Text();
    }
    {
      // A negative length is not a size a part can have. Only the refusal is checked, not its
      // wording.
      auto [body, err] = src.getBodyStream({false, 0, 0, -1});
      ASSERT_TRUE(err);
    }
  }
}

// ---- KS3 ----

TEST_F(VendorSources, Ks3HeadFillAndTheSignedRequests) {
  emu_->Route("*", "^/dir/a b\\.txt$", [](const ServedRequest& r) {
    return ServeObject(r, "0123456789",
                       {{"Cache-Control", "no-store"},
                        {"Content-Type", "image/png"},
                        {"x-kss-meta-owner", "me"},
                        {"x-kss-restore", Restored(600)},
                        {"Last-Modified", "Thu, 02 May 2024 11:12:13 GMT"}});
  });
  common::TaskInfo t = Task(7, "dir/a b.txt");
  // The reply has no class header, so ARCHIVE can come only from the task. The restore header does
  // come from the reply and is valid for 600 more seconds, which is why the build succeeds and the
  // destination class is COLD while the source class stays ARCHIVE.
  t.SrcStorageClass = "ARCHIVE";
  t.ObjectSize = 5;
  SourceBuild b = NewKs3DataSource(t, 6);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  ExpectMeta(b.Source->getMeta(), {.SourceClass = "ARCHIVE",
                                   .StorageClass = "COLD",
                                   .ContentLength = 10,
                                   .ContentType = "image/png",
                                   .CacheControl = "no-store"});
  EXPECT_EQ(b.Source->getLastModified(), "Thu, 02 May 2024 11:12:13 GMT");
  EXPECT_EQ(t.ObjectSize, 5);  // KS3 writes nothing back
  EXPECT_EQ(t.ObjectCRC64, "");

  // Virtual-host addressing, signed "KSS ak:signature" over the V2 layout.
  auto reqs = emu_->Requests();
  // Exactly one HEAD: a task that does not ask for the source's ACL must cause no further request.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& head = reqs[0];
  EXPECT_EQ(head.Header("Host"), "src-bucket.ks3-cn-beijing.ksyuncs.test:" + port_);
  EXPECT_EQ(head.raw_path, "/dir/a%20b.txt");
  // The signature is worked out again from the Date the client really sent, since that changes
  // with each run. The signed resource includes the bucket although on the wire the bucket is in
  // the host name.
  vendor_clients::common::Request expect;
  expect.Method = "HEAD";
  expect.Resource = "/src-bucket/dir/a%20b.txt";
  expect.Header.Set("Date", head.Header("Date"));
  auto [sig, serr] = vendor_clients::common::V2Signature(
      "SK", vendor_clients::common::V2StringToSign(expect, vendor_clients::ks3::Ks3SignParams()));
  ASSERT_FALSE(serr);
  EXPECT_EQ(head.Header("Authorization"), "KSS " + t.SrcAk + ":" + sig);

  // The KS3 class gate runs on the task's class.
  t.SrcStorageClass = "";
  EXPECT_EQ(NewKs3DataSource(t, 6).Err.Text(), "source storage class:  not support");
}

TEST_F(VendorSources, Ks3AclRequestAndItsErrorDocument) {
  const std::string all = "http://acs.ksyun.com/groups/global/AllUsers";
  std::string acl;
  std::vector<ServedRequest> aclRequests;
  std::mutex mu;
  // The pattern has to accept two spellings of one key: "/dir/a b.txt" from the object request,
  // and the ACL request's "/dir%2Fa+b.txt", where the plus stays a plus in a path. Hence the dot
  // for the slash and the class of plus and space.
  emu_->Route("*", "^/dir.a[+ ]b\\.txt$", [&](const ServedRequest& r) {
    if (r.params.count("acl")) {
      // The route runs on the emulator's threads while the test body reads the list afterwards, so
      // both sides take mu.
      std::lock_guard lk(mu);
      aclRequests.push_back(r);
      if (acl == "refused") return XmlError(403, "AccessDenied");
      return XmlReply(200, acl);
    }
    return ServeObject(r, "x", {});
  });
  struct Case {
    const char* name;
    std::string doc, want, error;
  } cases[] = {
      {"all users read", AclDoc(GroupGrant(all, "READ")), "public-read", ""},
      {"authenticated users read (mended: private)",
       AclDoc(GroupGrant("http://acs.ksyun.com/groups/global/AuthenticatedUsers", "READ")),
       "private", ""},
      {"owner only", AclDoc(UserGrant("owner", "FULL_CONTROL")), "private", ""},
      // Mended: the Part ignored the status and read an error document as "no grants", private.
      {"error document", "refused", "",
       "set object acl error: get object acl failed, status 403, code AccessDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    acl = c.doc;
    common::TaskInfo t = Task(7, "dir/a b.txt");
    t.SrcStorageClass = "STANDARD";
    t.DstACL = "SAME_AS_SOURCE";
    SourceBuild b = NewKs3DataSource(t, 8);
    ExpectBuiltAcl(b, c.want, c.error);
  }
  std::lock_guard lk(mu);
  ASSERT_FALSE(aclRequests.empty());
  // The object escaped as a query component, in the path and in the signed resource; the date
  // without a weekday; the endpoint's own scheme and port.
  const ServedRequest& r = aclRequests[0];
  EXPECT_EQ(r.raw_path, "/dir%2Fa+b.txt");
  EXPECT_EQ(r.raw_query, "acl");
  EXPECT_EQ(r.Header("Host"), "src-bucket.ks3-cn-beijing.ksyuncs.test:" + port_);
  const std::string date = r.Header("Date");
  // A date such as "02 May 2024 11:12:13 GMT" has 20 characters up to the seconds and 4 for "
  // GMT", 24 in all. With a weekday in front it would have 29.
  ASSERT_EQ(date.size(), 24u) << date;
  EXPECT_EQ(date.substr(20), " GMT");
  // The signer is given the plain object name and the date taken from the request. Equal
  // signatures therefore show that the escaping inside the signer agrees with what the client
  // signed.
  auto [sig, err] = vendor_clients::ks3::ks3SignForGetACL("SK", "src-bucket", "dir/a b.txt", date);
  ASSERT_FALSE(err);
  EXPECT_EQ(r.Header("Authorization"), "KSS AK-Ks3AclRequestAndItsErrorDocument:" + sig);
}

// Only the options of the built client are looked at and nothing is sent, so no emulator is
// needed. The host must be kept whole, not taken for a path or a scheme.
TEST(VendorKs3, AnEndpointWithoutSchemeIsTheHostOverHttps) {
  vendor_clients::ks3::Config cfg;
  cfg.Region = "BEIJING";
  cfg.Endpoint = "ks3-cn-beijing.ksyuncs.com";
  cfg.AccessKey = "ak";
  cfg.SecretKey = "sk";
  cfg.HTTPClient = std::make_shared<http::Client>();
  auto [c, err] = vendor_clients::ks3::Client::New(cfg);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(c->Core().Options().endpoint.Scheme, "https");
  EXPECT_EQ(c->Core().Options().endpoint.Host, "ks3-cn-beijing.ksyuncs.com");
}

// ---- S3 ----

TEST_F(VendorSources, S3RestoreRunningAndLowerCaseClass) {
  std::string cls, restore;
  emu_->Route("*", "^/src-bucket/cold$", [&](const ServedRequest& r) {
    HeaderList h = {{"x-amz-storage-class", cls}};
    if (!restore.empty()) h.push_back({"x-amz-restore", restore});
    return ServeObject(r, "frozen", h);
  });
  // A class in lower case must behave as its upper-case form, and the error text names it in upper
  // case: "glacier" without a restore header is refused as GLACIER, and "onezone_ia" becomes
  // STANDARD_IA.
  struct Case {
    std::string cls, restore, want, error;
  } cases[] = {
      {"GLACIER", "ongoing-request=\"true\"", "",
       "source storage class: GLACIER not allow download, it must be retrieved after thawing"},
      {"glacier", "", "",
       "source storage class: GLACIER not allow download, it must be retrieved after thawing"},
      {"glacier", Restored(600), "COLD", ""},
      {"onezone_ia", "", "STANDARD_IA", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls + " " + c.restore);
    cls = c.cls;
    restore = c.restore;
    common::TaskInfo t = Task(6, "cold");
    t.SrcEndpoint = "http://127.0.0.1:" + port_;  // an IP endpoint: path style
    SourceBuild b = NewS3DataSource(t, 1);
    EXPECT_EQ(b.Err ? b.Err.Text() : "", c.error);
    if (!b.Err) {
      EXPECT_EQ(b.Source->getMeta().Args->StorageClass, c.want);
    }
  }
}

TEST_F(VendorSources, S3BodyAttempts) {
  emu_->Route("HEAD", "^/obj$",
              [](const ServedRequest& r) { return ServeObject(r, "0123456789", {}); });
  common::TaskInfo t = Task(6, "obj");
  SourceBuild b = NewS3DataSource(t, 12);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  // Counts only GET requests, so the HEAD made by the build does not disturb the number of
  // attempts.
  auto gets = [&] {
    size_t n = 0;
    for (const auto& r : emu_->Requests()) n += r.method == "GET";
    return n;
  };
  {
    // A connection cut twice, then the object: three attempts, two warnings numbered from 0. No
    // idle connection is kept, since the transport itself sends again once when a reused one
    // turns out dead.
    WarnCapture warns;
    HTTPClient->CloseIdleConnections();
    // The two scripted replies are used up first, one for each attempt, and the third GET falls
    // through to the route registered next. That gives the 3 requests counted below.
    emu_->Script("/obj", {Reply::CutBeforeResponse(), Reply::CutBeforeResponse()});
    emu_->Route("GET", "^/obj$",
                [](const ServedRequest& r) { return ServeObject(r, "0123456789", {}); });
    EXPECT_EQ(ReadPart(*b.Source, {true, 1, 3, 3}), "123");
    auto lines = warns.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0].rfind("[logid:12] retry getBodyStream 0 times, rangeStart=1 rangeEnd=3, err: ", 0),
        0u)
        << lines[0];
    EXPECT_EQ(
        lines[1].rfind("[logid:12] retry getBodyStream 1 times, rangeStart=1 rangeEnd=3, err: ", 0),
        0u)
        << lines[1];
    EXPECT_EQ(gets(), 3u);
  }
  {
    // A refusal is not retried.
    WarnCapture warns;
    // The three GETs of the block above are still on record and would otherwise be counted here.
    emu_->ClearRequests();
    emu_->Script("/obj", {XmlError(403, "AccessDenied")});
    auto [body, err] = b.Source->getBodyStream({false, 0, 0, 10});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("get source object error: AccessDenied", 0), 0u) << err.Text();
    EXPECT_TRUE(errors::As<vendor_clients::common::ServiceError>(err));  // %w keeps the cause
    EXPECT_TRUE(warns.Lines().empty());
    EXPECT_EQ(gets(), 1u);
  }
}

TEST_F(VendorSources, S3BodyDeadlineOfItsOwn) {
  // A reply that stalls after its first bytes until the test ends. The state is shared with the
  // emulator's threads, which may still be finishing the stalled replies after this body returns.
  struct Stall {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto stall = std::make_shared<Stall>();
  emu_->Route("*", "^/stall$", [stall](const ServedRequest& r) {
    if (r.method == "HEAD") return ServeObject(r, "0123456789", {});
    Reply rep;
    // The reply promises 10 bytes and delivers 2, so the client has its headers and first bytes
    // and then waits. This tests the deadline on the body, not on the connection.
    rep.stream_length = 10;
    rep.stream = [stall](int64_t offset, int64_t, std::string* out) {
      if (offset == 0) {
        *out = "01";
        return true;
      }
      std::unique_lock lk(stall->mu);
      // The wait ends after 20 seconds at the latest, so an emulator thread cannot hang for good.
      // Returning false then breaks the reply off short of its promised length.
      stall->cv.wait_for(lk, std::chrono::seconds(20), [&] { return stall->release; });
      return false;
    };
    return rep;
  });
  // The destructor releases the stalled replies on every way out of the test body, a failed ASSERT
  // included, and does so before the fixture is torn down.
  struct Release {
    std::shared_ptr<Stall> s;
    ~Release() {
      std::lock_guard lk(s->mu);
      s->release = true;
      s->cv.notify_all();
    }
  } releaseAtEnd{stall};

  // Must be set before the read and stay well below the 20 seconds of the stall, or the reply
  // would end by itself before the deadline passed.
  Cfg.HTTP.GetBodyStreamTimeout = 1;
  common::TaskInfo t = Task(6, "stall");
  SourceBuild b = NewS3DataSource(t, 13);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  WarnCapture warns;
  auto [body, err] = b.Source->getBodyStream({false, 0, 0, 10});
  ASSERT_TRUE(err);
  // The prefix tells where the read failed: a refused reply gives "get source object error: ", a
  // body that stalls while it is being started gives this one.
  EXPECT_EQ(err.Text().rfind("init bodyStream error: ", 0), 0u) << err.Text();
  EXPECT_TRUE(isRetryableS3BodyStreamError(err));
  auto lines = warns.Lines();
  // All three attempts run into the deadline and each one logs a warning, the last included,
  // numbered 0 to 2. In S3BodyAttempts the third attempt succeeds, so only two warnings appear
  // there.
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].rfind("[logid:13] retry getBodyStream " + std::to_string(i) + " times", 0),
              0u);
  }

  // Mended: 0 (also agent.conf without the key) is no deadline of its own, not one that has
  // always passed, so the read succeeds.
  Cfg.HTTP.GetBodyStreamTimeout = 0;
  emu_->Route("GET", "^/whole$", [](const ServedRequest& r) { return ServeObject(r, "abc", {}); });
  emu_->Route("HEAD", "^/whole$", [](const ServedRequest& r) { return ServeObject(r, "abc", {}); });
  common::TaskInfo w = Task(6, "whole");
  SourceBuild wb = NewS3DataSource(w, 14);
  ASSERT_FALSE(wb.Err) << wb.Err.Text();
  EXPECT_EQ(ReadPart(*wb.Source, {false, 0, 0, 3}), "abc");
}

// ---- Getters ----

TEST_F(VendorSources, GettersKeepCheckAndRefuse) {
  // Kept: the same client for the same fields, another for another kind.
  auto [a, aerr] = getS3Client("gak", "gsk", "us-east-1", "http://10.0.0.1:9000");
  ASSERT_FALSE(aerr);
  auto [a2, a2err] = getS3Client("gak", "gsk", "us-east-1", "http://10.0.0.1:9000");
  // Compares the pointers: the second call must return the kept client itself, not an equal new
  // one.
  EXPECT_EQ(a, a2);
  // An IP address cannot take a bucket name in front of it, so the bucket goes into the path; the
  // host name further down gets virtual-host addressing.
  EXPECT_EQ(a->Core().Options().addressing, vendor_clients::common::Addressing::kPath);
  auto [v, verr] = getS3Client("gak", "gsk", "us-east-1", "https://s3.example.com");
  ASSERT_FALSE(verr);
  EXPECT_EQ(v->Core().Options().addressing, vendor_clients::common::Addressing::kVirtualHost);
  auto [k, kerr] = getKs3Client("gak", "gsk", "https://ks3-cn-hk-1-internal.ksyuncs.com");
  ASSERT_FALSE(kerr);
  // No region is passed in; it is derived from the endpoint's host name, and the "-internal"
  // ending must not get in the way.
  EXPECT_EQ(k->Region(), "HONGKONG");

  // An empty region stores nothing.
  const size_t kept = ClientMaps.Size();
  auto [e, eerr] = getS3Client("gak", "gsk", "", "https://s3.example.com");
  ASSERT_TRUE(eerr);
  EXPECT_EQ(eerr.Text(), "source region is empty");
  // The failed call must not leave an entry behind, or a later call with the same fields could be
  // handed a client that was never properly built.
  EXPECT_EQ(ClientMaps.Size(), kept);
  auto [c, cerr] = getCosClient("gak", "gsk", "ftp://bucket.cos.example.com");
  ASSERT_TRUE(cerr);
  EXPECT_EQ(cerr.Text().rfind("parse source endpoint error: ", 0), 0u) << cerr.Text();
  EXPECT_EQ(ClientMaps.Size(), kept);

  // Google Cloud Storage uses the worker's client, whose transport speaks HTTP/1.1 only.
  auto [g, gerr] = getS3Client("gak", "gsk", "auto", "https://storage.googleapis.com");
  ASSERT_FALSE(gerr);
  // The transport pointer is compared, so the client must share the worker's own transport and not
  // hold one with the same settings.
  EXPECT_EQ(g->Core().HTTPClient().Transport, HTTPClient->Transport);
  auto worker = newWorkerTransport(transportSettingsOf(Cfg));
  EXPECT_FALSE(worker->ForceAttemptHTTP2);

  // The endpoint check runs on every call, a kept client notwithstanding.
  auto savedSafe = SafeHTTPClient;
  SafeHTTPClient = std::make_shared<safehttp::Client>();
  Cfg.Worker.IsCheckInternalIP = true;
  // The first call repeats the fields of the client kept at the start of the test. Its refusal
  // shows that a kept client does not bypass the endpoint check. The other two use private and
  // loopback addresses for the COS and KS3 getters.
  for (auto err : {getS3Client("gak", "gsk", "us-east-1", "http://10.0.0.1:9000").err,
                   getCosClient("gak", "gsk", "http://127.0.0.1:9").err,
                   getKs3Client("gak", "gsk", "http://10.0.0.1:9").err}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("check src endpoint: ", 0), 0u) << err.Text();
  }
  // The check was switched on for these three calls only. It goes back to the fixture's setting
  // together with the client replaced above.
  Cfg.Worker.IsCheckInternalIP = false;
  SafeHTTPClient = savedSafe;
}

}  // namespace
}  // namespace tarnwell::mig_worker
