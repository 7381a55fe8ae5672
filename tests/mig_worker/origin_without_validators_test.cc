// HTTP origins that send no strong ETag and no Last-Modified (nothing at all, or a weak ETag
// only), on loopback. The ranges of a copy in parts come from one response of the whole object:
// an object replaced by another of its size after its first range was served is copied whole as
// the version that response was of, never as a mixture, into the object store in parts and into
// files in chunks, with and without the MD5. A response cut off mid-copy is read again from its
// first byte and held to the bytes already handed out: unchanged, the copy completes; replaced,
// it fails as changed and the next lease copies the new version. The sources on their own: parts
// asked for out of order from several threads, a range asked for again, and a new attempt. The
// customer's object service without a strong ETag, a Last-Modified and a CRC-64 likewise.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulators/object_store/object_store_emulator.h"
#include "emulators/origin_emulator.h"
#include "emulators/tavorix/tavorix_emulators.h"
#include "mig_worker/configure.h"
#include "mig_worker/destinations/fs_destination.h"
#include "mig_worker/destinations/ruk_destination.h"
#include "mig_worker/road_harness.h"
#include "mig_worker/safe_client_scope.h"
#include "mig_worker/scripted_kinds.h"
#include "mig_worker/sources/http_source.h"
#include "mig_worker/sources/tavorix_source.h"
#include "mig_worker/sources/vorda_source.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"
#include "support/files.h"
#include "util/md5.h"

namespace tarnwell::mig_worker {
namespace {

using emulators::ObjectStoreEmulator;
using emulators::OriginEmulator;
using emulators::OriginFile;
using testing::HookedSource;
using testing::Pattern;

constexpr const char* kChanged = "the source object changed after it was looked up";
constexpr int64_t kMiB = 1 << 20;
constexpr size_t kSize = 4 * kMiB;  // four parts of 1 MiB

std::string md5Base64(const std::string& s) {
  util::Md5 m;
  (void)m.Write(s.data(), s.size());
  return m.SumBase64();
}

enum class Dst { kStore, kFiles };
enum class Tag { kNone, kWeak };

std::string tagName(Tag t) { return t == Tag::kNone ? "no validator" : "a weak ETag only"; }

class OriginWithoutValidators : public ::testing::Test {
 protected:
  void SetUp() override {
    TransportSettings s;  // the VORDA source's
    s.ConnectTimeout = std::chrono::seconds(5);
    s.LowSpeedTimeout = std::chrono::seconds(10);
    DefaultTransport = newWorkerTransport(s);
    Cfg.Worker.IsCheckInternalIP = false;
    Cfg.Worker.MemUsedThreshHold = 0;
    MaxRetry = 2;
    MultiMaxConcurrency = 3;
    BlockSize = kMiB;
    MultipartUploadThreshold = 0;  // every object in parts (chunks)
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("DSTAK", "DSTSK");
    ASSERT_TRUE(origin_.Start());
    oldRuk_ = RegisterDataDestination(common::DestinationKind::kRUK, NewRUKDataDestination);
    oldFs_ = RegisterDataDestination(common::DestinationKind::kFileSystem, NewFSDataDestination);
  }
  void TearDown() override {
    DefaultTransport = transport_;
    RegisterDataDestination(common::DestinationKind::kRUK, oldRuk_);
    RegisterDataDestination(common::DestinationKind::kFileSystem, oldFs_);
  }

