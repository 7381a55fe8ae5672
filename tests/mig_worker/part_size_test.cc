/*
 * Checks how an object's length is cut into upload parts. calculatePartSize settles a part size
 * and count within a destination's limits, and partRanges turns that plan into byte ranges, which
 * must cover the object from its first byte to its last.
 */
#include "mig_worker/part_size.h"

#include <gtest/gtest.h>

namespace tarnwell::mig_worker {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
// In order: the most parts, the smallest part and the largest part. A largest part of 0 sets no
// cap, as the row with {10, 1, 0, 0} relies on.
const UploadConstraints kRuk{10000, 102400, 5 * kGiB, 5 * kGiB};
const UploadConstraints kVorda{1024, 4 * kMiB, 2 * kGiB, 0};

TEST(WorkerPartSize, Table) {
  struct Case {
    const char* name;
    int64_t length, configured, blockSize;
    UploadConstraints limits;
    int64_t partSize, partCount;
  };
  // First row: 100 GiB over 10,000 parts needs 10.24 MiB each, rounded up to 11 MiB (11534336),
  // which gives 9,310 parts.
  const Case cases[] = {
      {"100 GiB in 8 MiB parts would be 12,800: raised to whole MiB", 100 * kGiB, 8 * kMiB, 0, kRuk,
       11534336, 9310},
      {"fits as configured", 1 * kGiB, 8 * kMiB, 0, kRuk, 8 * kMiB, 128},
      {"configured 0 falls back to BlockSize", 100 * kMiB, 0, 16 * kMiB, kRuk, 16 * kMiB, 7},
      {"BlockSize below the minimum is raised to it", 250000, 0, 50000, kRuk, 102400, 3},
      {"configured above the maximum is lowered to it", 20 * kGiB, 8 * kGiB, 0, kRuk, 5 * kGiB, 4},
      {"vorda: 1024 parts at most", 10 * kGiB, 4 * kMiB, 0, kVorda, 10 * kMiB, 1024},
      {"the raised size is not lowered again",
       100 * kMiB,
       kMiB,
       0,
       {10, 1, kMiB, 0},
       10 * kMiB,
       10},
      {"raised to a whole MiB", 10 * kMiB + 1, kMiB, 0, {10, 1, 0, 0}, 2 * kMiB, 6},
      {"an empty object has no part", 0, kMiB, 0, kRuk, kMiB, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [plan, err] = calculatePartSize(tc.length, tc.configured, tc.blockSize, tc.limits);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(plan.PartSize, tc.partSize);
    EXPECT_EQ(plan.PartCount, tc.partCount);
    auto ranges = partRanges(plan, tc.length);
    ASSERT_EQ(static_cast<int64_t>(ranges.size()), tc.partCount);
    if (ranges.empty()) continue;
    EXPECT_EQ(ranges.front().Start, 0);
    EXPECT_EQ(ranges.back().End, tc.length - 1);
    // Ends are inclusive, so each start one past the previous end rules out gaps and overlaps;
    // part numbers count from 1.
    for (size_t i = 1; i < ranges.size(); ++i) {
      ASSERT_EQ(ranges[i].Start, ranges[i - 1].End + 1);
      ASSERT_EQ(ranges[i].Number, static_cast<int64_t>(i) + 1);
    }
  }
  // Two full parts take 204,800 bytes, which leaves 45,200 for the last.
  auto ranges = partRanges({102400, 3}, 250000);
  EXPECT_EQ(ranges.back().End - ranges.back().Start + 1, 45200);
}

TEST(WorkerPartSize, RefusesWhatCannotBeCut) {
  EXPECT_TRUE(calculatePartSize(-1, kMiB, 0, kRuk).err);          // unknown length
  EXPECT_TRUE(calculatePartSize(kMiB, 0, 0, {10, 0, 0, 0}).err);  // no usable part size
}

}  // namespace
}  // namespace tarnwell::mig_worker
