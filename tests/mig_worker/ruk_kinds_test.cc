// The ruk destination and the RUK / RUKSHARE sources against the object store emulator on
// loopback: objects copied from a source bucket to a destination bucket, single and multipart,
// parts failing and retried, completion refused (and the upload it leaves behind aborted), the
// existence check and the verification lookup, the storage-class tables, the thaw rule, the ACL
// step and the body reads with their length checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "emulators/object_store/object_store_emulator.h"
#include "http/dial.h"
#include "jex/errors.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/configure.h"
#include "mig_worker/destinations/ruk_destination.h"
#include "mig_worker/floor_scope.h"
#include "mig_worker/http_date.h"
#include "mig_worker/kinds.h"
#include "mig_worker/log_capture.h"
#include "mig_worker/read_digests.h"
#include "mig_worker/road_harness.h"
#include "mig_worker/scripted_kinds.h"
#include "mig_worker/sources/ruk_source.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"
#include "support/eventually.h"
#include "util/crc.h"
#include "util/md5.h"

namespace tarnwell::mig_worker {
namespace {

using common::SourceKind;
using emulators::ObjectStoreEmulator;
using emulators::RecordedRequest;
using emulators::Reply;
using emulators::ServedRequest;
using testing::HookedSource;
using testing::Pattern;
using testing::SourceKindOverride;

class RukKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {MultipartUploadThreshold, MaxRetry, MultiMaxConcurrency, BlockSize};
    savedRukClient_ = RukHTTPClient;
    savedCheck_ = Cfg.Worker.IsCheckInternalIP;
    savedMem_ = Cfg.Worker.MemUsedThreshHold;
    Cfg.Worker.IsCheckInternalIP = false;
    Cfg.Worker.MemUsedThreshHold = 0;
    MultipartUploadThreshold = 300'000;
    MaxRetry = 2;
    MultiMaxConcurrency = 4;
    BlockSize = 100 * 1024;
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("SRCAK", "SRCSK");
    store_.Service().AddCredential("DSTAK", "DSTSK");
    store_.Service().AddCredential("TMP", "TSK", "TOKEN-1");
    task_.SrcType = 8;
    task_.SrcAk = "SRCAK";
    task_.SrcSk = "SRCSK";
    task_.SrcEndpoint = store_.Endpoint();
    task_.SrcBucketName = "src";
    task_.DstType = 0;
    task_.DstAk = "DSTAK";
    task_.DstSk = "DSTSK";
    task_.DstEndpoint = store_.Endpoint();
    task_.DstBucketName = "dst";
    task_.DstStorageClass = "SAME_AS_SOURCE";
  }
  void TearDown() override {
    MultipartUploadThreshold = saved_[0];
    MaxRetry = saved_[1];
    MultiMaxConcurrency = saved_[2];
    BlockSize = saved_[3];
    Cfg.Worker.IsCheckInternalIP = savedCheck_;
    Cfg.Worker.MemUsedThreshHold = savedMem_;
    RukHTTPClient = savedRukClient_;
  }

