#include "common/lease_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace tarnwell::common {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr int64_t kStart = int64_t{1700000000} * 1000;  // Unix ms

class LeaseRecordTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / LeaseRecord::kFileName; }
  LeaseRecord record(seconds span = seconds(100)) { return LeaseRecord(path(), span, &clock_); }
  int64_t nowMs() const {
    return std::chrono::floor<milliseconds>(clock_.Now().time_since_epoch()).count();
  }

  support::TempDir dir_;
  FakeClock clock_{system_clock::time_point(milliseconds(kStart))};
};

// What a restarted agent makes of what it finds, read with a span of 100 s.
TEST_F(LeaseRecordTest, ReadsWhatAnEarlierProcessLeft) {
  const std::string good = LeaseRecord::Format(kStart + 40000, 100);
  std::string badSum = good;
  badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
  std::string flipped = good;
  flipped[std::string("lease-record 1 until=").size()] ^= 1;  // a digit, under a stale checksum
  struct Case {
    const char* name;
    bool present;
    std::string text;
    int64_t waitMs;
    bool warn;
    const char* says;
  } cases[] = {
      {"missing", false, "", 0, false, "no lease record"},
      {"ahead", true, good, 40000, false, "may hold a lease until"},
      {"past", true, LeaseRecord::Format(kStart - 1, 100), 0, false, "none to wait for"},
      {"now", true, LeaseRecord::Format(kStart, 100), 0, false, "none to wait for"},
      // The step ahead is never waited for: no lease outlasts the writer's end by its span.
      {"beyond its span by the step", true, LeaseRecord::Format(kStart + 105000, 100), 100000,
       false, "may hold a lease until"},
      // The earlier process kept longer leases than this one does: its span holds.
      {"a longer span", true, LeaseRecord::Format(kStart + 300000, 400), 300000, false,
       "may hold a lease until"},
      // Further ahead than that process could lease: the clock went back; its span bounds it.
      {"far ahead", true, LeaseRecord::Format(kStart + 86400000, 100), 100000, true,
       "the wall clock was set back"},
      {"far ahead, span 0", true, LeaseRecord::Format(kStart + 86400000, 0), 0, true,
       "the wall clock was set back"},
      // Not believed: this process's span.
      {"empty", true, "", 100000, true, "is not valid (no line end)"},
      {"garbage", true, "hello\n", 100000, true, "is not valid (no checksum)"},
      {"no line end", true, good.substr(0, good.size() - 1), 100000, true, "no line end"},
      {"bad checksum", true, badSum, 100000, true, "checksum mismatch"},
      {"flipped digit", true, flipped, 100000, true, "checksum mismatch"},
      {"too long", true, std::string(200, 'x') + "\n", 100000, true, "too long"},
      {"negative", true, LeaseRecord::Format(-5, 100), 100000, true, "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path().c_str());
    if (c.present) {
      ASSERT_TRUE(support::WriteFile(path(), c.text));
    }
    LeaseRecord::Earlier e = record().ReadEarlier();
    EXPECT_EQ(e.wait, milliseconds(c.waitMs));
    EXPECT_EQ(e.warn, c.warn);
    EXPECT_NE(e.line.find(c.says), std::string::npos) << e.line;
  }
}

TEST_F(LeaseRecordTest, AnUnreadableRecordWaitsTheSpan) {
  ASSERT_TRUE(support::MakeDirs(path()));  // opens, but cannot be read
  LeaseRecord::Earlier e = record().ReadEarlier();
  EXPECT_EQ(e.wait, seconds(100));
  EXPECT_TRUE(e.warn);
  EXPECT_NE(e.line.find("cannot be read"), std::string::npos) << e.line;
}

// Leases granted and renewed one after the other write the record once a step, each time a step
// ahead of what they need; a process that reads it after a crash waits exactly until the last
// lease may end (within the step), and a later one nothing.
TEST_F(LeaseRecordTest, IsWrittenAheadInStepsAndCoversEveryLease) {
  LeaseRecord r = record(seconds(100));
  ASSERT_EQ(r.Step(), seconds(10));
  int64_t lastLease = 0;
  for (int i = 0; i < 600; ++i) {  // a lease or renewal every 100 ms for a minute
    ASSERT_FALSE(r.Cover());
    lastLease = nowMs();
    clock_.Advance(milliseconds(100));
    // Every lease granted so far is covered by what is on disk.
    LeaseRecord::Earlier e = record().ReadEarlier();
    ASSERT_GE(nowMs() + e.wait.count(), lastLease + 100000) << i;
  }
  EXPECT_EQ(r.Writes(), 6u);  // 60 s of leases, a write per 10 s step
  LeaseRecord::Earlier e = record().ReadEarlier();
  EXPECT_LE(nowMs() + e.wait.count(), lastLease + 100000 + 10000);
  EXPECT_FALSE(e.warn);

  clock_.Advance(seconds(111));
  e = record().ReadEarlier();
  EXPECT_EQ(e.wait, milliseconds(0)) << e.line;
}

// The task service's calls cover their leases from many threads at once while time moves: each
// returns only once the record on disk covers it.
TEST_F(LeaseRecordTest, CoversFromManyThreadsAtOnce) {
  LeaseRecord r = record(seconds(20));
  std::atomic<bool> done{false};
  std::atomic<int64_t> latest{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        const int64_t at = nowMs();
        ASSERT_FALSE(r.Cover());
        int64_t seen = latest.load();
        while (at > seen && !latest.compare_exchange_weak(seen, at)) {
        }
      }
    });
  }
  std::thread ticker([&] {
    // 10 s of leases: a write per 2 s step.
    for (int k = 0; k < 200 && !done.load(); ++k) {
      clock_.Advance(milliseconds(50));
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  ticker.join();
  LeaseRecord::Earlier e = record(seconds(20)).ReadEarlier();
  EXPECT_GE(nowMs() + e.wait.count(), std::min(latest.load() + 20000, nowMs() + 20000));
  EXPECT_GE(r.Writes(), 1u);
}

TEST_F(LeaseRecordTest, StepsAreBetweenASecondAndHalfAMinute) {
  EXPECT_EQ(record(seconds(3)).Step(), seconds(1));
  EXPECT_EQ(record(seconds(700)).Step(), seconds(30));
  EXPECT_EQ(record(seconds(0)).Step(), seconds(1));
}

TEST_F(LeaseRecordTest, ARecordThatCannotBeWrittenFailsTheCover) {
  LeaseRecord r(dir_ / "gone/" + LeaseRecord::kFileName, seconds(100), &clock_);
  Error err = r.Cover();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("gone"), std::string::npos) << err.Text();
  EXPECT_EQ(r.Writes(), 0u);
  // Nothing was taken for covered: the next lease tries again.
  ASSERT_TRUE(support::MakeDirs(dir_ / "gone"));
  EXPECT_FALSE(r.Cover());
  EXPECT_EQ(r.Writes(), 1u);
}

// A clock set back while the agent runs leaves the record ahead: nothing is written until the
// clock catches up, and a restart meanwhile waits at most the span.
TEST_F(LeaseRecordTest, AClockSetBackIsBoundedByTheSpan) {
  LeaseRecord r = record(seconds(100));
  ASSERT_FALSE(r.Cover());
  clock_.Set(system_clock::time_point(milliseconds(kStart - 3600000)));
  ASSERT_FALSE(r.Cover());
  EXPECT_EQ(r.Writes(), 1u);
  LeaseRecord::Earlier e = record().ReadEarlier();
  EXPECT_EQ(e.wait, seconds(100));
  EXPECT_TRUE(e.warn);
}

}  // namespace
}  // namespace tarnwell::common
