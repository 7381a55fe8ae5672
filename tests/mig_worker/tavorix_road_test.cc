// The TAVORIX sources on the task road, with the ruk destination against the object store
// emulator: a copy whose single-part ETag passes the MD5 validation, one into an object of parts
// (reported by the object's ETag), a WebHDFS file copied in
// parts, an existing target kept (the source still built for its digests), a vanished object
// skipped; and through the worker, the skip as the agent receives it and as the access line
// shows it.
#include <gtest/gtest.h>

#include "emulators/object_store/object_store_emulator.h"
#include "emulators/tavorix/tavorix_emulators.h"
#include "mig_worker/configure.h"
#include "mig_worker/destinations/ruk_destination.h"
#include "mig_worker/safe_client_scope.h"
#include "mig_worker/sources/tavorix_source.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"
#include "util/crc.h"
#include "util/md5.h"

namespace tarnwell::mig_worker {
namespace {

using emulators::ObjectStoreEmulator;
using emulators::TavorixObjectService;
using emulators::WebHDFSCluster;

constexpr const char* kContent = "0123456789";
constexpr const char* kEtag = "\"781e5e245d69b566979b86e28d23f2c7\"";  // MD5 of kContent
constexpr const char* kBase64 = "eB5eJF1ptWaXm4bijSPyxw==";

class TavorixRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    savedCfg_ = Cfg;
    Cfg = Configure();
    saved_ = {MultipartUploadThreshold, MaxRetry, MultiMaxConcurrency, BlockSize};
    MultipartUploadThreshold = 300'000;
    MaxRetry = 1;
    MultiMaxConcurrency = 4;
    BlockSize = 100 * 1024;
    oldSrc16_ = RegisterDataSource(common::SourceKind::kTAVORIX, NewTAVORIXDataSource);
    oldSrc17_ = RegisterDataSource(common::SourceKind::kTAVORIXHDFS, NewTAVORIXHDFSDataSource);
    oldDst_ = RegisterDataDestination(common::DestinationKind::kRUK, NewRUKDataDestination);
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("DSTAK", "DSTSK");
    ASSERT_TRUE(svc_.Start());
    ASSERT_TRUE(hdfs_.Start());
  }
  void TearDown() override {
    RegisterDataSource(common::SourceKind::kTAVORIX, oldSrc16_);
    RegisterDataSource(common::SourceKind::kTAVORIXHDFS, oldSrc17_);
    RegisterDataDestination(common::DestinationKind::kRUK, oldDst_);
    MultipartUploadThreshold = saved_[0];
    MaxRetry = saved_[1];
    MultiMaxConcurrency = saved_[2];
    BlockSize = saved_[3];
    Cfg = savedCfg_;
  }
  common::TaskInfo Task(int32_t kind, const std::string& name) {
    common::TaskInfo t;
    t.TaskID = "t-" + name;
    t.SrcType = kind;
    t.SrcObjectName = name;
    t.SrcBucketName = "customer";  // the road asks for one of every object source
    if (kind == 16) {
      t.SrcObjectURL = "http://" + svc_.Endpoint() + "/" + name;
      t.SrcEndpoint = "127.0.0.1";
    } else {
      t.SrcEndpoint = hdfs_.Base();
    }
    t.DstType = 0;
    t.DstAk = "DSTAK";
    t.DstSk = "DSTSK";
    t.DstEndpoint = store_.Endpoint();
    t.DstBucketName = "dst";
    t.DstObjectName = name;
    t.DstStorageClass = "STANDARD";
    return t;
  }
  struct Outcome {
    bool skip = false;
    Error buildErr;
    TaskResult result;
  };
  Outcome road(common::TaskInfo& t) {
    Outcome o;
    NewTaskResult n = NewTask(t, 7);
    o.skip = n.skip;
    o.buildErr = n.err;
    if (n.task) o.result = n.task->Run({3, std::chrono::nanoseconds(0)});
    return o;
  }

  testing::SafeClientScope client_{false};
  ObjectStoreEmulator store_;
  TavorixObjectService svc_;
  WebHDFSCluster hdfs_;
  Configure savedCfg_;
  std::array<int64_t, 4> saved_{};
  DataSourceConstructor oldSrc16_, oldSrc17_;
  DataDestinationConstructor oldDst_;
};

TEST_F(TavorixRoad, SinglePartEtagPassesTheMd5Validation) {
  svc_.Put("/obj.txt", {kContent, "", kEtag, "Mon, 02 Jan 2006 15:04:05 GMT", false});
  common::TaskInfo t = Task(16, "obj.txt");
  t.EnableMD5Validation = true;
  t.ListObjectMD5 = kEtag;
  Outcome o = road(t);
  ASSERT_FALSE(o.buildErr) << o.buildErr.Text();
  EXPECT_EQ(o.result.Code, RUK_OK) << (o.result.Err ? o.result.Err.Text() : "");
  EXPECT_EQ(store_.Content("dst", "obj.txt"), std::string(kContent));
  // The texts as the two sides gave them.
  EXPECT_EQ(t.ObjectMD5, kEtag);
  EXPECT_FALSE(t.RUKObjectMD5.empty());
  // The Base64 digest went to the store with the upload, which checked it.
  bool sent = false;
  for (const auto& r : store_.Service().Requests()) {
    if (r.method == "PUT" && r.Header("Content-Md5") == kBase64) sent = true;
  }
  EXPECT_TRUE(sent);
}