  std::unique_ptr<DataSource> Source(const std::string& name) {
    task_.SrcObjectName = name;
    SourceBuild b = NewRukDataSource(task_, 7);
    EXPECT_FALSE(b.Err) << b.Err.Text();
    return std::move(b.Source);
  }
  std::unique_ptr<RUKDataDestination> Destination() {
    auto [d, err] = NewRUKDataDestination(task_, 7);
    EXPECT_FALSE(err) << err.Text();
    return std::unique_ptr<RUKDataDestination>(static_cast<RUKDataDestination*>(d.release()));
  }
  // Seeds src/<name> and copies it to dst/<name>.
  Error Copy(const std::string& name, const std::string& content, PutOptions options = {},
             RUKDataDestination* dest = nullptr, std::function<void()> hook = nullptr) {
    EXPECT_TRUE(store_.Seed("src", name, content));
    auto src = Source(name);
    if (!src) return errors::New("no source");
    std::unique_ptr<RUKDataDestination> own;
    if (!dest) {
      own = Destination();
      dest = own.get();
    }
    SourceMeta meta = src->getMeta();
    if (Error err = dest->ApplyStorageClass(*meta.Args, task_)) return err;
    if (hook) {
      HookedSource hooked(*src, hook);
      return dest->PutObject(hooked, name, *meta.Args, options);
    }
    return dest->PutObject(*src, name, *meta.Args, options);
  }
  // Part numbers and body sizes of the part uploads recorded for dst/<name>.
  std::vector<std::pair<int, int64_t>> PartUploads(const std::string& name) {
    std::vector<std::pair<int, int64_t>> out;
    for (const auto& r : store_.Service().Requests()) {
      if (r.method == "PUT" && r.path == "/dst/" + name &&
          r.raw_query.find("partNumber=") != std::string::npos && r.status == 200) {
        size_t at = r.raw_query.find("partNumber=") + 11;
        out.push_back({std::stoi(r.raw_query.substr(at)), r.body_size});
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Copies src/<name> in parts through a task whose parts fail and whose every abort the store
  // refuses: the upload is handed to the list of pending aborts (or named). True when so.
  bool FailOneTask(const std::string& name, const std::string& content) {
    store_.Seed("src", name, content);
    store_.ShortBodyOnce("src", name, 10);
    store_.FailAborts("dst", name, 409, "OperationAborted", 100);
    auto dest = Destination();
    Error err = Copy(name, content, {2, 102'400}, dest.get());
    EXPECT_EQ(putObjectErrorCode(err), DEST_UPLOAD_PART_ERROR) << err.Text();
    dest->Cleanup(name);
    return err && dest->unabortedUploads() == 0;
  }
  size_t CountRequests(const std::string& method, const std::string& path,
                       const std::string& queryPart) {
    size_t n = 0;
    for (const auto& r : store_.Service().Requests()) {
      if (r.method == method && r.path == path &&
          r.raw_query.find(queryPart) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  // The GETs of src/<name> that asked for a range, with their If-Match and query.
  std::vector<RecordedRequest> RangedReads(const std::string& name) {
    std::vector<RecordedRequest> out;
    for (const auto& r : store_.Service().Requests()) {
      if (r.method == "GET" && r.path == "/src/" + name && !r.Header("Range").empty()) {
        out.push_back(r);
      }
    }
    return out;
  }
  // Runs the road on t with the registered kinds in a thread of its own and waits for its end at
  // most bound; on a timeout the emulator's stalls are released (so the road can end) and the
  // result says so.
  std::optional<TaskResult> RunRoad(common::TaskInfo& t, std::chrono::seconds bound) {
    return testing::RunRoad(t, bound, [this] { store_.ReleaseStalls(); });
  }

  std::array<int64_t, 4> saved_{};
  std::shared_ptr<http::Client> savedRukClient_;
  bool savedCheck_ = false;
  int64_t savedMem_ = 0;
  ObjectStoreEmulator store_;
  common::TaskInfo task_;
};

// ---- The destination ----

TEST_F(RukKinds, SingleOrMultipartBySizeAndThreshold) {
  struct Case {
    const char* name;
    int64_t threshold;
    size_t size;
    PutOptions options;
    std::vector<std::pair<int, int64_t>> parts;  // empty: one PUT
  } cases[] = {
      {"empty, threshold 0", 0, 0, {}, {}},
      {"one byte", 300'000, 1, {}, {}},
      {"at the threshold", 300'000, 300'000, {}, {}},
      {"one byte above", 300'000, 300'001, {}, {{1, 102'400}, {2, 102'400}, {3, 95'201}}},
      {"threshold 0, part size raised to the minimum",
       0,
       250'000,
       {2, 50'000},
       {{1, 102'400}, {2, 102'400}, {3, 45'200}}},
      {"options choose the part size",
       0,
       500'000,
       {3, 200'000},
       {{1, 200'000}, {2, 200'000}, {3, 100'000}}},
  };
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultipartUploadThreshold = c.threshold;
    std::string name = std::string("obj-") + std::to_string(seed);
    std::string content = Pattern(c.size, seed++);
    Error err = Copy(name, content, c.options);
    ASSERT_FALSE(err) << err.Text();
    auto info = store_.Object("dst", name);
    ASSERT_TRUE(info);
    EXPECT_EQ(store_.Content("dst", name), content);
    EXPECT_EQ(info->crc64, store_.Object("src", name)->crc64);
    EXPECT_EQ(info->multipart, !c.parts.empty());
    EXPECT_EQ(PartUploads(name), c.parts);
    EXPECT_EQ(store_.UploadsInProgress(), 0u);
  }
}

// A source that hands on its streams in memory with a CRC-64 of its own saying, as the read
// digests hand theirs on: the bytes' own, or that with a bit flipped.
class ClaimedCrcSource : public DataSource {
 public:
  ClaimedCrcSource(DataSource& inner, uint64_t flip) : inner_(inner), flip_(flip) {}
  Result<StreamBody> getBodyStream(const PartInfo& part) override {
    Result<StreamBody> got = inner_.getBodyStream(part);
    if (!got.err && got.value.Bytes) {
      got.value.CRC64 = util::Crc64Checksum(*got.value.Bytes) ^ flip_;
    }
    return got;
  }
  std::string getLastModified() override { return inner_.getLastModified(); }
  SourceMeta getMeta() override { return inner_.getMeta(); }

 private:
  DataSource& inner_;
  const uint64_t flip_;
};

// The upload's check of what it sends takes the CRC-64 that came with the bytes, not one of its
// own: the bytes' own passes, one that is not theirs fails the put (single) or every part
// (multipart) with the store's value set against it.
TEST_F(RukKinds, TheUploadsCheckTakesTheCrc64ThatCameWithTheBytes) {
  MultipartUploadThreshold = 200'000;
  MaxRetry = 1;
  int seed = 40;
  for (size_t size : {size_t{1000}, size_t{500'000}}) {
    for (uint64_t flip : {uint64_t{0}, uint64_t{1}}) {
      SCOPED_TRACE(std::to_string(size) + " flip " + std::to_string(flip));
      const std::string name = "claimed-" + std::to_string(seed);
      const std::string content = Pattern(size, seed++);
      ASSERT_TRUE(store_.Seed("src", name, content));
      auto src = Source(name);
      ASSERT_TRUE(src);
      ClaimedCrcSource claimed(*src, flip);
      auto dest = Destination();
      SourceMeta meta = src->getMeta();
      ASSERT_FALSE(dest->ApplyStorageClass(*meta.Args, task_));
      Error err = dest->PutObject(claimed, name, *meta.Args, {});
      if (flip == 0) {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(store_.Content("dst", name), content);
        continue;
      }
      ASSERT_TRUE(err);
      if (size < 200'000) {
        const uint64_t crc = util::Crc64Checksum(content);
        EXPECT_NE(err.Text().find("crc64 is not consistent, client: " + std::to_string(crc ^ 1) +
                                  ", server: " + std::to_string(crc)),
                  std::string::npos)
            << err.Text();
      } else {
        EXPECT_EQ(store_.UploadsInProgress(), 0u);
        EXPECT_FALSE(store_.Content("dst", name));
      }
    }
  }
}

TEST_F(RukKinds, APartThatFailsIsRetriedAndTheCompletionListsPartsInOrder) {
  MultipartUploadThreshold = 0;
  const std::string content = Pattern(1'000'000, 3);
  // The first read of the source object is cut short: that part fails the first pass.
  store_.Seed("src", "big", content);
  store_.ShortBodyOnce("src", "big", 1000);
  Error err = Copy("big", content, {4, 102'400});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(store_.Content("dst", "big"), content);  // the store refuses unordered part lists
  EXPECT_EQ(PartUploads("big").size(), 10u);
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
}

TEST_F(RukKinds, PartsStillFailingAfterTheRoundsAbortTheUpload) {
  MultipartUploadThreshold = 0;
  MaxRetry = 0;  // no retry round: one failed part ends the upload
  const std::string content = Pattern(400'000, 4);
  store_.Seed("src", "fails", content);
  store_.ShortBodyOnce("src", "fails", 10);
  auto dest = Destination();
  Error err = Copy("fails", content, {2, 102'400}, dest.get());
  ASSERT_TRUE(err);
  EXPECT_EQ(putObjectErrorCode(err), DEST_UPLOAD_PART_ERROR);
  // The text says why the part failed (whichever part the short body met).
  EXPECT_TRUE(std::regex_match(
      err.Text(), std::regex(R"(\[RUK\] multipart upload failed after retries: part [12]: )"
                             R"(init bodyStream error: unexpected EOF)")))
      << err.Text();
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
  EXPECT_EQ(dest->lastUploadID(), "");
  EXPECT_FALSE(store_.Object("dst", "fails"));
}

TEST_F(RukKinds, PartsAnsweredWithoutAnETagCountAsFailed) {
  MultipartUploadThreshold = 0;
  MaxRetry = 1;
  store_.Service().Route("PUT", "^/dst/noetag$", [](const ServedRequest&) { return Reply::Ok(); });
  Error err = Copy("noetag", Pattern(300'000, 5), {2, 102'400});
  ASSERT_TRUE(err);
  EXPECT_EQ(putObjectErrorCode(err), DEST_UPLOAD_PART_ERROR);
  // Three parts in the first pass and again in the one retry round.
  EXPECT_EQ(CountRequests("PUT", "/dst/noetag", "partNumber="), 6u);
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
}

TEST_F(RukKinds, ARefusedCompletionIsAbortedByTheNextAttemptOrByCleanup) {
  MultipartUploadThreshold = 0;
  // Installed once the upload is under way: every later POST to the object is refused.
  auto refuseFrom = [&](const std::string& name) {
    return [this, name] {
      store_.Service().Route("POST", "^/dst/" + name + "$", [](const ServedRequest&) {
        return Reply::Error(400, "InvalidArgument", "refused by the test");
      });
    };
  };
  // Completion refused: code 29, the upload stays remembered and on the service.
  auto dest = Destination();
  const std::string content = Pattern(250'000, 6);
  Error err = Copy("again", content, {2, 102'400}, dest.get(), refuseFrom("again"));
  ASSERT_TRUE(err);
  EXPECT_EQ(putObjectErrorCode(err), DEST_COMPLETE_UPLOAD_ERROR);
  EXPECT_NE(err.Text().find("complete multipart upload failed: Code: InvalidArgument"),
            std::string::npos)
      << err.Text();
  const std::string first = dest->lastUploadID();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(store_.UploadsInProgress(), 1u);
  // The next attempt aborts it before it initiates (which the service now refuses: code 26).
  auto src = Source("again");
  SourceMeta meta = src->getMeta();
  err = dest->PutObject(*src, "again", *meta.Args, {2, 102'400});
  EXPECT_EQ(putObjectErrorCode(err), DEST_INIT_UPLOAD_ERROR);
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
  EXPECT_EQ(CountRequests("DELETE", "/dst/again", "uploadId=" + first), 1u);
  EXPECT_EQ(dest->lastUploadID(), "");

  // Cleanup aborts what a refused completion left and forgets it; a second Cleanup does nothing.
  auto dest2 = Destination();
  err = Copy("done", content, {2, 102'400}, dest2.get(), refuseFrom("done"));
  ASSERT_TRUE(err);
  EXPECT_EQ(putObjectErrorCode(err), DEST_COMPLETE_UPLOAD_ERROR);
  EXPECT_EQ(store_.UploadsInProgress(), 1u);
  dest2->Cleanup("done");
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
  EXPECT_EQ(dest2->lastUploadID(), "");
  const size_t before = store_.Service().RequestCount();
  dest2->Cleanup("done");
  EXPECT_EQ(store_.Service().RequestCount(), before);
}

// An abort the store refuses leaves the upload remembered, never forgotten: the next attempt
// aborts it again before it starts its own, and so does Cleanup; an upload whose abort went
// through is not aborted twice. In the end no upload stays open.
TEST_F(RukKinds, AnUploadWhoseAbortFailedIsAbortedAgainByTheNextAttemptOrCleanup) {
  MultipartUploadThreshold = 0;
  MaxRetry = 0;  // one failed part ends the upload, which is then aborted
  const std::string content = Pattern(250'000, 12);
  for (bool byCleanup : {false, true}) {
    SCOPED_TRACE(byCleanup ? "Cleanup" : "the next attempt");
    const std::string name = byCleanup ? "abort-cleanup" : "abort-next";
    store_.Seed("src", name, content);
    store_.ShortBodyOnce("src", name, 10);
    // A refusal the client does not retry: the destination's abort fails once.
    store_.FailAbortOnce("dst", name, 409, "OperationAborted");
    auto dest = Destination();
    Error err = Copy(name, content, {2, 102'400}, dest.get());
    ASSERT_TRUE(err);
    EXPECT_EQ(putObjectErrorCode(err), DEST_UPLOAD_PART_ERROR) << err.Text();
    EXPECT_EQ(store_.UploadsInProgress(), 1u);
    EXPECT_EQ(dest->unabortedUploads(), 1u);
    if (byCleanup) {
      dest->Cleanup(name);
    } else {
      auto src = Source(name);
      SourceMeta meta = src->getMeta();
      ASSERT_FALSE(dest->PutObject(*src, name, *meta.Args, {2, 102'400}));
      EXPECT_EQ(store_.Content("dst", name), content);
    }
    EXPECT_EQ(store_.UploadsInProgress(), 0u);
    EXPECT_EQ(dest->unabortedUploads(), 0u);
    // Two aborts of the one upload: the refused one and the one that went through.
    EXPECT_EQ(CountRequests("DELETE", "/dst/" + name, "uploadId="), 2u);
    const size_t before = store_.Service().RequestCount();
    dest->Cleanup(name);
    EXPECT_EQ(store_.Service().RequestCount(), before);
  }
}

// An upload whose abort the store refused through a whole task (every abort of the lease: the
// one after its parts failed, Cleanup's) is not forgotten with the task: the next task writing to
// the bucket aborts it before it starts its own upload, so none stays open.
TEST_F(RukKinds, AnUploadWhoseAbortsWereRefusedThroughATaskIsAbortedByALaterTask) {
  MultipartUploadThreshold = 0;
  MaxRetry = 0;
  SetPendingAbortPause(std::chrono::hours(1));  // not due while the storm lasts
  const std::string content = Pattern(250'000, 13);
  const size_t pendingBefore = PendingUploadAborts();
  ASSERT_TRUE(FailOneTask("storm", content));
  EXPECT_EQ(CountRequests("DELETE", "/dst/storm", "uploadId="), 2u);
  EXPECT_EQ(store_.UploadsInProgress(), 1u);
  EXPECT_EQ(PendingUploadAborts(), pendingBefore + 1);

  // The storm is over; the next lease of another object in the bucket aborts it first (while it
  // writes there, the list's own thread leaves the bucket to it).
  store_.FailAborts("dst", "storm", 0, "", 0);
  auto next = Destination();
  SetPendingAbortPause(std::chrono::nanoseconds(0));
  ASSERT_FALSE(Copy("calm", content, {2, 102'400}, next.get()));
  EXPECT_EQ(CountRequests("DELETE", "/dst/storm", "uploadId="), 3u);
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
  EXPECT_EQ(PendingUploadAborts(), pendingBefore);
  EXPECT_EQ(store_.Content("dst", "calm"), content);
  SetPendingAbortPause(std::chrono::seconds(30));
}

// No later task writes to the bucket: once the store accepts, the list's own thread aborts the
// upload, trying again after each refusal (with a growing pause) rather than at once.
TEST_F(RukKinds, AnUploadOnTheListIsAbortedWhenNoTaskWritesThere) {
  MultipartUploadThreshold = 0;
  MaxRetry = 0;
  SetPendingAbortPause(std::chrono::hours(1));
  const size_t pendingBefore = PendingUploadAborts();
  ASSERT_TRUE(FailOneTask("alone", Pattern(250'000, 14)));
  ASSERT_EQ(PendingUploadAborts(), pendingBefore + 1);
  ASSERT_EQ(store_.UploadsInProgress(), 1u);
  store_.FailAborts("dst", "alone", 503, "ServiceUnavailable", 2);  // two more refusals
  SetPendingAbortPause(std::chrono::milliseconds(1));
  EXPECT_TRUE(support::Eventually([&] { return store_.UploadsInProgress() == 0; }));
  EXPECT_TRUE(support::Eventually([&] { return PendingUploadAborts() == pendingBefore; }));
  // The task's two, the two refused by the list's thread, the one that went through (the store
  // records a request once it has answered it).
  EXPECT_TRUE(support::Eventually(
      [&] { return CountRequests("DELETE", "/dst/alone", "uploadId=") == 2u + 3u; }));
  SetPendingAbortPause(std::chrono::seconds(30));
}

// A store that answers long upload ids and refuses aborts costs the list no more than its
// bounds: an id longer than any store gives is not kept (and its lines cut it), and the bytes of
// the ids and names kept stay within the budget, further uploads being named instead.
TEST_F(RukKinds, ThePendingListIsBoundedInBytes) {
  MultipartUploadThreshold = 0;
  MaxRetry = 0;
  SetPendingAbortPause(std::chrono::hours(1));
  ASSERT_TRUE(support::Eventually([] { return PendingUploadAborts() == 0; }));
  ASSERT_EQ(PendingUploadAbortBytes(), 0u);
  const std::string content = Pattern(150'000, 15);
  testing::LoggerCapture log(worker_log::Logger, worker_log::filterlog::INFO);

  store_.LongUploadIds(4000);
  ASSERT_TRUE(FailOneTask("long", content));
  EXPECT_EQ(PendingUploadAborts(), 0u);
  EXPECT_EQ(PendingUploadAbortBytes(), 0u);
  EXPECT_EQ(store_.UploadsInProgress(), 1u);  // left open, and named
  EXPECT_EQ(
      log.Matching("its id is longer than a store gives, abort it on bucket dst by hand").size(),
      1u);
  const std::vector<std::string> lines = log.Matching("(4000 bytes)");
  EXPECT_GE(lines.size(), 3u);  // the initiation, the refused aborts
  for (const std::string& line : log.Lines()) EXPECT_LT(line.size(), 400u) << line;

  const size_t budget = 3000;
  const PendingAbortBounds saved = SetPendingAbortBounds({10'000, budget, 1024});
  store_.LongUploadIds(900);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(FailOneTask("kept" + std::to_string(i), content));
    EXPECT_LE(PendingUploadAbortBytes(), budget);
  }
  EXPECT_EQ(PendingUploadAborts(), 2u);  // about 1.1 KiB each
  EXPECT_GT(PendingUploadAbortBytes(), 2 * 900u);
  EXPECT_EQ(log.Matching("too many uploads wait for their abort").size(), 2u);
  SetPendingAbortBounds(saved);

  // What the list kept goes once the store accepts; what it did not stays open.
  for (int i = 0; i < 4; ++i) store_.FailAborts("dst", "kept" + std::to_string(i), 0, "", 0);
  SetPendingAbortPause(std::chrono::nanoseconds(0));
  EXPECT_TRUE(support::Eventually([] { return PendingUploadAborts() == 0; }));
  EXPECT_EQ(PendingUploadAbortBytes(), 0u);
  EXPECT_EQ(store_.UploadsInProgress(), 1u + 2u);
  SetPendingAbortPause(std::chrono::seconds(30));
}

// The memory floor never waits on what the task keeps for its own MD5: the first part fails both
// its reads in the first pass while the parts behind it are read and kept until the machine's
// memory (modelled) reaches the floor. The copy ends within the test's bound, the object right
// and the MD5 that of its bytes (the ranges given back under the floor read again for it).
TEST_F(RukKinds, APartFailingItsPassUnderTheMd5EndsDespiteTheMemoryFloor) {
  MultipartUploadThreshold = 0;
  constexpr int64_t kPartSize = 102'400;
  const std::string content = Pattern(16 * kPartSize, 15);
  testing::PlannedSource src(content);
  src.FailAt(0, 2);
  ReadDigests rd(src, static_cast<int64_t>(content.size()), true, 7);
  auto dest = Destination();
  ASSERT_FALSE(dest->ApplyStorageClass(src.Args(), task_));
  testing::FloorScope floor(6 * kPartSize);
  Error err;
  ReadDigests::Finished sums;
  EXPECT_TRUE(floor.RunWithin([&] {
    err = dest->PutObject(rd, "floor", src.Args(), {4, kPartSize});
    if (!err) sums = rd.Finish();
  }));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(sums.Err) << sums.Err.Text();
  util::Md5 md5;
  (void)md5.Write(content.data(), content.size());
  EXPECT_EQ(sums.Digests.MD5, md5.SumBase64());
  EXPECT_EQ(store_.Content("dst", "floor"), content);
  EXPECT_EQ(src.Reads(0), 3);
  EXPECT_TRUE(rd.ReadAgain());
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
}

TEST_F(RukKinds, SingleUploadFailures) {
  // The source object vanished between the metadata and the read: code 24.
  store_.Seed("src", "gone", "12345");
  auto src = Source("gone");
  store_.ShortBodyOnce("src", "gone", 2);
  auto dest = Destination();
  SourceMeta meta = src->getMeta();
  Error err = dest->PutObject(*src, "gone", *meta.Args, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(putObjectErrorCode(err), DEST_GET_SOURCE_ERROR);
  EXPECT_EQ(err.Text().rfind("[RUK] get source object failed: init bodyStream error: ", 0), 0u)
      << err.Text();
  // The service refuses the put: code 27 with the service's code and message.
  store_.Service().Route("PUT", "^/dst/refused$", [](const ServedRequest&) {
    return Reply::Error(400, "InvalidArgument", "no");
  });
  err = Copy("refused", "abc");
  ASSERT_TRUE(err);
  EXPECT_EQ(putObjectErrorCode(err), DEST_SINGLE_UPLOAD_ERROR);
  EXPECT_EQ(err.Text(), "[RUK] destination error, Message: Code: InvalidArgument, Message: no");
}

TEST_F(RukKinds, ExistenceAndVerificationLookups) {
  auto dest = Destination();
  ASSERT_FALSE(Copy("here", "abc"));
  auto [present, perr] = dest->CheckObjectExist("here");
  ASSERT_FALSE(perr);
  EXPECT_TRUE(present.Exists);
  EXPECT_EQ(present.LastModified, store_.Object("dst", "here")->last_modified);
  auto [parsed, terr] = parseGMTToUnix(present.LastModified);
  EXPECT_FALSE(terr) << present.LastModified;

  auto [absent, aerr] = dest->CheckObjectExist("nothing");
  EXPECT_FALSE(aerr);
  EXPECT_FALSE(absent.Exists);
  EXPECT_EQ(absent.LastModified, "");

  auto [meta, merr] = dest->GetObjectMeta("here");
  ASSERT_FALSE(merr);
  EXPECT_EQ(meta.ContentLength, 3);
  auto [none, nerr] = dest->GetObjectMeta("nothing");
  ASSERT_TRUE(nerr);
  EXPECT_TRUE(IsObjectNotExist(nerr));
  EXPECT_EQ(nerr.Text(), "object not exist: nothing");

  // A lookup that fails is the contract's error, never "absent"; the verification's lookup
  // is not taken for a missing object either.
  store_.Service().Script("/dst/here", std::vector<Reply>(8, Reply::Error(400, "InvalidArgument")));
  auto [failed, ferr] = dest->CheckObjectExist("here");
  EXPECT_TRUE(ferr);
  EXPECT_FALSE(failed.Exists);
  auto [m2, m2err] = dest->GetObjectMeta("here");
  ASSERT_TRUE(m2err);
  EXPECT_FALSE(IsObjectNotExist(m2err));
}

TEST_F(RukKinds, SessionTokenDestinationSignsWithItsToken) {
  task_.DstAk = "TMP";
  task_.DstSk = "TSK";
  task_.DstSessionToken = "TOKEN-1";
  ASSERT_FALSE(Copy("sts", "token bytes"));
  EXPECT_EQ(store_.Content("dst", "sts"), "token bytes");
  task_.DstSessionToken = "";
  task_.DstSk = "";
  auto [d, err] = NewRUKDataDestination(task_, 7);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "secretKey should not be empty");
}

TEST(RukDestinationStorageClass, Table) {
  struct Case {
    std::string dst, bucket, source, want, error;
  } cases[] = {
      {"STANDARD", "", "COLD", "STANDARD", ""},
      {"STANDARD_IA", "", "STANDARD", "STANDARD_IA", ""},
      {"COLD", "", "STANDARD", "COLD", ""},
      {"ARCHIVE", "", "STANDARD", "ARCHIVE", ""},
      {"MAZ_STANDARD", "", "COLD", "MAZ_STANDARD", ""},
      {"MAZ_STANDARD_IA", "", "", "MAZ_STANDARD_IA", ""},
      {"SAME_AS_SOURCE", "", "COLD", "COLD", ""},
      {"SAME_AS_SOURCE", "STANDARD", "ARCHIVE", "ARCHIVE", ""},
      {"SAME_AS_SOURCE", "MAZ_STANDARD", "STANDARD", "MAZ_STANDARD", ""},
      {"SAME_AS_SOURCE", "MAZ_STANDARD_IA", "STANDARD_IA", "MAZ_STANDARD_IA", ""},
      {"SAME_AS_SOURCE", "MAZ_STANDARD", "COLD", "",
       "the destination storageClass: COLD not support migrate to ruk MAZ"},
      {"", "", "STANDARD", "", "the destination storageClass:  not supported"},
      {"standard", "", "STANDARD", "", "the destination storageClass: standard not supported"},
  };
  RUKDataDestination dest(nullptr, "b", 1);
  for (const auto& c : cases) {
    common::TaskInfo t;
    t.DstStorageClass = c.dst;
    t.DstBucketStorageClass = c.bucket;
    ruk::api::PutObjectArgs args;
    args.StorageClass = c.source;
    Error err = dest.ApplyStorageClass(args, t);
    SCOPED_TRACE(c.dst + "/" + c.bucket + "/" + c.source);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(args.StorageClass, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.error);
    }
  }
}

TEST(RukErrorInfo, ByErrorKind) {
  auto [svc, stext] = getRukErrorInfo(errors::Errorf(
      "wrapped: %w",
      Error(std::make_shared<jex::JexServiceError>("NoSuchKey", "gone", "rid", 404))));
  EXPECT_TRUE(svc);
  EXPECT_EQ(stext, "Code: NoSuchKey, Message: gone");
  auto [cli, ctext] = getRukErrorInfo(Error(std::make_shared<jex::JexClientError>("dial failed")));
  EXPECT_FALSE(cli);
  EXPECT_EQ(ctext, "message: dial failed");
  auto [other, otext] = getRukErrorInfo(errors::New("plain"));
  EXPECT_FALSE(other);
  EXPECT_EQ(otext, "plain");
}

// ---- The sources ----

TEST(RukSourceStorageClass, TableAndThawRule) {
  const int64_t now = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
  const std::string later =
      "ongoing-request=\"false\", expiry-date=\"Tue, 14 Nov 2023 22:13:21 GMT\"";
  const std::string same =
      "ongoing-request=\"false\", expiry-date=\"Tue, 14 Nov 2023 22:13:20 GMT\"";
  const std::string thaw =
      "source storage class: ARCHIVE not allow download, it must be retrieved after thawing";
  struct Case {
    std::string cls, restore, want, error;
  } cases[] = {
      {"", "", "STANDARD", ""},
      {"STANDARD", "", "STANDARD", ""},
      {"MAZ_STANDARD", "", "STANDARD", ""},
      {"STANDARD_IA", "", "STANDARD_IA", ""},
      {"MAZ_STANDARD_IA", "", "STANDARD_IA", ""},
      {"COLD", "", "COLD", ""},
      {"ARCHIVE", later, "ARCHIVE", ""},
      {"ARCHIVE", same, "", thaw},
      {"ARCHIVE", "", "", thaw},
      {"ARCHIVE", "ongoing-request=\"true\"", "", thaw},
      {"ARCHIVE", later + "\"", "", thaw},
      {"ARCHIVE", "a=\"b\", c=\"Tue, 14 Nov 2023 22:13:21 UTC\"", "", thaw},
      {"DEEP_ARCHIVE", "", "", "source storage class: DEEP_ARCHIVE not support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls + " / " + c.restore);
    auto [cls, err] = rukSourceStorageClass(c.cls, c.restore, now);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(cls, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.error);
    }
  }
}

TEST_F(RukKinds, SourceFillsArgsAndWritesBack) {
  // Put through a client, so the object carries headers, a class and user metadata.
  auto [c, cerr] = getRukClient("SRCAK", "SRCSK", store_.Endpoint(), "src");
  ASSERT_FALSE(cerr);
  ruk::api::PutObjectArgs put;
  put.CacheControl = "no-cache";
  put.ContentDisposition = "attachment";
  put.ContentType = "text/plain";
  put.StorageClass = "MAZ_STANDARD_IA";
  put.UserMeta = {{"color", "blue"}};
  auto [etag, perr] = c->PutObjectFromString("src", "doc", "some text", &put);
  ASSERT_FALSE(perr) << perr.Text();
  auto stored = store_.Object("src", "doc");

  task_.SrcStorageClass = "FROM-LIST";
  task_.ObjectSize = 99;
  auto src = Source("doc");
  ASSERT_TRUE(src);
  SourceMeta meta = src->getMeta();
  EXPECT_EQ(meta.StorageClass, "FROM-LIST");
  ASSERT_TRUE(meta.Args);
  EXPECT_EQ(meta.Args, src->getMeta().Args);  // the same record every time
  EXPECT_EQ(meta.Args->CacheControl, "no-cache");
  EXPECT_EQ(meta.Args->ContentDisposition, "attachment");
  EXPECT_EQ(meta.Args->ContentType, "text/plain");
  EXPECT_EQ(meta.Args->ContentLength, 9);
  EXPECT_EQ(meta.Args->ContentMD5, stored->md5_base64);
  EXPECT_EQ(meta.Args->StorageClass, "STANDARD_IA");
  EXPECT_EQ(meta.Args->CannedAcl, "");
  EXPECT_TRUE(meta.Args->UserMeta.empty());
  EXPECT_EQ(src->getLastModified(), stored->last_modified);
  EXPECT_EQ(task_.ObjectSize, 9);
  EXPECT_EQ(task_.ObjectCRC64, std::to_string(stored->crc64));
  EXPECT_EQ(task_.ObjectMD5, stored->md5_base64);

  // RUKSHARE: the session client, and the size from the list stays.
  store_.Seed("src", "shared", "0123456789");
  common::TaskInfo share = task_;
  share.SrcType = 11;
  share.SrcAk = "TMP";
  share.SrcSk = "TSK";
  share.SrcStsToken = "TOKEN-1";
  share.SrcObjectName = "shared";
  share.ObjectSize = 4;
  SourceBuild b = NewRukShareDataSource(share, 8);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  EXPECT_EQ(share.ObjectSize, 4);
  EXPECT_EQ(b.Source->getMeta().Args->ContentLength, 10);
  EXPECT_EQ(share.ObjectCRC64, std::to_string(store_.Object("src", "shared")->crc64));
  share.SrcStsToken = "";
  EXPECT_EQ(NewRukShareDataSource(share, 8).Err.Text(), "sessionToken should not be empty");
}

TEST_F(RukKinds, SourceRefusals) {
  // Absent object: the metadata request's error, unchanged.
  task_.SrcObjectName = "missing";
  SourceBuild b = NewRukDataSource(task_, 1);
  ASSERT_TRUE(b.Err);
  auto se = errors::As<jex::JexServiceError>(b.Err);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->StatusCode, 404);

  // Archived without a thawed copy, then with one that lasts a day.
  auto [c, cerr] = getRukClient("SRCAK", "SRCSK", store_.Endpoint(), "src");
  ASSERT_FALSE(cerr);
  ruk::api::PutObjectArgs put;
  put.StorageClass = "ARCHIVE";
  ASSERT_FALSE(c->PutObjectFromString("src", "cold", "frozen", &put).err);
  task_.SrcObjectName = "cold";
  task_.ObjectCRC64 = "";
  b = NewRukDataSource(task_, 1);
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(b.Err.Text(),
            "source storage class: ARCHIVE not allow download, it must be retrieved after thawing");
  EXPECT_FALSE(task_.ObjectCRC64.empty());  // written back before the gate
  char when[64];
  std::time_t t = std::time(nullptr) + 86400;
  std::strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
  store_.SetRestore("src", "cold",
                    std::string("ongoing-request=\"false\", expiry-date=\"") + when + "\"");
  b = NewRukDataSource(task_, 1);
  ASSERT_FALSE(b.Err) << b.Err.Text();
  EXPECT_EQ(b.Source->getMeta().Args->StorageClass, "ARCHIVE");
}

TEST_F(RukKinds, AclStep) {
  const std::string pub =
      R"({"accessControlList":[{"grantee":[{"id":"*"}],"permission":["READ"]}]})";
  const std::string fullOnly =
      R"({"accessControlList":[{"grantee":[{"id":"*"}],"permission":["FULL_CONTROL"]}]})";
  const std::string twoGrantees =
      R"({"accessControlList":[{"grantee":[{"id":"*"},{"id":"u1"}],"permission":["READ"]}]})";
  struct Case {
    const char* name;
    std::string dstAcl, acl, want, error;
  } cases[] = {
      {"public read", "SAME_AS_SOURCE", pub, "public-read", ""},
      {"full control only", "SAME_AS_SOURCE", fullOnly, "private", ""},
      {"two grantees", "SAME_AS_SOURCE", twoGrantees, "private", ""},
      {"no ACL of its own", "SAME_AS_SOURCE", "", "", ""},
      {"ACL not kept", "private", pub, "", ""},
      {"ACL not kept, empty", "", pub, "", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "acl-" + std::to_string(i++);
    store_.Seed("src", name, "x");
    if (!c.acl.empty()) store_.SetAcl("src", name, c.acl);
    task_.DstACL = c.dstAcl;
    auto src = Source(name);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->getMeta().Args->CannedAcl, c.want);
    EXPECT_EQ(CountRequests("GET", "/src/" + name, "acl") > 0, c.dstAcl == "SAME_AS_SOURCE");
  }
  // Any other ACL failure fails the constructor.
  store_.Seed("src", "acl-refused", "x");
  store_.Service().Route("GET", "^/src/acl-refused$", [](const ServedRequest& r) {
    return r.params.count("acl") ? Reply::Error(400, "InvalidArgument", "no acl for you")
                                 : Reply::Ok("x");
  });
  task_.DstACL = "SAME_AS_SOURCE";
  task_.SrcObjectName = "acl-refused";
  SourceBuild b = NewRukDataSource(task_, 1);
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(b.Err.Text().rfind("set object acl error: ", 0), 0u) << b.Err.Text();
}

TEST_F(RukKinds, BodyReadsAndTheirLengthChecks) {
  const std::string content = Pattern(5000, 9);
  store_.Seed("src", "body", content);
  store_.Seed("src", "empty", "");
  auto src = Source("body");
  ASSERT_TRUE(src);
  auto readAll = [](StreamBody& b) {
    auto [text, err] = io::ReadAll(*b.Reader);
    (void)b.Reader->Close();
    return text;
  };
  {
    auto [b, err] = src->getBodyStream({false, 0, 0, 5000});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(b.Size, 5000);
    EXPECT_EQ(readAll(b), content);
  }
  {
    auto [b, err] = src->getBodyStream({true, 100, 199, 100});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(b.Size, 100);
    EXPECT_EQ(readAll(b), content.substr(100, 100));
  }
  {
    auto empty = Source("empty");
    auto [b, err] = empty->getBodyStream({false, 0, 0, 0});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(b.Size, 0);
  }
  struct Case {
    const char* name;
    PartInfo part;
    std::function<void()> before;
    std::string prefix;
  } cases[] = {
      {"short body",
       {true, 0, 999, 1000},
       [&] { store_.ShortBodyOnce("src", "body", 10); },
       "init bodyStream error: "},
      {"range longer than ContentLength",
       {true, 0, 9, 5},
       [] {},
       "get body stream size: 5 not match the actual content length: 5, or content_length: 10"},
      {"whole object asked for more than it holds",
       {false, 0, 0, 6000},
       [] {},
       "init bodyStream error: "},
      {"size unknown", {false, 0, 0, -1}, [] {}, "init bodyStream error: "},
      {"range past the end", {true, 6000, 6009, 10}, [] {}, "get source object error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto [b, err] = src->getBodyStream(c.part);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind(c.prefix, 0), 0u) << err.Text();
  }
}

// ---- The road with the registered kinds ----

TEST_F(RukKinds, TheRoadCopiesThroughTheRegisteredKindsAndKeepsWhatExists) {
  RegisterKinds();
  MultipartUploadThreshold = 200'000;
  const std::string small = "small object";
  const std::string large = Pattern(700'000, 11);
  store_.Seed("src", "a b%c", small);
  store_.Seed("src", "large", large);
  for (int32_t strategy : {0, 1}) {
    for (const auto& [name, content] :
         {std::pair{std::string("a b%c"), small}, std::pair{std::string("large"), large}}) {
      SCOPED_TRACE(name + (strategy ? " keep" : " overwrite"));
      common::TaskInfo t = task_;
      t.SrcObjectName = name;
      t.DstObjectName = name;
      t.Strategy = strategy;
      t.EnableCRC64ECMAValidation = true;
      t.EnableMD5Validation = false;
      const size_t puts = CountRequests("PUT", "/dst/" + name, "");
      NewTaskResult nt = NewTask(t, 3);
      ASSERT_FALSE(nt.err) << nt.err.Text();
      if (strategy == 1) {
        // The target exists now: nothing is read or written.
        EXPECT_TRUE(nt.skip);
        EXPECT_EQ(CountRequests("PUT", "/dst/" + name, ""), puts);
        continue;
      }
      ASSERT_TRUE(nt.task);
      TaskResult r = nt.task->Run();
      EXPECT_EQ(r.Code, RUK_OK) << (r.Err ? r.Err.Text() : "");
      EXPECT_EQ(store_.Content("dst", name), content);
      EXPECT_EQ(t.ObjectCRC64, std::to_string(store_.Object("dst", name)->crc64));
      EXPECT_EQ(t.ObjectSize, static_cast<int64_t>(content.size()));
    }
  }
  EXPECT_TRUE(store_.Object("dst", "large")->multipart);
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
}

// ---- Reads pinned to one version ----

// An object replaced while its parts are being copied: the reads after the replacement no longer
// match the ETag the lookup saw, so no upload is completed from two versions' bytes and the task
// ends with a code the agent retries.
TEST_F(RukKinds, AnObjectReplacedDuringAMultipartCopyIsNotAssembledFromTwoVersions) {
  RegisterKinds();
  MultipartUploadThreshold = 0;
  MultiMaxConcurrency = 1;  // parts one after the other: the replacement falls after part 1
  BlockSize = 100 * 1024;
  const std::string before = Pattern(500'000, 21), after = Pattern(500'000, 22);
  ASSERT_TRUE(store_.Seed("src", "moving", before));
  const std::string etag = store_.Object("src", "moving")->etag;
  SourceKindOverride hooked(SourceKind::kRUK, [this, after](common::TaskInfo& t, uint32_t logid) {
    SourceBuild b = NewRukDataSource(t, logid);
    if (b.Source) {
      b.Source = std::make_unique<HookedSource>(
          std::move(b.Source), [this, after] { store_.Seed("src", "moving", after); },
          HookedSource::kAfterFirstRead);
    }
    return b;
  });
  common::TaskInfo t = task_;
  t.SrcObjectName = t.DstObjectName = "moving";
  t.EnableCRC64ECMAValidation = false;  // nothing after the copy would notice the mixture
  auto r = RunRoad(t, std::chrono::seconds(60));
  ASSERT_TRUE(r);
  EXPECT_NE(r->Code, RUK_OK);
  EXPECT_EQ(r->Code, DEST_UPLOAD_PART_ERROR) << (r->Err ? r->Err.Text() : "");
  EXPECT_FALSE(store_.Object("dst", "moving"));  // nothing completed, nothing mixed
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
  auto reads = RangedReads("moving");
  ASSERT_GT(reads.size(), 1u);
  for (const auto& read : reads) EXPECT_EQ(read.Header("If-Match"), etag);
  EXPECT_EQ(reads.front().status, 206);
  EXPECT_EQ(reads.back().status, 412);

  // The read's own text says why, for a part and for a whole object alike.
  ASSERT_TRUE(store_.Seed("src", "moved", before));
  auto src = Source("moved");
  ASSERT_TRUE(src);
  ASSERT_TRUE(store_.Seed("src", "moved", after));
  for (PartInfo part : {PartInfo{true, 0, 99, 100}, PartInfo{false, 0, 0, 500'000}}) {
    auto [b, err] = src->getBodyStream(part);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("get source object error: the source object changed after it was "
                              "looked up"),
              std::string::npos)
        << err.Text();
  }
}

TEST_F(RukKinds, ReadsOfAVersionedObjectNameTheVersionTheLookupSaw) {
  ASSERT_TRUE(store_.Seed("src", "versioned", Pattern(1000, 23)));
  ASSERT_TRUE(store_.Update("src", "versioned", [](auto& o) { o.version_id = "v-17"; }));
  auto src = Source("versioned");
  ASSERT_TRUE(src);
  auto [b, err] = src->getBodyStream({true, 0, 99, 100});
  ASSERT_FALSE(err) << err.Text();
  (void)b.Reader->Close();
  auto reads = RangedReads("versioned");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_NE(reads[0].raw_query.find("versionId=v-17"), std::string::npos) << reads[0].raw_query;
  // A newer version with the same bytes (the same ETag) is still another version.
  ASSERT_TRUE(store_.Update("src", "versioned", [](auto& o) { o.version_id = "v-18"; }));
  auto [none, nerr] = src->getBodyStream({true, 0, 99, 100});
  ASSERT_TRUE(nerr);
  EXPECT_NE(nerr.Text().find("NoSuchVersion"), std::string::npos) << nerr.Text();
}

// ---- The worker's transport ----

// A read that stops sending and a part whose answer never comes both fail at the (shortened)
// low-speed limit instead of holding the task, and are retried; the copy completes.
TEST_F(RukKinds, StalledReadsAndPartUploadsEndAtTheLowSpeedLimitAndAreRetried) {
  RegisterKinds();
  TransportSettings s;
  s.ConnectTimeout = std::chrono::seconds(10);
  s.KeepAlive = std::chrono::seconds(30);
  s.IdleConnTimeout = std::chrono::seconds(90);
  s.TLSHandshakeTimeout = std::chrono::seconds(10);
  s.ResponseHeaderTimeout = std::chrono::seconds(600);  // only the low-speed limit may end a stall
  s.LowSpeedTimeout = std::chrono::seconds(1);
  s.MaxIdleConns = 100;
  s.MaxIdleConnsPerHost = 100;
  RukHTTPClient = newRukHTTPClient(s);
  // Keys of their own, so no client kept by an earlier test (on an earlier port) is found.
  store_.Service().AddCredential("STALLSRC", "SK1");
  store_.Service().AddCredential("STALLDST", "SK2");
  common::TaskInfo t = task_;
  t.SrcAk = "STALLSRC";
  t.SrcSk = "SK1";
  t.DstAk = "STALLDST";
  t.DstSk = "SK2";
  t.SrcObjectName = t.DstObjectName = "stalls";
  t.EnableCRC64ECMAValidation = true;
  MultipartUploadThreshold = 0;
  MaxRetry = 3;
  BlockSize = 100 * 1024;
  const std::string content = Pattern(500'000, 24);
  ASSERT_TRUE(store_.Seed("src", "stalls", content));
  store_.StallRangeOnce("src", "stalls", 1000);
  store_.StallPartOnce("dst", "stalls", 3);

  // Without the limit a stall lasts until the bound and the emulator lets go.
  auto r = RunRoad(t, std::chrono::seconds(60));
  ASSERT_TRUE(r) << "a stalled transfer held the task";
  EXPECT_EQ(r->Code, RUK_OK) << (r->Err ? r->Err.Text() : "");
  EXPECT_EQ(store_.Stalls(), 2);
  EXPECT_EQ(store_.Content("dst", "stalls"), content);
  EXPECT_GE(RangedReads("stalls").size(), 6u);  // five parts and the stalled one again
  EXPECT_GE(CountRequests("PUT", "/dst/stalls", "partNumber=3"), 1u);
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
}

// ---- Verification within the attempts ----

// One bit damaged on the way from the source: the bytes read differ from the CRC-64 the source
// declared, the next attempt copies the object again, and it ends right. (A single put carries the
// source's Content-Md5, so the service refuses the damaged body itself; parts carry their own.)
TEST_F(RukKinds, ACopyDamagedOnTheWayIsCopiedAgainWithinTheAttempts) {
  RegisterKinds();
  MultipartUploadThreshold = 200'000;
  MaxRetry = 3;
  for (size_t size : {size_t{1000}, size_t{500'000}}) {
    SCOPED_TRACE(size);
    const std::string name = "damaged-" + std::to_string(size);
    const std::string content = Pattern(size, 25);
    ASSERT_TRUE(store_.Seed("src", name, content));
    store_.FlipBitOnce("src", name);
    common::TaskInfo t = task_;
    t.SrcObjectName = t.DstObjectName = name;
    t.EnableCRC64ECMAValidation = true;
    auto r = RunRoad(t, std::chrono::seconds(60));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Code, RUK_OK) << (r->Err ? r->Err.Text() : "");
    EXPECT_EQ(store_.Content("dst", name), content);
    // The report carries what the last attempt compared, not the first attempt's difference.
    EXPECT_EQ(t.RUKObjectCRC64, std::to_string(store_.Object("src", name)->crc64));
    // The damaged copy was refused before it became visible (its single put never sent, its
    // upload never completed): only the right copy was.
    const bool multipart = size > 200'000;
    EXPECT_EQ(multipart ? CountRequests("POST", "/dst/" + name, "uploadId=")
                        : CountRequests("PUT", "/dst/" + name, ""),
              1u);
  }
}

// An OBS object whose user metadata "md5" holds its quoted hexadecimal MD5, copied by the road
// into the store with MD5 validation on: the upload carries the Base64 form as its Content-MD5
// (the store refuses a body that misses it), the verification compares the digests, and the task
// reports the text as OBS keeps it.
TEST_F(RukKinds, ObsMd5FromUserMetadataPassesTheStoresCheckAndTheVerification) {
  RegisterKinds();
  const std::string content = "0123456789";
  const std::string hex = "781e5e245d69b566979b86e28d23f2c7";
  emulators::ServiceEmulator::Options o;
  o.verify_auth = false;
  emulators::ServiceEmulator obs(o);
  ASSERT_TRUE(obs.Start());
  obs.Route("*", "^/obj$", [&](const ServedRequest& r) {
    Reply rep;
    rep.content_type = "application/octet-stream";
    rep.headers = {{"x-obs-meta-md5", "\"" + hex + "\""}};
    if (r.method == "HEAD") {
      rep.stream_length = static_cast<int64_t>(content.size());
      rep.stream = [](int64_t, int64_t, std::string*) { return true; };
    } else {
      rep.body = content;
    }
    return rep;
  });
  // The OBS host names reach the OBS emulator; everything else dials as asked.
  struct Restore {
    std::shared_ptr<http::Client> saved = HTTPClient;
    ~Restore() { HTTPClient = saved; }
  } restore;
  auto t2 = std::make_shared<http::Transport>();
  const std::string obsAddr = obs.Endpoint();
  t2->SetDialContext(
      [obsAddr](const Context& ctx, const std::string& network, const std::string& addr) {
        const bool toObs = addr.find(".myhuaweicloud.test:") != std::string::npos;
        return http::NetDialer{}.DialContext(ctx, network, toObs ? obsAddr : addr);
      });
  HTTPClient = std::make_shared<http::Client>();
  HTTPClient->Transport = t2;

  common::TaskInfo t = task_;
  t.SrcType = 3;
  t.SrcAk = "OBSAK";
  t.SrcSk = "OBSSK";
  t.SrcEndpoint = "http://obs.cn-north-4.myhuaweicloud.test:" + std::to_string(obs.Port());
  t.SrcBucketName = "src-bucket";
  t.SrcObjectName = "obj";
  t.DstObjectName = "obj";
  t.ObjectSize = static_cast<int64_t>(content.size());
  t.EnableMD5Validation = true;
  NewTaskResult nt = NewTask(t, 3);
  ASSERT_FALSE(nt.err) << nt.err.Text();
  ASSERT_TRUE(nt.task);
  TaskResult r = nt.task->Run();
  EXPECT_EQ(r.Code, RUK_OK) << (r.Err ? r.Err.Text() : "");
  EXPECT_EQ(store_.Content("dst", "obj"), content);
  EXPECT_EQ(t.ObjectMD5, "\"" + hex + "\"");
  bool sentDigest = false;
  for (const auto& req : store_.Service().Requests()) {
    if (req.method == "PUT" && req.path == "/dst/obj") {
      sentDigest = req.Header("Content-MD5") == "eB5eJF1ptWaXm4bijSPyxw==";
    }
  }
  EXPECT_TRUE(sentDigest);
}

}  // namespace
}  // namespace tarnwell::mig_worker
