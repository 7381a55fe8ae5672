// The S3 source against moto, a real S3-compatible server that checks Signature V4 on every
// request (path-style addressing, as for every IP endpoint): the head reply's fill table, whole
// and ranged body reads, a range past the end, the ACL step (public, private, FULL_CONTROL to all
// users), a missing key, a wrong secret refused by the peer, an archived object before and after
// its restore, and the whole road from this source to a ruk destination (the object store
// emulator) through NewTask and Run, verification included, and objects replaced during that road
// (moto honours "If-Match" for real). moto cannot show a restore still running; that case and the
// retries are in vendor_sources_test.cc.
#include <gtest/gtest.h>

#include "emulators/moto/moto_server.h"
#include "emulators/object_store/object_store_emulator.h"
#include "mig_worker/access_capture.h"
#include "mig_worker/configure.h"
#include "mig_worker/http_date.h"
#include "mig_worker/kinds.h"
#include "mig_worker/road_harness.h"
#include "mig_worker/sources/client_maps_vendor.h"
#include "mig_worker/sources/s3_source.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"
#include "vendor_clients/common/request.h"

namespace tarnwell::mig_worker {
namespace {

using emulators::MotoServer;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 13 + i / 777) % 26);
  return s;
}

class S3SourceMoto : public ::testing::Test {
 protected:
  void SetUp() override {
    savedCheck_ = Cfg.Worker.IsCheckInternalIP;
    savedTimeout_ = Cfg.HTTP.GetBodyStreamTimeout;
    savedClient_ = HTTPClient;
    Cfg.Worker.IsCheckInternalIP = false;
    Cfg.HTTP.GetBodyStreamTimeout = 60;
    // The worker's own transport, as StaticVarInit makes it.
    HTTPClient = std::make_shared<http::Client>();
    HTTPClient->Transport = newWorkerTransport(transportSettingsOf(Cfg));
    Error err = moto_.Start();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(moto_.CreateBucket("src-bucket"));
    task_.SrcType = 6;
    task_.SrcAk = moto_.AccessKey();
    task_.SrcSk = moto_.SecretKey();
    task_.SrcEndpoint = moto_.Endpoint();
    task_.SrcRegion = MotoServer::kRegion;
    task_.SrcBucketName = "src-bucket";
  }
  void TearDown() override {
    Cfg.Worker.IsCheckInternalIP = savedCheck_;
    Cfg.HTTP.GetBodyStreamTimeout = savedTimeout_;
    HTTPClient = savedClient_;
  }
  SourceBuild Build(const std::string& key) {
    task_.SrcObjectName = key;
    return NewS3DataSource(task_, 5);
  }
  static std::string ReadAll(StreamBody& b) {
    auto [text, err] = io::ReadAll(*b.Reader);
    (void)b.Reader->Close();
    return text;
  }

  bool savedCheck_ = false;
  int64_t savedTimeout_ = 0;
  std::shared_ptr<http::Client> savedClient_;
  MotoServer moto_;
  common::TaskInfo task_;
};