  // The object as version v, with the validators tag gives it.
  void Put(const std::string& name, const std::string& content, Tag tag, int v,
           const std::function<void(OriginFile&)>& fault = {}) {
    OriginFile f(content);
    if (tag == Tag::kWeak) f.headers = {{"ETag", "W/\"" + name + "-v" + std::to_string(v) + "\""}};
    if (fault) fault(f);
    origin_.Put("/o/" + name, f);
  }
  common::TaskInfo Task(const std::string& name, Dst dst, bool md5) {
    common::TaskInfo t;
    t.TaskID = "t-" + name;
    t.SrcType = 9;
    t.SrcObjectURL = origin_.Url("/o/" + name + "?sig=SECRET");
    t.SrcObjectName = name;
    t.DstObjectName = name;
    t.EnableMD5Validation = md5;
    if (dst == Dst::kStore) {
      t.DstType = 0;
      t.DstAk = "DSTAK";
      t.DstSk = "DSTSK";
      t.DstEndpoint = store_.Endpoint();
      t.DstBucketName = "dst";
      t.DstStorageClass = "STANDARD";
    } else {
      t.DstType = 1;
      t.DstPrefix = dir_.path();
      EXPECT_FALSE(completeTaskInfo(t));
    }
    return t;
  }
  // The road with the HTTP source, hook run once the first read has returned (none: as built).
  std::optional<TaskResult> Road(common::TaskInfo& t, std::function<void()> hook = nullptr) {
    const bool tavorix = t.SrcType == 16;
    testing::SourceKindOverride kind(tavorix ? common::SourceKind::kTAVORIX
                                             : common::SourceKind::kHTTP,
                                     [&](common::TaskInfo& task, uint32_t logid) {
                                       SourceBuild b = tavorix ? NewTAVORIXDataSource(task, logid)
                                                               : NewHTTPDataSource(task, logid);
                                       if (b.Source && hook) {
                                         b.Source = std::make_unique<HookedSource>(
                                             std::move(b.Source), hook,
                                             HookedSource::kAfterFirstRead);
                                       }
                                       return b;
                                     });
    return testing::RunRoad(t, std::chrono::seconds(120));
  }
  std::optional<std::string> Written(Dst dst, const std::string& name) {
    if (dst == Dst::kStore) return store_.Content("dst", name);
    const std::string path = dir_.path() + "/" + name;
    if (!std::filesystem::exists(path)) return std::nullopt;
    return support::ReadFile(path);
  }
  // The object's body reads since the count was cleared (GETs after the lookup), and how many of
  // them asked for a range.
  struct Gets {
    size_t all = 0, ranged = 0;
  };
  Gets BodyGets(const std::string& name) {
    Gets out;
    bool lookup = true;
    for (const auto& r : origin_.Service().Requests()) {
      if (r.path != "/o/" + name || r.method != "GET") continue;
      if (lookup) {
        lookup = false;
        continue;
      }
      ++out.all;
      if (!r.Header("Range").empty()) ++out.ranged;
    }
    return out;
  }

