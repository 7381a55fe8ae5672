// Objects that change while the eight vendor sources (S3, COS, KS3, OSS, OBS, TOS, FDS, KODO)
// copy them, through the whole road into the ruk destination (the object store emulator): each
// store on its loopback emulation (VersionedObject), which honours "If-Match" or ignores it as a
// cache would, and replaces the object between two reads. An object replaced after the first part
// of a multipart copy, or between the lookup and a whole read, must never be reported copied: the
// read fails with the source's text of a changed object (code 28 with the upload aborted, or 24),
// whether the store refused the condition (412) or ignored it (the reply's own validators differ
// from the lookup's). An unchanged object is copied with one request per part, each carrying the
// condition its store honours; a store that keeps versions still serves the one looked up.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "emulators/object_store/object_store_emulator.h"
#include "http/header_url.h"
#include "mig_worker/access_capture.h"
#include "mig_worker/configure.h"
#include "mig_worker/kinds.h"
#include "mig_worker/road_harness.h"
#include "mig_worker/scripted_kinds.h"
#include "mig_worker/static_var.h"
#include "mig_worker/vendor_emulation.h"
#include "safehttp/safehttp.h"

namespace tarnwell::mig_worker {
namespace {

using common::SourceKind;
using emulators::RecordedRequest;
using testing::HookedSource;
using testing::StoreStyle;
using testing::VersionedObject;

struct VendorKind {
  const char* name;
  SourceKind kind;
  bool ifMatch;   // its store documents "If-Match" on GET: the reads carry it
  bool versions;  // its store can keep versions (and names them in its replies)
  StoreStyle style;
};

const VendorKind kKinds[] = {
    {"S3", SourceKind::kS3, true, true, {"x-amz-version-id", true, false, {}}},
    {"COS", SourceKind::kCOS, true, true, {"x-cos-version-id", true, false, {}}},
    {"KS3", SourceKind::kKS3, true, false, {"", true, false, {}}},
    {"OSS",
     SourceKind::kOSS,
     true,
     true,
     {"x-oss-version-id", true, false, {{"x-oss-storage-class", "Standard"}}}},
    {"OBS", SourceKind::kOBS, true, true, {"x-obs-version-id", true, false, {}}},
    {"TOS",
     SourceKind::kTOS,
     true,
     true,
     {"x-tos-version-id", true, true, {{"x-tos-storage-class", "STANDARD"}}}},
    // No ETag in FDS's replies here: its Last-Modified and the length are what a read can compare.
    {"FDS", SourceKind::kFDS, false, false, {"", false, false, {}}},
    {"KODO", SourceKind::kKODO, false, false, {"", true, false, {}}},
};

enum class Change {
  kNone,
  kReplaced,     // same size, new ETag and Last-Modified
  kLonger,       // a longer object whose replies carry no ETag and no Last-Modified
  kVersionKept,  // replaced in a store that keeps the version looked up
};

struct Case {
  const char* name;
  bool multipart;
  Change change;
  bool honour;  // the store honours "If-Match" (a kind that sends none meets no condition)
};

const Case kCases[] = {
    {"MultipartReplacedAfterPart1Honoured", true, Change::kReplaced, true},
    {"MultipartReplacedAfterPart1Ignored", true, Change::kReplaced, false},
    {"MultipartReplacedByALongerObjectWithoutValidators", true, Change::kLonger, false},
    {"SingleReplacedBeforeItsReadHonoured", false, Change::kReplaced, true},
    {"SingleReplacedBeforeItsReadIgnored", false, Change::kReplaced, false},
    {"MultipartUnchanged", true, Change::kNone, true},
    {"SingleUnchanged", false, Change::kNone, true},
    {"MultipartReplacedWhileTheVersionLookedUpIsKept", true, Change::kVersionKept, true},
};

struct Param {
  const VendorKind* kind;
  const Case* c;
};

std::vector<Param> AllParams() {
  std::vector<Param> out;
  for (const VendorKind& k : kKinds) {
    for (const Case& c : kCases) {
      if (c.change == Change::kVersionKept && !k.versions) continue;
      out.push_back({&k, &c});
    }
  }
  return out;
}

constexpr int64_t kMultipartSize = 300'000;  // three parts of 100 KiB
constexpr int64_t kSingleSize = 1'000;

class ChangedVendorSources : public testing::VendorEmulatorTest,
                             public ::testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {
    VendorEmulatorTest::SetUp();
    if (HasFatalFailure()) return;
    saved_ = {MultipartUploadThreshold, MaxRetry, MultiMaxConcurrency, BlockSize};
    savedSafe_ = SafeHTTPClient;
    savedRsHost_ = Cfg.Worker.KodoResourceHost;
    savedMem_ = Cfg.Worker.MemUsedThreshHold;
    savedTimeout_ = Cfg.HTTP.GetBodyStreamTimeout;
    MultipartUploadThreshold = 200'000;
    MaxRetry = 2;
    MultiMaxConcurrency = 1;  // parts one after the other: a replacement falls after part 1
    BlockSize = 100 * 1024;
    Cfg.Worker.MemUsedThreshHold = 0;
    Cfg.HTTP.GetBodyStreamTimeout = 60;
    // KODO's downloads go through the safe client, dialled to the emulator as well.
    SafeHTTPClient = std::make_shared<safehttp::Client>();
    SafeHTTPClient->Mode = safehttp::ModeOpen;
    SafeHTTPClient->Transport = transport_;
    Cfg.Worker.KodoResourceHost = "http://rs.kodo.test:" + port_;
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("DSTAK", "DSTSK");
    RegisterKinds();
  }
  void TearDown() override {
    MultipartUploadThreshold = saved_[0];
    MaxRetry = saved_[1];
    MultiMaxConcurrency = saved_[2];
    BlockSize = saved_[3];
    SafeHTTPClient = savedSafe_;
    Cfg.Worker.KodoResourceHost = savedRsHost_;
    Cfg.Worker.MemUsedThreshHold = savedMem_;
    Cfg.HTTP.GetBodyStreamTimeout = savedTimeout_;
    VendorEmulatorTest::TearDown();
  }

