// A copy that cannot succeed in its lease ends at once: an HTTP object replaced mid-copy (the
// origin honours the read's condition: 412 to a whole read, 200 with the whole new object to a
// range) into the object store, counted on the origin: reads after the first refusal, bytes of the
// new version sent, the code and the text, the upload aborted, and the next lease copying the new
// version. And the stop itself: reads after it never reach the source, a stream handed out before
// it ends at its next Read.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "emulators/object_store/object_store_emulator.h"
#include "emulators/origin_emulator.h"
#include "mig_worker/configure.h"
#include "mig_worker/copy_stop.h"
#include "mig_worker/destinations/ruk_destination.h"
#include "mig_worker/log_capture.h"
#include "mig_worker/road_harness.h"
#include "mig_worker/safe_client_scope.h"
#include "mig_worker/scripted_kinds.h"
#include "mig_worker/sources/http_source.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"

namespace tarnwell::mig_worker {
namespace {

using emulators::ObjectStoreEmulator;
using emulators::OriginEmulator;
using emulators::OriginFile;
using testing::Pattern;

constexpr const char* kChanged = "the source object changed after it was looked up";

// A source of n bytes that counts its reads and hands out streams (not bytes in memory).
class CountingSource : public DataSource {
 public:
  explicit CountingSource(std::string body) : body_(std::move(body)) {}
  Result<StreamBody> getBodyStream(const PartInfo& part) override {
    ++reads;
    std::string bytes =
        part.IsMultipart ? body_.substr(part.RangeStart, part.ContentLength) : body_;
    const auto n = static_cast<int64_t>(bytes.size());
    return {{io::NopCloser(std::make_shared<io::BytesReader>(std::move(bytes))), n}, Error()};
  }
  std::string getLastModified() override { return ""; }
  SourceMeta getMeta() override { return {}; }
  std::atomic<int> reads{0};

 private:
  const std::string body_;
};

TEST(CopyStop, ReadsAfterTheStopNeverReachTheSourceAndAStreamEndsAtItsNextRead) {
  CountingSource src(Pattern(100));
  CopyStop stop;
  StoppableSource guarded(src, stop);
  auto [body, err] = guarded.getBodyStream({true, 0, 49, 50});
  ASSERT_FALSE(err) << err.Text();
  char buf[10];
  EXPECT_EQ(body.Reader->Read(buf, sizeof buf).value, 10u);
  EXPECT_TRUE(guarded.ReadParts());

  stop.Stop(errors::New("the agent has taken the task back"));
  stop.Stop(errors::New("a later cause"));  // the first one stays
  auto [n, rerr] = body.Reader->Read(buf, sizeof buf);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(IsCopyStopped(rerr));
  EXPECT_EQ(rerr.Text(), "the copy was stopped: the agent has taken the task back");
  (void)body.Reader->Close();
  auto [again, aerr] = guarded.getBodyStream({false, 0, 0, 100});
  EXPECT_TRUE(IsCopyStopped(aerr));
  EXPECT_EQ(src.reads.load(), 1);
  EXPECT_EQ(stop.Cause().Text(), "the agent has taken the task back");
}

// A read that finds the source changed stops the copy; another failure does not.
TEST(CopyStop, AChangedSourceStopsTheCopyAnotherFailureDoesNot) {
  struct Failing : DataSource {
    Error err;
    Result<StreamBody> getBodyStream(const PartInfo&) override { return {{}, err}; }
    std::string getLastModified() override { return ""; }
    SourceMeta getMeta() override { return {}; }
  } src;
  CopyStop stop;
  StoppableSource guarded(src, stop);
  src.err = errors::New("connection reset");
  EXPECT_EQ(guarded.getBodyStream({false, 0, 0, 1}).err.Text(), "connection reset");
  EXPECT_FALSE(stop.Stopped());
  src.err = errors::Errorf("init bodyStream error: %w", NewSourceChanged("moved"));
  EXPECT_TRUE(guarded.getBodyStream({false, 0, 0, 1}).err);
  ASSERT_TRUE(stop.Stopped());
  EXPECT_EQ(stop.Cause().Text(), "moved");
}

// The source with a hook run once, before the first read that starts at byte `at` (whatever the
// part threads read before or beside it).
class ReplacedAt : public DataSource {
 public:
  ReplacedAt(std::unique_ptr<DataSource> inner, int64_t at, std::function<void()> hook)
      : inner_(std::move(inner)), at_(at), hook_(std::move(hook)) {}
  Result<StreamBody> getBodyStream(const PartInfo& part) override {
    const int64_t start = part.IsMultipart ? part.RangeStart : 0;
    if (start == at_ && !fired_.exchange(true)) hook_();
    return inner_->getBodyStream(part);
  }
  std::string getLastModified() override { return inner_->getLastModified(); }
  SourceMeta getMeta() override { return inner_->getMeta(); }

 private:
  std::unique_ptr<DataSource> inner_;
  const int64_t at_;
  std::function<void()> hook_;
  std::atomic<bool> fired_{false};
};

constexpr int64_t kPart = 256 * 1024;
constexpr int kParts = 8;
constexpr int kThreads = 4;

struct Case {
  const char* name;
  bool multipart;
};

class ChangedHTTPObject : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("DSTAK", "DSTSK");
    ASSERT_TRUE(origin_.Start());
    oldDst_ = RegisterDataDestination(common::DestinationKind::kRUK, NewRUKDataDestination);
    Cfg.Worker.IsCheckInternalIP = false;
    Cfg.Worker.MemUsedThreshHold = 0;
    MaxRetry = 3;
    MultiMaxConcurrency = kThreads;
    BlockSize = kPart;
    MultipartUploadThreshold = GetParam().multipart ? 0 : int64_t{1} << 40;
  }
  void TearDown() override { RegisterDataDestination(common::DestinationKind::kRUK, oldDst_); }