  std::shared_ptr<http::Transport> transport_ = DefaultTransport;
  testing::RoadSettingsScope settings_;
  testing::SafeClientScope client_{false};
  support::TempDir dir_{"no_validators"};
  DataDestinationConstructor oldRuk_, oldFs_;
  ObjectStoreEmulator store_;
  OriginEmulator origin_;
};

TEST_F(OriginWithoutValidators, AnObjectReplacedAfterItsFirstRangeIsCopiedAsOneVersion) {
  struct Case {
    Dst dst;
    Tag tag;
    bool replaced, md5;
  };
  std::vector<Case> cases;
  for (Dst dst : {Dst::kStore, Dst::kFiles}) {
    for (Tag tag : {Tag::kNone, Tag::kWeak}) {
      for (bool replaced : {false, true}) cases.push_back({dst, tag, replaced, replaced});
    }
  }
  int seed = 0;
  for (const Case& c : cases) {
    const std::string name = "obj-" + std::to_string(seed);
    SCOPED_TRACE(std::string(c.dst == Dst::kStore ? "store in parts" : "file in chunks") + ", " +
                 tagName(c.tag) + (c.replaced ? ", replaced" : ", unchanged") +
                 (c.md5 ? ", md5" : ""));
    const std::string before = Pattern(kSize, ++seed), after = Pattern(kSize, ++seed);
    Put(name, before, c.tag, 1);
    common::TaskInfo t = Task(name, c.dst, c.md5);
    auto r =
        Road(t, c.replaced ? std::function<void()>([&] { Put(name, after, c.tag, 2); }) : nullptr);
    ASSERT_TRUE(r) << "the road did not end";
    ASSERT_EQ(r->Code, RUK_OK) << (r->Err ? r->Err.Text() : "");
    EXPECT_EQ(Written(c.dst, name), before);  // whole, and the version the response was of
    if (c.md5) {
      EXPECT_EQ(t.RUKObjectMD5, md5Base64(before));
    }
    // One response for the four parts: one GET of the whole object, no range asked for.
    Gets gets = BodyGets(name);
    EXPECT_EQ(gets.all, 1u);
    EXPECT_EQ(gets.ranged, 0u);
    EXPECT_EQ(store_.UploadsInProgress(), 0u);
    if (!c.replaced) continue;
    // The next lease copies the new version, whole.
    common::TaskInfo again = Task(name, c.dst, true);
    auto next = Road(again);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->Code, RUK_OK) << (next->Err ? next->Err.Text() : "");
    EXPECT_EQ(Written(c.dst, name), after);
    EXPECT_EQ(again.RUKObjectMD5, md5Base64(after));
  }
}

TEST_F(OriginWithoutValidators, AResponseCutOffIsReadAgainAndHeldToTheBytesHandedOut) {
  // One part at a time, so the cut falls in the third part's read, after two parts went out.
  MultiMaxConcurrency = 1;
  int seed = 100;
  for (Dst dst : {Dst::kStore, Dst::kFiles}) {
    for (bool replaced : {false, true}) {
      const std::string name = "cut-" + std::to_string(seed);
      SCOPED_TRACE(std::string(dst == Dst::kStore ? "store in parts" : "file in chunks") +
                   (replaced ? ", replaced" : ", unchanged"));
      const std::string before = Pattern(kSize, ++seed), after = Pattern(kSize, ++seed);
      Put(name, before, Tag::kNone, 1, [](OriginFile& f) { f.break_after = 5 * kMiB / 2; });
      common::TaskInfo t = Task(name, dst, false);
      // The answer under way keeps its cut; later answers are whole.
      auto r = Road(t, [&] { Put(name, replaced ? after : before, Tag::kNone, 2); });
      ASSERT_TRUE(r) << "the road did not end";
      if (!replaced) {
        // The fresh response had the bytes handed out before: the copy completes.
        ASSERT_EQ(r->Code, RUK_OK) << (r->Err ? r->Err.Text() : "");
        EXPECT_EQ(Written(dst, name), before);
        EXPECT_EQ(BodyGets(name).ranged, 0u);
        EXPECT_GE(BodyGets(name).all, 2u);
        continue;
      }
      EXPECT_EQ(r->Code, dst == Dst::kStore ? DEST_UPLOAD_PART_ERROR : DEST_GET_SOURCE_ERROR)
          << (r->Err ? r->Err.Text() : "");
      ASSERT_TRUE(r->Err);
      EXPECT_NE(r->Err.Text().find(kChanged), std::string::npos) << r->Err.Text();
      EXPECT_EQ(r->Err.Text().find("SECRET"), std::string::npos) << r->Err.Text();
      EXPECT_EQ(Written(dst, name), std::nullopt);  // nothing mixed, nothing at all
      EXPECT_EQ(store_.UploadsInProgress(), 0u);
      if (dst == Dst::kFiles) {
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
          EXPECT_EQ(e.path().filename().string().find(name), std::string::npos) << e.path();
        }
      }
      common::TaskInfo again = Task(name, dst, true);
      auto next = Road(again);
      ASSERT_TRUE(next);
      ASSERT_EQ(next->Code, RUK_OK) << (next->Err ? next->Err.Text() : "");
      EXPECT_EQ(Written(dst, name), after);
    }
  }
}

