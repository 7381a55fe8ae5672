// Nothing of a copy becomes visible once it was stopped or its lease may have passed: the check
// before each destination's commit (the rename over the target, CompleteMultipartUpload, the
// single put) refuses, the target keeps what it held, and the task ends with 24 or 28 and the
// stop's cause. Into RUK the store also holds the commit to the target the task looked up, so a
// commit the next lease overtook is refused however late it lands. And the lease itself: when a
// commit may start without a renewal, when it renews first, and when it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/conf/configure.h"
#include "base/errors.h"
#include "emulators/object_store/object_store_emulator.h"
#include "mig_worker/configure.h"
#include "mig_worker/destinations/fs_destination.h"
#include "mig_worker/destinations/ruk_destination.h"
#include "mig_worker/hooked_commit.h"
#include "mig_worker/lease.h"
#include "mig_worker/road_harness.h"
#include "mig_worker/scripted_kinds.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"
#include "mig_worker/worker.h"
#include "support/files.h"

namespace tarnwell::mig_worker {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;

std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Target {
  const char* name;
  common::DestinationKind kind;
  bool multipart;
  WorkerErrorCodeType code;
};
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class CommitFence : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("DSTAK", "DSTSK");
    Cfg.Worker.IsCheckInternalIP = false;
    Cfg.Worker.MemUsedThreshHold = 0;
    MaxRetry = 3;
    MultiMaxConcurrency = 2;
    BlockSize = 100 * 1024;
    MultipartUploadThreshold = GetParam().multipart ? 0 : int64_t{1} << 40;
    kinds_.src->body = Pattern(300'000);
    kinds_.src->crc64.clear();
    kinds_.src->md5.clear();
    const bool fs = GetParam().kind == common::DestinationKind::kFileSystem;
    DataDestinationConstructor real = fs ? NewFSDataDestination : NewRUKDataDestination;
    old_ = RegisterDataDestination(
        GetParam().kind, testing::HookedCommit::Wrap(real, {[this] {
                                                              ++checks;
                                                              hook();
                                                            },
                                                            [this] {
                                                              afterHook();
                                                              // Once: the next lease's own
                                                              // check passes straight on.
                                                              auto then = std::move(afterCheck);
                                                              afterCheck = nullptr;
                                                              if (then) then();
                                                            }}));
  }
  void TearDown() override { RegisterDataDestination(GetParam().kind, old_); }

  common::TaskInfo task() {
    common::TaskInfo t = testing::scriptedTask();
    t.ObjectSize = 300'000;
    if (GetParam().kind == common::DestinationKind::kFileSystem) {
      t.DstType = 1;
      t.SrcPrefix = "dir/";
      t.DstPrefix = dir_.path();
    } else {
      t.DstEndpoint = store_.Endpoint();
      t.DstAk = "DSTAK";
      t.DstSk = "DSTSK";
      t.DstBucketName = "dst";
      t.DstStorageClass = "STANDARD";
    }
    (void)completeTaskInfo(t);
    return t;
  }
  // What the target holds (nullopt: nothing).
  std::optional<std::string> target(const common::TaskInfo& t) {
    if (GetParam().kind != common::DestinationKind::kFileSystem) {
      return store_.Content("dst", t.DstObjectName);
    }
    if (!std::ifstream(t.DstObjectName)) return std::nullopt;
    return fileContent(t.DstObjectName);
  }
  void seed(const common::TaskInfo& t, const std::string& old) {
    if (GetParam().kind != common::DestinationKind::kFileSystem) {
      ASSERT_TRUE(store_.Put("dst", t.DstObjectName, old, {}));
    } else {
      std::ofstream(t.DstObjectName, std::ios::binary) << old;
    }
  }

  std::function<void()> hook = [] {};
  std::function<void()> afterHook = [] {};  // each time the check before the commit passed
  // Runs once, when the next check before a commit has passed.
  std::function<void()> afterCheck;
  int checks = 0;  // checks before a commit
  testing::RoadSettingsScope settings_;
  testing::ScriptedKinds kinds_;
  support::TempDir dir_{"commit_fence"};
  emulators::ObjectStoreEmulator store_;
  DataDestinationConstructor old_;
};

