// How the destinations run the parts of one upload pass in parallel: W slots, one thread per part
// in flight, and a result queue with room for every part of the pass, so a part thread never
// waits to post. Each part thread posts exactly one result and then frees its slot; the
// coordinating thread (the task's) takes each result as it arrives and joins that thread.
// Shared by the ruk and vorda destinations.
//
// runPartThreads is called from the coordinating thread only; `work` runs on the part threads
// (at most W at once) and must touch nothing of the coordinator's but what it is given; `take`
// runs on the coordinating thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/io.h"
#include "base/mutex.h"

namespace tarnwell::mig_worker {

// W slots: the coordinating thread takes one before it starts a part thread, the part thread
// gives it back after it has posted its result.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  void Take() {
    MutexLock lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return free_ > 0; });
    --free_;
  }
  void Give() {
    {
      MutexLock lk(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int free_ GUARDED_BY(mu_);
};

// Milliseconds since start, for the cost figures of the part log lines.
inline int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// One pass: work(items[i]) on a thread of its own for every item, in order, at most w (at least
// 1) at a time; take(result) on the calling thread for every result. Returns once every part
// thread has posted and been joined.
template <class Item, class Work, class Take>
void runPartThreads(const std::vector<Item>& items, int w, Work work, Take take) {
  using Res = decltype(work(items.front()));
  if (items.empty()) return;
  Chan<std::pair<size_t, Res>> results(items.size());
  Slots slots(w < 1 ? 1 : w);
  // Each part thread is joined once its result is in, so finished threads do not pile up over an
  // upload of a thousand parts.
  std::map<size_t, std::thread> running;
  size_t received = 0;
  auto receive = [&](std::pair<size_t, Res> r) {
    ++received;
    if (auto it = running.find(r.first); it != running.end()) {
      it->second.join();
      running.erase(it);
    }
    take(std::move(r.second));
  };
  for (size_t i = 0; i < items.size(); ++i) {
    while (auto r = results.TryRecv()) receive(std::move(*r));
    slots.Take();
    running.emplace(i, std::thread([&work, &items, &results, &slots, i] {
                      results.Send({i, work(items[i])});
                      slots.Give();
                    }));
  }
  while (received < items.size()) {
    auto r = results.Recv();
    if (!r) break;
    receive(std::move(*r));
  }
  for (auto& [i, t] : running) t.join();
}

}  // namespace tarnwell::mig_worker