// An origin that cuts every response at the same byte: a fresh response that gets no further than
// one before it shows that no response will, so an attempt opens at most two of them after the
// first and then fails its copy with a clear error; the task's attempts, each with its own
// responses, bound what the object costs in GETs and bytes.
TEST_F(OriginWithoutValidators, AnOriginThatCutsEveryResponseIsGivenUpAfterTwoThatGetNoFurther) {
  constexpr int64_t kParts = 8;
  const std::string name = "always-cut";
  const std::string content = Pattern(kParts * kMiB, 300);
  for (Dst dst : {Dst::kStore, Dst::kFiles}) {
    SCOPED_TRACE(dst == Dst::kStore ? "store in parts" : "file in chunks");
    Put(name, content, Tag::kNone, 1, [](OriginFile& f) { f.break_after = 5 * kMiB / 2; });
    origin_.Service().ClearRequests();
    common::TaskInfo t = Task(name, dst, true);
    auto r = Road(t);
    ASSERT_TRUE(r) << "the road did not end";
    EXPECT_EQ(r->Code, dst == Dst::kStore ? DEST_UPLOAD_PART_ERROR : DEST_GET_SOURCE_ERROR);
    ASSERT_TRUE(r->Err);
    EXPECT_NE(r->Err.Text().find("broke off"), std::string::npos) << r->Err.Text();
    EXPECT_EQ(Written(dst, name), std::nullopt);
    // Three responses an attempt (the lookup's GET is not counted), each cut at 2.5 MiB.
    const Gets gets = BodyGets(name);
    EXPECT_LE(gets.all, static_cast<size_t>(3 * MaxRetry));
    EXPECT_EQ(gets.ranged, 0u);
    EXPECT_LE(origin_.BytesSent("/o/" + name), int64_t{3 * MaxRetry + 1} * (5 * kMiB / 2));
  }
}

// The customer's object service without a strong ETag, a Last-Modified and a CRC-64 (nothing, or
// a weak ETag only): the same one response, into the store in parts.
TEST_F(OriginWithoutValidators, ATavorixObjectReplacedAfterItsFirstRangeIsCopiedAsOneVersion) {
  emulators::TavorixObjectService svc;
  ASSERT_TRUE(svc.Start());
  int seed = 200;
  for (Tag tag : {Tag::kNone, Tag::kWeak}) {
    SCOPED_TRACE(tagName(tag));
    const std::string name = "tx-" + std::to_string(seed);
    const std::string before = Pattern(kSize, ++seed), after = Pattern(kSize, ++seed);
    auto put = [&](const std::string& content) {
      emulators::TavorixObjectService::Object o;
      o.content = content;
      if (tag == Tag::kWeak) o.etag = "W/\"" + name + "\"";  // the same for both versions
      svc.Put("/b/" + name, o);
    };
    put(before);
    common::TaskInfo t = Task(name, Dst::kStore, true);
    t.SrcType = 16;
    t.SrcObjectURL = "http://" + svc.Endpoint() + "/b/" + name + "?token=SECRET";
    t.SrcEndpoint = "127.0.0.1";
    t.SrcBucketName = "customer";
    svc.Emulator().ClearRequests();
    auto r = Road(t, [&] { put(after); });
    ASSERT_TRUE(r) << "the road did not end";
    ASSERT_EQ(r->Code, RUK_OK) << (r->Err ? r->Err.Text() : "");
    EXPECT_EQ(store_.Content("dst", name), before);
    size_t gets = 0, ranged = 0;
    for (const auto& req : svc.Emulator().Requests()) {
      if (req.path != "/b/" + name || req.method != "GET") continue;
      ++gets;
      if (!req.Header("Range").empty()) ++ranged;
    }
    EXPECT_EQ(gets, 1u);
    EXPECT_EQ(ranged, 0u);
  }
}

