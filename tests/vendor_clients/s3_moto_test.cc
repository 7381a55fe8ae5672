// Our S3 client against moto, a real S3-compatible server that checks Signature V4 on every
// request: path-style addressing on 127.0.0.1, HEAD and its fields, whole and ranged reads, a
// range past the end, ACL documents, archived objects and their restore, and refusals of a wrong
// secret and an unknown key (a fault of our signer would show here as SignatureDoesNotMatch), and
// reads pinned to a version ("If-Match", "versionId") after the object was replaced.
// moto refuses correctly signed requests for keys with "+", "%" or non-ASCII bytes, so those keys
// are covered by the golden vectors only.
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/strings.h"
#include "emulators/moto/moto_server.h"
#include "http/round_trip.h"
#include "vendor_clients/s3/s3.h"

namespace tarnwell::vendor_clients {
namespace {

using emulators::MotoServer;

common::GetOptions Range(const std::string& range) {
  common::GetOptions read;
  read.Range = range;
  return read;
}

class S3Moto : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err = moto_.Start();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(moto_.CreateBucket("src-bucket"));
    http_ = std::make_shared<http::Client>();
    http_->Transport = std::make_shared<http::Transport>();
  }
  std::shared_ptr<s3::Client> Client(const std::string& ak, const std::string& sk) {
    s3::Config c;
    c.Region = MotoServer::kRegion;
    c.Endpoint = moto_.Endpoint();
    c.AccessKey = ak;
    c.SecretKey = sk;
    c.PathStyle = true;
    c.HTTPClient = http_;
    auto [client, err] = s3::Client::New(c);
    EXPECT_FALSE(err) << err.Text();
    return client;
  }
  static std::string Read(common::ObjectReply& r) {
    auto [text, err] = io::ReadAll(*r.Body);
    (void)r.Body->Close();
    EXPECT_FALSE(err);
    return text;
  }

  MotoServer moto_;
  std::shared_ptr<http::Client> http_;
};

