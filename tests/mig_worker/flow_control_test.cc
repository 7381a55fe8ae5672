#include "mig_worker/flow_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/mutex.h"
#include "mig_worker/contracts.h"
#include "support/eventually.h"
#include "support/recording_clock.h"

namespace tarnwell::mig_worker {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::Eventually;
using support::RecordingClock;

// Short polls: the waits in these tests end by a return or a reload, which wakes takers at once;
// the poll only bounds a missed wake-up.
const FlowControlTiming kFast{milliseconds(1), milliseconds(1)};

TEST(WorkerFlowControl, ShareIsTheSmallestOfSizeCapAndTotal) {
  struct Case {
    int64_t size, maxMulti, total, share;
  };
  const Case cases[] = {
      {100, 1000, 10000, 100},    // size
      {5000, 1000, 10000, 1000},  // one upload's worth of parts
      {5000, 10000, 3000, 3000},  // the whole quota
      {-1, 1000, 10000, 0},       // unknown size takes nothing
      {100, 1000, 0, 0},          // no limit: nothing is taken, nothing waits
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.size << "/" << tc.maxMulti << "/" << tc.total);
    FlowControl fc(tc.total, tc.maxMulti, tc.total, kFast);
    QuotaShare s = fc.Check(tc.size);
    s += fc.CheckMem(tc.size, 7);
    EXPECT_EQ(s, (QuotaShare{tc.share, tc.share}));
    EXPECT_EQ(fc.AvailableBandWidth(), tc.total - tc.share);
    EXPECT_EQ(fc.AvailableMemUsed(), tc.total - tc.share);
    fc.Reset(s);
    EXPECT_EQ(fc.AvailableBandWidth(), tc.total);
    EXPECT_EQ(fc.AvailableMemUsed(), tc.total);
  }
}

TEST(WorkerFlowControl, LoweredTotalHoldsNewTakersUntilEnoughComesBack) {
  FlowControl fc(1000, 1000, 1000, kFast);
  QuotaShare a = fc.Check(600);
  fc.setTotalQuota(400);  // 600 in use, 400 allowed: available -200
  EXPECT_EQ(fc.AvailableBandWidth(), -200);
  std::atomic<bool> done{false};
  QuotaShare b;
  std::thread t([&] {
    b = fc.Check(300);
    done = true;
  });
  // It cannot pass while the available amount is below its share.
  EXPECT_FALSE(done.load());
  fc.Reset(a);  // back to 400 available
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(b.BandWidth, 300);
  fc.Reset(b);
  EXPECT_EQ(fc.AvailableBandWidth(), 400);
}

TEST(WorkerFlowControl, WaiterForAShareOfAnOldTotalIsNotStrandedByALowerOne) {
  FlowControl fc(1000, 1000, 1000, kFast);
  QuotaShare held = fc.CheckMem(1000, 1);
  std::atomic<bool> done{false};
  QuotaShare w;
  std::thread t([&] {
    w = fc.CheckMem(1000, 2);  // wants the whole quota of 1000
    done = true;
  });
  fc.setMaxMemUsed(500);  // now no share above 500 can ever fit
  fc.Reset(held);
  t.join();
  EXPECT_EQ(w.Mem, 500);
  fc.Reset(w);
  EXPECT_EQ(fc.AvailableMemUsed(), 500);
}

TEST(WorkerFlowControl, ConcurrentTakersAndReloadsGiveBackExactlyWhatTheyTook) {
  constexpr int64_t kMaxMulti = 64;
  FlowControl fc(1000, kMaxMulti, 2000, kFast);
  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
  std::atomic<int64_t> finished{0};
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      std::mt19937 rng(i);
      std::uniform_int_distribution<int64_t> size(-1, 200);
      while (!stop.load()) {
        QuotaShare s = fc.Check(size(rng));
        s += fc.CheckMem(size(rng), static_cast<uint32_t>(i));
        EXPECT_LE(s.BandWidth, kMaxMulti);
        EXPECT_LE(s.Mem, kMaxMulti);
        std::this_thread::yield();
        fc.Reset(s);
        ++finished;
      }
    });
  }
  // Reloads while shares are out, lowering totals under what is in use and raising them again.
  const int64_t totals[] = {50, 3000, 10, 0, 700, 64, 1};
  for (int round = 0; round < 30; ++round) {
    int64_t before = finished.load();
    fc.setTotalQuota(totals[round % 7]);
    fc.setMaxMemUsed(totals[(round + 3) % 7]);
    ASSERT_TRUE(Eventually([&] { return finished.load() >= before + 20; }));
  }
  fc.setTotalQuota(1234);
  fc.setMaxMemUsed(5678);
  stop = true;
  for (auto& t : tasks) t.join();
  EXPECT_EQ(fc.TotalBandWidth(), 1234);
  EXPECT_EQ(fc.AvailableBandWidth(), 1234);
  EXPECT_EQ(fc.TotalMemUsed(), 5678);
  EXPECT_EQ(fc.AvailableMemUsed(), 5678);
}

