// Where the store can hold a commit to a condition, it does: the RUK destination's commit (the
// single put, the completion) may replace only the target the task looked up ("If-Match" its ETag,
// "If-None-Match: *" when there was none), so a commit that the next lease's commit overtook is
// refused by the store whatever pause or delay came between the check before it and its arrival,
// and the task ends as a stopped copy (24 / 28). A commit whose answer was lost and whose retry the
// store refuses (no such upload, or its condition) is judged by what the target then holds.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "emulators/object_store/object_store_emulator.h"
#include "mig_worker/configure.h"
#include "mig_worker/destinations/ruk_destination.h"
#include "mig_worker/hooked_commit.h"
#include "mig_worker/road_harness.h"
#include "mig_worker/scripted_kinds.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"

namespace tarnwell::mig_worker {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;

constexpr int32_t kForceOverwrite = 0, kKeepDestination = 1, kKeepNewer = 2, kAnyOther = 3;
constexpr int64_t kSize = 300'000;

struct Upload {
  const char* name;
  bool multipart;
  WorkerErrorCodeType overtaken;  // the code of a stopped copy of this kind of upload
};
void PrintTo(const Upload& u, std::ostream* os) { *os << u.name; }

class ConditionalCommit : public ::testing::TestWithParam<Upload> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("DSTAK", "DSTSK");
    Cfg.Worker.IsCheckInternalIP = false;
    Cfg.Worker.MemUsedThreshHold = 0;
    MaxRetry = 1;
    MultiMaxConcurrency = 2;
    BlockSize = 100 * 1024;
    MultipartUploadThreshold = GetParam().multipart ? 0 : int64_t{1} << 40;
    kinds_.src->body = v1_;
    kinds_.src->crc64.clear();
    kinds_.src->md5.clear();
    // Newer than any target a test seeds, so "KEEP_NEWER" writes.
    kinds_.src->lastModified = "Fri, 01 Jan 2100 00:00:00 GMT";
    old_ = RegisterDataDestination(
        common::DestinationKind::kRUK,
        testing::HookedCommit::Wrap(NewRUKDataDestination, {[] {},
                                                            [this] {
                                                              // Once: the next lease's own
                                                              // check passes straight on.
                                                              auto hook = std::move(afterCheck);
                                                              afterCheck = nullptr;
                                                              if (hook) hook();
                                                            }}));
  }
  void TearDown() override { RegisterDataDestination(common::DestinationKind::kRUK, old_); }

  common::TaskInfo task(int32_t strategy) {
    common::TaskInfo t = testing::scriptedTask();
    t.ObjectSize = kSize;
    t.Strategy = strategy;
    t.DstEndpoint = store_.Endpoint();
    t.DstAk = "DSTAK";
    t.DstSk = "DSTSK";
    t.DstBucketName = "dst";
    t.DstStorageClass = "STANDARD";
    (void)completeTaskInfo(t);
    return t;
  }
  // The next lease of the same object: looks the target up and copies the source as it now is.
  void runNextLease(common::TaskInfo t) {
    kinds_.src->body = v2_;
    NewTaskResult b = NewTask(t, 9);
    ASSERT_TRUE(b.task) << b.err.Text();
    TaskResult r = b.task->Run(VerifyTiming{1, 0ns});
    EXPECT_EQ(r.Code, RUK_OK) << r.Err.Text();
    EXPECT_EQ(store_.Content("dst", t.DstObjectName), v2_);
  }
  // The commit requests of the object (the single puts, or the completions).
  std::vector<emulators::RecordedRequest> commits(const std::string& name) {
    std::vector<emulators::RecordedRequest> out;
    for (const auto& r : store_.Service().Requests()) {
      if (r.path != "/dst/" + name) continue;
      const bool put = r.method == "PUT" && r.raw_query.find("partNumber") == std::string::npos;
      const bool complete = r.method == "POST" && r.raw_query.find("uploadId") != std::string::npos;
      if (put || complete) out.push_back(r);
    }
    return out;
  }

  // Runs once, when the next check before a commit has passed.
  std::function<void()> afterCheck;
  const std::string v1_ = Pattern(kSize, 1), v2_ = Pattern(kSize, 2);
  testing::RoadSettingsScope settings_;
  testing::ScriptedKinds kinds_;
  emulators::ObjectStoreEmulator store_;
  DataDestinationConstructor old_;
};

