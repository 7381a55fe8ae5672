/*
 * Turns an object's length into a part size and count, then into the byte ranges that a multipart
 * upload sends; an empty object gets a valid plan with zero parts.
 */
#include "mig_worker/part_size.h"

#include <algorithm>

#include "base/errors.h"
#include "mig_worker/static_var.h"

namespace tarnwell::mig_worker {

namespace {
// Adding the remainder test instead of b - 1 keeps a near the int64_t maximum from overflowing.
int64_t ceilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
}  // namespace

Result<PartPlan> calculatePartSize(int64_t length, int64_t configured,
                                   const UploadConstraints& limits) {
  return calculatePartSize(length, configured, BlockSize, limits);
}

Result<PartPlan> calculatePartSize(int64_t length, int64_t configured, int64_t blockSize,
                                   const UploadConstraints& limits) {
  if (length < 0)
    return {{}, errors::Errorf("part size of an object of unknown length %d", length)};
  int64_t size = configured > 0 ? configured : blockSize;
  size = std::max(size, limits.MinPartSize);
  // Applied after the minimum, so the maximum wins if the two conflict; 0 means no maximum.
  if (limits.MaxPartSize > 0) size = std::min(size, limits.MaxPartSize);
  if (size < 1) {
    return {{},
            errors::Errorf("part size %d of an object of %d bytes is not usable", size, length)};
  }
  int64_t count = ceilDiv(length, size);
  if (limits.MaxParts > 0 && count > limits.MaxParts) {
    // With MaxParts 10000, 100 GiB needs 10737419 bytes a part, rounded up to 11 MiB, giving 9310
    // parts.
    size = ceilDiv(ceilDiv(length, limits.MaxParts), kMiB) * kMiB;
    count = ceilDiv(length, size);
  }
  return {{size, count}, Error()};
}

std::vector<PartRange> partRanges(const PartPlan& plan, int64_t length) {
  std::vector<PartRange> out;
  if (plan.PartSize < 1 || length <= 0) return out;
  out.reserve(static_cast<size_t>(plan.PartCount));
  for (int64_t n = 1, start = 0; start < length; ++n, start += plan.PartSize) {
    // Length 10 with PartSize 4 gives 0-3, 4-7 and 8-9.
    out.push_back({n, start, std::min(start + plan.PartSize, length) - 1});
  }
  return out;
}

}  // namespace tarnwell::mig_worker