// Into an object completed from parts the report's RUKObjectMD5 is the object's ETag (the TAVORIX
// rule), not an MD5; what the MD5 validation compared is each part's Content-MD5, which the store
// checked, and the MD5 of the bytes read, held against the service's single-upload ETag.
TEST_F(TavorixRoad, MultipartCopyReportsTheObjectsEtagWhileThePartsWereCompared) {
  std::string big(350'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 13 + i / 777) % 26);
  util::Md5 md5;
  ASSERT_FALSE(md5.Write(big.data(), big.size()).err);
  const std::string etag = "\"" + md5.SumHex() + "\"";
  svc_.Put("/big.bin", {big, "", etag, "", false});
  common::TaskInfo t = Task(16, "big.bin");
  t.EnableMD5Validation = true;
  t.ListObjectMD5 = etag;
  Outcome o = road(t);
  ASSERT_FALSE(o.buildErr) << o.buildErr.Text();
  ASSERT_EQ(o.result.Code, RUK_OK) << (o.result.Err ? o.result.Err.Text() : "");
  auto stored = store_.Object("dst", "big.bin");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->etag.find('-'), std::string::npos) << stored->etag;
  EXPECT_EQ(t.ObjectMD5, etag);             // the service's ETag, quotes and all
  EXPECT_EQ(t.RUKObjectMD5, stored->etag);  // the object's ETag, "...-4"
  size_t parts = 0;
  for (const auto& r : store_.Service().Requests()) {
    if (r.method == "PUT" && r.raw_query.find("partNumber=") != std::string::npos) {
      ++parts;
      EXPECT_FALSE(r.Header("Content-Md5").empty()) << r.raw_query;
      EXPECT_EQ(r.status, 200);
    }
  }
  EXPECT_EQ(parts, 4u);
}

// The list line's CRC-64 (and the service's, where it sends one) is what the bytes read are held
// against, validation or not: a list digest that the bytes do not have fails the copy with 22.
TEST_F(TavorixRoad, AListCrc64ThatTheBytesDoNotHaveEndsWith22) {
  const std::string crc = std::to_string(util::Crc64Checksum(kContent));
  struct Case {
    const char* name;
    std::string header, list;
    WorkerErrorCodeType code;
  } cases[] = {
      {"the list's, without the service's", "", "4421", codeCRC64Mismatch},
      {"the list's and the service's, alike", "4421", "4421", codeCRC64Mismatch},
      {"the right one in the list", "", crc, RUK_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.Put("/listed.txt", {kContent, c.header, kEtag, "", false});
    common::TaskInfo t = Task(16, "listed.txt");
    t.ListObjectCRC64 = c.list;
    Outcome o = road(t);
    ASSERT_FALSE(o.buildErr) << o.buildErr.Text();
    EXPECT_EQ(o.result.Code, c.code);
    if (c.code != RUK_OK) {
      ASSERT_TRUE(o.result.Err);
      EXPECT_EQ(
          o.result.Err.Text(),
          "validate crc64-ecma failed, source declared crc64: 4421, crc64 of the bytes read: " +
              crc);
    }
  }
}

TEST_F(TavorixRoad, WebHDFSFileCopiedInParts) {
  std::string big(350'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 999) % 26);
  hdfs_.Put("/d/big file?.bin", {big});
  common::TaskInfo t = Task(17, "/d/big file?.bin");
  t.DstObjectName = "d/big.bin";
  t.ObjectSize = static_cast<int64_t>(big.size());
  Outcome o = road(t);
  ASSERT_FALSE(o.buildErr) << o.buildErr.Text();
  EXPECT_EQ(o.result.Code, RUK_OK) << (o.result.Err ? o.result.Err.Text() : "");
  EXPECT_EQ(store_.Content("dst", "d/big.bin"), big);
  size_t ranged = 0;
  for (const auto& r : hdfs_.Reads()) {
    EXPECT_EQ(r.path, "/webhdfs/v1/d/big file?.bin");
    if (r.offset) ++ranged;
  }
  EXPECT_GE(ranged, 2u);
}

TEST_F(TavorixRoad, ExistingTargetKeptAndVanishedObjectSkipped) {
  svc_.Put("/kept.txt", {kContent, "4421", kEtag, "", false});
  ASSERT_TRUE(store_.Seed("dst", "kept.txt", "old"));
  common::TaskInfo k = Task(16, "kept.txt");
  k.Strategy = 1;  // KEEP_DESTINATION
  Outcome o = road(k);
  EXPECT_TRUE(o.skip);
  EXPECT_FALSE(o.buildErr);
  EXPECT_EQ(k.ObjectCRC64, "4421");
  EXPECT_EQ(k.ObjectMD5, kEtag);
  EXPECT_EQ(store_.Content("dst", "kept.txt"), std::string("old"));

  common::TaskInfo v = Task(16, "vanished.txt");
  o = road(v);
  EXPECT_TRUE(o.skip);
  EXPECT_EQ(o.buildErr.Text(), "source object: vanished.txt not exits");
  EXPECT_FALSE(store_.Object("dst", "vanished.txt"));

  hdfs_.Put("/changed", {"grown since the list"});
  common::TaskInfo h = Task(17, "/changed");
  h.DstObjectName = "changed";
  h.ObjectSize = 5;
  o = road(h);
  EXPECT_TRUE(o.skip);
  EXPECT_EQ(o.buildErr.Text(), "file size mismatch: actual=20, expected=5");
}

}  // namespace
}  // namespace tarnwell::mig_worker