TEST(WorkerCheckSystemMemory, WaitsUntilAvailableExceedsTheFloor) {
  std::deque<Result<int64_t>> readings = {
      {0, errors::New("no meminfo")}, {100, {}}, {101, {}}, {102, {}}, {0, {}}};
  RecordingClock clock;
  MemoryProbe probe;
  probe.clock = &clock;
  probe.available = [&] {
    Result<int64_t> r = readings.front();
    readings.pop_front();
    return r;
  };
  (void)CheckSystemMemory(9, 0, 101, probe);
  // A failed read pauses 3 s, each reading at or below the floor 2 s; 102 ends the wait.
  EXPECT_EQ(clock.Sleeps(),
            (std::vector<std::chrono::nanoseconds>{seconds(3), seconds(2), seconds(2)}));
  EXPECT_EQ(readings.size(), 1u);
}

// The machine's memory as a floor test sees it, fixed until the test changes it, and each probe
// pass counted, so that a test can wait for callers that are waiting at the floor.
class FloorMachine {
 public:
  explicit FloorMachine(int64_t available) : available_(available), pace_(milliseconds(1)) {
    probe.clock = &pace_;
    probe.available = [this]() -> Result<int64_t> {
      MutexLock lk(mu_);
      ++passes_;
      cv_.notify_all();
      return {available_, Error()};
    };
  }
  void Set(int64_t available) {
    MutexLock lk(mu_);
    available_ = available;
  }
  // Waits (bounded) until the probe has been read n more times than when asked.
  bool WaitForPasses(int n) {
    MutexLock lk(mu_);
    const int64_t until = passes_ + n;
    return cv_.wait_for(lk, seconds(30), [&]() REQUIRES(mu_) { return passes_ >= until; });
  }
  MemoryProbe probe;

 private:
  Mutex mu_;
  CondVar cv_;
  int64_t available_ GUARDED_BY(mu_);
  int64_t passes_ GUARDED_BY(mu_) = 0;
  RecordingClock pace_;
};

// A quota for the part buffer pool to keep buffers within, for the life of the scope.
struct PoolQuota {
  explicit PoolQuota(int64_t total) : quota(int64_t{1} << 40, int64_t{1} << 40, total) {
    DefaultFlowControl = &quota;
  }
  ~PoolQuota() { DefaultFlowControl = saved; }
  FlowControl* saved = DefaultFlowControl;
  FlowControl quota;
};

constexpr int64_t kSmall = 1031;
constexpr int64_t kPartBytes = 8209;

// Holds every buffer the pool keeps that serves n bytes (those other tests left), and one more,
// so that only the buffers a test gives back itself serve such parts while it runs.
std::vector<std::shared_ptr<PartBuffer>> drainKept(size_t n) {
  std::vector<std::shared_ptr<PartBuffer>> held;
  for (;;) {
    const int64_t kept = partBufferPoolStats().kept;
    held.push_back(takePartBuffer(n));
    if (partBufferPoolStats().kept == kept) return held;
  }
}