TEST_F(S3SourceMoto, FillTableBodyReadsAclAndRefusals) {
  const std::string content = "0123456789";
  ASSERT_FALSE(moto_.PutObject("src-bucket", "dir/a b.txt", content,
                               {{"Cache-Control", "max-age=60"},
                                {"Content-Type", "text/plain"},
                                {"Content-Disposition", "inline"},
                                {"x-amz-meta-color", "blue"},
                                {"x-amz-storage-class", "STANDARD_IA"}}));
  // The path style that an IP endpoint gets is what moto answers on 127.0.0.1.
  auto [client, cerr] = getS3Client(task_.SrcAk, task_.SrcSk, task_.SrcRegion, task_.SrcEndpoint);
  ASSERT_FALSE(cerr) << cerr.Text();
  EXPECT_EQ(client->Core().Options().addressing, vendor_clients::common::Addressing::kPath);

  task_.ObjectSize = 99;
  task_.ObjectCRC64 = "from-list";
  SourceBuild b = Build("dir/a b.txt");
  ASSERT_FALSE(b.Err) << b.Err.Text();
  SourceMeta meta = b.Source->getMeta();
  ASSERT_TRUE(meta.Args);
  EXPECT_EQ(meta.StorageClass, "STANDARD_IA");
  EXPECT_EQ(meta.Args->StorageClass, "STANDARD_IA");
  EXPECT_EQ(meta.Args->CacheControl, "max-age=60");
  EXPECT_EQ(meta.Args->ContentType, "text/plain");
  EXPECT_EQ(meta.Args->ContentDisposition, "inline");
  EXPECT_EQ(meta.Args->ContentLength, 10);
  EXPECT_TRUE(meta.Args->UserMeta.empty());
  EXPECT_EQ(meta.Args->CannedAcl, "");
  // An HTTP date in GMT that the road's KEEP_NEWER comparison reads.
  EXPECT_FALSE(parseGMTToUnix(b.Source->getLastModified()).err) << b.Source->getLastModified();
  // S3 writes nothing back: the list's size and digest stay.
  EXPECT_EQ(task_.ObjectSize, 99);
  EXPECT_EQ(task_.ObjectCRC64, "from-list");

  {
    auto [body, err] = b.Source->getBodyStream({false, 0, 0, 10});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(body.Size, 10);
    EXPECT_EQ(ReadAll(body), content);
  }
  {
    auto [body, err] = b.Source->getBodyStream({true, 2, 4, 3});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ReadAll(body), "234");
  }
  {
    // 416 from the peer: the request failed.
    auto [body, err] = b.Source->getBodyStream({true, 20, 29, 10});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("get source object error: InvalidRange", 0), 0u) << err.Text();
  }

  // The ACL step.
  ASSERT_FALSE(moto_.PutObject("src-bucket", "public", "p", {{"x-amz-acl", "public-read"}}));
  ASSERT_FALSE(moto_.PutObject("src-bucket", "private", "q"));
  ASSERT_FALSE(moto_.PutObject("src-bucket", "all-full", "r"));
  ASSERT_FALSE(moto_.PutObjectAcl(
      "src-bucket", "all-full",
      {{"x-amz-grant-full-control", "uri=\"http://acs.amazonaws.com/groups/global/AllUsers\""}}));
  task_.DstACL = "SAME_AS_SOURCE";
  for (const auto& [key, want] :
       {std::pair{"public", "public-read"}, std::pair{"private", "private"},
        std::pair{"all-full", "private"}}) {
    SCOPED_TRACE(key);
    SourceBuild a = Build(key);
    ASSERT_FALSE(a.Err) << a.Err.Text();
    EXPECT_EQ(a.Source->getMeta().Args->CannedAcl, want);
  }
  task_.DstACL = "";

  // A missing key: the head request's error, unchanged, and its warning.
  testing::WarnCapture warns;
  SourceBuild missing = Build("no/such/key");
  ASSERT_TRUE(missing.Err);
  ASSERT_EQ(warns.Lines().size(), 1u);
  EXPECT_EQ(warns.Lines()[0], "[logid:5] head object error: " + missing.Err.Text());
  auto se = errors::As<vendor_clients::common::ServiceError>(missing.Err);
  ASSERT_TRUE(se) << missing.Err.Text();
  EXPECT_EQ(se->StatusCode, 404);

  // A wrong secret: the peer refuses the signature. A fresh key, so no kept client helps.
  task_.SrcSk = "not-the-secret";
  SourceBuild refused = Build("dir/a b.txt");
  ASSERT_TRUE(refused.Err);
  se = errors::As<vendor_clients::common::ServiceError>(refused.Err);
  ASSERT_TRUE(se) << refused.Err.Text();
  EXPECT_EQ(se->StatusCode, 403);
}

TEST_F(S3SourceMoto, ArchivedObjectBeforeAndAfterItsRestore) {
  ASSERT_FALSE(
      moto_.PutObject("src-bucket", "cold", "frozen", {{"x-amz-storage-class", "GLACIER"}}));
  SourceBuild b = Build("cold");
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(b.Err.Text(),
            "source storage class: GLACIER not allow download, it must be retrieved after thawing");
  ASSERT_FALSE(moto_.RestoreObject("src-bucket", "cold", 2));
  b = Build("cold");
  ASSERT_FALSE(b.Err) << b.Err.Text();
  EXPECT_EQ(b.Source->getMeta().Args->StorageClass, "COLD");
  EXPECT_EQ(b.Source->getMeta().StorageClass, "GLACIER");
  auto [body, err] = b.Source->getBodyStream({false, 0, 0, 6});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadAll(body), "frozen");
}