TEST_F(S3Moto, HeadGetRangesAndRefusals) {
  ASSERT_FALSE(moto_.PutObject("src-bucket", "dir/a b.txt", "0123456789",
                               {{"Cache-Control", "no-cache"},
                                {"Content-Type", "text/plain"},
                                {"Content-Disposition", "attachment"},
                                {"x-amz-meta-color", "blue"}}));
  ASSERT_FALSE(moto_.PutObject("src-bucket", "dir//x", "double"));
  auto c = Client(moto_.AccessKey(), moto_.SecretKey());

  auto [head, herr] = c->HeadObject("src-bucket", "dir/a b.txt");
  ASSERT_FALSE(herr) << herr.Text();
  EXPECT_EQ(head.ContentLength, 10);
  EXPECT_EQ(head.CacheControl, "no-cache");
  EXPECT_EQ(head.ContentType, "text/plain");
  EXPECT_EQ(head.ContentDisposition, "attachment");
  EXPECT_EQ(head.Metadata["color"], "blue");
  ASSERT_TRUE(head.LastModified.has_value()) << head.LastModifiedText;
  EXPECT_FALSE(head.Restore.has_value());

  {
    auto [r, err] = c->GetObject("src-bucket", "dir//x");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.StatusCode, 200);
    EXPECT_EQ(Read(r), "double");
  }
  {
    auto [r, err] = c->GetObject("src-bucket", "dir/a b.txt", Range("bytes=2-4"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.StatusCode, 206);
    EXPECT_EQ(r.Header.Get("Content-Range"), "bytes 2-4/10");
    EXPECT_EQ(Read(r), "234");
  }
  struct Case {
    const char* name;
    std::string ak, sk, key, range;
    int status;
    std::string code;
  } cases[] = {
      {"range past the end", moto_.AccessKey(), moto_.SecretKey(), "dir/a b.txt", "bytes=20-30",
       416, "InvalidRange"},
      {"missing key", moto_.AccessKey(), moto_.SecretKey(), "nope", "", 404, "NoSuchKey"},
      {"wrong secret", moto_.AccessKey(), "not-the-secret", "dir/a b.txt", "", 403,
       "SignatureDoesNotMatch"},
      {"unknown key", "AKIAUNKNOWN000000000", moto_.SecretKey(), "dir/a b.txt", "", 403,
       "InvalidAccessKeyId"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto [r, err] = Client(k.ak, k.sk)->GetObject("src-bucket", k.key, Range(k.range));
    ASSERT_TRUE(err);
    auto se = errors::As<common::ServiceError>(err);
    ASSERT_TRUE(se) << err.Text();
    EXPECT_EQ(se->StatusCode, k.status);
    EXPECT_EQ(se->Doc.Code, k.code) << err.Text();
  }
  // A HEAD refusal has no document: the status line, as the server wrote it, is the text.
  auto [none, nerr] = c->HeadObject("src-bucket", "nope");
  ASSERT_TRUE(nerr);
  EXPECT_TRUE(strings::EqualFold(nerr.Text().substr(0, 13), "404 Not Found")) << nerr.Text();
  auto [bad, berr] = Client(moto_.AccessKey(), "wrong")->HeadObject("src-bucket", "dir/a b.txt");
  ASSERT_TRUE(berr);
  EXPECT_EQ(errors::As<common::ServiceError>(berr)->StatusCode, 403);
}

TEST_F(S3Moto, AclsAndArchivedObjects) {
  ASSERT_FALSE(moto_.PutObject("src-bucket", "public", "p", {{"x-amz-acl", "public-read"}}));
  ASSERT_FALSE(moto_.PutObject("src-bucket", "private", "q"));
  ASSERT_FALSE(
      moto_.PutObject("src-bucket", "cold", "frozen", {{"x-amz-storage-class", "GLACIER"}}));
  auto c = Client(moto_.AccessKey(), moto_.SecretKey());

  auto [pub, perr] = c->GetObjectAcl("src-bucket", "public");
  ASSERT_FALSE(perr) << perr.Text();
  bool allUsersRead = false;
  for (const auto& g : pub.Grants) {
    allUsersRead = allUsersRead || (g.Grantee.Type == "Group" &&
                                    g.Grantee.URI == s3::kAllUsersURI && g.Permission == "READ");
  }
  EXPECT_TRUE(allUsersRead);
  auto [priv, qerr] = c->GetObjectAcl("src-bucket", "private");
  ASSERT_FALSE(qerr) << qerr.Text();
  ASSERT_FALSE(priv.Grants.empty());
  for (const auto& g : priv.Grants) EXPECT_EQ(g.Grantee.Type, "CanonicalUser");

  auto [head, herr] = c->HeadObject("src-bucket", "cold");
  ASSERT_FALSE(herr) << herr.Text();
  EXPECT_EQ(head.StorageClass, "GLACIER");
  EXPECT_FALSE(head.Restore.has_value());
  auto [r, gerr] = c->GetObject("src-bucket", "cold");
  ASSERT_TRUE(gerr);
  EXPECT_EQ(errors::As<common::ServiceError>(gerr)->Doc.Code, "InvalidObjectState");

  ASSERT_FALSE(moto_.RestoreObject("src-bucket", "cold"));
  auto [after, aerr] = c->HeadObject("src-bucket", "cold");
  ASSERT_FALSE(aerr);
  ASSERT_TRUE(after.Restore.has_value());
  EXPECT_EQ(after.Restore->rfind("ongoing-request=\"false\", expiry-date=\"", 0), 0u)
      << *after.Restore;
}

// moto checks "If-Match" for real: a read pinned to a replaced object's ETag is refused with 412
// "PreconditionFailed", unless it also names the version looked up, which a versioned bucket
// still serves.
TEST_F(S3Moto, ReadsPinnedToTheVersionALookupSaw) {
  ASSERT_FALSE(moto_.EnableVersioning("src-bucket"));
  auto c = Client(moto_.AccessKey(), moto_.SecretKey());
  ASSERT_FALSE(moto_.PutObject("src-bucket", "moving", "first version"));
  auto [first, ferr] = c->HeadObject("src-bucket", "moving");
  ASSERT_FALSE(ferr) << ferr.Text();
  ASSERT_TRUE(first.ETag && first.VersionId);
  ASSERT_FALSE(moto_.PutObject("src-bucket", "moving", "other version"));
  auto [second, serr] = c->HeadObject("src-bucket", "moving");
  ASSERT_FALSE(serr) << serr.Text();
  ASSERT_TRUE(second.ETag && second.VersionId);
  ASSERT_NE(*first.ETag, *second.ETag);
  ASSERT_NE(*first.VersionId, *second.VersionId);

  common::GetOptions stale = Range("bytes=0-4");
  stale.IfMatch = *first.ETag;
  auto [refused, rerr] = c->GetObject("src-bucket", "moving", stale);
  ASSERT_TRUE(rerr);
  auto se = errors::As<common::ServiceError>(rerr);
  ASSERT_TRUE(se) << rerr.Text();
  EXPECT_EQ(se->StatusCode, 412);
  EXPECT_EQ(se->Doc.Code, "PreconditionFailed") << rerr.Text();

  common::GetOptions pinned = stale;
  pinned.VersionId = *first.VersionId;
  auto [old, oerr] = c->GetObject("src-bucket", "moving", pinned);
  ASSERT_FALSE(oerr) << oerr.Text();
  EXPECT_EQ(old.StatusCode, 206);
  EXPECT_EQ(old.Header.Get("ETag"), *first.ETag);
  EXPECT_EQ(Read(old), "first");

  common::GetOptions current;
  current.IfMatch = *second.ETag;
  auto [now, nerr] = c->GetObject("src-bucket", "moving", current);
  ASSERT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(Read(now), "other version");
}

}  // namespace
}  // namespace tarnwell::vendor_clients
