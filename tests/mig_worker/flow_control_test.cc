#include "mig_worker/flow_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "base/errors.h"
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
  CheckSystemMemory(9, 101, probe);
  // A failed read pauses 3 s, each reading at or below the floor 2 s; 102 ends the wait.
  EXPECT_EQ(clock.Sleeps(),
            (std::vector<std::chrono::nanoseconds>{seconds(3), seconds(2), seconds(2)}));
  EXPECT_EQ(readings.size(), 1u);
}

}  // namespace
}  // namespace tarnwell::mig_worker