  void Put(const std::string& body, int v) {
    OriginFile f(body);
    f.headers = {{"ETag", "\"v" + std::to_string(v) + "\""},
                 {"Last-Modified",
                  v == 1 ? "Mon, 02 Jan 2006 15:04:05 GMT" : "Tue, 03 Jan 2006 15:04:05 GMT"}};
    origin_.Put("/o/obj", f);
  }
  common::TaskInfo Task() {
    common::TaskInfo t;
    t.TaskID = "t-obj";
    t.SrcType = 9;
    t.SrcObjectURL = origin_.Url("/o/obj?sig=SECRET");
    t.SrcObjectName = "obj";
    t.DstType = 0;
    t.DstAk = "DSTAK";
    t.DstSk = "DSTSK";
    t.DstEndpoint = store_.Endpoint();
    t.DstBucketName = "dst";
    t.DstObjectName = "obj";
    t.DstStorageClass = "STANDARD";
    return t;
  }
  // The body reads (GETs after the lookup) and how many of them were refused.
  struct Reads {
    size_t all = 0, refused = 0;
  };
  Reads BodyReads() {
    Reads out;
    bool lookup = true;
    for (const auto& r : origin_.Service().Requests()) {
      if (r.path != "/o/obj" || r.method != "GET") continue;
      if (lookup) {
        lookup = false;
        continue;
      }
      ++out.all;
      if (r.status != 206 && !(r.status == 200 && r.Header("Range").empty())) ++out.refused;
    }
    return out;
  }

  testing::RoadSettingsScope settings_;
  testing::SafeClientScope client_{false};
  DataDestinationConstructor oldDst_;
  ObjectStoreEmulator store_;
  OriginEmulator origin_;
};

TEST_P(ChangedHTTPObject, EndsItsAttemptsAtTheFirstRefusalAndIsCopiedByTheNextLease) {
  const bool multipart = GetParam().multipart;
  const std::string before = Pattern(kParts * kPart, 1);
  // The new version is large: a refused answer read through would show in the bytes sent.
  const std::string after = Pattern(24 * 1024 * 1024, 2);
  Put(before, 1);
  testing::LoggerCapture log(worker_log::Logger, worker_log::filterlog::WARNING);
  std::optional<TaskResult> r;
  {
    testing::SourceKindOverride kind(
        common::SourceKind::kHTTP, [&](common::TaskInfo& task, uint32_t logid) {
          SourceBuild b = NewHTTPDataSource(task, logid);
          // Replaced before the second part's read (or the whole read).
          if (b.Source) {
            b.Source = std::make_unique<ReplacedAt>(std::move(b.Source), multipart ? kPart : 0,
                                                    [&] { Put(after, 2); });
          }
          return b;
        });
    common::TaskInfo t = Task();
    r = testing::RunRoad(t, std::chrono::seconds(120));
  }
  ASSERT_TRUE(r) << "the road did not end";

  EXPECT_EQ(r->Code, multipart ? DEST_UPLOAD_PART_ERROR : DEST_GET_SOURCE_ERROR);
  ASSERT_TRUE(r->Err);
  // The text names what moved, and no link's query.
  EXPECT_NE(r->Err.Text().find(kChanged), std::string::npos) << r->Err.Text();
  EXPECT_NE(r->Err.Text().find("etag \"v1\""), std::string::npos) << r->Err.Text();
  EXPECT_EQ(r->Err.Text().find("SECRET"), std::string::npos) << r->Err.Text();
  EXPECT_FALSE(store_.Object("dst", "obj"));
  EXPECT_EQ(store_.UploadsInProgress(), 0u);

  // Only reads already in flight follow the first refusal (one per other part thread); no part
  // retry and no further attempt reads again.
  Reads reads = BodyReads();
  if (multipart) {
    EXPECT_GE(reads.refused, 1u);
    EXPECT_LE(reads.refused, static_cast<size_t>(kThreads));
    EXPECT_LE(reads.all, static_cast<size_t>(2 * kThreads));
  } else {
    EXPECT_EQ(reads.all, 1u);
    EXPECT_EQ(reads.refused, 1u);
  }
  // A 200 to a conditional range read is let go at once: what the sockets buffer at most, far
  // from the whole new object per refused read.
  EXPECT_LE(origin_.BytesSent("/o/obj"), static_cast<int64_t>(after.size()) / 2)
      << reads.refused << " refused reads";
  if (multipart) {
    // The destination's own failure says why.
    bool said = false;
    for (const auto& l : log.Matching("multipart upload failed after retries: part ")) {
      if (l.find(kChanged) != std::string::npos) said = true;
    }
    EXPECT_TRUE(said) << ::testing::PrintToString(log.Lines());
  }

  // The next lease looks the object up afresh and copies the new version.
  testing::SourceKindOverride kind(common::SourceKind::kHTTP, NewHTTPDataSource);
  common::TaskInfo t2 = Task();
  auto again = testing::RunRoad(t2, std::chrono::seconds(120));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Code, RUK_OK) << (again->Err ? again->Err.Text() : "");
  EXPECT_EQ(store_.Content("dst", "obj"), after);
}

INSTANTIATE_TEST_SUITE_P(Copies, ChangedHTTPObject,
                         ::testing::Values(Case{"Multipart", true}, Case{"Single", false}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace tarnwell::mig_worker