// Lease A has read the whole object and passed its check when it pauses (or its commit is held on
// the network); the next lease B copies the newer version and commits. A's commit then arrives:
// the store refuses it, the target keeps B's version, and A ends as a stopped copy.
TEST_P(ConditionalCommit, ACommitOvertakenByTheNextLeaseIsRefusedByTheStore) {
  struct Case {
    const char* name;
    int32_t strategy;
    bool seeded;  // a target exists before either lease
    bool held;    // A's commit is held by the store (else A pauses before it sends)
  } cases[] = {
      {"keep destination, absent target, paused", kKeepDestination, false, false},
      {"keep destination, absent target, held", kKeepDestination, false, true},
      {"keep newer, older target, paused", kKeepNewer, true, false},
      {"keep newer, older target, held", kKeepNewer, true, true},
      {"any other strategy, paused", kAnyOther, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.Service().ClearRequests();
    kinds_.src->body = v1_;
    common::TaskInfo t = task(c.strategy);
    t.DstObjectName += std::to_string(c.strategy) + (c.held ? "h" : "p");
    std::string seen;  // what A's commit must still find
    if (c.seeded) {
      ASSERT_TRUE(store_.Put("dst", t.DstObjectName, "the version before", {}));
      seen = store_.Object("dst", t.DstObjectName)->etag;
    }
    NewTaskResult a = NewTask(t, 5);
    ASSERT_TRUE(a.task) << a.err.Text();
    auto next = [&, tb = t] { runNextLease(tb); };
    TaskResult r;
    if (c.held) {
      store_.HoldCommitOnce("dst", t.DstObjectName);
      std::promise<TaskResult> done;
      std::thread road([&] { done.set_value(a.task->Run(VerifyTiming{1, 0ns})); });
      const bool held = store_.WaitCommitHeld(30s);
      if (held) next();
      store_.ReleaseCommits();
      road.join();
      ASSERT_TRUE(held);
      r = done.get_future().get();
    } else {
      afterCheck = next;
      r = a.task->Run(VerifyTiming{1, 0ns});
      afterCheck = nullptr;
    }
    EXPECT_EQ(r.Code, GetParam().overtaken) << r.Err.Text();
    EXPECT_TRUE(IsCommitOvertaken(r.Err)) << r.Err.Text();
    EXPECT_EQ(store_.Content("dst", t.DstObjectName), v2_);
    EXPECT_EQ(store_.UploadsInProgress(), 0u);
    // Both commits carried what their lookups saw; the store refused A's.
    auto sent = commits(t.DstObjectName);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].status + sent[1].status, 200 + 412);
    for (const auto& commit : sent) {
      EXPECT_EQ(commit.Header("If-Match"), seen);
      EXPECT_EQ(commit.Header("If-None-Match"), c.seeded ? "" : "*");
    }
  }
}

// With attempts left, the overtaken copy looks the target up again: under "KEEP_DESTINATION" the
// object the next lease put there is kept (a skip), under "KEEP_NEWER" it is newer than the
// source, so nothing is written.
TEST_P(ConditionalCommit, TheAttemptAfterAnOvertakenCommitLooksTheTargetUpAgain) {
  MaxRetry = 2;
  for (int32_t strategy : {kKeepDestination, kKeepNewer}) {
    SCOPED_TRACE(strategy);
    kinds_.src->body = v1_;
    kinds_.src->lastModified = "Mon, 02 Jan 2006 15:04:05 GMT";
    common::TaskInfo t = task(strategy);
    t.DstObjectName += std::to_string(strategy);
    NewTaskResult a = NewTask(t, 5);
    ASSERT_TRUE(a.task) << a.err.Text();
    afterCheck = [&, tb = t] { runNextLease(tb); };
    TaskResult r = a.task->Run(VerifyTiming{1, 0ns});
    EXPECT_EQ(r.Code, RUK_OK) << r.Err.Text();
    EXPECT_EQ(r.Skipped, strategy == kKeepDestination);
    EXPECT_EQ(store_.Content("dst", t.DstObjectName), v2_);
    EXPECT_EQ(store_.UploadsInProgress(), 0u);
  }
}