  // The task copying the kind's object "moving" of size bytes to dst/moving.
  common::TaskInfo Task(const VendorKind& k, int64_t size) {
    common::TaskInfo t = BaseTask(common::KindCode(k.kind), "moving");
    EXPECT_FALSE(t.SrcEndpoint.empty()) << "not a vendor kind";
    if (k.kind == SourceKind::kKS3) t.SrcStorageClass = "STANDARD";
    t.ObjectSize = size;
    t.DstType = 0;
    t.DstAk = "DSTAK";
    t.DstSk = "DSTSK";
    t.DstEndpoint = store_.Endpoint();
    t.DstBucketName = "dst";
    t.DstObjectName = "moving";
    t.DstStorageClass = "SAME_AS_SOURCE";
    return t;
  }
  // The source's requests of the object (the Kodo probe, a GET of one byte, counted apart).
  struct Requests {
    size_t heads = 0, probes = 0;
    std::vector<RecordedRequest> reads;
  };
  Requests ObjectRequests() {
    Requests out;
    for (const auto& r : emu_->Requests()) {
      if (r.path != "/moving" && r.path != "/src-bucket/moving") continue;
      if (r.method == "HEAD") {
        ++out.heads;
      } else if (r.Header("Range") == "bytes=0-0") {
        ++out.probes;
      } else {
        out.reads.push_back(r);
      }
    }
    return out;
  }
  // The parts (or the single put) the destination wrote.
  size_t Writes() {
    size_t n = 0;
    for (const auto& r : store_.Service().Requests()) {
      n += r.method == "PUT" && r.path == "/dst/moving" && r.status == 200;
    }
    return n;
  }

  emulators::ObjectStoreEmulator store_;