// A stop (the agent refused a renewal) that lands after the last read and before the commit.
TEST_P(CommitFence, AStopAfterTheLastReadKeepsTheTargetAsItWas) {
  common::TaskInfo t = task();
  seed(t, "the version before");
  NewTaskResult built = NewTask(t, 5);
  ASSERT_TRUE(built.task) << built.err.Text();
  const Error cause = errors::New(
      "the agent has taken the task back: renew task of transfer-1 refused: tranfer_id "
      "transfer-1 not found in online task");
  hook = [&] { built.task->Stopper()->Stop(cause); };
  TaskResult r = built.task->Run(VerifyTiming{1, 0ns});
  EXPECT_EQ(checks, 1);  // no further attempt
  EXPECT_EQ(r.Code, GetParam().code);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Text(), cause.Text());
  EXPECT_EQ(target(t), "the version before");
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
}

// The lease cannot be renewed before the commit: nothing is committed either.
TEST_P(CommitFence, ALeaseThatCannotBeRenewedBeforeTheCommitKeepsTheTarget) {
  common::TaskInfo t = task();
  NewTaskResult built = NewTask(t, 5);
  ASSERT_TRUE(built.task) << built.err.Text();
  FakeClock clock;
  int renewals = 0;
  auto lease = std::make_shared<Lease>(t.TaskID, 60s, 0s, 10s, clock, clock.Steady(), [&] {
    ++renewals;
    return errors::New("the agent has taken the task back: renew task of transfer-1 refused");
  });
  built.task->SetLease(lease);
  hook = [&] { clock.Advance(51s); };  // the copy took long: 51 s + 10 s is past 60 s
  TaskResult r = built.task->Run(VerifyTiming{1, 0ns});
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(r.Code, GetParam().code);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Text(), "the agent has taken the task back: renew task of transfer-1 refused");
  EXPECT_EQ(target(t), std::nullopt);
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
}