// The two link kinds on their own: parts asked for at once, in reverse order, come from one
// response; a part asked for again comes from a fresh one that must have the same bytes; once
// the object changed no part is handed out, until a new attempt begins.
TEST_F(OriginWithoutValidators, TheLinkSourcesServeEveryPartFromOneVersion) {
  for (int32_t kind : {9, 12}) {
    SCOPED_TRACE(kind == 9 ? "http" : "vorda");
    const std::string name = "src-" + std::to_string(kind);
    const std::string before = Pattern(kSize, kind), after = Pattern(kSize, kind + 1);
    Put(name, before, Tag::kNone, 1);
    common::TaskInfo t;
    t.SrcType = kind;
    t.SrcObjectURL = origin_.Url("/o/" + name);
    t.SrcObjectName = name;
    t.ObjectSize = static_cast<int64_t>(kSize);
    SourceBuild b = kind == 9 ? NewHTTPDataSource(t, 7) : NewVORDADataSource(t, 7);
    ASSERT_FALSE(b.Err) << b.Err.Text();
    DataSource& src = *b.Source;
    auto part = [](int64_t k) { return PartInfo{true, k * kMiB, (k + 1) * kMiB - 1, kMiB}; };
    auto bytes = [&](int64_t k) {
      Result<StreamBody> got = src.getBodyStream(part(k));
      if (got.err) return "error: " + got.err.Text();
      auto closer = io::CloseOnExit(got.value.Reader);
      return io::ReadAll(*got.value.Reader).value;
    };
    auto want = [](const std::string& v, int64_t k) {
      return v.substr(static_cast<size_t>(k * kMiB), kMiB);
    };

    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (int64_t k = 3; k >= 0; --k) threads.emplace_back([&, k] { got[k] = bytes(k); });
    for (auto& th : threads) th.join();
    for (int64_t k = 0; k < 4; ++k) EXPECT_EQ(got[k], want(before, k)) << "part " << k;
    EXPECT_EQ(BodyGets(name).all, 1u);
    EXPECT_EQ(BodyGets(name).ranged, 0u);

    // Asked for again: a fresh response, held to what was handed out.
    EXPECT_EQ(bytes(1), want(before, 1));
    EXPECT_EQ(BodyGets(name).all, 2u);
    // Replaced: the response under way still has the old bytes; a fresh one has other bytes
    // where a part was handed out, and then no part of this attempt can be had any more.
    Put(name, after, Tag::kNone, 2);
    EXPECT_EQ(bytes(2), want(before, 2));
    EXPECT_NE(bytes(0).find(kChanged), std::string::npos);
    EXPECT_NE(bytes(3).find(kChanged), std::string::npos);
    EXPECT_EQ(BodyGets(name).all, 3u);

    // A new attempt copies whatever version its one response is of.
    src.beginAttempt();
    for (int64_t k = 0; k < 4; ++k) EXPECT_EQ(bytes(k), want(after, k)) << "part " << k;
    EXPECT_EQ(BodyGets(name).all, 4u);
    // A whole read is one GET as ever.
    Result<StreamBody> whole = src.getBodyStream({false, 0, 0, static_cast<int64_t>(kSize)});
    ASSERT_FALSE(whole.err) << whole.err.Text();
    EXPECT_EQ(io::ReadAll(*whole.value.Reader).value, after);
    (void)whole.value.Reader->Close();
    EXPECT_EQ(BodyGets(name).all, 5u);

    // Ranges of other bounds than the bytes kept for them: the kept bytes are split, one GET.
    src.beginAttempt();
    auto range = [&](int64_t first, int64_t n) {
      Result<StreamBody> r = src.getBodyStream({true, first, first + n - 1, n});
      if (r.err) return "error: " + r.err.Text();
      auto closer = io::CloseOnExit(r.value.Reader);
      return io::ReadAll(*r.value.Reader).value;
    };
    auto slice = [&](int64_t first, int64_t n) {
      return after.substr(static_cast<size_t>(first), static_cast<size_t>(n));
    };
    EXPECT_EQ(range(2 * kMiB, 2 * kMiB), slice(2 * kMiB, 2 * kMiB));  // keeps the bytes before it
    EXPECT_EQ(range(kMiB / 2, kMiB), slice(kMiB / 2, kMiB));          // its middle
    EXPECT_EQ(range(0, kMiB / 2), slice(0, kMiB / 2));                // what lay before
    EXPECT_EQ(range(3 * kMiB / 2, kMiB / 2), slice(3 * kMiB / 2, kMiB / 2));  // what lay after
    EXPECT_EQ(BodyGets(name).all, 6u);
    origin_.Service().ClearRequests();
  }
}

}  // namespace
}  // namespace tarnwell::mig_worker
