// The memory floor of the destinations' part loops (CheckSystemMemory) on a modelled machine, for
// the tests that copy through a destination with the MD5 wanted: FloorScope, and PlannedSource,
// a source whose parts come in part buffers (so the digests keep them) and whose planned reads
// fail.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/io.h"
#include "base/mutex.h"
#include "mig_worker/configure.h"
#include "mig_worker/contracts.h"
#include "mig_worker/flow_control.h"
#include "support/recording_clock.h"

namespace tarnwell::mig_worker::testing {

// Runs work on a thread of its own and says whether it returned within bound; then calls release
// (which must let the work end) and joins the thread.
inline bool runBounded(const std::function<void()>& work, std::chrono::nanoseconds bound,
                       const std::function<void()>& release) {
  Mutex mu;
  CondVar cv;
  bool finished = false;
  std::thread runner([&] {
    work();
    {
      MutexLock lk(mu);
      finished = true;
    }
    cv.notify_all();
  });
  bool ended;
  {
    MutexLock lk(mu);
    ended = cv.wait_for(lk, bound, [&]() REQUIRES(mu) { return finished; });
  }
  release();
  runner.join();
  return ended;
}

// While it lives, the machine's memory as the floor sees it falls by every byte in part buffers
// beyond what they held when the scope began (held ones, and those the pool keeps or sets aside
// for a part, which the floor counts back only for the part they serve), and the floor
// (Cfg.Worker.MemUsedThreshHold) lies `room` bytes below it. RunWithin runs work on a thread of its
// own and says whether it returned within the bound; after the bound the memory is plenty, so that
// the work ends and the test goes on.
class FloorScope {
 public:
  explicit FloorScope(int64_t room)
      : savedProbe_(SystemMemoryProbe),
        savedFloor_(Cfg.Worker.MemUsedThreshHold),
        pace_(std::chrono::microseconds(200)) {
    const PartBufferPoolStats at = partBufferPoolStats();
    const int64_t base = at.held + at.kept + at.reserved;
    Cfg.Worker.MemUsedThreshHold = kMachine - room;
    SystemMemoryProbe.clock = &pace_;
    SystemMemoryProbe.available = [this, base]() -> Result<int64_t> {
      if (giveUp_) return {kMachine, Error()};
      const PartBufferPoolStats now = partBufferPoolStats();
      return {kMachine - (now.held + now.kept + now.reserved - base), Error()};
    };
  }
  ~FloorScope() {
    SystemMemoryProbe = savedProbe_;
    Cfg.Worker.MemUsedThreshHold = savedFloor_;
  }
  FloorScope(const FloorScope&) = delete;
  FloorScope& operator=(const FloorScope&) = delete;

  bool RunWithin(const std::function<void()>& work,
                 std::chrono::seconds bound = std::chrono::seconds(30)) {
    return runBounded(work, bound, [this] { giveUp_ = true; });
  }

 private:
  static constexpr int64_t kMachine = int64_t{1} << 40;
  const MemoryProbe savedProbe_;
  const int64_t savedFloor_;
  support::RecordingClock pace_;
  std::atomic<bool> giveUp_{false};
};

// The object's bytes in memory, each part handed over in a part buffer; the reads of a range
// planned to fail fail as often as planned.
class PlannedSource : public DataSource {
 public:
  explicit PlannedSource(std::string content)
      : content_(std::move(content)), args_(std::make_shared<ruk::api::PutObjectArgs>()) {
    args_->ContentLength = static_cast<int64_t>(content_.size());
  }
  void FailAt(int64_t rangeStart, int times) {
    MutexLock lk(mu_);
    failures_[rangeStart] = times;
  }
  int Reads(int64_t rangeStart) {
    MutexLock lk(mu_);
    return reads_[rangeStart];
  }
  Result<StreamBody> getBodyStream(const PartInfo& part) override {
    const int64_t start = part.IsMultipart ? part.RangeStart : 0;
    {
      MutexLock lk(mu_);
      ++reads_[start];
      if (auto it = failures_.find(start); it != failures_.end() && it->second > 0) {
        --it->second;
        return {{}, errors::Errorf("planned failure of the range from %d", start)};
      }
    }
    io::BytesReader r(
        content_.substr(static_cast<size_t>(start), static_cast<size_t>(part.ContentLength)));
    return readBodyExactly(r, part.ContentLength);
  }
  std::string getLastModified() override { return "Mon, 02 Jan 2006 15:04:05 GMT"; }
  SourceMeta getMeta() override { return {"STANDARD", args_}; }
  ruk::api::PutObjectArgs& Args() { return *args_; }

 private:
  const std::string content_;
  std::shared_ptr<ruk::api::PutObjectArgs> args_;
  Mutex mu_;
  std::map<int64_t, int> failures_ GUARDED_BY(mu_);
  std::map<int64_t, int> reads_ GUARDED_BY(mu_);
};

}  // namespace tarnwell::mig_worker::testing