// Below the floor, a kept buffer counts as free only for a part it serves: a part of another
// size waits and takes nothing; a part it serves passes, and its read gets that very buffer.
TEST(WorkerCheckSystemMemory, KeptBufferCountsOnlyForAPartItServes) {
  PoolQuota pool(int64_t{1} << 30);
  auto others = drainKept(2 * kSmall);
  for (size_t n : {kSmall, kPartBytes}) {
    for (auto& b : drainKept(n)) others.push_back(std::move(b));
  }
  const char* keptSmall = nullptr;
  const char* keptPart = nullptr;
  {
    auto a = takePartBuffer(kSmall);
    auto b = takePartBuffer(kPartBytes);
    keptSmall = a->data();
    keptPart = b->data();
  }
  const int64_t floor = int64_t{1} << 30;
  // Below the floor by less than either kept buffer.
  FloorMachine machine(floor - 100);
  const PartBufferPoolStats before = partBufferPoolStats();

  // Twice the small buffer's size is more than it serves: counted as free it would pass.
  std::atomic<bool> passed{false};
  std::thread waiting([&] {
    PartRoom room = CheckSystemMemory(1, 2 * kSmall, floor, machine.probe);
    passed = true;
  });
  ASSERT_TRUE(machine.WaitForPasses(5));
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(partBufferPoolStats().held, before.held);

  {
    PartRoom room = CheckSystemMemory(1, kPartBytes, floor, machine.probe);
    EXPECT_EQ(room.keptBytes(), kPartBytes);
    EXPECT_EQ(room.promisedBytes(), 0);
    auto buf = takePartBuffer(kPartBytes);
    EXPECT_EQ(buf->data(), keptPart);  // no new memory
    EXPECT_EQ(room.keptBytes(), 0);
  }
  {
    // Set aside and not used: kept again for the next part, and again this one.
    { PartRoom unused = CheckSystemMemory(1, kSmall, floor, machine.probe); }
    PartRoom room = CheckSystemMemory(1, kSmall, floor, machine.probe);
    EXPECT_EQ(takePartBuffer(kSmall)->data(), keptSmall);
  }
  EXPECT_FALSE(passed.load());
  machine.Set(floor + 1);
  waiting.join();
  EXPECT_TRUE(passed.load());
}

// Parts checking at once never count the same bytes: one kept buffer lets one part through
// below the floor, and above it each part that passes is promised its bytes, which the next
// ones count as taken until the part takes them (the reading of the machine then shows them)
// or lets its room go.
TEST(WorkerCheckSystemMemory, PartsCheckingAtOnceNeverCountTheSameBytes) {
  PoolQuota pool(int64_t{1} << 30);
  auto others = drainKept(kPartBytes);
  { auto b = takePartBuffer(kPartBytes); }
  const int64_t floor = int64_t{1} << 30;
  FloorMachine machine(floor - 100);
  constexpr int kParts = 8;

  Mutex mu;
  CondVar cv;
  int passed = 0;          // guarded by mu
  bool letGo = false;      // guarded by mu
  int64_t keptServed = 0;  // guarded by mu
  auto part = [&] {
    PartRoom room = CheckSystemMemory(1, kPartBytes, floor, machine.probe);
    MutexLock lk(mu);
    ++passed;
    keptServed += room.keptBytes();
    cv.notify_all();
    cv.wait(lk, [&]() REQUIRES(mu) { return letGo; });
  };
  auto passedNow = [&] {
    MutexLock lk(mu);
    return passed;
  };
  std::vector<std::thread> parts;
  for (int i = 0; i < kParts; ++i) parts.emplace_back(part);
  // Every part has looked at the floor a few times: one passed, on the kept buffer.
  ASSERT_TRUE(machine.WaitForPasses(5 * kParts));
  EXPECT_EQ(passedNow(), 1);
  EXPECT_EQ(partBufferPoolStats().reserved, kPartBytes);

  // Room for two parts above the floor (the reading stays there while none takes its bytes).
  machine.Set(floor + 2 * kPartBytes);
  {
    MutexLock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, seconds(30), [&]() REQUIRES(mu) { return passed >= 3; }));
  }
  ASSERT_TRUE(machine.WaitForPasses(5 * kParts));
  EXPECT_EQ(passedNow(), 3);
  EXPECT_EQ(partBufferPoolStats().promised, 2 * kPartBytes);
  {
    MutexLock lk(mu);
    EXPECT_EQ(keptServed, kPartBytes);
  }

  machine.Set(int64_t{1} << 40);
  {
    MutexLock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, seconds(30), [&]() REQUIRES(mu) { return passed == kParts; }));
    letGo = true;
    cv.notify_all();
  }
  for (auto& t : parts) t.join();
  // Every room let go: nothing stays promised or set aside.
  const PartBufferPoolStats after = partBufferPoolStats();
  EXPECT_EQ(after.promised, 0);
  EXPECT_EQ(after.reserved, 0);
}

}  // namespace
}  // namespace tarnwell::mig_worker
