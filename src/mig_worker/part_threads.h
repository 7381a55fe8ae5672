// How the destinations run the parts of one upload pass in parallel: W slots, one thread per part
// in flight, and a result queue with room for every part of the pass, so a part thread never
// waits to post. Each part thread posts exactly one result and then frees its slot; the
// coordinating thread (the task's) takes each result as it arrives and joins that thread.
// Shared by the ruk and vorda destinations.
//
// runPartThreads is called from the coordinating thread only; `work` runs on the part threads
// (at most W at once) and must touch nothing of the coordinator's but what it is given; `take`
// runs on the coordinating thread. A work that also takes a PartTurn can run a step in part order
// (the wait for free machine memory: a part behind must not take memory before the one ahead).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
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

// Steps taken in part order across part threads: part k's turn comes once every part before it has
// had its turn or ended (Done). Each part's thread must end with Done, or the parts after it wait
// for ever; runPartThreads does that.
class TurnGate {
 public:
  explicit TurnGate(size_t n) : done_(n, false) {}
  template <class Fn>
  void InTurn(size_t k, Fn&& fn) {
    {
      MutexLock lk(mu_);
      cv_.wait(lk, [&]() REQUIRES(mu_) { return next_ >= k; });
    }
    fn();
    Done(k);
  }
  void Done(size_t k) {
    {
      MutexLock lk(mu_);
      if (k >= done_.size() || done_[k]) return;
      done_[k] = true;
      while (next_ < done_.size() && done_[next_]) ++next_;
    }
    cv_.notify_all();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<bool> done_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;  // the first part not done
};

// A part thread's place in the gate of its pass.
class PartTurn {
 public:
  PartTurn(TurnGate& gate, size_t k) : gate_(gate), k_(k) {}
  template <class Fn>
  void InOrder(Fn&& fn) const {
    gate_.InTurn(k_, std::forward<Fn>(fn));
  }

 private:
  TurnGate& gate_;
  size_t k_;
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
  constexpr bool turns = std::is_invocable_v<Work&, const Item&, const PartTurn&>;
  auto call = [&work](const Item& item, const PartTurn& turn) {
    if constexpr (turns) {
      return work(item, turn);
    } else {
      (void)turn;
      return work(item);
    }
  };
  using Res = decltype(call(items.front(), std::declval<const PartTurn&>()));
  if (items.empty()) return;
  Chan<std::pair<size_t, Res>> results(items.size());
  Slots slots(w < 1 ? 1 : w);
  TurnGate gate(items.size());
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
    running.emplace(i, std::thread([&call, &items, &results, &slots, &gate, i] {
                      Res r = call(items[i], PartTurn(gate, i));
                      gate.Done(i);
                      results.Send({i, std::move(r)});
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
