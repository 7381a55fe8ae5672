// The two waiting loops of the program entry's worker side: the memory watchdog and the
// shutdown wait for running transfer tasks. Both write to the logger they are given (the
// worker-side one) and take their clock and readings as parameters, so tests drive them.
// Each runs on the thread that calls it; the values they read may change under them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "agent_main/system.h"
#include "base/clock.h"
#include "base/context.h"

namespace tarnwell::agent_main {

struct MemWatchdog {
  std::function<Result<int64_t>()> available = [] { return AvailableMemory(); };
  std::function<void()> reclaim = ReleaseFreeMemory;
  std::atomic<int64_t>* total_available = nullptr;  // receives each reading
  int64_t threshold = 0;                            // MemUsedThreshHold of the worker, bytes
  Clock* clock = &RealClock();
  Context ctx;  // never ends in the program; tests end the loop with it
};

// The memory watchdog: reads the available memory every 5 s, or every second with a
// reclamation of freed memory while it is at or below the threshold. Returns only when ctx ends.
template <class Log>
void AutoGcWhenMemFull(const MemWatchdog& w, const Log& log) {
  using std::chrono::seconds;
  while (true) {
    auto [avail, err] = w.available();
    seconds pause(5);
    if (err) {
      log.Info("gain mem usage fail");
    } else {
      if (w.total_available != nullptr) w.total_available->store(avail);
      log.Trace("obtain ststem mem info, current free mem: %d", avail);
      if (w.threshold >= avail) {
        log.Trace("start gc when mem full");
        w.reclaim();
        pause = seconds(1);
      }
    }
    if (!w.clock->Sleep(pause, w.ctx)) return;
  }
}

// The shutdown wait: until `timeout` has passed, or, with a worker (`taken` set), until no slot
// of its semaphore of running tasks is taken. One pass at once, then one a second.
template <class Log>
void WaitRunningTasks(std::chrono::nanoseconds timeout, const std::function<int64_t()>& taken,
                      const Log& log, Clock* clock = &RealClock()) {
  const auto deadline = clock->Steady() + timeout;
  while (true) {
    if (clock->Steady() >= deadline) {
      log.Info("context time out done");
      return;
    }
    int64_t running = taken ? taken() : 0;
    log.Info("now mig_worker concurrency chan len is: %d, waiting...", running);
    if (taken && running == 0) return;
    clock->Sleep(std::chrono::seconds(1));
  }
}

}  // namespace tarnwell::agent_main