 private:
  std::array<int64_t, 4> saved_{};
  std::shared_ptr<safehttp::Client> savedSafe_;
  std::string savedRsHost_;
  int64_t savedMem_ = 0;
  int64_t savedTimeout_ = 0;
};

TEST_P(ChangedVendorSources, CopiedOnlyFromOneVersion) {
  const VendorKind& k = *GetParam().kind;
  const Case& c = *GetParam().c;
  const int64_t size = c.multipart ? kMultipartSize : kSingleSize;
  const std::string before = testing::Pattern(size, 31);
  const std::string after = testing::Pattern(size + (c.change == Change::kLonger ? 1000 : 0), 32);
  VersionedObject object(*emu_, "moving", k.style, before, c.change == Change::kVersionKept);
  object.HonourConditions(c.honour);
  if (k.kind == SourceKind::kKODO) object.ServeKodoStat(*emu_);
  const std::string lookedUpETag = object.ETag(), lookedUpVersion = object.VersionId();

  std::optional<testing::HookedKind> hooked;
  if (c.change != Change::kNone) {
    hooked.emplace(
        k.kind, [&] { object.Replace(after, c.change != Change::kLonger); },
        c.multipart ? HookedSource::kAfterFirstRead : HookedSource::kBeforeFirstRead);
  }
  common::TaskInfo t = Task(k, size);
  testing::WarnCapture warns;
  auto r = testing::RunRoad(t, std::chrono::seconds(60));
  ASSERT_TRUE(r) << "the road did not end";
  const std::string text = r->Err ? r->Err.Text() : "";
  const Requests reqs = ObjectRequests();
  EXPECT_EQ(reqs.heads, k.kind == SourceKind::kKODO ? 0u : 1u);
  EXPECT_EQ(reqs.probes, k.kind == SourceKind::kKODO ? 1u : 0u);
  for (const auto& read : reqs.reads) {
    SCOPED_TRACE(read.Header("Range"));
    EXPECT_EQ(read.Header("If-Match"), k.ifMatch ? lookedUpETag : "");
    const std::string pinnedVersion = "versionId=" + http::QueryEscape(lookedUpVersion);
    if (lookedUpVersion.empty()) {
      EXPECT_EQ(read.raw_query.find("versionId"), std::string::npos) << read.raw_query;
    } else {
      EXPECT_NE(read.raw_query.find(pinnedVersion), std::string::npos) << read.raw_query;
    }
  }

  if (c.change == Change::kNone || c.change == Change::kVersionKept) {
    // Copied whole from the version looked up, with one read per part and no request besides.
    EXPECT_EQ(r->Code, RUK_OK) << text;
    EXPECT_EQ(store_.Content("dst", "moving"), before);
    EXPECT_EQ(reqs.reads.size(), Writes());
    EXPECT_EQ(reqs.reads.size(), c.multipart ? 3u : 1u);
    return;
  }
  EXPECT_NE(r->Code, RUK_OK);
  EXPECT_EQ(r->Code, c.multipart ? DEST_UPLOAD_PART_ERROR : DEST_GET_SOURCE_ERROR) << text;
  EXPECT_FALSE(store_.Object("dst", "moving"));  // nothing completed, nothing mixed
  EXPECT_EQ(store_.UploadsInProgress(), 0u);     // the multipart upload aborted
  // The read's text (the task's own for a single copy; a multipart copy's names the upload, and
  // the part's read is in the warning of the destination).
  const std::string changed =
      "get source object error: the source object changed after it was looked up (";
  const bool refused = c.honour && k.ifMatch;
  std::string read;
  for (const std::string& line : warns.Lines()) {
    if (line.find(changed) != std::string::npos) read = line.substr(line.find(changed));
  }
  if (!c.multipart) {
    EXPECT_EQ(text.find(changed), text.find("get source object error: ")) << text;
    read = text.substr(std::min(text.size(), text.find(changed)));
  }
  ASSERT_EQ(read.rfind(changed, 0), 0u) << text;
  EXPECT_NE(read.find(refused ? "PreconditionFailed" : "the read found"), std::string::npos)
      << read;
  // No address, so no signed query, in either text.
  for (const std::string& shown : {text, read}) {
    EXPECT_EQ(shown.find("://"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("token="), std::string::npos) << shown;
  }
  bool answered412 = false;
  for (const auto& read : reqs.reads) answered412 = answered412 || read.status == 412;
  EXPECT_EQ(answered412, refused);
}

INSTANTIATE_TEST_SUITE_P(EightKinds, ChangedVendorSources, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(info.param.kind->name) + "_" + info.param.c->name;
                         });

}  // namespace
}  // namespace tarnwell::mig_worker