TEST_F(S3SourceMoto, TheRoadCopiesFromMotoToTheObjectStoreAndVerifies) {
  RegisterKinds();
  emulators::ObjectStoreEmulator store;
  ASSERT_TRUE(store.Start());
  store.Service().AddCredential("DSTAK", "DSTSK");
  const int64_t savedThreshold = MultipartUploadThreshold, savedBlock = BlockSize,
                savedConcurrency = MultiMaxConcurrency, savedRetry = MaxRetry;
  MultipartUploadThreshold = 200'000;
  BlockSize = 100 * 1024;
  MultiMaxConcurrency = 3;
  MaxRetry = 2;
  const std::string small = "a small object", large = Pattern(450'000);
  ASSERT_FALSE(moto_.PutObject("src-bucket", "dir/small a.txt", small));
  ASSERT_FALSE(moto_.PutObject("src-bucket", "large.bin", large));
  for (const auto& [name, content] : {std::pair{std::string("dir/small a.txt"), small},
                                      std::pair{std::string("large.bin"), large}}) {
    SCOPED_TRACE(name);
    common::TaskInfo t = task_;
    t.SrcObjectName = name;
    t.DstType = 0;
    t.DstAk = "DSTAK";
    t.DstSk = "DSTSK";
    t.DstEndpoint = store.Endpoint();
    t.DstBucketName = "dst";
    t.DstObjectName = name;
    t.DstStorageClass = "SAME_AS_SOURCE";
    t.ObjectSize = static_cast<int64_t>(content.size());
    t.Strategy = 0;
    NewTaskResult nt = NewTask(t, 9);
    ASSERT_FALSE(nt.err) << nt.err.Text();
    ASSERT_TRUE(nt.task);
    TaskResult r = nt.task->Run({3, std::chrono::milliseconds(1)});
    EXPECT_EQ(r.Code, RUK_OK) << (r.Err ? r.Err.Text() : "");
    EXPECT_EQ(store.Content("dst", name), content);
  }
  EXPECT_TRUE(store.Object("dst", "large.bin")->multipart);
  MultipartUploadThreshold = savedThreshold;
  BlockSize = savedBlock;
  MultiMaxConcurrency = savedConcurrency;
  MaxRetry = savedRetry;
}

// An object replaced on moto while it is copied: moto refuses the reads pinned to the ETag looked
// up (412), so the copy fails (28 with the upload aborted, 24 for a single copy) and nothing is
// completed; in a versioned bucket the reads name the version looked up, which moto still serves,
// and the copy is that version whole.
TEST_F(S3SourceMoto, AnObjectReplacedDuringTheRoadIsNeverCopiedFromTwoVersions) {
  RegisterKinds();
  emulators::ObjectStoreEmulator store;
  ASSERT_TRUE(store.Start());
  store.Service().AddCredential("DSTAK", "DSTSK");
  struct Restore {
    int64_t threshold = MultipartUploadThreshold, block = BlockSize;
    int64_t concurrency = MultiMaxConcurrency, retry = MaxRetry;
    ~Restore() {
      MultipartUploadThreshold = threshold;
      BlockSize = block;
      MultiMaxConcurrency = concurrency;
      MaxRetry = retry;
    }
  } restore;
  MultipartUploadThreshold = 200'000;
  BlockSize = 100 * 1024;
  MultiMaxConcurrency = 1;  // parts one after the other: the replacement falls after part 1
  MaxRetry = 2;
  ASSERT_FALSE(moto_.CreateBucket("versioned"));
  ASSERT_FALSE(moto_.EnableVersioning("versioned"));
  struct Case {
    const char* bucket;
    size_t size;
    WorkerErrorCodeType want;
  } cases[] = {
      {"src-bucket", 450'000, DEST_UPLOAD_PART_ERROR},
      {"src-bucket", 1'000, DEST_GET_SOURCE_ERROR},
      {"versioned", 450'000, RUK_OK},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.bucket) + "-" + std::to_string(c.size);
    SCOPED_TRACE(name);
    const std::string before = Pattern(c.size), after = Pattern(c.size).replace(0, 5, "later");
    ASSERT_FALSE(moto_.PutObject(c.bucket, name, before));
    const bool multipart = c.size > 200'000;
    testing::HookedKind hooked(
        common::SourceKind::kS3, [&] { ASSERT_FALSE(moto_.PutObject(c.bucket, name, after)); },
        multipart ? testing::HookedSource::kAfterFirstRead
                  : testing::HookedSource::kBeforeFirstRead);
    common::TaskInfo t = task_;
    t.SrcBucketName = c.bucket;
    t.SrcObjectName = t.DstObjectName = name;
    t.DstType = 0;
    t.DstAk = "DSTAK";
    t.DstSk = "DSTSK";
    t.DstEndpoint = store.Endpoint();
    t.DstBucketName = "dst";
    t.DstStorageClass = "SAME_AS_SOURCE";
    t.ObjectSize = static_cast<int64_t>(c.size);
    testing::WarnCapture warns;
    auto r = testing::RunRoad(t, std::chrono::seconds(120));
    ASSERT_TRUE(r) << "the road did not end";
    EXPECT_EQ(r->Code, c.want) << (r->Err ? r->Err.Text() : "");
    if (c.want == RUK_OK) {
      EXPECT_EQ(store.Content("dst", name), before);
      continue;
    }
    EXPECT_FALSE(store.Object("dst", name));
    EXPECT_EQ(store.UploadsInProgress(), 0u);
    bool refused = false;
    for (const std::string& line : warns.Lines()) {
      refused = refused || (line.find("get source object error: the source object changed after "
                                      "it was looked up (etag ") != std::string::npos &&
                            line.find("PreconditionFailed") != std::string::npos);
    }
    EXPECT_TRUE(refused);
  }
}

}  // namespace
}  // namespace tarnwell::mig_worker