// A forced overwrite looks nothing up: its commit carries no condition, and lands over the next
// lease's (only the worker's own check before the commit fences it).
TEST_P(ConditionalCommit, AForcedOverwriteIsNotMadeConditional) {
  common::TaskInfo t = task(kForceOverwrite);
  ASSERT_TRUE(store_.Put("dst", t.DstObjectName, "the version before", {}));
  NewTaskResult a = NewTask(t, 5);
  ASSERT_TRUE(a.task) << a.err.Text();
  afterCheck = [&, tb = t] { runNextLease(tb); };
  TaskResult r = a.task->Run(VerifyTiming{1, 0ns});
  EXPECT_EQ(r.Code, RUK_OK) << r.Err.Text();
  EXPECT_EQ(store_.Content("dst", t.DstObjectName), v1_);
  for (const auto& c : commits(t.DstObjectName)) {
    EXPECT_EQ(c.Header("If-Match"), "");
    EXPECT_EQ(c.Header("If-None-Match"), "");
  }
}

// The commit lands but its answer is lost (the connection is cut); the client sends it again, and
// the store answers "no such upload" (the completion used it up) or refuses the put's condition
// (the target is no longer what the lookup saw). What the target holds decides: this copy is
// copied; another's commit that came in between makes this one a stopped copy.
TEST_P(ConditionalCommit, ACommitRetriedAfterItsAnswerWasLostIsJudgedByTheTarget) {
  for (bool another : {false, true}) {
    for (int32_t strategy : {kKeepDestination, kKeepNewer}) {
      SCOPED_TRACE(std::string(another ? "another's commit between" : "its own") + ", strategy " +
                   std::to_string(strategy));
      store_.Service().ClearRequests();
      common::TaskInfo t = task(strategy);
      t.DstObjectName += std::to_string(strategy) + (another ? "a" : "o");
      if (strategy == kKeepNewer) {
        ASSERT_TRUE(store_.Put("dst", t.DstObjectName, "the version before", {}));
      }
      const std::string name = t.DstObjectName;
      store_.CutCommitReplyOnce("dst", name, [&, name] {
        if (another) {
          ASSERT_TRUE(store_.Put("dst", name, v2_, {}));
        }
      });
      NewTaskResult a = NewTask(t, 5);
      ASSERT_TRUE(a.task) << a.err.Text();
      TaskResult r = a.task->Run(VerifyTiming{1, 0ns});
      auto sent = commits(name);
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0].status, 0);  // cut
      EXPECT_EQ(sent[1].status, GetParam().multipart ? 404 : 412);
      if (another) {
        EXPECT_EQ(r.Code, GetParam().overtaken) << r.Err.Text();
        EXPECT_TRUE(IsCommitOvertaken(r.Err)) << r.Err.Text();
        EXPECT_EQ(store_.Content("dst", name), v2_);
      } else {
        EXPECT_EQ(r.Code, RUK_OK) << r.Err.Text();
        EXPECT_EQ(store_.Content("dst", name), v1_);
      }
      EXPECT_EQ(store_.UploadsInProgress(), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Uploads, ConditionalCommit,
                         ::testing::Values(Upload{"Parts", true, DEST_UPLOAD_PART_ERROR},
                                           Upload{"Single", false, DEST_GET_SOURCE_ERROR}),
                         [](const ::testing::TestParamInfo<Upload>& i) { return i.param.name; });

}  // namespace
}  // namespace tarnwell::mig_worker