// The commit's first request is lost (the store reads it and resets the connection) while the
// worker is cut off from the agent (its renewals fail): once the lease may have passed, the retry
// is never sent, the target keeps what it held and the task ends with the stop's text. A lease
// that passes between the check and the first request holds that one back too (for a file, its
// rename). While the lease holds, the retry goes and the copy lands.
TEST_P(CommitFence, EveryRequestOfTheCommitIsFenced) {
  const bool fs = GetParam().kind == common::DestinationKind::kFileSystem;
  struct Case {
    const char* name;
    std::chrono::seconds atCheck, atFirstRequest;
    int commitRequests;  // that reached the store
    bool lands;
  } cases[] = {
      {"the lease holds for the retry", 0s, 0s, 2, true},
      {"the lease may pass before the retry", 0s, 51s, 1, false},
      {"the lease may pass before the first request", 55s, 0s, 0, false},
  };
  // The store loses the first commit request of a case (it reads it, then resets the
  // connection); a retry goes to the store itself. Kept by the store for its life.
  struct Lost {
    std::mutex mu;
    std::string path;
    int commits = 0;
    bool claimed = false;  // of the request asked about last (the store asks twice a request)
    std::function<void()> first;
  };
  auto lost = std::make_shared<Lost>();
  store_.Extend({[lost](const emulators::ServedRequest& r) {
                   const bool commit = (r.method == "POST" && r.params.count("uploadId")) ||
                                       (r.method == "PUT" && !r.params.count("partNumber"));
                   std::lock_guard lk(lost->mu);
                   if (!commit || r.path != lost->path) return false;
                   // Asked first with the head alone, then again with the body taken in; the
                   // commit's requests come one at a time.
                   if (!r.sink) lost->claimed = ++lost->commits == 1;
                   return lost->claimed;
                 },
                 [lost](const emulators::ServedRequest&, const std::string&) {
                   std::lock_guard lk(lost->mu);
                   if (lost->first) lost->first();
                   return emulators::Reply::CutBeforeResponse();
                 }});
  for (const Case& c : cases) {
    if (fs && c.atFirstRequest > 0s) continue;  // a rename is never retried
    SCOPED_TRACE(c.name);
    common::TaskInfo t = task();
    seed(t, "the version before");
    NewTaskResult built = NewTask(t, 5);
    ASSERT_TRUE(built.task) << built.err.Text();
    FakeClock clock;
    int renewals = 0;
    auto lease = std::make_shared<Lease>(t.TaskID, 60s, 0s, 10s, clock, clock.Steady(), [&] {
      ++renewals;
      return errors::New("renew task error: connection is shut down");
    });
    built.task->SetLease(lease);
    {
      std::lock_guard lk(lost->mu);
      lost->path = "/dst/" + t.DstObjectName;
      lost->commits = 0;
      lost->first = [&clock, d = c.atFirstRequest] { clock.Advance(d); };
    }
    afterHook = [&] { clock.Advance(c.atCheck); };
    TaskResult r = built.task->Run(VerifyTiming{1, 0ns});
    int commits;
    {
      std::lock_guard lk(lost->mu);
      commits = lost->commits;
      lost->first = nullptr;
    }
    EXPECT_EQ(commits, fs ? 0 : c.commitRequests);
    EXPECT_EQ(renewals, 0);  // the lease held for the whole commit at its start
    if (c.lands) {
      EXPECT_EQ(r.Code, RUK_OK) << r.Err.Text();
      EXPECT_EQ(target(t), Pattern(300'000));
      continue;
    }
    EXPECT_EQ(r.Code, GetParam().code);
    ASSERT_TRUE(r.Err);
    EXPECT_NE(r.Err.Text().find("may end before the commit's request does"), std::string::npos)
        << r.Err.Text();
    EXPECT_EQ(target(t), "the version before");
    EXPECT_EQ(store_.UploadsInProgress(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Destinations, CommitFence,
                         ::testing::Values(Target{"RukParts", common::DestinationKind::kRUK, true,
                                                  DEST_UPLOAD_PART_ERROR},
                                           Target{"RukSingle", common::DestinationKind::kRUK, false,
                                                  DEST_GET_SOURCE_ERROR},
                                           Target{"Files", common::DestinationKind::kFileSystem,
                                                  false, DEST_GET_SOURCE_ERROR}),
                         [](const ::testing::TestParamInfo<Target>& i) { return i.param.name; });

// Where the store can hold a commit to a condition, it does: the RUK destination's commit (the
// single put, the completion) may replace only the target the task looked up ("If-Match" its ETag,
// "If-None-Match: *" when there was none), so a commit that the next lease's commit overtook is
// refused by the store whatever pause or delay came between the check before it and its arrival,
// and the task ends as a stopped copy (24 / 28). A commit whose answer was lost and whose retry the
// store refuses (no such upload, or its condition) is judged by what the target then holds.
class ConditionalCommit : public CommitFence {
 protected:
  static constexpr int32_t kForceOverwrite = 0, kKeepDestination = 1, kKeepNewer = 2, kAnyOther = 3;

  void SetUp() override {
    CommitFence::SetUp();
    MaxRetry = 1;
    kinds_.src->body = v1_;
    // Newer than any target a test seeds, so "KEEP_NEWER" writes.
    kinds_.src->lastModified = "Fri, 01 Jan 2100 00:00:00 GMT";
  }
  common::TaskInfo task(int32_t strategy) {
    common::TaskInfo t = CommitFence::task();
    t.Strategy = strategy;
    return t;
  }
  // The next lease of the same object: looks the target up and copies the source as it now is.
  void runNextLease(common::TaskInfo t) {
    kinds_.src->body = v2_;
    NewTaskResult b = NewTask(t, 9);
    ASSERT_TRUE(b.task) << b.err.Text();
    TaskResult r = b.task->Run(VerifyTiming{1, 0ns});
    EXPECT_EQ(r.Code, RUK_OK) << r.Err.Text();
    EXPECT_EQ(target(t), v2_);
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
  WorkerErrorCodeType overtaken() const { return GetParam().code; }

  const std::string v1_ = Pattern(300'000, 1), v2_ = Pattern(300'000, 2);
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
    EXPECT_EQ(r.Code, overtaken()) << r.Err.Text();
    EXPECT_TRUE(IsCommitOvertaken(r.Err)) << r.Err.Text();
    EXPECT_EQ(target(t), v2_);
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
    EXPECT_EQ(target(t), v2_);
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
  EXPECT_EQ(target(t), v1_);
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
        EXPECT_EQ(r.Code, overtaken()) << r.Err.Text();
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

// The same lost answer into a store whose reads carry no CRC-64, and into a bucket that encrypts
// by default (its ETag is no MD5, its reads carry no Content-Md5): where the target cannot tell
// this copy from another's, the commit is not taken for overtaken; it fails with its outcome
// unknown, and the next attempt looks the target up again instead of holding its commit to the
// first lookup (which the landed copy no longer matches), so the task ends well.
TEST_P(ConditionalCommit, ALostCommitTheTargetCannotJudgeIsLookedUpAgain) {
  const bool parts = GetParam().multipart;
  struct Case {
    const char* name;
    const char* sse;  // the bucket's default encryption
    bool tells;       // the target tells this copy (a single put's Content-Md5)
  } cases[] = {
      {"no crc-64 at reads", "", !parts},
      {"no crc-64 at reads, encrypted bucket", "KMS", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (int32_t strategy : {kKeepDestination, kKeepNewer}) {
      for (int64_t attempts : {1, 2}) {
        SCOPED_TRACE(std::string(c.name) + ", strategy " + std::to_string(strategy) + ", " +
                     std::to_string(attempts) + " attempts");
        store_.AnswerReadCrc64(false);
        store_.EncryptBucket("dst", c.sse);
        MaxRetry = attempts;
        common::TaskInfo t = task(strategy);
        t.DstObjectName += "-lost" + std::to_string(n++);
        if (strategy == kKeepNewer) {
          ASSERT_TRUE(store_.Put("dst", t.DstObjectName, "the version before", {}));
        }
        store_.CutCommitReplyOnce("dst", t.DstObjectName);
        NewTaskResult a = NewTask(t, 5);
        ASSERT_TRUE(a.task) << a.err.Text();
        TaskResult r = a.task->Run(VerifyTiming{1, 0ns});
        store_.AnswerReadCrc64(true);
        store_.EncryptBucket("dst", "");
        EXPECT_FALSE(IsCommitOvertaken(r.Err)) << r.Err.Text();
        EXPECT_EQ(store_.Content("dst", t.DstObjectName), v1_);
        EXPECT_EQ(store_.UploadsInProgress(), 0u);
        if (c.tells || attempts > 1) {
          EXPECT_EQ(r.Code, RUK_OK) << r.Err.Text();
        } else {
          EXPECT_EQ(r.Code, parts ? DEST_COMPLETE_UPLOAD_ERROR : DEST_SINGLE_UPLOAD_ERROR)
              << r.Err.Text();
          EXPECT_NE(r.Err.Text().find("whether an earlier try landed is not known"),
                    std::string::npos)
              << r.Err.Text();
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Uploads, ConditionalCommit,
                         ::testing::Values(Target{"RukParts", common::DestinationKind::kRUK, true,
                                                  DEST_UPLOAD_PART_ERROR},
                                           Target{"RukSingle", common::DestinationKind::kRUK, false,
                                                  DEST_GET_SOURCE_ERROR}),
                         [](const ::testing::TestParamInfo<Target>& i) { return i.param.name; });

// When a commit may start: the lease holds for the commit without a renewal, or a renewal
// first makes it hold, or it is refused.
TEST(Lease, ACommitStartsOnlyWhileTheLeaseHoldsForIt) {
  struct Case {
    const char* name;
    std::chrono::seconds expire, grace, bound, elapsed;
    Error renewal;
    int renewals;
    const char* refused;  // "" when the commit may start
  } cases[] = {
      {"holds", 60s, 0s, 10s, 49s, {}, 0, ""},
      {"renewed first", 60s, 0s, 10s, 50s, {}, 1, ""},
      {"renewal refused", 60s, 0s, 10s, 50s, errors::New("taken back"), 1, "taken back"},
      {"longer than a lease", 60s, 0s, 60s, 0s, {}, 1, "may end before the commit does"},
      // The grace before the next lease covers a commit longer than the lease itself.
      {"short lease, grace of the commit", 15s, 100s, 100s, 14s, {}, 0, ""},
      {"short lease, grace past", 15s, 100s, 100s, 15s, {}, 1, ""},
      {"short lease, short grace", 15s, 10s, 100s, 0s, {}, 1, "may end before the commit does"},
      {"length not told", 0s, 0s, 10s, 0s, {}, 1, ""},
      {"length not told, no renewal", 0s, 0s, 10s, 0s, errors::New("no agent"), 1, "no agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    int renewals = 0;
    Lease lease("t", c.expire, c.grace, c.bound, clock, clock.Steady(), [&] {
      ++renewals;
      return c.renewal;
    });
    clock.Advance(c.elapsed);
    CopyStop stop;
    Error err = lease.HoldForCommit(stop, CommitCall{1, {}});
    EXPECT_EQ(renewals, c.renewals);
    if (*c.refused == '\0') {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_FALSE(stop.Stopped());
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.refused), std::string::npos) << err.Text();
      EXPECT_EQ(stop.Cause().Text(), err.Text());
    }
  }

  // A renewal the agent answered counts from when it was sent; a stop refuses without one.
  FakeClock clock;
  int renewals = 0;
  Lease lease("t", 60s, 0s, 10s, clock, clock.Steady(), [&] {
    ++renewals;
    return Error();
  });
  clock.Advance(45s);
  const auto sent = clock.Steady();
  clock.Advance(1s);
  lease.Confirmed(sent);
  lease.Confirmed(sent - 30s);  // an older answer changes nothing
  clock.Advance(45s);           // 46 s since the renewal was sent: holds for 10 s more
  CopyStop stop;
  EXPECT_FALSE(lease.HoldForCommit(stop, CommitCall{1, {}}));
  EXPECT_EQ(renewals, 0);
  stop.Stop(errors::New("the source changed"));
  EXPECT_EQ(lease.HoldForCommit(stop, CommitCall{1, {}}).Text(), "the source changed");
  EXPECT_EQ(renewals, 0);
}

// A commit with retries: the start counts all it may send (renewing first when the lease falls
// short of it), each request is let go only while the lease holds for that request, and a
// failed renewal confirms nothing.
TEST(Lease, EveryRequestOfTheCommitIsFenced) {
  FakeClock clock;
  Error renewal;
  int renewals = 0;
  Lease lease("t", 30s, 15s, 15s, clock, clock.Steady(), [&] {
    ++renewals;
    return renewal;
  });
  const CommitCall call{4, 2100ms};  // 4 × 15 s + back-off: more than 30 s + 15 s
  EXPECT_EQ(lease.CallBound(call), 62100ms);
  CopyStop stop;
  clock.Advance(5s);
  // Short of the whole call: renewed first, then it starts (its first request is covered).
  EXPECT_FALSE(lease.HoldForCommit(stop, call));
  EXPECT_EQ(renewals, 1);
  // Requests go while the lease holds for one more: up to 30 s after the renewal, not later.
  clock.Advance(29s);
  EXPECT_FALSE(lease.Admit(stop));
  renewal = errors::New("the agent cannot be reached");  // nothing is confirmed any more
  clock.Advance(1s);
  Error held = lease.Admit(stop);
  ASSERT_TRUE(held);
  EXPECT_NE(held.Text().find("may end before the commit's request does: 30000 ms since it was "
                             "last renewed and the commit's request may take 15000 ms"),
            std::string::npos)
      << held.Text();
  EXPECT_TRUE(stop.Stopped());
  EXPECT_EQ(renewals, 1);  // Admit never renews
  // Stopped: every later request is refused with the first cause, a renewal answered or not.
  lease.Confirmed(clock.Steady());
  EXPECT_EQ(lease.Admit(stop).Text(), held.Text());
}

// A lease whose length the agent did not give (an agent of an earlier version) commits: the
// renewal right before the commit is all it has, and every request of the commit goes, however
// long the commit takes.
TEST(Lease, ALeaseOfUnknownLengthCommitsAfterItsRenewal) {
  FakeClock clock;
  int renewals = 0;
  Lease lease("t", 0s, 0s, 100s, clock, clock.Steady(), [&] {
    ++renewals;
    return Error();
  });
  CopyStop stop;
  for (int commit = 1; commit <= 2; ++commit) {
    EXPECT_FALSE(lease.HoldForCommit(stop, CommitCall{4, 2s}));
    EXPECT_EQ(renewals, commit);  // every commit renews first
    for (int request = 0; request < 4; ++request) {
      EXPECT_FALSE(lease.Admit(stop));
      clock.Advance(1h);
    }
  }
  EXPECT_FALSE(stop.Stopped());
  // A stop still refuses at once.
  stop.Stop(errors::New("taken back"));
  EXPECT_EQ(lease.Admit(stop).Text(), "taken back");
}

// The agent's note at start-up and the worker's refusal agree where the lease and its grace meet
// the commit bound: one below, at it, one above; and the value the note asks for commits.
TEST(Lease, TheAgentsNoteAndTheWorkersRefusalAgreeAtTheBoundary) {
  auto commits = [](const agent::Configure& c) {
    FakeClock clock;
    const WorkerSettings w = workerSettingsOf(agentCfg2WorkerCfg(c));
    Lease lease("t", std::chrono::seconds(c.Agent.TaskExpireTime),
                std::chrono::seconds(c.Agent.TaskExpireGraceTime), w.commitBound, clock,
                clock.Steady(), [] { return Error(); });
    CopyStop stop;
    return !lease.HoldForCommit(stop, CommitCall{1, {}}) && !lease.Admit(stop);
  };
  struct Case {
    int64_t expire, grace;  // against a bound of 30 + 10 + 60 s
    bool commits;
  } cases[] = {
      {20, 79, false}, {20, 80, false}, {20, 81, true},
      {100, 0, false}, {101, 0, true},  {1, 99, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.expire) + " + " + std::to_string(tc.grace));
    agent::Configure c;
    c.Agent.Type = "agent";
    c.Agent.MixWoker = true;
    c.Agent.TaskExpireTime = tc.expire;
    c.Agent.TaskExpireGraceTime = tc.grace;
    c.Worker.ConnectTimeout = 30;
    c.Worker.TLSHandshakeTimeout = 10;
    c.Worker.ResponseHeaderTimeout = 60;
    std::vector<agent::LeaseSettingNote> notes = agent::LeaseSettingNotes(c);
    EXPECT_EQ(commits(c), tc.commits);
    ASSERT_EQ(notes.size(), tc.commits ? 0u : 1u);
    if (tc.commits) continue;
    EXPECT_TRUE(notes[0].warn);
    // The grace the note names makes the worker commit, and silences the note.
    const std::string& text = notes[0].text;
    const size_t at = text.rfind("at least ");
    ASSERT_NE(at, std::string::npos) << text;
    c.Agent.TaskExpireGraceTime = std::stoll(text.substr(at + 9));
    EXPECT_TRUE(commits(c)) << text;
    EXPECT_TRUE(agent::LeaseSettingNotes(c).empty());
  }
}

}  // namespace
}  // namespace tarnwell::mig_worker
