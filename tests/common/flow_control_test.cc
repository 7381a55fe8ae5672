#include "common/flow_control.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnwell::common {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kMiB = 1048576;

class FlowControlTest : public ::testing::Test {
 protected:
  // A whole second, so the window's elapsed seconds are exact.
  FakeClock clock_{std::chrono::system_clock::time_point(seconds(1700000000))};

  // The message of a refusal, "" when admitted; a refusal always carries code 455.
  static std::string check(FlowControl& fc, int64_t size, std::string_view bucket = "b") {
    auto [code, err] = fc.Check(FlowTask{0, size, bucket});
    if (code == 0) {
      EXPECT_FALSE(err);
      return "";
    }
    EXPECT_EQ(code, CODE_TASK_QUOTA_REACHED);
    return err ? err.Text() : "<no error>";
  }
};

TEST_F(FlowControlTest, TaskRateWithinWindow) {
  auto fc = NewFlowControl({2, 1 << 30, 10}, &clock_);
  EXPECT_EQ(check(*fc, 1), "");
  EXPECT_EQ(check(*fc, 1), "");
  EXPECT_EQ(check(*fc, 1), "task qps reach quota");
  clock_.Advance(seconds(1));
  EXPECT_EQ(check(*fc, 1), "");
  EXPECT_EQ(check(*fc, 1), "");
  EXPECT_EQ(check(*fc, 1), "task qps reach quota");
  // Unused seconds in the window can be spent later in it.
  clock_.Advance(seconds(3));  // elapsed 4: allowance 10, 4 counted
  for (int i = 0; i < 6; ++i) EXPECT_EQ(check(*fc, 1), "") << i;
  EXPECT_EQ(check(*fc, 1), "task qps reach quota");
  // After the window the counters restart: only one second's quota again.
  clock_.Advance(seconds(6));  // elapsed 10
  EXPECT_EQ(check(*fc, 1), "");
  EXPECT_EQ(check(*fc, 1), "");
  EXPECT_EQ(check(*fc, 1), "task qps reach quota");
  // Part of a second does not count.
  clock_.Advance(milliseconds(999));
  EXPECT_EQ(check(*fc, 1), "task qps reach quota");
}

TEST_F(FlowControlTest, ZeroIntervalAndZeroQuota) {
  auto fc = NewFlowControl({1, 100, 0}, &clock_);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(check(*fc, 100), "") << i;  // each a window of its own
  EXPECT_EQ(check(*fc, 101), "");  // the first task of a window may exceed the allowance
  for (auto q : {QuotaCfg{0, 100, 10}, QuotaCfg{5, 0, 10}}) {
    auto zero = NewFlowControl(q, &clock_);
    EXPECT_EQ(check(*zero, 0), "reach quota");
  }
}

TEST_F(FlowControlTest, LargeObjectTakesTheAllowanceAhead) {
  auto fc = NewFlowControl({1000, kMiB, 60}, &clock_);
  EXPECT_EQ(check(*fc, 10 * kMiB), "");
  for (int s = 0; s < 10; ++s) {
    EXPECT_EQ(check(*fc, 1024), "task bandwith reach quota") << "second " << s;
    clock_.Advance(seconds(1));
  }
  EXPECT_EQ(check(*fc, 1024), "");  // 10 s in: 11 MiB allowed, 10 MiB counted
}

