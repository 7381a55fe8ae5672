/*
 * Cuts a transfer into parts and runs them on detached threads under a slot count. The planners
 * turn a size into a PartPlan by arithmetic alone. RunParts then takes a slot for each part,
 * starts its thread and at the end collects the outcomes, while the thread hands its result to
 * RunState::Report, which frees the slot and wakes the dispatcher. Slots, outcomes and the first
 * failure are guarded by the RunState mutex; the process-wide thread count is atomic.
 */
#include "services/ruk/parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/strfmt.h"
#include "util/log/log.h"

namespace tarnwell::ruk {

namespace {

int64_t ceilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

PartPlan plan(int64_t size, int64_t partSize) {
  PartPlan p;
  p.size = size;
  p.partSize = partSize;
  p.partCount = size > 0 ? ceilDiv(size, partSize) : 0;
  return p;
}

std::atomic<int64_t> gPartThreads{0};

struct Outcome {
  int64_t part = 0;
  std::string etag;
};

// Shared by the dispatcher and the part threads of one run.
struct RunState {
  explicit RunState(int64_t slots, int64_t parts) : freeSlots(slots) {
    outcomes.reserve(static_cast<size_t>(parts));
  }
  Mutex mu;
  CondVar cv;
  int64_t freeSlots GUARDED_BY(mu);
  std::vector<Outcome> outcomes GUARDED_BY(mu);  // room for every part, so no report waits
  bool failed GUARDED_BY(mu) = false;
  Error firstFailure GUARDED_BY(mu);  // set once, before failed is seen

  // A failed part frees its slot as well, and failures after the first are dropped.
  void Report(int64_t part, Result<std::string> r) {
    {
      MutexLock lock(mu);
      if (r.err) {
        if (!failed) {
          firstFailure = r.err;
          failed = true;
        }
      } else {
        outcomes.push_back({part, std::move(r.value)});
      }
      ++freeSlots;
    }
    cv.notify_all();
  }
};

// With an empty guard name an exception leaves the thread function and ends the process; otherwise
// it becomes an ordinary part failure.
Result<std::string> runGuarded(const PartJob& job, const std::string& guardName) {
  if (guardName.empty()) return job();
  try {
    return job();
  } catch (const std::exception& e) {
    util::log::Fatal(guardName + " recovered in f:", std::string(e.what()));
  } catch (...) {
    util::log::Fatal(guardName + " recovered in f:", std::string("unknown exception"));
  }
  return {"", errors::New(guardName + " panic")};
}

}  // namespace

int64_t PartPlan::Length(int64_t i) const {
  // With size 10 and partSize 4, part 2 gets min(4, 2) = 2 bytes and part 3, past the end, gets 0.
  return std::max<int64_t>(0, std::min(partSize, size - partSize * i));
}

int64_t RoundUpToMiB(int64_t v) { return ceilDiv(v, MULTIPART_ALIGN) * MULTIPART_ALIGN; }

PartPlan PlanSuperFileUpload(int64_t size, int64_t multipartSize) {
  int64_t p = RoundUpToMiB(multipartSize);
  // 20000 MiB in 1 MiB parts would be 20000 parts, so p becomes 2 MiB and the count 10000.
  if (ceilDiv(size, p) > MAX_PART_NUMBER) p = RoundUpToMiB(ceilDiv(size, MAX_PART_NUMBER));
  return plan(size, p);
}

PartPlan PlanParallelUpload(int64_t size, int64_t multipartSize) {
  int64_t p = RoundUpToMiB(multipartSize);
  if (ceilDiv(size, p) > MAX_PART_NUMBER) {
    // Can go a step above PlanSuperFileUpload: 20000 MiB gives 2097153 here, which rounds up to 3
    // MiB and 6667 parts.
    p = RoundUpToMiB((size + MAX_PART_NUMBER + 1) / MAX_PART_NUMBER);
  }
  PartPlan out = plan(size, p);
  if (out.partCount == 0) out.partCount = 1;  // an empty file is one part of 0 bytes
  return out;
}

PartPlan PlanSuperFileDownload(int64_t size, int64_t multipartSize) {
  return plan(size, RoundUpToMiB(multipartSize));
}

PartPlan PlanParallelCopy(int64_t size) {
  int64_t p = COPY_PART_SIZE;
  if (size > COPY_PART_SIZE * MAX_PART_NUMBER) {
    double perPart = std::ceil(static_cast<double>(size) / static_cast<double>(MAX_PART_NUMBER));
    // One byte over 125829120000 gives perPart 12582913, hence two steps, 25165824 bytes, and 5001
    // parts.
    p = static_cast<int64_t>(std::ceil(perPart / static_cast<double>(COPY_PART_SIZE))) *
        COPY_PART_SIZE;
  }
  return plan(size, p);
}

int64_t PartThreadsRunning() { return gPartThreads.load(); }

Error RunParts(int64_t partCount, int64_t maxParallel, const PartRunnerHooks& hooks,
               const std::function<void()>& afterDispatch) {
  // maxParallel must be at least 1: with no slot and no failure the wait below would not end.
  auto state = std::make_shared<RunState>(maxParallel, partCount);

  for (int64_t i = 0; i < partCount; ++i) {
    if (hooks.beforeSlot) hooks.beforeSlot(i);
    {
      MutexLock lock(state->mu);
      if (state->failed) return state->firstFailure;
      state->cv.wait(lock,
                     [&]() REQUIRES(state->mu) { return state->failed || state->freeSlots > 0; });
      if (state->failed) return state->firstFailure;
      --state->freeSlots;
    }
    PartJob job = hooks.makeJob(i);
    // Counted before the thread starts, so the thread's own decrement cannot come first.
    ++gPartThreads;
    try {
      std::thread([state, i, job = std::move(job), guard = hooks.guardName]() mutable {
        Result<std::string> r = runGuarded(job, guard);
        job = nullptr;  // what the job holds (file, client) goes before the thread counts as ended
        state->Report(i, std::move(r));
        state.reset();
        --gPartThreads;
      }).detach();
    } catch (const std::exception& e) {
      --gPartThreads;
      state->Report(i, {"", errors::New(strfmt::Sprintf("start part %d: %s", i + 1, e.what()))});
    }
  }
  // Not reached when a failure was seen while dispatching.
  if (afterDispatch) afterDispatch();

  size_t taken = 0;
  // Outcomes come in finishing order, not part order, and a failure ends the collection even with
  // successes still queued.
  while (taken < static_cast<size_t>(partCount)) {
    Outcome next;
    {
      MutexLock lock(state->mu);
      state->cv.wait(lock, [&]() REQUIRES(state->mu) {
        return state->failed || state->outcomes.size() > taken;
      });
      if (state->failed) return state->firstFailure;
      next = state->outcomes[taken++];
    }
    if (hooks.onSuccess) hooks.onSuccess(next.part, next.etag);
  }
  return {};
}

}  // namespace tarnwell::ruk
