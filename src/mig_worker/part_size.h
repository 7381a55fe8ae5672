// How a multipart upload cuts an object: the part size from the configured one and the
// destination kind's limits (calculatePartSize, shared by the ruk and vorda destinations) and the
// byte range of each part. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error_value.h"

namespace tarnwell::mig_worker {

// Limits of one destination kind, sizes in bytes (returned by its getConstraints).
struct UploadConstraints {
  int64_t MaxParts = 0;
  int64_t MinPartSize = 0;
  int64_t MaxPartSize = 0;
  int64_t MaxSingleSize = 0;
};

inline constexpr int64_t kMiB = int64_t{1} << 20;

struct PartPlan {
  int64_t PartSize = 0;
  int64_t PartCount = 0;
};

// The part size for an object of `length` bytes: `configured` (0 or less: the worker's
// BlockSize) raised to MinPartSize and lowered to MaxPartSize; when that gives more than MaxParts
// parts, ceil(length / MaxParts) rounded up to a whole MiB (not lowered again). A negative length,
// or a part size that comes out below 1, is an error.
Result<PartPlan> calculatePartSize(int64_t length, int64_t configured,
                                   const UploadConstraints& limits);
// The same with the worker's BlockSize given (for callers and tests that do not use the global).
Result<PartPlan> calculatePartSize(int64_t length, int64_t configured, int64_t blockSize,
                                   const UploadConstraints& limits);

// Part n (from 1) covers bytes (n - 1) * PartSize to n * PartSize - 1; the last ends at length - 1.
struct PartRange {
  int64_t Number = 0;
  int64_t Start = 0;
  int64_t End = 0;  // inclusive
};
std::vector<PartRange> partRanges(const PartPlan& plan, int64_t length);

}  // namespace tarnwell::mig_worker