TEST_F(FlowControlTest, BucketQuotas) {
  auto fc = NewFlowControl({3, 1 << 30, 10}, &clock_);
  ASSERT_FALSE(fc->setBucketQuota("hot", {1, 1 << 30, 99}, 0));
  EXPECT_EQ(check(*fc, 1, "hot"), "");
  EXPECT_EQ(check(*fc, 1, "hot"), "bucket level task qps reach quota");
  // The refused task was still counted in the total: only one more fits this second.
  EXPECT_EQ(check(*fc, 1, "other"), "");
  EXPECT_EQ(check(*fc, 1, "other"), "task qps reach quota");

  clock_.Advance(seconds(10));  // new window for the total and every bucket
  ASSERT_FALSE(fc->setTotalQuota({100, 1 << 30, 10}, 0));
  ASSERT_FALSE(fc->setBucketQuota("bytes", {10, 100, 0}, 0));
  EXPECT_EQ(check(*fc, 60, "bytes"), "");
  EXPECT_EQ(check(*fc, 60, "bytes"), "bucket level task bandwith reach quota");

  // A zero bucket quota refuses every task of that bucket, zero-sized ones included.
  ASSERT_FALSE(fc->setBucketQuota("none", {0, 100, 0}, 0));
  ASSERT_FALSE(fc->setBucketQuota("nobytes", {5, 0, 0}, 0));
  EXPECT_EQ(check(*fc, 0, "none"), "bucket level task qps reach quota");
  EXPECT_EQ(check(*fc, 0, "nobytes"), "bucket level task bandwith reach quota");

  ASSERT_FALSE(fc->clearBucketQuota(0));
  EXPECT_EQ(fc->getBucketQuota("hot", 0), std::nullopt);
  clock_.Advance(seconds(10));
  EXPECT_EQ(check(*fc, 1, "hot"), "");
  EXPECT_EQ(check(*fc, 1, "hot"), "");
}

TEST_F(FlowControlTest, QuotaSetters) {
  auto fc = NewFlowControl({1, 100, 10}, &clock_);
  EXPECT_EQ(check(*fc, 1), "");
  EXPECT_EQ(check(*fc, 1), "task qps reach quota");
  // A new total quota applies at once; the counters of the window stay.
  ASSERT_FALSE(fc->setTotalQuota({2, 100, 10}, 0));
  EXPECT_EQ(fc->getTotalQuota(0), (QuotaCfg{2, 100, 10}));
  EXPECT_EQ(check(*fc, 1), "");
  EXPECT_EQ(check(*fc, 1), "task qps reach quota");

  EXPECT_EQ(fc->setTotalQuota({1, 1, 1}, 7).Text(), "no such task type 7");
  EXPECT_EQ(fc->setBucketQuota("b", {1, 1, 1}, 7).Text(), "no such task type 7");
  EXPECT_FALSE(fc->clearBucketQuota(7));
  EXPECT_EQ(fc->getTotalQuota(7), std::nullopt);
  // A kind without a quota is admitted.
  auto [code, err] = fc->Check(FlowTask{7, 1 << 30, "b"});
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(err);

  EXPECT_EQ(strfmt::Sprintf("%v %+v", QuotaCfg{2, 3, 4}, QuotaCfg{2, 3, 4}),
            "{2 3 4} {QPS:2 Bandwidth:3 FlowcontrolInterval:4}");
}

TEST_F(FlowControlTest, ClockSteppedBackOpensNewWindow) {
  auto fc = NewFlowControl({1, 100, 3600}, &clock_);
  EXPECT_EQ(check(*fc, 1), "");
  EXPECT_EQ(check(*fc, 1), "task qps reach quota");
  clock_.Advance(-std::chrono::hours(2));
  EXPECT_EQ(check(*fc, 1), "");
  EXPECT_EQ(check(*fc, 1), "task qps reach quota");
}

TEST_F(FlowControlTest, HugeQuotaAndNegativeSize) {
  auto fc = NewFlowControl({INT64_MAX, INT64_MAX, 100}, &clock_);
  clock_.Advance(seconds(50));
  EXPECT_EQ(check(*fc, INT64_MAX), "");
  EXPECT_EQ(check(*fc, 1), "");
  // A negative size cannot hand bytes back to the window.
  auto small = NewFlowControl({100, 10, 100}, &clock_);
  EXPECT_EQ(check(*small, -1000), "");
  EXPECT_EQ(check(*small, 10), "");
  EXPECT_EQ(check(*small, 1), "task bandwith reach quota");
}

// Admission from any record with the fields the flow control reads.
TEST_F(FlowControlTest, ChecksTaskRecords) {
  struct Record {
    TaskType Type = 0;
    int64_t ObjectSize = 5;
    std::string DstBucketName = "b";
  };
  auto fc = NewFlowControl({1, 100, 10}, &clock_);
  EXPECT_EQ(fc->Check(Record{}).value, 0);
  EXPECT_EQ(fc->Check(Record{}).value, CODE_TASK_QUOTA_REACHED);
}

}  // namespace
}  // namespace tarnwell::common
